// shell_script.h — the page bridge script that the main frame receives at document start.
//
// Up to two prefix lines, then the script: `window.__tolvoDesktopLanguage = "de";` only while a language is
// stored (never the system's fallback), `window.__tolvoDesktopPasskeyRpId = "…";` only while native passkeys are
// available, then the bridge that publishes DremmoNativeShell. Built when the main window is created.
#pragma once

#include <string>

namespace app {

std::string native_shell_script();

}  // namespace app
