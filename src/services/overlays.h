// overlays.h — the web tiles in the running program: the window shell behind apply, the probe threads, the state
// reports to the page, and the two commands.
//
// Pool threads run apply and carry each window-shell step to the main thread, waiting for it while they hold the
// WebTiles lock; the main thread never takes that lock (the overlays' handlers only start tasks), so it cannot
// wait on them. Probes run on threads of their own and feed back through a fresh apply.
#pragma once

#include "ipc/command.h"
#include "platform/app.h"
#include "services/web_tiles.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace web_tiles {
namespace page {
extern const std::string_view tile_frame_js;  // page/tile-frame.js, for every frame of the main window
}  // namespace page

inline constexpr std::chrono::milliseconds history_limit{2000};

// Asks the main web view to evaluate the script; without one nothing happens. Any thread.
void eval_in_tolvo(platform::App& app, std::string script);
// Brings the overlays in line with the stored layout; from a pool or probe thread.
void run_apply(platform::App& app);
// The overlay's address and history flags, or nothing when the tile has no overlay or its view is gone. When the
// main thread does not give the flags within `limit`, canGoBack stands for two or more loads. From a pool thread.
std::optional<TileState> tile_state(platform::App& app, const std::string& tile_id,
                                    std::chrono::milliseconds limit = history_limit);
void report_state(platform::App& app, const TileState& state);

std::span<const ipc::Command> commands();

}  // namespace web_tiles
