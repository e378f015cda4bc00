/*
 * Builds the application's configuration and decides which windows may call which commands. Two
 * fixed name lists drive the permissions: `generate` first defines each name as a command, then
 * turns the same lists into permission ids and grants them to the main window or the agent
 * windows. The accessors expose the same lists, so callers can compare them with the command table
 * and the gate. A command added to a list is thereby both defined and granted.
 */
#include "app/context.h"

#include "common/build_settings.h"
#include "platform/facilities.h"

#include <string>

namespace app::context {
namespace {

// clang-format off
constexpr std::string_view main_list[] = {
    "agent_banner_ready",  "agent_disconnect_all", "agent_open_settings",  "agent_page_state",
    "agent_tool_result",   "agent_tools_changed",  "app_files_call",       "capture_view",
    "exchange_forget",     "exchange_get",         "exchange_list",        "exchange_pick",
    "exchange_read",       "exchange_remove",      "exchange_write",       "hosted_respond",
    "install_shell_update", "zelk_call",           "net_cancel",           "net_fetch",
    "net_read",            "net_socket_close",     "net_socket_connect",   "net_socket_read",
    "net_socket_starttls", "net_socket_write",     "oauth_authorize",      "oauth_cancel",
    "oauth_post",          "oauth_prepare",        "open_external_url",    "open_shell_downloads",
    "passkey_create",      "passkey_get",          "print_pdf",            "relaunch_web",
    "report_boot_check",   "report_boot_complete", "shell_log",            "store_call",
    "ui_language",         "web_tile_nav",         "web_tiles_layout",     "web_updates_check",
    "web_updates_info",
};
// clang-format on

// clang-format off
constexpr std::string_view agent_list[] = {
    "agent_ui_add_to_client", "agent_ui_clear_log",       "agent_ui_disconnect",    "agent_ui_export",
    "agent_ui_log_entry",     "agent_ui_open_client_link", "agent_ui_pairing_decide", "agent_ui_pairing_info",
    "agent_ui_remove_allowed", "agent_ui_reveal_export",  "agent_ui_set_recording", "agent_ui_state",
};
// clang-format on

std::vector<std::string> allow_ids(std::span<const std::string_view> commands) {
    // `identifier_of` supplies the spelling used inside permission ids, so the ids granted here
    // should be built through it rather than from the raw command name.
    std::vector<std::string> ids;
    for (auto c : commands) ids.push_back("allow-" + platform::Permissions::identifier_of(c));
    return ids;
}

}  // namespace

// The span refers to a constant array with static lifetime, so callers may keep it and the views
// in it.
std::span<const std::string_view> main_commands() { return main_list; }
std::span<const std::string_view> agent_ui_commands() { return agent_list; }

platform::Context generate() {
    platform::Context ctx;
    ctx.config.product_name = "Tolvo";
    ctx.config.version = build_settings::version;
    ctx.config.identifier = build_settings::bundle_id;
    // The channel path is appended to the base address, which therefore must not end in a slash;
    // `endpoints` is a list even with one address.
    ctx.config.facility_settings["updater"] = {
        {"endpoints", {std::string(build_settings::update_base_url) + "/beta/latest.json"}},
        {"pubkey", build_settings::updater_pubkey},
        {"windows", {{"installMode", "passive"}}},
    };
    ctx.package = {"Tolvo", build_settings::version, "Tolvo desktop shell", "tolvo-desktop", build_settings::company};

    // Defining a command does not permit it. A defined but ungranted name is refused as not
    // allowed, whereas an undefined one is reported as unknown.
    for (auto c : main_list) ctx.permissions.define_command(std::string(c));
    for (auto c : agent_list) ctx.permissions.define_command(std::string(c));
    ctx.permissions.define_allow(platform::Notifications::query_permission, platform::Notifications::query_command);

    // Not const, because the notification query is added and the list is then moved: 45 command
    // permissions and one more make 46.
    auto main_grants = allow_ids(main_list);
    main_grants.push_back(platform::Notifications::query_permission);
    ctx.permissions.add_capability({"main", {"main"}, {}, true, std::move(main_grants)});
    // The star covers the changing end of a pairing window's label, so `agent-pairing-7` matches
    // and `agent-pairing` without the last dash does not.
    ctx.permissions.add_capability(
        {"agent-ui", {"agent-pairing-*", "agent-settings"}, {}, true, allow_ids(agent_list)});
    return ctx;
}

}  // namespace app::context
