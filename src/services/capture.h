// capture.h — PNG snapshots of the main web view and of the tile overlays shown over it, for the page to put
// together into one picture of its window.
//
// A region is four finite numbers in the main view's points (x and y within ±20,000, width and height 1 to
// 20,000), the space in which the overlays keep their frames. The main view is cut to the region; every shown
// overlay whose frame overlaps the region with a positive area is taken whole, with its frame, and one that fails
// is logged and left out. Each snapshot is one hand-over to the main thread, answered once; the pool thread of the
// command waits for it at most `Snapshots::wait` and never holds a lock meanwhile. The main thread never waits here.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "ipc/command.h"
#include "platform/app.h"
#include "platform/snapshot.h"
#include "services/web_tiles.h"

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace capture {

struct Region {
    double x = 0, y = 0, width = 0, height = 0;
};

bool region_ok(const Region& region);
// Strictly overlapping: a frame that only touches the region's edge is outside.
bool overlaps(const Region& region, const web_tiles::Rect& frame);

// The one answer of a snapshot: the PNG bytes or a failure text.
using Done = std::function<void(Result<std::string>)>;
// Takes the snapshot of the web view with that label ("main" for the main window's view, else an overlay) and calls
// `done` once on the main thread; an answer that never comes is the waiter's time-out. Main thread.
using Taker =
    std::function<void(platform::App& app, const std::string& label, std::optional<platform::SnapRect>, Done done)>;

// The window shell's snapshot (platform/snapshot.h) of the labelled view.
void take_snapshot(platform::App& app, const std::string& label, std::optional<platform::SnapRect> rect, Done done);

// Managed state, set before the event loop starts: how snapshots are taken and how long one is waited for.
struct Snapshots {
    Taker take = take_snapshot;
    std::chrono::milliseconds wait{10000};
};

// Hands `begin` the sending end of a one-shot and waits at most `wait` from then: the answer, "the snapshot was
// dropped" when the sending end went without one, or "the snapshot timed out". Any thread but the one that answers.
Result<std::string> wait_for_answer(const std::function<void(Done)>& begin, std::chrono::milliseconds wait);

// The pieces of one capture, the snapshots taken by `shoot` in order: the main view's region first, then the
// overlays. `exists` says whether an overlay's view is still there (one that is gone is skipped silently).
using Shoot = std::function<Result<std::string>(const std::string& label, std::optional<platform::SnapRect> rect)>;
Result<common::json::Value> compose(const Region& region,
                                    const std::vector<std::pair<std::string, web_tiles::Rect>>& overlays,
                                    const Shoot& shoot, const std::function<bool(const std::string&)>& exists);

std::span<const ipc::Command> commands();

}  // namespace capture

// The region object {x, y, width, height}, or the array [x, y, width, height]; any JSON number.
template <>
struct common::json::detail::Decoder<capture::Region> {
    static Result<capture::Region> decode(const Value& value);
};
