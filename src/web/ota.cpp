/*
 * Picks the web build to start, notes whether the start succeeded and fetches newer builds. The
 * state file links the steps: prepare_launch records a pending start, report_boot_complete clears
 * it and raises the lowest build allowed from then on, and check_for_update consults the failed
 * builds so as not to install one again. These three hold lock_ while they read, change and write
 * back the state. The lookups of bundled and installed builds take no lock and go by the folders
 * on disk, not by the state.
 */
#include "web/ota.h"

#include "common/files.h"
#include "common/log.h"
#include "web/unpack.h"

#include <glib.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace ota {
namespace fs = std::filesystem;
namespace {

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::ota");
    return logger;
}

std::string joined(const std::vector<std::uint64_t>& numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) out += (i ? ", " : "") + std::to_string(numbers[i]);
    return out + "]";
}

constexpr std::size_t max_failed_builds = 20;
constexpr std::size_t manifest_limit = 4 * 1024 * 1024;
constexpr std::size_t signature_limit = 64 * 1024;

}  // namespace

Ota::Ota(const fs::path& data_dir, const fs::path& cache_dir, fs::path bundled_dir, std::optional<UpdateConfig> config,
         Transfer transfer)
    : state_file_(data_dir / state_file_name),
      web_dir_(cache_dir / "tolvo-web"),
      bundled_dir_(std::move(bundled_dir)),
      config_(std::move(config)),
      transfer_(std::move(transfer)) {}

std::optional<Build> Ota::bundled_build() const {
    std::error_code ec;
    // index.html must be there whatever entry the manifest names; without it there is no bundled
    // build at all.
    if (!fs::is_regular_file(bundled_dir_ / "index.html", ec)) return std::nullopt;
    if (auto bytes = common::read_file(bundled_dir_ / manifest_file_name)) {
        if (auto manifest = parse_manifest(*bytes, false)) {
            return build_from_manifest(*manifest, bundled_dir_, BuildSource::Bundled);
        }
    }
    // A missing or refused manifest does not rule the bundled build out. It then gets number 0,
    // below the 1 that a manifest needs at least, so any downloaded build counts as newer.
    return Build{bundled_dir_, "bundled", 0, BuildSource::Bundled};
}

