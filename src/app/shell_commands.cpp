// shell_commands.cpp — the rows of the shell's own commands, all quick and on the main thread.
#include "app/shell_commands.h"

#include "agent/ui.h"
#include "app/links.h"
#include "app/menu.h"
#include "common/log.h"
#include "platform/locale.h"

namespace app {
namespace {

using common::json::Value;
using ipc::Answer;
using ipc::Call;

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib");
    return logger;
}

// Trusts nothing of the page: the level picks one of three log levels, the message is logged as one argument.
Result<Answer> shell_log(Call& call) {
    auto level = TRY(call.arg<std::string>("level"));
    auto message = TRY(call.arg<std::string>("message"));
    static auto page_log = logging::target("tolvo");
    auto lvl = level == "warn" ? spdlog::level::warn : level == "error" ? spdlog::level::err : spdlog::level::info;
    page_log->log(lvl, "{}", message);
    return ipc::null();
}

// The page's self-test result is logged as compact JSON; only an exact `true` counts as supported.
Result<Answer> report_boot_check(Call& call) {
    auto result = TRY(call.arg<Value>("result"));
    bool supported = false;
    if (result.is_object()) {
        auto ed = result.find("ed25519");
        if (ed != result.end() && ed->is_object()) {
            auto s = ed->find("supported");
            supported = s != ed->end() && s->is_boolean() && s->get<bool>();
        }
    }
    auto text = common::json::dump(result);
    if (supported) {
        log()->info("WebCrypto Ed25519 supported: {}", text);
    } else {
        log()->warn("WebCrypto Ed25519 NOT supported: {}", text);
    }
    return ipc::null();
}

// Any text is accepted: an unknown tag means English.
Result<Answer> ui_language(Call& call) {
    auto language = TRY(call.arg<std::string>("language"));
    auto chosen = locale::from_tag(language);
    auto data = call.app().path().app_data_dir();
    if (data && locale::set_tolvo_language(*data, chosen)) {
        log()->info("UI language: {}", locale::tag(chosen));
        menu::relabel(call.app());
        agent::ui::relabel(call.app());
    }
    return ipc::null();
}

// The URL is the page's: only a parsed link of a kind the system should open is handed on, in its normal form.
Result<Answer> open_external_url(Call& call) {
    auto text = TRY(call.arg<std::string>("url"));
    auto parsed = url::parse(text);
    if (!parsed) return common::fail("not a URL");
    auto link = links::external_link(*parsed);
    if (!link) return common::fail("not a link the system opens");
    web_tiles::open_externally(std::move(*link));
    return ipc::null();
}

constexpr ipc::Command rows[] = {
    ipc::on_main("shell_log", shell_log),
    ipc::on_main("report_boot_check", report_boot_check),
    ipc::on_main("ui_language", ui_language),
    ipc::on_main("open_external_url", open_external_url),
};

}  // namespace

std::span<const ipc::Command> shell_commands() { return rows; }

}  // namespace app
