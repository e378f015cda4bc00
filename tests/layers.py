"""The layers of src/, checked on every include.

Arrows (a folder may include the folders after it):
  common     -> common
  platform   -> common
  ipc        -> platform, common
  a feature  -> its own folder, other features, ipc, platform, common   (web, store, agent, services, peer)
  peer/ (the node library, all but peer/commands.* and peer/setup.*) -> peer, common
  bridge     -> common                                                   (tolvo-mcp links nothing else)
  relay      -> relay, common, and of peer/ only peer/relay_wire.h       (zelk-relay links nothing else)
  app        -> everything
Nothing includes app/. GTK, GDK, WebKit, JavaScriptCore and libsoup headers stay in platform/ and the few feature
files listed in GUI_FILES, each of which owns a window or a view. Test files follow the same rules.

Usage: layers.py SRC_DIR; prints each include that runs against the arrows and exits 1 when there is one.
"""

import re
import sys
from pathlib import Path

FEATURES = {"web", "store", "agent", "services", "peer"}
ALLOWED = {
    "common": {"common"},
    "platform": {"platform", "common"},
    "ipc": {"ipc", "platform", "common"},
    "bridge": {"bridge", "common"},
    "relay": {"relay", "common", "peer"},  # peer: RELAY_FROM_PEER only
    "app": None,  # anything
}
for feature in FEATURES:
    ALLOWED[feature] = FEATURES | {"ipc", "platform", "common"}

GUI_HEADER = re.compile(r'#\s*include\s*<(gtk|gdk|webkit|jsc|libsoup)[-/0-9.]*/')
OWN_INCLUDE = re.compile(r'#\s*include\s*"([a-z_]+)/')
# Feature files that hold a GTK type of their own (the folder picker's parent window).
GUI_FILES = {"store/exchange.h"}
# The peer node library (tolvo_zelk) links neither the IPC core nor the platform: only its command and its setup
# step, which stay outside the library, reach further.
PEER_LIBRARY_ALLOWED = {"peer", "common"}
PEER_OUTSIDE_LIBRARY = re.compile(r"^peer/(commands|setup)(_test)?\.(h|cpp)$")
# The relay server program shares the protocol's bytes with the node and nothing else of it.
RELAY_FROM_PEER = {"peer/relay_wire.h"}
INCLUDE_PATH = re.compile(r'#\s*include\s*"([^"]+)"')


def problems(src):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".hpp") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        folder = rel.split("/", 1)[0]
        allowed = ALLOWED.get(folder, set())
        if folder == "peer" and not PEER_OUTSIDE_LIBRARY.match(rel):
            allowed = PEER_LIBRARY_ALLOWED
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            own = OWN_INCLUDE.match(line.strip())
            if own and allowed is not None and own.group(1) not in allowed:
                yield "%s:%d: %s/ may not include %s/: %s" % (rel, number, folder, own.group(1), line.strip())
            elif own and folder == "relay" and own.group(1) == "peer":
                included = INCLUDE_PATH.match(line.strip()).group(1)
                if included not in RELAY_FROM_PEER:
                    yield "%s:%d: relay/ may include only %s of peer/: %s" % (
                        rel, number, ", ".join(sorted(RELAY_FROM_PEER)), line.strip())
            if GUI_HEADER.match(line.strip()) and folder != "platform" and rel not in GUI_FILES:
                yield "%s:%d: GTK and WebKit headers stay in platform/: %s" % (rel, number, line.strip())


def main():
    found = list(problems(Path(sys.argv[1])))
    for line in found:
        print(line)
    print("%d includes against the layers" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
