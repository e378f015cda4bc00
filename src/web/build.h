// build.h — one runnable web build: its folder, version text, build number and where it came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ota {

enum class BuildSource { Bundled, Downloaded };

struct Build {
    std::filesystem::path folder;
    std::string version;
    std::uint64_t number = 0;
    BuildSource source = BuildSource::Bundled;
};

}  // namespace ota
