// web_tiles.h — the tiles of the main window's page and the native overlays laid over those that refuse framing.
//
// The page measures its tile iframes and sends the whole layout; `sanitize_layout` keeps only entries that are
// sound. `apply` compares the layout and the framing probes with the overlays that exist and brings the overlays in
// line through a `TileShell` (the window shell in the program, a fake in tests). All state sits in `WebTiles`
// under one lock. `apply` holds that lock through every window-shell call, which the shell carries out on the
// main thread while apply waits; so nothing that runs on the main thread may take the lock. Network probes never
// run under the lock: apply returns the URLs to probe and the caller starts their threads after it.
#pragma once

#include "common/json.h"
#include "common/log.h"
#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace web_tiles {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Logical points of the main web view, origin at its top left; w and h never negative.
struct Rect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

struct Tile {
    std::string id;
    std::string url;  // absolute http(s), in the URL parser's serialisation
    Rect frame;
    Rect clip;
    bool visible = false;
    bool operator==(const Tile&) const = default;
};

struct Probe {
    Instant probed_at{};
    bool in_flight = false;
    std::optional<bool> blocked;
};

struct Overlay {
    std::string label;
    std::string url;
    std::optional<Instant> hidden_since;
    std::optional<Rect> bounds;  // set exactly while shown
    std::uint32_t loads = 0;
};

struct Inner {
    std::vector<Tile> tiles;
    std::vector<std::string> reported;
    std::unordered_map<std::string, Probe> probes;
    std::unordered_map<std::string, Overlay> overlays;
    std::uint64_t label_counter = 0;
};

using Opener = void (*)(std::string url);

// The managed state of the web tiles, shared by reference counting. `open` (the system's opener of links that
// leave a tile) is set once before the first overlay exists.
struct WebTiles {
    std::mutex lock;
    Inner inner;
    Opener open = nullptr;
    // Set once at start, before any overlay: the test program's stall of the history step (services::Options).
    std::chrono::milliseconds history_stall{0};
};

// The log target of everything the web tiles write.
const std::shared_ptr<spdlog::logger>& tiles_log();

inline constexpr std::int64_t fresh_seconds = 1800;
inline constexpr std::size_t hidden_kept = 4;
inline constexpr std::size_t max_tiles = 64;
inline constexpr std::size_t max_id_chars = 200;
inline constexpr std::size_t max_url_bytes = 4096;
inline constexpr std::size_t max_state_url_chars = 4096;

std::optional<Rect> finite_rect(const common::json::Value& value);
std::vector<Tile> sanitize_layout(const common::json::Value& tiles);

// Stores a changed layout. False when it equals the stored one and is not empty: then nothing is to be applied.
bool take_layout(WebTiles& state, std::vector<Tile> tiles);

// The window-shell operations that apply needs; called with the WebTiles lock held, from a pool thread.
class TileShell {
public:
    virtual ~TileShell() = default;
    virtual bool has_main_window() = 0;
    virtual bool exists(const std::string& label) = 0;
    // A child web view of the main window at `at` (logical points), loading the URL, with the overlay handlers.
    virtual Result<void> create(const std::string& tile_id, const std::string& label, const std::string& url,
                                Rect at) = 0;
    virtual void hide(const std::string& label) = 0;
    virtual void show(const std::string& label) = 0;
    virtual void set_bounds(const std::string& label, Rect bounds) = 0;
    virtual void navigate(const std::string& label, const std::string& url) = 0;
    virtual void close(const std::string& label) = 0;
    // The last call of an apply, still under the lock: whatever the shell held back is carried out by now.
    virtual void finish() {}
};

// What the caller does once the lock is released: announce the overlays (with the ids new to the page, whose
// states it reports) and start the probes.
struct Applied {
    std::optional<std::vector<std::string>> announce;
    std::vector<std::string> added;
    std::vector<std::string> probe_urls;
};

// Steps 1 to 7 of bringing the overlays in line with the layout; `now` is the one instant of this run.
Applied apply(WebTiles& state, Instant now, TileShell& shell);

// The page call that tells the page which tiles are overlays.
std::string overlays_script(const std::vector<std::string>& ids);

// Every shown overlay of at least 1 by 1 point, as (label, bounds).
std::vector<std::pair<std::string, Rect>> shown_overlays(WebTiles& state);

// Whether the HTTP answer's framing headers refuse framing; each list holds every value of that header.
bool framing_refused(const std::vector<std::string>& x_frame_options,
                     const std::vector<std::string>& content_security_policy);
// One GET of the URL (its body never read): true when its page refuses to be framed. An unreachable page gives
// false. Blocking; its own thread.
struct ProbeTimeouts {
    std::chrono::seconds connect{10};
    std::chrono::seconds read{10};
};
bool probe(const std::string& url, ProbeTimeouts timeouts = {});

// Stores a probe result under the lock (and clears in-flight).
void store_probe(WebTiles& state, const std::string& url, bool blocked, Instant now);

struct TileState {
    std::string tile_id;
    std::string url;
    bool can_go_back = false;
    bool can_go_forward = false;
    common::json::Value to_json() const;
};

// The address as reported to the page: cut to its first 4,096 characters.
std::string cut_state_url(std::string_view url);

// The navigation rule of overlay web views; schemes of outside programs go to `open` and are refused here.
bool navigation_allowed(const std::string& url, void (*open)(std::string));
// New windows of overlay pages: http(s) goes to `open`; no window is ever made.
void new_window(const std::string& url, void (*open)(std::string));

std::string state_script(const TileState& state);

}  // namespace web_tiles
