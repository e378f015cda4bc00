#include "web/web_root.h"

#include "common/log.h"

#include <system_error>

namespace web_root {

std::shared_ptr<ActiveWeb> init(const std::filesystem::path& bundled_folder) {
    static auto log = logging::target("tolvo_desktop_lib::web_root");
    std::error_code ec;
    if (std::filesystem::is_regular_file(bundled_folder / "index.html", ec)) {
        log->info("serving the bundled web build from {}", bundled_folder.string());
        return std::make_shared<ActiveWeb>(ota::Build{bundled_folder, "bundled", 0, ota::BuildSource::Bundled});
    }
    log->info("no web build at {}; showing the needs-update page", bundled_folder.string());
    return std::make_shared<ActiveWeb>(NeedsUpdate{});
}

}  // namespace web_root
