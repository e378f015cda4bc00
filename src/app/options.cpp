/*
 * Fills the default configuration from the build settings: one web update key with its manifest
 * address, and the desktop update's addresses and key. Other fields keep their defaults.
 */
#include "app/options.h"

#include "common/build_settings.h"

namespace app {

Options Options::product() {
    Options options;
    const std::string_view keys[] = {build_settings::web_update_key};
    options.web.update_config = ota::UpdateConfig::from_keys(build_settings::web_manifest_url, keys);
    options.shell_update.base_url = build_settings::update_base_url;
    options.shell_update.site_url = build_settings::site_url;
    options.shell_update.pubkey = build_settings::updater_pubkey;
    return options;
}

}  // namespace app
