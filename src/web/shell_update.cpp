// shell_update.cpp — the checks, the menu's road, the dialogs and the installation of shell_update.h.
//
// Log lines use the target tolvo_desktop_lib::shell_update. Failures are never stored: each road logs, shows or
// answers them itself.
#include "web/shell_update.h"

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/spawn.h"
#include "common/url.h"
#include "platform/ui.h"
#include "web/web_root.h"

#include <future>

namespace shell_update {
namespace {

namespace updater = platform::updater;

// The local static is made on first use, once, even when several threads log first.
const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::shell_update");
    return logger;
}

// Dereferences without a test, so `ShellUpdates` must be registered by then. `check` and
// `relabel_menu` look for it themselves because they may run without it.
ShellUpdates& state(platform::App& app) { return *app.state<ShellUpdates>(); }

const std::string& running_version(platform::App& app) { return app.context().config.version; }

// An outcome of kind `current` matches neither line, so the page hears nothing.
void announce(platform::App& app, const Outcome& outcome) {
    if (outcome.kind == Outcome::ready) eval_in_tolvo(app, "__tolvoDesktopShellUpdateReady", outcome.version);
    if (outcome.kind == Outcome::available) eval_in_tolvo(app, "__tolvoDesktopShellUpdateAvailable", outcome.version);
}

// Clears the running flag however the check ends.
struct Running {
    std::atomic<bool>& flag;
    // The release pairs with the acquiring exchange in `run_check`, so the next check sees what
    // this one wrote.
    ~Running() { flag.store(false, std::memory_order_release); }
};

}  // namespace

// A missing file, broken JSON, a value that is no object and a wrong type all end quietly in
// "beta". Only a string that is neither channel is logged; the comparison is exact, so "Stable"
// warns and gives "beta".
std::string channel(const std::filesystem::path& folder) {
    auto bytes = common::read_file(folder / "tolvo-desktop.json");
    if (!bytes) return "beta";
    auto value = common::json::parse(*bytes);
    if (!value) return "beta";
    auto object = common::json::Object::of(*value, "struct DesktopConfig");
    if (!object) return "beta";
    // Two layers to test: the outer one fails on a value of the wrong type, the inner one is empty
    // when the key is absent or null.
    auto chosen = object->maybe<std::string>("updateChannel");
    if (!chosen || !*chosen) return "beta";
    if (**chosen == "stable" || **chosen == "beta") return **chosen;
    log()->warn("unknown update channel {}, using {}", common::literal_quote(**chosen), "beta");
    return "beta";
}

std::optional<Outcome> known(platform::App& app) {
    auto& s = state(app);
    {
        // The inner block lets go of this lock before the next is taken, which keeps the rule of
        // one lock at a time.
        std::lock_guard guard(s.ready_lock);
        if (s.ready) return Outcome{Outcome::ready, s.ready->release.version};
    }
    std::lock_guard guard(s.available_lock);
    if (s.available) return Outcome{Outcome::available, *s.available};
    return std::nullopt;
}

void eval_in_tolvo(platform::App& app, const std::string& name, const std::string& text) {
    // The guard before `&&` makes the call a no-op on a page without the function. The text is
    // written as a JSON string, so quotes in it cannot end the literal; `name` goes in as it is
    // and must be a plain identifier.
    auto script = "window." + name + " && window." + name + "(" + common::json::dump(common::json::Value(text)) + ");";
    platform::ui::post([&app, script = std::move(script)] {
        // Looked up when the posted task runs, as the window may have come or gone since the call.
        if (auto main = app.window("main")) main->eval(script);
    });
}

void check(platform::App& app, bool force) {
    if (!app.state<ShellUpdates>()) return;  // an App made for a test without the desktop update
    // Comes before the throttle and regardless of `force`: a known update is announced again
    // without a request.
    if (auto held = known(app)) return announce(app, *held);
    auto& s = state(app);
    if (!force) {
        // The lock must end with this block, because `run_check` takes the same mutex, which is
        // not recursive.
        std::lock_guard guard(s.last_check_lock);
        // The cast drops fractions: 21,599.9 s counts as 21,599 and is still too early, 21,600 s
        // passes.
        if (s.last_check &&
            std::chrono::duration_cast<std::chrono::seconds>(s.settings.now() - *s.last_check) < min_interval) {
            return;
        }
    }
    auto checked = run_check(app);
    // Another check holds the flag, and whoever started that one reports its result.
    if (!checked) return;
    if (!*checked) return log()->warn("shell update check failed: {}", checked->error());
    announce(app, **checked);
}

