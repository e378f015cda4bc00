/*
 * Hooks a key controller onto the parent of the main window's web view and swallows key presses
 * that bubble up to it while the focus is inside a web view. The handler looks the focus up anew
 * for every key, so it needs no state.
 */
#include "app/keyboard.h"

#include "common/log.h"

namespace keyboard {
namespace {

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::keyboard");
    return logger;
}

gboolean on_key_pressed(GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType, gpointer) {
    GtkWidget* parent = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
    GtkRoot* root = gtk_widget_get_root(parent);
    GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
    // Climbs from the focused widget to the root, so a focus on the web view itself or on a widget
    // inside it both count.
    for (GtkWidget* w = focus; w; w = gtk_widget_get_parent(w)) {
        if (WEBKIT_IS_WEB_VIEW(w)) {
            log()->debug("keyboard: dropped key {} that the page left unhandled",
                         gdk_keyval_name(keyval) ? gdk_keyval_name(keyval) : "?");
            // TRUE ends the propagation, so the window's shortcuts do not see the key.
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace

void install(platform::App& app) {
    static bool installed = false;
    if (installed) return;
    auto window = app.window("main");
    GtkWidget* parent = window ? gtk_widget_get_parent(GTK_WIDGET(window->web_view())) : nullptr;
    if (!parent) {
        log()->warn("keyboard: no web view parent, unhandled keys keep reaching the window");
        return;
    }
    // Set only once the parent is known, so a call that came too early can be repeated.
    installed = true;
    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_BUBBLE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key_pressed), nullptr);
    // The parent takes ownership of the controller, so it is not released here.
    gtk_widget_add_controller(parent, keys);
    log()->info("keyboard: keys a page leaves unhandled no longer reach pelk");
}

}  // namespace keyboard
