"""A desktop notification service for the tests: org.freedesktop.Notifications on the session bus the test started
(DBUS_SESSION_BUS_ADDRESS), as a notification daemon offers it. It prints "ready" once it owns the name, then one
JSON line per notification: {"app", "summary", "body"}. It says it reads bodies as markup ("body-markup"), as the
common daemons do. Runs under Debian's python3 with python3-gi, until it is killed."""

import json

from gi.repository import GLib

from bus_service import serve

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>
"""

shown = 0


def call(connection, sender, path, interface, method, parameters, invocation):
    global shown
    if method == "Notify":
        app, _, _, summary, body = parameters.unpack()[:5]
        shown += 1
        print(json.dumps({"app": app, "summary": summary, "body": body}), flush=True)
        invocation.return_value(GLib.Variant("(u)", (shown,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "body-markup"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("tests", "tolvo", "1", "1.2")))
    else:
        invocation.return_value(None)


def main():
    serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", INTERFACE, call)


if __name__ == "__main__":
    main()
