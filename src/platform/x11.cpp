// x11.cpp — _NET_WM_STATE_ABOVE for a window GDK has just mapped.
//
// EWMH lets a client write _NET_WM_STATE itself while the window is not yet managed, and asks for a client message
// to the root window once it is. GDK rewrites the property when it maps a surface (dropping atoms it does not keep
// itself, ABOVE among them), so this runs right after GDK's map request: the atom is appended in the same request
// stream, before a window manager can read the property for the map, and the client message is sent as well for a
// window manager that already manages the window. Xlib's macros stay in this file.
#include "platform/x11.h"

#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>

namespace platform::x11 {

void keep_above(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
    GdkDisplay* display = gdk_surface_get_display(surface);
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    ::Window xid = gdk_x11_surface_get_xid(surface);
    Atom state = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE");
    Atom above = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_ABOVE");

    XChangeProperty(xdisplay, xid, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<unsigned char*>(&above), 1);

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = state;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // _NET_WM_STATE_ADD
    event.xclient.data.l[1] = static_cast<long>(above);
    event.xclient.data.l[3] = 1;  // the request comes from an application
    XSendEvent(xdisplay, gdk_x11_display_get_xrootwindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(xdisplay);
}

}  // namespace platform::x11
