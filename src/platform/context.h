// context.h — what the window shell needs to create the application, fixed when the program is built.
//
// The application's name, version and identifier (the identifier names the data and cache folders), the settings
// of the facilities that have any, the schemes whose pages count as the application's own content, and the
// permission store. Built once, before the application exists; read-only afterwards.
#pragma once

#include "platform/permissions.h"

#include <nlohmann/json.hpp>

#include <string>

namespace platform {

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    nlohmann::ordered_json facility_settings = nlohmann::ordered_json::object();  // "updater" -> {...}
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string description;
    std::string program_name;
    std::string authors;
};

struct Context {
    Config config;
    PackageInfo package;
    Permissions permissions;
};

}  // namespace platform
