// ota.h — the web-update manager: the boot-state file, the downloaded builds and the build that ships with the
// program.
//
// On disk, under the application cache folder:
//   tolvo-web/builds/<number>/   one downloaded build: its files and ".tolvo-verified.json"
//   tolvo-web/staging/           only while a build is being installed
// and "tolvo-state.json" in the application data folder. One lock serialises every change of the state file:
// `prepare_launch` (each launch), `report_boot_complete` (each confirmed start) and `check_for_update`, which keeps
// it through the download and installation. Blocking; callers run it off the main thread (the relaunch thread, the
// blocking pool, the hourly thread), except the launch choice at start.
#pragma once

#include "web/boot_state.h"
#include "web/build.h"
#include "web/download.h"
#include "web/manifest.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace ota {

// The launch choice: the build to run, or none when no build reaches the data's minimum.
struct Choice {
    std::optional<Build> build;
    std::uint64_t min_web_build = 0;
};

class Ota {
public:
    Ota(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
        std::filesystem::path bundled_dir, std::optional<UpdateConfig> config, Transfer transfer = {});

    std::optional<Build> bundled_build() const;
    std::vector<Build> installed_builds() const;

    // The launch bookkeeping: a pending build that has had two launches without a confirmed start joins the failed
    // list (never the bundled build, never the last good build); then the newest candidate reaching the data's
    // minimum becomes the pending boot.
    Result<Choice> prepare_launch();
    // Records a confirmed start and removes the downloaded builds below it and those on the failed list.
    Result<void> report_boot_complete(const Build& build);
    // Fetches, verifies and installs a newer build; none when nothing was installed (or the check was throttled by
    // `min_interval` since the last accepted manifest).
    Result<std::optional<Build>> check_for_update(std::optional<std::chrono::seconds> min_interval);

    const std::filesystem::path& state_file() const { return state_file_; }
    bool updates_on() const { return config_.has_value(); }

private:
    std::filesystem::path state_file_;
    std::filesystem::path web_dir_;
    std::filesystem::path bundled_dir_;
    std::optional<UpdateConfig> config_;
    Transfer transfer_;
    std::mutex lock_;
};

bool should_install(std::uint64_t build_number, std::uint64_t min_shell_version, std::uint64_t newest_present,
                    const std::vector<std::uint64_t>& failed);

}  // namespace ota
