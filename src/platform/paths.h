// paths.h — where the application keeps its files on this system.
//
// Data folder:     $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>
// Cache folder:    $XDG_CACHE_HOME/<identifier>, else $HOME/.cache/<identifier>
// Resource folder: <folder of the executable>/../share/tolvo-desktop (the build tree has the same shape)
//
// Resolving the data or cache folder also creates it (mode 0700) when missing, so a caller that gets a path can
// use it; a folder that cannot be created is the resolver's error. The same identifier gives the same folders on
// every call. A relative XDG variable is ignored, as the XDG rules say. Safe on any thread.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>

namespace platform {

// The three folders, resolved once at start.
struct Folders {
    std::filesystem::path data, cache, resources;
};

class PathResolver {
public:
    explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

    Result<std::filesystem::path> app_data_dir() const;
    Result<std::filesystem::path> app_cache_dir() const;
    Result<std::filesystem::path> resource_dir() const;
    Result<Folders> folders() const;

    const std::string& identifier() const { return identifier_; }

private:
    std::string identifier_;
};

// The folder a program takes its per-user data from, by the rule above, without creating anything.
Result<std::filesystem::path> user_data_home();

// The user's Downloads folder as user-dirs.dirs names it (GLib's lookup, read once per process), else the home
// folder; fails only when there is no home folder either. Creates nothing.
Result<std::filesystem::path> downloads_folder();

}  // namespace platform
