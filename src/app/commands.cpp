// commands.cpp — the list of command groups, one a feature, in no particular order (names are unique).
#include "app/commands.h"

#include "agent/commands.h"
#include "app/shell_commands.h"
#include "peer/commands.h"
#include "services/capture.h"
#include "services/commands.h"
#include "services/overlays.h"
#include "services/print.h"
#include "store/commands.h"
#include "web/commands.h"

#include <vector>

namespace app::commands {
namespace {

// clang-format off
constexpr std::span<const ipc::Command> (*groups[])() = {
    app::shell_commands,
    web::commands,
    store::commands,
    agent::commands,
    services::commands,
    web_tiles::commands,
    zelk::commands,
    capture::commands,
    print::commands,
};
// clang-format on

}  // namespace

std::span<const ipc::Command> table() {
    static const std::vector<ipc::Command> all = [] {
        std::vector<ipc::Command> rows;
        for (auto group : groups) {
            auto g = group();
            rows.insert(rows.end(), g.begin(), g.end());
        }
        return rows;
    }();
    return all;
}

}  // namespace app::commands
