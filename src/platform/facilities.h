// facilities.h — the window shell's facilities that the application registers at start.
//
// Each is managed state like any other: registered once by type and reached through App::state<T>().
//   Updater       the self-update facility; its settings are the context's facility settings under "updater", its
//                 work (release documents, signatures, installing) is in updater.h.
//   Notifications system notifications through the desktop's notification service; answers the page's one query
//                 whether notifications are permitted.
//   Dialogs       message dialogs (dialog.h).
#pragma once

#include <functional>
#include <string>

namespace platform {

struct Updater {};

struct Notifications {
    // The facility's one page command and the permission that admits it.
    static constexpr const char* query_command = "plugin:notification|is_permission_granted";
    static constexpr const char* query_permission = "notification:allow-is-permission-granted";

    // Shows a notification with that summary and body: an asynchronous org.freedesktop.Notifications.Notify on the
    // session bus. The service may read the body as markup, so "&", "<", ">" and '"' in it are sent as entities
    // and show as themselves. `failed` (may be empty) learns why when there is no session bus or the service answers
    // with an error. Main thread; `failed` runs there.
    void show(const std::string& summary, const std::string& body, std::function<void(std::string)> failed) const;
};

struct Dialogs {};

}  // namespace platform
