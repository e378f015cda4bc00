"""A real Secret Service for tests: gnome-keyring on a private session bus, with a fresh, unlocked "login" keyring.

`Keyring` starts `dbus-daemon` on a socket in its own temporary folder (a configuration of its own, which lets
nothing be started on demand, so no second keyring daemon can appear), then `gnome-keyring-daemon --unlock
--components=secrets` with a password on its standard input, which makes and unlocks a new "login" keyring under
the folder's HOME. It waits until the daemon owns "org.freedesktop.secrets". `env` is what a program needs to use it
(the harness clears the caller's own bus); `secret_tool` runs Debian's secret-tool against it. Both daemons are
ended by their process ids on exit.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import private_bus


class Keyring:
    def __init__(self, password="tolvo-test"):
        self.password = password
        self.bus = None
        self.daemon = None

    def __enter__(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="tolvo-keyring-"))
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        home = self.tmp / "home"
        home.mkdir()
        self.bus, self.address = private_bus.start(self.tmp)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.address}
        daemon_env = {"PATH": os.environ["PATH"], "HOME": str(home), "DBUS_SESSION_BUS_ADDRESS": self.address}
        self.daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=daemon_env)
        self.daemon.stdin.write(self.password.encode())
        self.daemon.stdin.close()
        deadline = time.monotonic() + 20
        while not self._owned():
            if time.monotonic() > deadline or self.daemon.poll() is not None:
                raise RuntimeError("gnome-keyring-daemon did not take org.freedesktop.secrets")
            time.sleep(0.05)

    def _owned(self):
        done = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:org.freedesktop.secrets"], capture_output=True, text=True, timeout=10)
        return "boolean true" in done.stdout

    def secret_tool(self, *args):
        env = {"PATH": os.environ["PATH"], "HOME": str(self.tmp / "home"), **self.env}
        return subprocess.run(["secret-tool", *args], env=env, capture_output=True, text=True, timeout=20)

    def __exit__(self, *exc):
        for proc in (self.daemon, self.bus):
            if proc and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.bus and self.bus.stdout:
            self.bus.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False
