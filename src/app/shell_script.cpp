/*
 * Joins the main frame's script, with the language line, if a language is stored, and the passkey
 * line ahead of the bridge, so both have run when it starts.
 */
#include "app/shell_script.h"

#include "platform/locale.h"
#include "services/setup.h"

#include <string_view>

namespace app {
namespace page {
extern const std::string_view bridge_js;  // page/*.js joined at build time
}

std::string native_shell_script() {
    std::string script;
    if (auto language = locale::tolvo_language()) {
        script += "window.__tolvoDesktopLanguage = \"" + std::string(locale::tag(*language)) + "\";\n";
    }
    script += services::passkey_script_line();
    script += page::bridge_js;
    return script;
}

}  // namespace app
