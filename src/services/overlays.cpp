// overlays.cpp — apply against the real window shell, the probe threads, the state tasks and the commands.
//
// Every window-shell step is one hand-over to the main thread that this pool thread waits for. The overlay
// handlers run on the main thread and only hand work on (the opener's thread, a pool task).
#include "services/overlays.h"

#include "common/log.h"
#include "common/spawn.h"
#include "platform/runtime.h"
#include "platform/ui.h"
#include "services/geolocation.h"

#include <functional>
#include <set>
#include <thread>

namespace web_tiles {
namespace {

using common::json::Value;

std::shared_ptr<WebTiles> tiles_of(platform::App& app) { return app.state<WebTiles>(); }

platform::ChildBounds bounds_of(Rect r) { return {r.x, r.y, r.w, r.h}; }

void on_overlay_load(platform::App& app, const std::string& tile_id) {
    platform::runtime::spawn_blocking([app = &app, tile_id] {
        auto state = tiles_of(*app);
        {
            std::lock_guard guard(state->lock);
            if (auto found = state->inner.overlays.find(tile_id); found != state->inner.overlays.end()) {
                ++found->second.loads;
            }
        }
        if (auto s = tile_state(*app, tile_id)) report_state(*app, *s);
    });
}

// The window shell as apply sees it, in as few hand-overs to the main thread as the answers allow: the first
// question takes the main window and every overlay label in one step, and this shell keeps that picture up to date
// with its own creations and closes; the steps that answer nothing wait in order and go over together with the
// next creation or at the end of apply. So moving four overlays costs two hand-overs, not nine. A view that is gone
// by the time its step runs is skipped there.
class AppShell final : public TileShell {
public:
    AppShell(platform::App& app, Opener open) : app_(app), open_(open) {}

    bool has_main_window() override {
        look();
        return main_;
    }
    bool exists(const std::string& label) override {
        look();
        return labels_.contains(label);
    }
    Result<void> create(const std::string& tile_id, const std::string& label, const std::string& url,
                        Rect at) override {
        look();
        platform::ChildConfig config;
        config.label = label;
        config.url = url;
        config.bounds = bounds_of(at);
        Opener open = open_;
        config.navigation_allowed = [open](const std::string& u) { return navigation_allowed(u, open); };
        config.new_window = [open](const std::string& u) { new_window(u, open); };
        config.load_finished = [app = &app_, tile_id] { on_overlay_load(*app, tile_id); };
        config.location_refused = geolocation::refused_elsewhere;
        Result<void> made;
        auto steps = std::exchange(queued_, {});
        platform::ui::run_on_main([&] {
            for (auto& step : steps) step();
            auto child = app_.create_child("main", std::move(config));
            if (!child) made = common::fail(child.error());
        });
        if (made) labels_.insert(label);
        return made;
    }
    void hide(const std::string& label) override {
        later(label, [](const platform::ChildView& c) { c.hide(); });
    }
    void show(const std::string& label) override {
        later(label, [](const platform::ChildView& c) { c.show(); });
    }
    void set_bounds(const std::string& label, Rect r) override {
        later(label, [r](const platform::ChildView& c) { c.set_bounds(bounds_of(r)); });
    }
    void navigate(const std::string& label, const std::string& url) override {
        later(label, [url](const platform::ChildView& c) { c.navigate(url); });
    }
    void close(const std::string& label) override {
        queued_.push_back([app = &app_, label] { app->close_child(label); });
        labels_.erase(label);
    }
    void finish() override {
        if (queued_.empty()) return;
        auto steps = std::exchange(queued_, {});
        platform::ui::run_on_main([&] {
            for (auto& step : steps) step();
        });
    }

private:
    void look() {
        if (looked_) return;
        looked_ = true;
        platform::ui::run_on_main([&] {
            main_ = app_.window("main") != nullptr;
            for (auto& label : app_.child_labels()) labels_.insert(std::move(label));
        });
    }
    template <class F>
    void later(const std::string& label, F step) {
        queued_.push_back([app = &app_, label, step] {
            if (auto child = app->child(label)) step(*child);
        });
    }

