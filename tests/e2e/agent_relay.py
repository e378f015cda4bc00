"""A stand-in for tolvo-mcp in tests: relays the lines of its standard input to the agent socket and the socket's
lines to its standard output. The tests run it under a copy of the Python interpreter named tolvo-mcp and placed
beside tolvo-desktop, since the gateway accepts only a peer whose executable is that file.

Usage: agent_relay.py SOCKET_PATH. Standard input's end shuts down the sending side; the socket's end ends it."""

import os
import socket
import sys
import threading


def main():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(sys.argv[1])

    def upstream():
        try:
            while True:
                chunk = os.read(0, 65536)
                if not chunk:
                    break
                sock.sendall(chunk)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the gateway closed the connection

    threading.Thread(target=upstream, daemon=True).start()
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        os.write(1, chunk)


if __name__ == "__main__":
    main()
