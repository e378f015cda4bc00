// dialog.cpp — GtkMessageDialog behind the small MessageDialog record (GTK 4.8 has no GtkAlertDialog yet).
#include "platform/dialog.h"

#include "platform/ui.h"

#include <future>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace platform {
namespace {
struct Pending {
    std::function<void(bool)> done;
};

void on_response(GtkDialog* dialog, int response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    bool accepted = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK;
    if (pending->done) pending->done(accepted);
    delete pending;
    gtk_window_destroy(GTK_WINDOW(dialog));
}
}  // namespace

void show(MessageDialog d, std::function<void(bool accepted)> done) {
    GtkWindow* parent = d.parent ? d.parent->gtk_window() : nullptr;
    auto type = d.kind == DialogKind::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    auto* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                          d.buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", d.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    if (d.buttons) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons->second.c_str(), GTK_RESPONSE_REJECT);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
    gtk_window_present(GTK_WINDOW(dialog));
}

bool show_and_wait(MessageDialog dialog) {
    auto chosen = std::make_shared<std::promise<bool>>();
    auto answer = chosen->get_future();
    ui::post([dialog = std::move(dialog), chosen]() mutable {
        show(std::move(dialog), [chosen](bool accepted) { chosen->set_value(accepted); });
    });
    return answer.get();
}

}  // namespace platform

G_GNUC_END_IGNORE_DEPRECATIONS