    platform::App& app_;
    Opener open_;
    bool looked_ = false;
    bool main_ = false;
    std::set<std::string> labels_;
    std::vector<std::function<void()>> queued_;
};

void start_probe(platform::App& app, std::string url) {
    common::spawn_detached("web tile probe", [app = &app, url = std::move(url)] {
        bool blocked = probe(url);
        tiles_log()->info("web tile probe {}: {}", url, blocked ? "framing blocked, native overlay" : "may be framed");
        store_probe(*tiles_of(*app), url, blocked, Clock::now());
        run_apply(*app);
    });
}

}  // namespace

void eval_in_tolvo(platform::App& app, std::string script) {
    platform::ui::post([app = &app, script = std::move(script)] {
        if (auto main = app->window("main")) main->eval(script);
    });
}

void run_apply(platform::App& app) {
    auto state = tiles_of(app);
    if (!state) return;
    AppShell shell(app, state->open);
    auto applied = apply(*state, Clock::now(), shell);
    if (applied.announce) eval_in_tolvo(app, overlays_script(*applied.announce));
    for (auto& id : applied.added) {
        platform::runtime::spawn_blocking([app = &app, id] {
            if (auto s = tile_state(*app, id)) report_state(*app, *s);
        });
    }
    for (auto& url : applied.probe_urls) start_probe(app, std::move(url));
}

std::optional<TileState> tile_state(platform::App& app, const std::string& tile_id, std::chrono::milliseconds limit) {
    auto state = tiles_of(app);
    std::string label;
    std::uint32_t loads = 0;
    {
        std::lock_guard guard(state->lock);
        auto found = state->inner.overlays.find(tile_id);
        if (found == state->inner.overlays.end()) return std::nullopt;
        label = found->second.label;
        loads = found->second.loads;
    }
    std::optional<std::string> url;
    platform::ui::run_on_main([&] {
        if (auto child = app.child(label)) url = child->url();
    });
    if (!url) return std::nullopt;
    // The flags come back through state of their own: a late answer finds it after this thread gave up.
    auto flags = std::make_shared<std::optional<std::pair<bool, bool>>>();
    auto shared_lock = std::make_shared<std::mutex>();
    bool answered = platform::ui::run_on_main(
        [app = &app, label, flags, shared_lock, stall = state->history_stall] {
            // The test program's stand-in for a web view that does not answer; zero in the product.
            if (stall.count() > 0) std::this_thread::sleep_for(stall);
            auto child = app->child(label);
            if (!child) return;
            std::lock_guard guard(*shared_lock);
            *flags = std::pair{child->can_go_back(), child->can_go_forward()};
        },
        limit);
    TileState out{tile_id, cut_state_url(*url), loads >= 2, false};
    std::lock_guard guard(*shared_lock);
    if (answered && *flags) std::tie(out.can_go_back, out.can_go_forward) = **flags;
    return out;
}

void report_state(platform::App& app, const TileState& state) { eval_in_tolvo(app, state_script(state)); }

namespace {

Result<ipc::Answer> web_tiles_layout(ipc::Call& call) {
    auto tiles = TRY(call.arg<Value>("tiles"));
    auto state = tiles_of(call.app());
    if (take_layout(*state, sanitize_layout(tiles))) run_apply(call.app());
    return ipc::null();
}

Result<ipc::Answer> web_tile_nav(ipc::Call& call) {
    auto tile_id = TRY(call.arg<std::string>("tileId"));
    auto action = TRY(call.arg<std::string>("action"));
    auto& app = call.app();
    auto state = tiles_of(app);
    std::string label;
    {
        std::lock_guard guard(state->lock);
        auto found = state->inner.overlays.find(tile_id);
        if (found == state->inner.overlays.end()) return common::fail("Tile frame not found.");
        label = found->second.label;
    }
    bool found = false, known = true;
    Result<void> done;
    platform::ui::run_on_main([&] {
        auto child = app.child(label);
        if (!child) return;
        found = true;
        if (action == "back") {
            done = child->eval("history.back()");
        } else if (action == "forward") {
            done = child->eval("history.forward()");
        } else if (action == "reload") {
            done = child->reload();
        } else if (action != "state") {
            known = false;
        }
    });
    if (!found) return common::fail("Tile frame not found.");
    if (!known) return common::fail("Invalid frame navigation request.");
    if (!done) return common::fail(done.error());
    auto s = tile_state(app, tile_id);
    if (!s) return common::fail("Tile frame not found.");
    return ipc::json(s->to_json());
}

constexpr ipc::Command rows[] = {
    ipc::on_pool("web_tiles_layout", web_tiles_layout),
    ipc::on_pool("web_tile_nav", web_tile_nav),
};

}  // namespace

std::span<const ipc::Command> commands() { return rows; }

}  // namespace web_tiles
