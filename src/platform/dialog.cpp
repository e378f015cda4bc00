// dialog.cpp — GtkMessageDialog behind the small MessageDialog record (GTK 4.8 has no GtkAlertDialog yet), the same
// dialog with a GtkListBox for a choice of one entry, and the folder chooser on GtkFileChooserNative (GTK 4.8 has no
// GtkFileDialog yet).
//
// All answer through their "response" signal, also when closed rather than cancelled; until then the pending
// request owns what it needs, so nothing waits on a thread. The choosers' handlers disconnect before they answer.
#include "platform/dialog.h"

#include "platform/gobject.h"
#include "platform/ui.h"

#include <future>

// Shows modal dialogs and passes the user's choice to a callback. Each request puts its callback
// in a heap record and gives that to the "response" signal; the handler turns the response into an
// answer, calls the callback, deletes the record and lets the dialog go. show and choose_one share
// message_dialog for the widget, while choose_folder uses the native chooser and keeps it alive
// through its record. show_and_wait posts show to the main thread and blocks on a future that the
// callback fills.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace platform {
namespace {
struct Pending {
    std::function<void(bool)> done;
};

// Two codes count as yes because the caller's own accepting button sends ACCEPT and the stock
// button sends OK. Anything else, such as REJECT or the code sent when the window is closed, gives
// false.
void on_response(GtkDialog* dialog, int response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    bool accepted = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK;
    if (pending->done) pending->done(accepted);
    delete pending;
    gtk_window_destroy(GTK_WINDOW(dialog));
}

struct PendingFolder {
    std::function<void(FolderChoice)> done;
    GRef<GtkFileChooserNative> dialog;

    // Answers at most once. The callback is moved out and the member set to null before the call,
    // because a moved-from std::function is not guaranteed to be empty; a second call, or the
    // destructor, then finds nothing to do.
    void answer(FolderChoice result) {
        if (!done) return;
        auto once = std::move(done);
        done = nullptr;
        once(std::move(result));
    }
    // A record deleted before any response still owes its caller an answer, so it reports a
    // failure; after a normal answer this does nothing.
    ~PendingFolder() {
        if (done) answer(common::fail("the folder picker closed without an answer"));
    }
};

FolderChoice chosen_folder(GtkFileChooser* chooser) {
    auto file = GRef<GFile>::adopt(gtk_file_chooser_get_file(chooser));
    if (!file) return common::fail("the folder picker gave no folder");
    // GIO gives no path for a location without a local file name, such as some network places, and
    // that becomes a failure instead of an empty path.
    GChars path(g_file_get_path(file.get()));
    if (!path) return common::fail("the chosen folder is not on this computer");
    return std::optional<std::filesystem::path>(path.get());
}

void on_folder_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* pending = static_cast<PendingFolder*>(data);
    g_signal_handlers_disconnect_by_data(dialog, pending);
    // Declining is a successful result holding no folder, distinct from the failures of
    // chosen_folder, so callers must check the result first and then the optional.
    pending->answer(response == GTK_RESPONSE_ACCEPT ? chosen_folder(GTK_FILE_CHOOSER(dialog))
                                                    : FolderChoice(std::optional<std::filesystem::path>()));
    // Drops the chooser; the signal emission holds its own reference until it returns.
    delete pending;
}

// A modal GtkMessageDialog for the record, its accepting button the default, not shown yet.
GtkWidget* message_dialog(const MessageDialog& d) {
    GtkWindow* parent = d.parent ? d.parent->gtk_window() : nullptr;
    auto type = d.kind == DialogKind::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    // The text goes through "%s" because GTK treats this argument as a printf format: "50% done"
    // would otherwise be read as containing a conversion.
    auto* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, d.buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", d.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    if (d.buttons) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons->second.c_str(), GTK_RESPONSE_REJECT);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    }
    return dialog;
}

// The list is borrowed from the dialog's widget tree, so it may be used only until the dialog is
// destroyed.
struct PendingChoice {
    std::function<void(std::optional<std::size_t>)> done;
    GtkListBox* list;
};

