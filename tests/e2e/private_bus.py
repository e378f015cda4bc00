"""A D-Bus daemon of a test's own: `dbus-daemon` on a socket in a given folder, with a configuration that lets every
client talk to and own every name but starts nothing on demand (no service files), so only what the test itself puts
on the bus ever answers. `kind` is the bus type the daemon states ("session" or "system"); a program is pointed at it
through DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS."""

import subprocess

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>%s</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start(folder, kind="session"):
    """Starts the daemon; gives its process (the caller ends it) and its address."""
    config = folder / ("%s-bus.conf" % kind)
    config.write_text(CONFIG % (kind, folder / ("%s-bus" % kind)))
    daemon = subprocess.Popen(["dbus-daemon", "--config-file", str(config), "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    daemon.stdout.close()  # it writes nothing more
    if not address:
        daemon.kill()
        daemon.wait()
        raise RuntimeError("dbus-daemon did not start")
    return daemon, address
