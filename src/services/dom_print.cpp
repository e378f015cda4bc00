// dom_print.cpp — the log lines around the page's own print requests.
#include "services/dom_print.h"

#include "common/log.h"
#include "platform/page_print.h"

namespace dom_print {
namespace {

const std::shared_ptr<spdlog::logger>& print_log() {
    static auto log = logging::target("tolvo_desktop_lib::dom_print");
    return log;
}

}  // namespace

// Call it once the main window has its web view: with either missing it returns without a hook or
// a log line. The two callbacks capture nothing, so they depend on neither `app` nor `window`
// staying alive.
void install(platform::App& app) {
    auto window = app.window("main");
    if (!window || !window->web_view()) return;
    platform::watch_page_print(
        window->web_view(), [] { print_log()->info("print: opening the print sheet"); },
        [](bool printed) { print_log()->info("print: sheet closed, printed: {}", printed); });
    print_log()->info("print: window.print() opens the print sheet");
}

}  // namespace dom_print
