"""Asks an X window to close the way a window manager's close button does: a WM_PROTOCOLS client message with
WM_DELETE_WINDOW sent to the window itself. Runs under Debian's python3 with python3-xlib.

Usage: close_window.py DISPLAY WINDOW-ID"""

import sys

from Xlib import X, display, protocol


def main():
    screen = display.Display(sys.argv[1])
    window = screen.create_resource_object("window", int(sys.argv[2]))
    message = protocol.event.ClientMessage(
        window=window, client_type=screen.intern_atom("WM_PROTOCOLS"),
        data=(32, [screen.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=X.NoEventMask)
    screen.flush()


if __name__ == "__main__":
    main()
