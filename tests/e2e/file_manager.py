"""A file manager for the tests: org.freedesktop.FileManager1 on the session bus the test started
(DBUS_SESSION_BUS_ADDRESS), answering ShowItems as a file manager does. It prints "ready" once it owns the name, then
one JSON line per call: {"uris", "startup"}. Runs under Debian's python3 with python3-gi, until it is killed."""

import json

from bus_service import serve

INTERFACE = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""


def call(connection, sender, path, interface, method, parameters, invocation):
    uris, startup = parameters.unpack()
    print(json.dumps({"uris": uris, "startup": startup}), flush=True)
    invocation.return_value(None)


def main():
    serve("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", INTERFACE, call)


if __name__ == "__main__":
    main()
