#include "app/options.h"

#include "common/build_settings.h"

namespace app {

Options Options::product() {
    Options options;
    const std::string_view keys[] = {build_settings::web_update_key};
    options.web.update_config = ota::UpdateConfig::from_keys(build_settings::web_manifest_url, keys);
    return options;
}

}  // namespace app
