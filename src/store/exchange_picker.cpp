// exchange_picker.cpp — the folder picker of `exchange_pick` on GTK 4.8: a GtkFileChooserNative in folder mode,
// modal to the sending window when there is one, with GTK's own title and start folder.
//
// The chooser answers through its "response" signal, also when it is closed rather than cancelled; until then the
// pending request owns the chooser, so nothing waits on a thread. `done` is called exactly once: with the folder, or
// with none on cancel or close; should the request ever be dropped without a response, with a failure. Main thread
// only.
#include "platform/gobject.h"
#include "store/exchange.h"

#include <utility>

namespace exchange {
namespace {

struct Pending {
    std::function<void(PickAnswer)> done;
    platform::GRef<GtkFileChooserNative> dialog;

    void answer(PickAnswer result) {
        if (!done) return;
        auto once = std::move(done);
        done = nullptr;
        once(std::move(result));
    }
    ~Pending() {
        if (done) answer(common::fail("the folder picker closed without an answer"));
    }
};

PickAnswer chosen_folder(GtkFileChooser* chooser) {
    auto file = platform::GRef<GFile>::adopt(gtk_file_chooser_get_file(chooser));
    if (!file) return common::fail("the folder picker gave no folder");
    char* path = g_file_get_path(file.get());
    if (!path) return common::fail("the chosen folder is not on this computer");
    std::filesystem::path folder(path);
    g_free(path);
    return std::optional<std::filesystem::path>(std::move(folder));
}

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    g_signal_handlers_disconnect_by_data(dialog, pending);
    pending->answer(response == GTK_RESPONSE_ACCEPT ? chosen_folder(GTK_FILE_CHOOSER(dialog))
                                                    : PickAnswer(std::optional<std::filesystem::path>()));
    // Drops the chooser; the signal emission holds its own reference until it returns.
    delete pending;
}

}  // namespace

FolderPicker gtk_folder_picker() {
    return [](GtkWindow* parent, std::function<void(PickAnswer)> done) {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
        auto* pending = new Pending{std::move(done), platform::GRef<GtkFileChooserNative>::adopt(dialog)};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    };
}

}  // namespace exchange
