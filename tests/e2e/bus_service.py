"""The part that the tests' small session-bus services share: own a well-known name on the session bus the test
started (DBUS_SESSION_BUS_ADDRESS), serve one object there, print "ready" once the name is owned, and run until
killed (or until the name is lost, which ends the process with status 1). Runs under Debian's python3 with
python3-gi."""

import sys

from gi.repository import Gio, GLib


def serve(name, path, interface_xml, call):
    loop = GLib.MainLoop()

    def acquired(connection, _):
        node = Gio.DBusNodeInfo.new_for_xml(interface_xml)
        connection.register_object(path, node.interfaces[0], call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, acquired,
                     lambda *_: print("ready", flush=True), lambda *_: loop.quit())
    loop.run()
    sys.exit(1)
