// opener.h — handing a URL to the program the desktop has registered for its scheme (GIO's default handler).
//
// Only the serialisation of a parsed absolute URL is handed on, never the caller's text, so a handler never
// receives text that begins with "-". Schemes the caller names as refused (what names something on this machine
// or runs code) never leave the program. `open_uri` returns once the handler has been started, which can take a
// while: it is for threads that may wait, never the main thread. Revealing a file is the file manager's business
// on the session bus.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <span>
#include <string_view>

namespace platform {

// Fails with "not a URL", "not a link the system opens" (a refused scheme), "no app is registered for this link;
// is the client installed?" or GIO's own text.
Result<void> open_uri(std::string_view url, std::span<const std::string_view> refused_schemes);

// Shows a file selected in the file manager: an asynchronous call of org.freedesktop.FileManager1.ShowItems on the
// session bus with the file's URI; when that call is refused (no file manager implements it), the file's folder
// is opened with its default handler instead. Fails only when there is no session bus (its text) or the path has
// no file URI. Returns without waiting for the file manager. Main thread: the reply comes through its loop.
Result<void> reveal_file(const std::filesystem::path& file);

}  // namespace platform
