// x11.h — what the window shell asks of an X11 window manager that GTK 4 has no call for. Internal to
// src/platform; main thread only. On any other display (Wayland) these do nothing.
#pragma once

#include <gtk/gtk.h>

namespace platform::x11 {

// Asks the window manager to keep a mapped window above others (EWMH _NET_WM_STATE_ABOVE).
void keep_above(GtkWindow* window);

}  // namespace platform::x11
