"""A foreign DNS-SD peer made with python3-zeroconf, for the LAN tests (run by lan_test.cpp on side A).

    zeroconf_peer.py announce <instance>...   registers "<instance>._zelkv1._udp.local." for each, on 10.77.0.1 and
                                              fe80::1, port 7000; prints "ready", unregisters at a line on stdin,
                                              prints "gone" and waits for stdin to close
    zeroconf_peer.py browse                   prints {"name", "port", "txt"} of the first "_tolvozelk._udp.local."
                                              service it resolves within 10 s, or {} (one JSON line)
Exits 77 when zeroconf is not installed."""

import json
import socket
import sys
import time

try:
    from zeroconf import ServiceBrowser, ServiceInfo, Zeroconf
except ImportError:
    print("zeroconf missing", flush=True)
    sys.exit(77)


def announce(instances):
    zc = Zeroconf()
    infos = [ServiceInfo("_zelkv1._udp.local.", "%s._zelkv1._udp.local." % name, port=7000,
                         addresses=[socket.inet_aton("10.77.0.1"), socket.inet_pton(socket.AF_INET6, "fe80::1")],
                         server="foreign-%d.local." % i)
             for i, name in enumerate(instances)]
    for info in infos:
        zc.register_service(info)
    print("ready", flush=True)
    sys.stdin.readline()
    for info in infos:
        zc.unregister_service(info)
    print("gone", flush=True)
    sys.stdin.read()
    zc.close()


def browse():
    zc = Zeroconf()
    found = {}

    class Listener:
        def add_service(self, zc, type_, name):
            info = zc.get_service_info(type_, name, timeout=3000)
            if info and not found:
                found.update(name=name, port=info.port, txt=_strings(info.text))

        def update_service(self, *args):
            pass

        def remove_service(self, *args):
            pass

    ServiceBrowser(zc, "_tolvozelk._udp.local.", Listener())
    deadline = time.monotonic() + 10
    while not found and time.monotonic() < deadline:
        time.sleep(0.05)
    zc.close()
    print(json.dumps(found), flush=True)


def _strings(text):
    out, i = [], 0
    while i < len(text):
        n = text[i]
        out.append(text[i + 1:i + 1 + n].decode())
        i += 1 + n
    return out


if __name__ == "__main__":
    if sys.argv[1] == "announce":
        announce(sys.argv[2:])
    else:
        browse()
