// commands.cpp — the rows of web delivery. The page is the caller; none of these takes arguments, and nothing it
// sends reaches the build choice or the boot-state file.
#include "web/commands.h"

#include "common/log.h"
#include "web/ota.h"
#include "web/web_root.h"

namespace web {
namespace {

using common::json::Value;
using ipc::Answer;
using ipc::Call;

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib");
    return logger;
}

// No arguments; answers what is served now and the program's own version.
Result<Answer> web_updates_info(Call& call) {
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
    return ipc::json(answer);
}

// No arguments: the work happens on the relaunch thread.
Result<Answer> relaunch_web(Call& call) {
    web_root::relaunch(call.app());
    return ipc::null();
}

// No arguments. Only the first report of a launch counts, and only from a page loaded since that launch began;
// the answer is always null, after the boot is recorded and the web check has run.
Result<Answer> report_boot_complete(Call& call) {
    auto& app = call.app();
    auto active = app.state<web_root::ActiveWeb>();
    if (active->page_epoch.load() != active->epoch.load()) {
        log()->debug("boot report of a page from an earlier launch ignored");
        return ipc::null();
    }
    if (active->booted.exchange(true, std::memory_order_acq_rel)) return ipc::null();
    auto build = active->running_build();
    if (!build) return ipc::null();
    log()->info("Tolvo booted web build {} ({})", build->number, ota::to_string(build->source));
    auto ota = app.state<ota::Ota>();
    try {
        auto recorded = ota->report_boot_complete(*build);
        if (!recorded) log()->error("recording boot-complete failed: {}", recorded.error());
        web_root::check_for_web_update(app, *ota);
    } catch (const std::exception& e) {
        log()->error("the boot-complete work failed: {}", e.what());  // the answer stays null
    }
    return ipc::null();
}

constexpr ipc::Command rows[] = {
    ipc::on_main("web_updates_info", web_updates_info),
    ipc::on_main("relaunch_web", relaunch_web),
    ipc::on_pool("report_boot_complete", report_boot_complete),
};

}  // namespace

std::span<const ipc::Command> commands() { return rows; }

}  // namespace web