Checked run_check(platform::App& app) {
    auto& s = state(app);
    // Claims the flag in one step. `Running` is made only after the claim succeeds; made earlier,
    // a busy caller would clear the flag of the check in progress.
    if (s.running.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
    Running guard{s.running};
    {
        std::lock_guard last(s.last_check_lock);
        // Written before the work starts, so a failed check also holds back the next unforced one.
        s.last_check = s.settings.now();
    }
    // An exception becomes a failure text here, so the detached and pool threads that call this
    // need not catch it.
    try {
        return check_inner(app);
    } catch (const std::exception& e) {
        return Result<Outcome>(common::fail(e.what()));
    }
}

Result<Outcome> check_inner(platform::App& app) {
    auto& s = state(app);
    auto folder = TRY(app.path().app_data_dir());
    const auto chosen = channel(folder);
    auto endpoint = s.settings.base_url + "/" + chosen + "/latest.json";
    auto parsed = url::parse(endpoint);
    if (!parsed) return common::fail("update URL: not a valid URL: " + endpoint);
    // Parsed before the first request, so an unusable key ends the check without a download.
    auto key = TRY(updater::PublicKey::parse(s.settings.pubkey));
    auto release = TRY(updater::check(s.settings.fetch, parsed->href(), running_version(app)));
    if (!release) {
        log()->info("shell {} is current ({} channel)", running_version(app), chosen);
        return Outcome{};
    }
    const auto& install = s.settings.install ? *s.settings.install : updater::running_install();
    if (!updater::installs_itself(install)) {
        log()->info("shell update {} available ({} channel); this installation does not update itself",
                    release->version, chosen);
        std::lock_guard guard(s.available_lock);
        // Only the version is kept. From now on `known` returns it, so later checks in this run
        // send no request.
        s.available = release->version;
        return Outcome{Outcome::available, release->version};
    }
    log()->info("shell update {} available ({} channel), downloading", release->version, chosen);
    auto bytes = TRY(updater::download(s.settings.fetch, *release));
    // `TRY` leaves on failure, so bytes that do not verify never reach `s.ready`.
    TRY(updater::verify(key, *release, bytes));
    log()->info("shell update {} downloaded and verified ({} bytes)", release->version, bytes.size());
    // Copies the version before the release is moved into `s.ready` below. The lock is taken only
    // after the download, so `known` does not wait for the network.
    Outcome outcome{Outcome::ready, release->version};
    std::lock_guard guard(s.ready_lock);
    s.ready = Ready{std::move(*release), std::move(bytes)};
    return outcome;
}

std::shared_ptr<platform::MenuItem> menu_item(platform::App& app) {
    auto item = std::make_shared<platform::MenuItem>("check-for-updates", text().check_label);
    auto& s = state(app);
    std::lock_guard guard(s.menu_item_lock);
    s.menu_item = item;
    return item;
}

void relabel_menu(platform::App& app) {
    auto updates = app.state<ShellUpdates>();
    if (!updates) return;
    auto& s = *updates;
    std::lock_guard guard(s.menu_item_lock);
    if (!s.menu_item) return;
    // `text()` returns by value; binding it to a const reference keeps the temporary alive to the
    // end of the function.
    const auto& t = text();
    // `set_menu_busy` disables the item during a check, so its enabled state tells which label to
    // translate when the language changes midway.
    s.menu_item->set_label(s.menu_item->enabled() ? t.check_label : t.checking_label);
}

void set_menu_busy(platform::App& app, bool busy) {
    auto& s = state(app);
    std::lock_guard guard(s.menu_item_lock);
    if (!s.menu_item) return;
    const auto& t = text();
    // Label and enabled state change under one lock, so `relabel_menu` cannot read one without the
    // other.
    s.menu_item->set_label(busy ? t.checking_label : t.check_label);
    s.menu_item->set_enabled(!busy);
}

void check_from_menu(platform::App& app) {
    const auto texts = text();
    Result<Outcome> result = Outcome{};
    if (auto held = known(app)) {
        result = *held;
    } else {
        set_menu_busy(app, true);
        auto checked = run_check(app);
        // Reset before any dialog opens; `answer` may wait a long time for the user, and the item
        // should not say "checking" meanwhile.
        set_menu_busy(app, false);
        if (!checked) return message(app, texts.busy, platform::DialogKind::info);
        result = std::move(*checked);
    }
    answer(app, std::move(result));
}

platform::MessageDialog dialog(platform::App&, std::string message) {
    log()->info("update dialog: {}", message);
    platform::MessageDialog d;
    d.title = text().title;
    d.text = std::move(message);
    return d;
}

namespace {

// On the main thread, just before the dialog shows: the main window comes forward and becomes its parent.
void attach_to_main(platform::App& app, platform::MessageDialog& d) {
    if (auto main = app.window("main")) {
        main->present();
        d.parent = main;
    }
}

}  // namespace

void message(platform::App& app, std::string text, platform::DialogKind kind) {
    auto d = dialog(app, std::move(text));
    d.kind = kind;
    // `mutable` lets the task set the parent and move the dialog out of its own copy.
    platform::ui::post([&app, d = std::move(d)]() mutable {
        attach_to_main(app, d);
        platform::show(std::move(d));
    });
}

bool ask(platform::App& app, std::string text, std::string accept, std::string decline) {
    // The dialog is shown on the main thread, so waiting there would block the very thread that
    // has to show it. The caller gets the same `false` as for the declining button.
    if (platform::ui::is_main_thread()) {
        log()->error("a question of the update roads was asked on the main thread");
        return false;
    }
    auto d = dialog(app, std::move(text));
    d.buttons = std::make_pair(std::move(accept), std::move(decline));
    return platform::show_and_wait(std::move(d),
                                   [&app](platform::MessageDialog& shown) { attach_to_main(app, shown); });
}

void answer(platform::App& app, Result<Outcome> result) {
    // Read once, so the question, its buttons and a later failure message share a language even if
    // the setting changes while the dialog is open.
    const auto language = text().language;
    const auto& t = shell_update::text(language);
    const auto& running = running_version(app);
    if (!result) return message(app, Text::failed(language, result.error()), platform::DialogKind::error);
    switch (result->kind) {
        case Outcome::ready:
            if (ask(app, Text::ready_question(language, result->version, running), t.restart_now, t.later)) {
                if (auto installed = install_and_restart(app); !installed) {
                    log()->error("shell update failed: {}", installed.error());
                    message(app, Text::failed_install(language, installed.error()), platform::DialogKind::error);
                }
            }
            return;
        case Outcome::available:
            if (ask(app, Text::available_question(language, result->version, running), t.open_downloads, t.later)) {
                open_downloads_page(app);
            }
            return;
        case Outcome::current: {
            // The program itself is current, so the menu's check goes on to the web build. "Up to
            // date" is shown only when neither has anything newer.
            auto newer = web_root::newer_build_now(app);
            if (!newer) return message(app, Text::failed(language, newer.error()), platform::DialogKind::error);
            if (!*newer) return message(app, Text::up_to_date(language, running), platform::DialogKind::info);
            const auto version = (*newer)->version;
            if (ask(app, Text::web_ready(language, version), t.reload, t.later)) {
                web_root::relaunch(app);
            } else {
                // Declined for now: the page is told of the version instead of being reloaded.
                web_root::announce_update(app, version);
            }
            return;
        }
    }
}

Result<void> install_and_restart(platform::App& app) {
    auto& s = state(app);
    std::optional<Ready> held;
    {
        std::lock_guard guard(s.ready_lock);
        // Takes the build out under the lock, so a second installation started meanwhile finds
        // none and fails at once. Each failure below must go through `put_back`, or the download
        // is lost.
        held.swap(s.ready);
    }
    if (!held) return common::fail("no shell update is ready");
    log()->info("installing shell update {}", held->release.version);
    auto put_back = [&](std::string error) -> Result<void> {
        std::lock_guard guard(s.ready_lock);
        s.ready = std::move(held);
        return common::fail(std::move(error));
    };
    auto key = updater::PublicKey::parse(s.settings.pubkey);
    if (!key) return put_back(key.error());
    const auto& target = s.settings.install ? *s.settings.install : updater::running_install();
    // `held` is passed without a move because `put_back` needs it whole after a failure.
    if (auto installed = updater::install(*key, held->release, held->bytes, target); !installed) {
        return put_back(installed.error());
    }
    // A restart that works does not come back, so reaching the next line means failure and the
    // error is read without a test.
    auto restarted = app.restart();
    return put_back(restarted.error());
}

Result<void> install_from_banner(platform::App& app) {
    auto installed = install_and_restart(app);
    if (!installed) {
        log()->error("shell update failed: {}", installed.error());
        message(app, Text::failed_install(text().language, installed.error()), platform::DialogKind::error);
    }
    return installed;
}

void open_downloads_page(platform::App& app) {
    auto& s = state(app);
    // Built on the calling thread, so the language of this moment counts. The thread below gets
    // copies and does not touch `app`.
    auto address = s.settings.site_url + "/" + std::string(locale::tag(text().language)) + "/downloads/";
    common::spawn_detached("downloads page", [open = s.settings.open_link, address] {
        auto opened = open ? open(address) : Result<void>(common::fail("no link opener"));
        if (!opened) log()->warn("opening {} failed: {}", address, opened.error());
    });
}

}  // namespace shell_update
