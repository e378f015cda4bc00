// facilities.h — the window shell's facilities that the application registers at start.
//
// Each is managed state like any other: registered once by type and reached through App::state<T>().
//   Updater       the self-update facility; its settings are the context's facility settings under "updater", its
//                 work (release documents, signatures, installing) is in updater.h.
//   Notifications system notifications; answers the page's one query whether notifications are permitted.
//   Dialogs       message dialogs (dialog.h).
#pragma once

namespace platform {

struct Updater {};

struct Notifications {
    // The facility's one page command and the permission that admits it.
    static constexpr const char* query_command = "plugin:notification|is_permission_granted";
    static constexpr const char* query_permission = "notification:allow-is-permission-granted";
};

struct Dialogs {};

}  // namespace platform
