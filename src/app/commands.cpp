// commands.cpp — the command table, and the short commands the dispatcher carries out itself on the main thread.
#include "app/commands.h"

#include "app/links.h"
#include "app/locale.h"
#include "app/store_commands.h"
#include "common/log.h"
#include "platform/runtime.h"
#include "web/ota.h"
#include "web/web_root.h"

namespace app::commands {
namespace {

using dispatch::Call;
using dispatch::Runs;
using common::json::Value;

// Trusts nothing of the page: the level picks one of three log levels, the message is logged as one argument.
void shell_log(Call& call) {
    auto level = call.arg<std::string>("level");
    if (!level) return call.fail(level.error());
    auto message = call.arg<std::string>("message");
    if (!message) return call.fail(message.error());
    static auto log = logging::target("tolvo");
    auto lvl = *level == "warn" ? spdlog::level::warn : *level == "error" ? spdlog::level::err : spdlog::level::info;
    log->log(lvl, "{}", *message);
    call.null();
}

// The page's self-test result is logged as compact JSON; only an exact `true` counts as supported.
void report_boot_check(Call& call) {
    auto result = call.arg<Value>("result");
    if (!result) return call.fail(result.error());
    static auto log = logging::target("tolvo_desktop_lib");
    bool supported = false;
    if (result->is_object()) {
        auto ed = result->find("ed25519");
        if (ed != result->end() && ed->is_object()) {
            auto s = ed->find("supported");
            supported = s != ed->end() && s->is_boolean() && s->get<bool>();
        }
    }
    auto text = common::json::dump(*result);
    if (supported) {
        log->info("WebCrypto Ed25519 supported: {}", text);
    } else {
        log->warn("WebCrypto Ed25519 NOT supported: {}", text);
    }
    call.null();
}

// Any text is accepted: an unknown tag means English.
void ui_language(Call& call) {
    auto language = call.arg<std::string>("language");
    if (!language) return call.fail(language.error());
    auto chosen = locale::from_tag(*language);
    auto data = call.app().path().app_data_dir();
    if (data && locale::set_tolvo_language(*data, chosen)) {
        static auto log = logging::target("tolvo_desktop_lib");
        log->info("UI language: {}", locale::tag(chosen));
        // The native menu and the agent windows are re-texted here once they exist.
    }
    call.null();
}

// No arguments; answers what is served now and the program's own version.
void web_updates_info(Call& call) {
    Value web = nullptr;
    if (auto active = call.app().state<web_root::ActiveWeb>()) {
        if (auto build = active->running_build()) {
            web = Value::object();
            web["version"] = build->version;
            web["buildNumber"] = build->number;
            web["source"] = build->source == ota::BuildSource::Bundled ? "bundled" : "downloaded";
        }
    }
    Value shell = Value::object();
    shell["version"] = call.app().context().config.version;
    shell["platform"] = "linux";
    Value answer = Value::object();
    answer["web"] = std::move(web);
    answer["shell"] = std::move(shell);
    call.json(answer);
}

// The URL is the page's: only a parsed link of a kind the system should open is handed on, in its normal form.
void open_external_url(Call& call) {
    auto text = call.arg<std::string>("url");
    if (!text) return call.fail(text.error());
    auto parsed = url::parse(*text);
    if (!parsed) return call.fail("not a URL");
    auto link = links::external_link(*parsed);
    if (!link) return call.fail("not a link the system opens");
    web_tiles::open_externally(std::move(*link));
    call.null();
}

// No arguments: the work happens on the relaunch thread.
void relaunch_web(Call& call) {
    web_root::relaunch(call.app());
    call.null();
}

// No arguments. Only the first report of a launch counts, and only from a page loaded since that launch began;
// the answer is always null, after the boot is recorded and the web check has run.
asio::awaitable<void> report_boot_complete(std::shared_ptr<Call> call) {
    auto& app = call->app();
    auto active = app.state<web_root::ActiveWeb>();
    if (active->page_epoch.load() != active->epoch.load()) {
        logging::target("tolvo_desktop_lib")->debug("boot report of a page from an earlier launch ignored");
        co_return call->null();
    }
    if (active->booted.exchange(true, std::memory_order_acq_rel)) co_return call->null();
    auto build = active->running_build();
    if (!build) co_return call->null();
    static auto log = logging::target("tolvo_desktop_lib");
    log->info("Tolvo booted web build {} ({})", build->number, ota::to_string(build->source));
    auto ota = app.state<ota::Ota>();
    platform::runtime::spawn_blocking([call, ota, build = *build] {
        try {
            auto recorded = ota->report_boot_complete(build);
            if (!recorded) log->error("recording boot-complete failed: {}", recorded.error());
            web_root::check_for_web_update(call->app(), *ota);
        } catch (const std::exception& e) {
            log->error("the boot-complete work failed: {}", e.what());  // the answer stays null
        }
        call->null();
    });
}

constexpr dispatch::Command commands[] = {
    {"shell_log", Runs::sync, shell_log},
    {"report_boot_check", Runs::sync, report_boot_check},
    {"ui_language", Runs::sync, ui_language},
    {"web_updates_info", Runs::sync, web_updates_info},
    {"open_external_url", Runs::sync, open_external_url},
    {"relaunch_web", Runs::sync, relaunch_web},
    {"report_boot_complete", Runs::async, nullptr, report_boot_complete},
    {"store_call", Runs::async, nullptr, store_commands::store_call},
    {"app_files_call", Runs::async, nullptr, store_commands::app_files_call},
    {"exchange_read", Runs::async, nullptr, store_commands::exchange_read},
    {"exchange_write", Runs::async, nullptr, store_commands::exchange_write},
    {"exchange_remove", Runs::async, nullptr, store_commands::exchange_remove},
    {"exchange_list", Runs::async, nullptr, store_commands::exchange_list},
    {"exchange_pick", Runs::async, nullptr, store_commands::exchange_pick},
    {"exchange_get", Runs::sync, store_commands::exchange_get},
    {"exchange_forget", Runs::sync, store_commands::exchange_forget},
};

}  // namespace

std::span<const dispatch::Command> table() { return commands; }

}  // namespace app::commands