std::vector<Build> Ota::installed_builds() const {
    std::vector<Build> builds;
    std::error_code ec;
    fs::directory_iterator it(web_dir_ / "builds", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // Folders are named by build number. UINT64_MAX has 20 digits, so a longer name is skipped
        // before the arithmetic below.
        if (name.empty() || name.size() > 20 || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::uint64_t number = 0;
        bool overflow = false;
        for (char c : name) {
            auto digit = static_cast<std::uint64_t>(c - '0');
            // Asks before multiplying whether number * 10 + digit still fits. With digit 6 after
            // 1844674407370955161, (UINT64_MAX - 6) / 10 is 1844674407370955160, which is smaller,
            // so the name is skipped.
            if (number > (UINT64_MAX - digit) / 10) overflow = true;
            number = number * 10 + digit;
        }
        if (overflow) continue;
        auto bytes = common::read_file(it->path() / verified_manifest_name);
        if (!bytes) continue;
        auto manifest = parse_manifest(*bytes, true);
        // Folder name and verified manifest must agree, so a folder renamed to another number is
        // not offered as that build.
        if (!manifest || manifest->build_number != number) continue;
        std::error_code file_ec;
        if (!fs::is_regular_file(it->path() / manifest->entry, file_ec)) continue;
        auto build = build_from_manifest(*manifest, it->path(), BuildSource::Downloaded);
        build.number = number;
        builds.push_back(std::move(build));
    }
    return builds;
}

Result<Choice> Ota::prepare_launch() {
    std::lock_guard guard(lock_);
    auto bundled = bundled_build();
    auto installed = installed_builds();
    auto state = read_state(state_file_);

    std::set<std::uint64_t> failed(state.failed_builds.begin(), state.failed_builds.end());
    // attempts counts starts handed out without a report. The first launch stores 1 and the next
    // one 2; the launch after that finds 2 and treats the build as failed.
    if (state.pending_boot && state.pending_boot->attempts > 1) {
        if (!(bundled && bundled->number == state.pending_boot->build_number)) {
            failed.insert(state.pending_boot->build_number);
        }
        state.pending_boot.reset();
    }
    // The build that last confirmed its start has run on this data. Starts of it that end before the page reports
    // (a kill, a power cut, a window closed at once) must not lock the user out of the data: no other build may
    // open it, and the forced download refuses a failed build. Erasing it here also mends a state file written
    // before this rule.
    failed.erase(state.last_good_build);
    state.failed_builds.assign(failed.begin(), failed.end());
    if (state.failed_builds.size() > max_failed_builds) {
        // The set has put the numbers in ascending order, so this drops the lowest and keeps the
        // 20 highest: of 22 entries, the first 2 go.
        state.failed_builds.erase(state.failed_builds.begin(),
                                  state.failed_builds.end() - static_cast<std::ptrdiff_t>(max_failed_builds));
    }

    auto candidates = launch_candidates(installed, state.failed_builds);
    if (bundled) candidates.push_back(*bundled);  // the bundled build is a candidate whatever its record says
    Choice choice{choose_build(candidates, state.min_web_build), state.min_web_build};
    if (choice.build) {
        std::uint32_t attempts = 1;
        if (state.pending_boot && state.pending_boot->build_number == choice.build->number) {
            attempts = state.pending_boot->attempts + 1;
        }
        state.pending_boot = PendingBoot{choice.build->number, attempts};
    }
    if (!state.failed_builds.empty()) {
        log()->warn("web builds skipped after failed starts: {}", joined(state.failed_builds));
    }
    // The attempt must be on disk before the build is handed out, or a crash during the start
    // would leave no trace for the next launch. A failed write therefore fails the launch.
    auto written = write_state(state_file_, state);
    if (!written) return common::fail(written.error());
    return choice;
}

Result<void> Ota::report_boot_complete(const Build& build) {
    std::lock_guard guard(lock_);
    auto state = read_state(state_file_);
    state.pending_boot.reset();
    // Only ever rises: with 7 stored, a report for build 5 leaves it at 7.
    state.min_web_build = std::max(state.min_web_build, build.number);
    state.last_good_build = build.number;
    std::erase(state.failed_builds, build.number);
    auto written = write_state(state_file_, state);
    if (!written) return written;
    // Folders go only after the new state is written, so a failed write removes nothing. The
    // confirmed build stays, as it is not below itself and has just left the failed list; newer
    // builds stay unless they failed.
    for (const auto& installed : installed_builds()) {
        bool failed = std::find(state.failed_builds.begin(), state.failed_builds.end(), installed.number) !=
                      state.failed_builds.end();
        if (installed.number < build.number || failed) {
            log()->info("removing web build {}", installed.number);
            std::error_code ec;
            fs::remove_all(installed.folder, ec);
        }
    }
    return {};
}

// A failed build is refused even when it is the newest. An equal number is not newer: with 7
// present, 7 is refused and 8 accepted.
bool should_install(std::uint64_t build_number, std::uint64_t min_shell_version, std::uint64_t newest_present,
                    const std::vector<std::uint64_t>& failed) {
    if (min_shell_version > shell_interface_level) return false;
    if (std::find(failed.begin(), failed.end(), build_number) != failed.end()) return false;
    return build_number > newest_present;
}

Result<std::optional<Build>> Ota::check_for_update(std::optional<std::chrono::seconds> min_interval) {
    if (!config_) return std::optional<Build>();
    std::lock_guard guard(lock_);
    auto state = read_state(state_file_);
    if (min_interval && now_ms() - state.last_check_at < static_cast<double>(min_interval->count()) * 1000.0) {
        return std::optional<Build>();
    }
    auto manifest_bytes = fetch(config_->manifest_url, manifest_limit, transfer_);
    if (!manifest_bytes) return common::fail(manifest_bytes.error());
    auto signature_url = sibling_url(config_->manifest_url, signature_file_name);
    if (!signature_url) return common::fail(signature_url.error());
    auto signature = fetch(*signature_url, signature_limit, transfer_);
    if (!signature) return common::fail(signature.error());
    if (!g_utf8_validate(signature->data(), static_cast<gssize>(signature->size()), nullptr)) {
        return common::fail("invalid utf-8 sequence in the signature file");
    }
    if (!verify_signature(*manifest_bytes, *signature, config_->keys)) {
        return common::fail("web bundle signature is invalid");
    }
    auto manifest = parse_manifest(*manifest_bytes, true);
    if (!manifest) return common::fail(manifest.error());

    std::uint64_t newest = 0;
    for (const auto& b : installed_builds()) newest = std::max(newest, b.number);
    if (auto bundled = bundled_build()) newest = std::max(newest, bundled->number);

    // Set only once a verified manifest has been read, so a failed fetch does not start the
    // interval, while a failed download further down does.
    state.last_check_at = now_ms();
    auto written = write_state(state_file_, state);
    if (!written) return common::fail(written.error());

    if (!should_install(manifest->build_number, manifest->min_shell_version, newest, state.failed_builds)) {
        std::string reason;
        // Tests in the same order as should_install, so the logged reason is the one that refused
        // the build.
        if (manifest->min_shell_version > shell_interface_level) {
            reason = "needs shell version " + std::to_string(manifest->min_shell_version);
        } else if (std::find(state.failed_builds.begin(), state.failed_builds.end(), manifest->build_number) !=
                   state.failed_builds.end()) {
            reason = "failed to start before";
        } else {
            reason = "not newer than " + std::to_string(newest);
        }
        log()->info("web updates: channel build {} skipped ({})", manifest->build_number, reason);
        return std::optional<Build>();
    }

    auto staging = web_dir_ / "staging";
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) return common::fail(ec.message());
    // A lambda, so that each early return inside still reaches the remove_all below, which clears
    // staging after success and failure alike. archive holds a value here because parse_manifest
    // was told to require one.
    auto installed = [&]() -> Result<Build> {
        auto archive_url = sibling_url(config_->manifest_url, manifest->archive->path);
        if (!archive_url) return common::fail(archive_url.error());
        log()->info("web updates: downloading build {} ({} bytes)", manifest->build_number, manifest->archive->size);
        auto archive = staging / "bundle.zip";
        auto downloaded =
            download_to_file(*archive_url, archive, manifest->archive->size, manifest->archive->hash, transfer_);
        if (!downloaded) return common::fail(downloaded.error());
        auto folder =
            install_build(archive, *manifest_bytes, manifest->entry, web_dir_ / "builds", manifest->build_number);
        if (!folder) return common::fail(folder.error());
        return build_from_manifest(*manifest, *folder, BuildSource::Downloaded);
    }();
    fs::remove_all(staging, ec);
    if (!installed) return common::fail(installed.error());
    return std::optional<Build>(std::move(installed).value());
}

}  // namespace ota
