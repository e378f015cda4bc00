// capture.cpp — the `capture_view` command: the region check, the snapshots one after the other, the answer.
//
// The page is the caller: the region is outside input and is checked before any snapshot is asked for. Runs on a
// pool thread; the snapshots themselves run on the main thread and come back through a one-shot each.
#include "services/capture.h"

#include "common/base64.h"
#include "common/log.h"
#include "platform/child_view.h"
#include "platform/ui.h"

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace capture {
namespace {

using common::json::Value;

const std::shared_ptr<spdlog::logger>& capture_log() {
    static auto log = logging::target("tolvo_desktop_lib::capture");
    return log;
}

bool within(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

// The waiting side of one snapshot and the sending end's record of whether it answered.
struct Slot {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Result<std::string>> answer;
    bool dropped = false;
};

// Turns the loss of a completion into an event: when the last holder goes without having sent, the
// destructor marks the slot dropped and the waiter wakes at once instead of at its deadline. A
// copy would report a drop while another could still answer.
class Sender {
public:
    explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        if (sent_) return;
        std::lock_guard guard(slot_->lock);
        slot_->dropped = true;
        slot_->changed.notify_all();
    }
    void send(Result<std::string> answer) {
        if (sent_) return;
        sent_ = true;
        std::lock_guard guard(slot_->lock);
        slot_->answer = std::move(answer);
        slot_->changed.notify_all();
    }

private:
    std::shared_ptr<Slot> slot_;
    bool sent_ = false;  // touched only by the answering thread
};

Value piece(double x, double y, double width, double height, const std::string& png) {
    Value out = Value::object();
    out["x"] = x;
    out["y"] = y;
    out["width"] = width;
    out["height"] = height;
    out["png"] = common::base64::encode(png);
    return out;
}

Result<ipc::Answer> capture_view(ipc::Call& call) {
    auto region = TRY(call.arg<Region>("region"));
    if (!region_ok(region)) return common::fail("invalid region");
    auto& app = call.app();
    if (!app.has_window("main")) return common::fail("no main webview");
    auto snapshots = app.state<Snapshots>();
    // Copied, with the defaults when none are managed. `wait` applies to each snapshot, so the
    // main view and two overlays at 10,000 ms can hold the pool thread for about 30 seconds.
    Snapshots settings = snapshots ? *snapshots : Snapshots{};
    std::vector<std::pair<std::string, web_tiles::Rect>> overlays;
    if (auto tiles = app.state<web_tiles::WebTiles>()) overlays = web_tiles::shown_overlays(*tiles);
    Shoot shoot = [&](const std::string& label, std::optional<platform::SnapRect> rect) {
        return wait_for_answer(
            [&](Done done) {
                // Captured by value, because after a time-out this task can still run when the
                // command's locals are gone; only the app is held by pointer and must outlive it.
                platform::ui::post([app = &app, take = settings.take, label, rect, done = std::move(done)] {
                    take(*app, label, rect, done);
                });
            },
            settings.wait);
    };
    auto exists = [&](const std::string& label) {
        bool found = false;
        // `found` is written through a reference and read right after, so the closure has to
        // finish on the main thread before this call returns.
        platform::ui::run_on_main([&] { found = app.child(label) != nullptr; });
        return found;
    };
    return ipc::json(TRY(compose(region, overlays, shoot, exists)));
}

// On the pool because the command blocks on work posted to the main thread; run there, it would
// wait for itself.
constexpr ipc::Command rows[] = {
    ipc::on_pool("capture_view", capture_view),
};

}  // namespace

bool region_ok(const Region& r) {
    // Each number is checked alone, so x 20,000 with width 20,000 passes although its right edge
    // lies at 40,000.
    return within(r.x, -20000, 20000) && within(r.y, -20000, 20000) && within(r.width, 1, 20000) &&
           within(r.height, 1, 20000);
}

bool overlaps(const Region& r, const web_tiles::Rect& f) {
    return r.x < f.x + double(f.w) && f.x < r.x + r.width && r.y < f.y + double(f.h) && f.y < r.y + r.height;
}

void take_snapshot(platform::App& app, const std::string& label, std::optional<platform::SnapRect> rect, Done done) {
    // The lookup happens when the task runs, not when it was posted; a label that matches nothing
    // passes null on.
    WebKitWebView* view = nullptr;
    if (label == "main") {
        if (auto window = app.window("main")) view = window->web_view();
    } else if (auto child = app.child(label)) {
        view = child->web_view();
    }
    platform::snapshot(view, rect, std::move(done));
}

Result<std::string> wait_for_answer(const std::function<void(Done)>& begin, std::chrono::milliseconds wait) {
    auto slot = std::make_shared<Slot>();
    // Taken before `begin`, so time spent there and in the main thread's queue counts towards the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + wait;
    {
        // The block ends this function's own hold on the sender before the wait; kept longer, it
        // would stop the destructor from reporting a drop.
        auto sender = std::make_shared<Sender>(slot);
        begin([sender](Result<std::string> answer) { sender->send(std::move(answer)); });
    }
    std::unique_lock guard(slot->lock);
    // The condition is checked before sleeping and again at the deadline, so an answer that came
    // during `begin` isn't missed.
    if (!slot->changed.wait_until(guard, deadline, [&] { return slot->answer || slot->dropped; })) {
        return common::fail("the snapshot timed out");
    }
    if (!slot->answer) return common::fail("the snapshot was dropped");
    return std::move(*slot->answer);
}

Result<Value> compose(const Region& region, const std::vector<std::pair<std::string, web_tiles::Rect>>& overlays,
                      const Shoot& shoot, const std::function<bool(const std::string&)>& exists) {
    auto main = TRY(shoot("main", platform::SnapRect{region.x, region.y, region.width, region.height}));
    Value pieces = Value::array();
    for (const auto& [label, frame] : overlays) {
        // The geometry test goes first, which spares a trip to the main thread. Existence is asked
        // just before each snapshot, as earlier ones may have taken seconds.
        if (!overlaps(region, frame) || !exists(label)) continue;
        auto png = shoot(label, std::nullopt);
        if (!png) {
            capture_log()->warn("capture: overlay {} failed: {}", label, png.error());
            continue;
        }
        pieces.push_back(piece(frame.x, frame.y, frame.w, frame.h, *png));
    }
    Value out = Value::object();
    out["main"] = piece(region.x, region.y, region.width, region.height, main);
    out["overlays"] = std::move(pieces);
    return out;
}

std::span<const ipc::Command> commands() { return rows; }

}  // namespace capture

Result<capture::Region> common::json::detail::Decoder<capture::Region>::decode(const Value& value) {
    // The key order also sets the positional form: [1.5, 2.5, 3, 4] gives width 3 and height 4.
    // Ranges are left to `region_ok`.
    auto object = TRY(Object::of_record(value, "struct Region", {"x", "y", "width", "height"}));
    capture::Region region;
    region.x = TRY(object.required<double>("x"));
    region.y = TRY(object.required<double>("y"));
    region.width = TRY(object.required<double>("width"));
    region.height = TRY(object.required<double>("height"));
    return region;
}
