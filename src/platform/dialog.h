// dialog.h — message dialogs: a text, a title, a kind, one OK button or two buttons of the caller's own (the
// accepting one first), and an optional parent window.
//
// `show` runs on the main thread and does not wait; `done` (if any) is called there with the user's choice.
// `show_and_wait` is for other threads: it shows the dialog through the main thread and blocks the calling thread
// until the user chooses. It must never be called on the main thread. `prepare`, when given, runs on the main
// thread just before the dialog shows (to give it a parent window there). `choose_one` is a message dialog with a
// list under its text, on the main thread: the first entry starts picked, the arrow keys move the pick, Return or the
// accepting button takes it, and `done` gets its index, or none when the user declines or closes the dialog (Escape
// included).
//
// `choose_folder` is the folder chooser: GtkFileChooserNative in folder mode, modal to `parent` when there is one,
// with GTK's own title and start folder. Main thread; `done` runs there exactly once: with the folder, with none
// when the user cancels or closes the chooser, or with a failure when the chooser ends without an answer.
#pragma once

#include "common/result.h"
#include "platform/window.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class DialogKind { info, error };

struct MessageDialog {
    std::string title;
    std::string text;
    DialogKind kind = DialogKind::info;
    std::optional<std::pair<std::string, std::string>> buttons;  // accept, decline; none means one OK button
    std::shared_ptr<Window> parent;
};

void show(MessageDialog dialog, std::function<void(bool accepted)> done = {});
bool show_and_wait(MessageDialog dialog, std::function<void(MessageDialog&)> prepare = {});
void choose_one(MessageDialog dialog, std::vector<std::string> entries,
                std::function<void(std::optional<std::size_t> chosen)> done);

using FolderChoice = Result<std::optional<std::filesystem::path>>;
void choose_folder(GtkWindow* parent, std::function<void(FolderChoice)> done);

}  // namespace platform
