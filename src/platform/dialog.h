// dialog.h — message dialogs: a text, a title, a kind, one OK button or two buttons of the caller's own (the
// accepting one first), and an optional parent window.
//
// `show` runs on the main thread and does not wait; `done` (if any) is called there with the user's choice.
// `show_and_wait` is for other threads: it shows the dialog through the main thread and blocks the calling thread
// until the user chooses. It must never be called on the main thread.
#pragma once

#include "platform/window.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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
bool show_and_wait(MessageDialog dialog);

}  // namespace platform