void on_choice_response(GtkDialog* dialog, int response, gpointer data) {
    auto* pending = static_cast<PendingChoice*>(data);
    std::optional<std::size_t> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The row index equals the entry's index because choose_one appends one row per entry in
        // order: picking the third gives 2. With no entries there is no selected row and the
        // answer stays empty.
        if (auto* row = gtk_list_box_get_selected_row(pending->list)) chosen = gtk_list_box_row_get_index(row);
    }
    // Neither handler may answer again while the dialog goes down.
    g_signal_handlers_disconnect_by_data(pending->list, dialog);
    // The two handlers carry different user data, the dialog for the list's and the record for
    // this one, so each disconnect must name its own.
    g_signal_handlers_disconnect_by_data(dialog, pending);
    if (pending->done) pending->done(chosen);
    delete pending;
    gtk_window_destroy(GTK_WINDOW(dialog));
}
}  // namespace

void choose_folder(GtkWindow* parent, std::function<void(FolderChoice)> done) {
    ui::assert_main_thread();
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    // Modality needs a window to block, so without a parent the chooser is left non-modal.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    // GTK does not keep a native chooser alive by itself as it does a toplevel window; the record
    // holds the reference until the response, or the chooser would vanish.
    auto* pending = new PendingFolder{std::move(done), GRef<GtkFileChooserNative>::adopt(dialog)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The record may go when this returns, since GTK has copied its strings; only the callback lives
// on, in Pending.
void show(MessageDialog d, std::function<void(bool accepted)> done) {
    ui::assert_main_thread();
    auto* dialog = message_dialog(d);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
    gtk_window_present(GTK_WINDOW(dialog));
}

void choose_one(MessageDialog d, std::vector<std::string> entries,
                std::function<void(std::optional<std::size_t> chosen)> done) {
    ui::assert_main_thread();
    auto* dialog = message_dialog(d);
    auto* list = GTK_LIST_BOX(gtk_list_box_new());
    // Browse mode keeps a row selected once one is, so the user can move the pick but not clear
    // it.
    gtk_list_box_set_selection_mode(list, GTK_SELECTION_BROWSE);
    for (const auto& entry : entries) {
        auto* label = gtk_label_new(entry.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_set_margin_start(label, 8);
        gtk_widget_set_margin_end(label, 8);
        gtk_widget_set_margin_top(label, 6);
        gtk_widget_set_margin_bottom(label, 6);
        gtk_list_box_append(list, label);
    }
    auto* frame = gtk_frame_new(nullptr);
    gtk_frame_set_child(GTK_FRAME(frame), GTK_WIDGET(list));
    gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), frame);
    // Activating a row acts like the accepting button. GtkListBox by default activates on a single
    // click as well as on Return, so clicking an entry takes it at once.
    g_signal_connect(list, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer dialog) {
                         gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                     }),
                     dialog);
    auto* pending = new PendingChoice{std::move(done), list};
    g_signal_connect(dialog, "response", G_CALLBACK(on_choice_response), pending);
    gtk_window_present(GTK_WINDOW(dialog));
    // Browse mode does not pick a row by itself, so the first is selected here, and focused so
    // that the arrow keys work right away. An empty list skips both.
    if (auto* first = gtk_list_box_get_row_at_index(list, 0)) {
        gtk_list_box_select_row(list, first);
        gtk_widget_grab_focus(GTK_WIDGET(first));
    }
}

bool show_and_wait(MessageDialog dialog, std::function<void(MessageDialog&)> prepare) {
    // Shared because std::function requires a copyable callable and a promise can only be moved.
    // The callback's copy also keeps the promise alive until the response sets it.
    auto chosen = std::make_shared<std::promise<bool>>();
    auto answer = chosen->get_future();
    ui::post([dialog = std::move(dialog), prepare = std::move(prepare), chosen]() mutable {
        // Works on the posted lambda's own copy of the record, which is why the lambda is mutable;
        // changes made here reach the dialog because show is called after it.
        if (prepare) prepare(dialog);
        show(std::move(dialog), [chosen](bool accepted) { chosen->set_value(accepted); });
    });
    return answer.get();
}

}  // namespace platform

G_GNUC_END_IGNORE_DEPRECATIONS
