// commands.cpp — the rows of web delivery and the desktop update. The page is the caller: nothing it sends reaches
// the build choice, the boot-state file or the install folder, and the one command with arguments,
// `hosted_respond`, only answers a hosted request.
#include "web/commands.h"

#include "common/log.h"
#include "web/hosted.h"
#include "web/ota.h"
#include "web/shell_update.h"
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
        shell_update::check(app, false);
    } catch (const std::exception& e) {
        log()->error("the boot-complete work failed: {}", e.what());  // the answer stays null
    }
    return ipc::null();
}

// No arguments. The desktop first (the update already known, else a check at once), then the web build; both are
// announced to the page as they are found. A failing web check rejects the call, whatever the desktop part found.
Result<Answer> web_updates_check(Call& call) {
    auto& app = call.app();
    Value shell = Value::object();
    auto outcome = shell_update::known(app);
    std::optional<std::string> failure;
    bool busy = false;
    if (!outcome) {
        auto checked = shell_update::run_check(app);
        if (!checked) {
            busy = true;
        } else if (!*checked) {
            failure = checked->error();
        } else {
            outcome = **checked;
        }
    }
    if (busy) {
        shell["state"] = "busy";
    } else if (failure) {
        logging::target("tolvo_desktop_lib::shell_update")->warn("shell update check failed: {}", *failure);
        shell["state"] = "failed";
        shell["error"] = *failure;
    } else if (outcome->kind == shell_update::Outcome::current) {
        shell["state"] = "up-to-date";
        shell["version"] = app.context().config.version;
    } else {
        const bool ready = outcome->kind == shell_update::Outcome::ready;
        shell_update::eval_in_tolvo(
            app, ready ? "__tolvoDesktopShellUpdateReady" : "__tolvoDesktopShellUpdateAvailable", outcome->version);
        shell["state"] = ready ? "ready" : "available";
        shell["version"] = outcome->version;
    }

    auto newer = TRY(web_root::newer_build_now(app));
    Value answer = Value::object();
    if (newer) {
        web_root::announce_update(app, newer->version);
        answer["state"] = "downloaded";
        answer["version"] = newer->version;
        answer["buildNumber"] = newer->number;
    } else {
        answer["state"] = "up-to-date";
    }
    answer["shell"] = std::move(shell);
    return ipc::json(answer);
}

// No arguments. Runs on the pool: checking the archive and unpacking it takes longer than the main thread may wait.
// On success the program restarts and nothing answers.
Result<Answer> install_shell_update(Call& call) {
    TRY(shell_update::install_from_banner(call.app()));
    return ipc::null();
}

// No arguments: the address is the program's own, only the language tag varies.
Result<Answer> open_shell_downloads(Call& call) {
    shell_update::open_downloads_page(call.app());
    return ipc::null();
}

// A frame from the page: its header names the request and the response, its body is the response body. Every
// field is checked before anything is answered; a refused answer leaves the request pending until its time-out.
Result<Answer> hosted_respond(Call& call) {
    auto frame = TRY(call.frame());
    auto header = TRY(hosted::read_header(frame.header));
    TRY(hosted::answer(*call.app().state<hosted::HostedRequests>(), header, std::string(frame.body())));
    return ipc::null();
}

constexpr ipc::Command rows[] = {
    ipc::on_main("web_updates_info", web_updates_info),
    ipc::on_main("relaunch_web", relaunch_web),
    ipc::on_main("hosted_respond", hosted_respond),
    ipc::on_pool("report_boot_complete", report_boot_complete),
    ipc::on_pool("web_updates_check", web_updates_check),
    ipc::on_pool("install_shell_update", install_shell_update),
    ipc::on_main("open_shell_downloads", open_shell_downloads),
};

}  // namespace

std::span<const ipc::Command> commands() { return rows; }

}  // namespace web
