#include "platform/paths.h"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace platform {
namespace fs = std::filesystem;
namespace {

Result<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return common::fail("no home folder: HOME is not set");
}

Result<fs::path> xdg_dir(const char* variable, const char* fallback_below_home) {
    if (const char* v = std::getenv(variable); v && v[0] == '/') return fs::path(v);
    auto home = home_dir();
    if (!home) return common::fail(home.error());
    return *home / fallback_below_home;
}

// Creates `dir` and its missing parents; only the last level gets 0700, parents get the usual 0755.
Result<fs::path> ensure_dir(const fs::path& dir, const char* what) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return common::fail("cannot create the " + std::string(what) + " " + dir.string() + ": " +
                            std::strerror(errno));
    }
    if (!fs::is_directory(dir, ec)) {
        return common::fail("cannot create the " + std::string(what) + " " + dir.string() + ": not a folder");
    }
    return dir;
}

}  // namespace

Result<fs::path> user_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> downloads_folder() {
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); downloads && *downloads) {
        return fs::path(downloads);
    }
    return home_dir();
}

Result<fs::path> PathResolver::app_data_dir() const {
    auto base = user_data_home();
    if (!base) return base;
    return ensure_dir(*base / identifier_, "application data folder");
}

Result<fs::path> PathResolver::app_cache_dir() const {
    auto base = xdg_dir("XDG_CACHE_HOME", ".cache");
    if (!base) return base;
    return ensure_dir(*base / identifier_, "application cache folder");
}

Result<fs::path> PathResolver::resource_dir() const {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return common::fail("cannot find the program's own folder: " + ec.message());
    return exe.parent_path().parent_path() / "share" / "tolvo-desktop";
}

Result<Folders> PathResolver::folders() const {
    return Folders{TRY(app_data_dir()), TRY(app_cache_dir()), TRY(resource_dir())};
}

}  // namespace platform
