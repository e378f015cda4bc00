// shell_update.h — the desktop program's own updates: the checks, the build held ready, the menu item, the
// dialogs, the installation and the downloads page.
//
// Four roads lead to a check: the hourly thread and the first boot report of a launch (`check`, at most once per
// 21,600 seconds), the page's `web_updates_check` and the menu item (`known`, then `run_check`, at any time). All
// go through `run_check`, whose flag lets one check run at a time (any other road is told busy at once) and
// which records when each check started, failed ones too, for the throttle. A newer build is downloaded and
// verified at once and held in `ShellUpdates::ready` until it is installed or the program ends; while one is held
// every road only announces it again. An installation that does not update itself (a build tree, a system folder)
// records the version in `available` instead, without downloading, and the user is pointed to the downloads page.
//
// `ShellUpdates` holds one lock per slot, each held for one read or one write, never two at once and never while
// anything waits. Checks are blocking: they run on the hourly thread, the blocking pool, or a thread of the menu's
// road. Questions wait for the user and so never run on the main thread; every window and dialog operation is
// handed to the main thread.
#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "platform/dialog.h"
#include "platform/locale.h"
#include "platform/menu.h"
#include "platform/updater.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace shell_update {

using Clock = std::chrono::steady_clock;

// How checks are made: the product's built-in settings, or a test's.
struct Settings {
    std::string base_url;  // "{base}/{channel}/latest.json"
    std::string site_url;  // the maker's web site: "{site}/{tag}/downloads/"
    std::string pubkey;    // base64 of the minisign public key text
    platform::updater::Fetch fetch;
    std::optional<platform::updater::Install> install;        // none: the running program's own
    std::function<Result<void>(std::string_view)> open_link;  // the system's handler for links
    std::function<Clock::time_point()> now = Clock::now;
};

struct Ready {
    platform::updater::Release release;
    std::string bytes;
};

class ShellUpdates {
public:
    explicit ShellUpdates(Settings settings) : settings(std::move(settings)) {}

    const Settings settings;

    std::mutex menu_item_lock;  // "menu item"
    std::shared_ptr<platform::MenuItem> menu_item;
    std::mutex last_check_lock;
    std::optional<Clock::time_point> last_check;
    std::mutex ready_lock;
    std::optional<Ready> ready;
    std::mutex available_lock;
    std::optional<std::string> available;
    std::atomic<bool> running{false};
};

struct Outcome {
    enum Kind { current, ready, available } kind = current;
    std::string version;  // of the newer build; empty for current
};

// A completed check, or its failure text; none when another check was running.
using Checked = std::optional<Result<Outcome>>;

inline constexpr std::chrono::seconds min_interval{21600};

void check(platform::App& app, bool force);
Checked run_check(platform::App& app);
Result<Outcome> check_inner(platform::App& app);
// The update already known: ready first, then available; none.
std::optional<Outcome> known(platform::App& app);
// "stable" or "beta" from "tolvo-desktop.json" in `folder`; never fails.
std::string channel(const std::filesystem::path& folder);
// Calls window.<name>(<text as a JSON string>) in the main window's page, when it has such a function.
void eval_in_tolvo(platform::App& app, const std::string& name, const std::string& text);

// The texts of one language.
struct Text {
    locale::Language language;
    const char* check_label;
    const char* checking_label;
    const char* title;
    const char* busy;
    const char* restart_now;
    const char* reload;
    const char* open_downloads;
    const char* later;

    static std::string failed(locale::Language language, const std::string& error);
    static std::string failed_install(locale::Language language, const std::string& error);
    static std::string up_to_date(locale::Language language, const std::string& version);
    static std::string web_ready(locale::Language language, const std::string& version);
    static std::string ready_question(locale::Language language, const std::string& version,
                                      const std::string& running);
    static std::string available_question(locale::Language language, const std::string& version,
                                          const std::string& running);
};
// The texts of the current language: the stored one, else the system's.
Text text();
const Text& text(locale::Language language);

// The menu item "check-for-updates", kept here so checks can show that they run.
std::shared_ptr<platform::MenuItem> menu_item(platform::App& app);
void relabel_menu(platform::App& app);
void set_menu_busy(platform::App& app, bool busy);

// The menu's road: the held update, or a check with the item busy, then the dialogs. Blocking, off the main thread.
void check_from_menu(platform::App& app);

// A dialog of the update roads, titled in the current language, not yet shown; logs "update dialog: {}".
platform::MessageDialog dialog(platform::App& app, std::string text);
// Shows a message without waiting; its parent is the main window, brought forward, when there is one.
void message(platform::App& app, std::string text, platform::DialogKind kind);
// Shows a question and waits for the answer: true for the accepting button. Never on the main thread.
bool ask(platform::App& app, std::string text, std::string accept, std::string decline);
// The dialogs for a result of the menu's check, and the actions behind their buttons. Blocking.
void answer(platform::App& app, Result<Outcome> result);

// Installs the held build and restarts; returns only on failure, with the build held again.
Result<void> install_and_restart(platform::App& app);
// The same for the page's banner: a failure is also logged and shown.
Result<void> install_from_banner(platform::App& app);
// Opens "{site}/{tag}/downloads/" on a thread of its own; returns at once.
void open_downloads_page(platform::App& app);

}  // namespace shell_update
