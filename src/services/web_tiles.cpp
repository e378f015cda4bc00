// web_tiles.cpp — the layout checks, the overlay bookkeeping of apply, and the overlays' navigation rules.
//
// Pure over WebTiles and the TileShell it is given: the program's shell and the tests' fake run the same steps.
// Any thread; the lock is taken here and held through the shell calls of one apply.
#include "services/web_tiles.h"

#include "common/log.h"
#include "common/url.h"

#include <algorithm>
#include <cmath>

namespace web_tiles {
namespace {

using common::json::Value;

// Decodes one UTF-8 sequence at `i` (the text is valid UTF-8: it came through the JSON reader).
char32_t decode_at(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of following bytes, and the mask keeps its payload bits. For
    // E2 82 AC, extra is 2 and the mask 0x0F leaves 2; the loop then shifts in 0x02 and 0x2C to
    // give 0x20AC.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

// The first `n` Unicode scalar values of the text.
std::string_view first_chars(std::string_view s, std::size_t n) {
    // The index only moves by whole sequences, so the cut never splits a multi-byte character. The
    // result is a view into `s` and lives no longer than it.
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) decode_at(s, i);
    return s.substr(0, i);
}

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Sequences can only be decoded forwards, so the tail is found by remembering where the last
// non-space character ended. Text that is all spaces gives an empty view.
std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        if (!unicode_space(decode_at(s, next))) break;
        start = next;
    }
    std::size_t end = start, i = start;
    while (i < s.size()) {
        if (!unicode_space(decode_at(s, i))) end = i;
    }
    return s.substr(start, end - start);
}

// The length limit counts the raw bytes, before trimming and parsing. The result is the parser's
// own spelling of the URL, and that spelling keys the probes and is compared in apply.
std::optional<std::string> tile_url(const Value& element) {
    auto found = element.find("url");
    if (found == element.end() || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    if (text.size() > max_url_bytes) return std::nullopt;
    auto parsed = url::parse(trim_unicode(text));
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
    return parsed->href();
}

std::optional<Rect> rect_of(const Value& element, const char* key) {
    auto found = element.find(key);
    return found == element.end() ? std::nullopt : finite_rect(*found);
}

// Whole seconds, rounded down: 59.9 s counts as 59. A `then` later than `now` gives 0 instead of a
// negative age, so such an entry counts as fresh.
std::int64_t whole_seconds(Instant now, Instant then) {
    return now > then ? std::chrono::duration_cast<std::chrono::seconds>(now - then).count() : 0;
}

// Adds the ids of `wanted` that are not in `old`, in the order of `wanted`. Ids that have gone
// away are not listed.
void start_state_task_list(Applied& out, const std::vector<std::string>& wanted, const std::vector<std::string>& old) {
    for (const auto& id : wanted) {
        if (std::find(old.begin(), old.end(), id) == old.end()) out.added.push_back(id);
    }
}

}  // namespace

const std::shared_ptr<spdlog::logger>& tiles_log() {
    static auto logger = logging::target("tolvo_desktop_lib::web_tiles");
    return logger;
}

std::optional<Rect> finite_rect(const Value& value) {
    if (!value.is_object()) return std::nullopt;
    std::int32_t out[4];
    const char* keys[] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
        auto found = value.find(keys[i]);
        if (found == value.end() || !found->is_number()) return std::nullopt;
        double v = found->get<double>();
        // The range is checked before the cast, because converting a double that does not fit an
        // int32 is undefined.
        if (!std::isfinite(v) || std::fabs(v) > 100000.0) return std::nullopt;
        out[i] = static_cast<std::int32_t>(std::round(v));
    }
    // Checked after rounding, so a width of -0.4 becomes 0 and passes while -0.6 becomes -1 and
    // fails. x and y may be negative.
    if (out[2] < 0 || out[3] < 0) return std::nullopt;
    return Rect{out[0], out[1], out[2], out[3]};
}

std::vector<Tile> sanitize_layout(const Value& tiles) {
    std::vector<Tile> out;
    if (!tiles.is_array()) return out;
    std::size_t looked = 0;
    for (const auto& element : tiles) {
        // Rejected elements count towards the limit too, so a long list of bad entries cannot make
        // the loop run on.
        if (looked++ == max_tiles) break;
        if (!element.is_object()) continue;
        std::string id;
        if (auto found = element.find("id"); found != element.end() && found->is_string()) {
            id = first_chars(found->get_ref<const std::string&>(), max_id_chars);
        }
        auto url = tile_url(element);
        auto frame = rect_of(element, "frame");
        auto clip = rect_of(element, "clip");
        if (!url || !frame || !clip || id.empty()) continue;
        // Ids are compared after being cut, so two long ids with the same beginning are duplicates
        // and the first valid one wins. An element rejected above does not reserve its id.
        if (std::any_of(out.begin(), out.end(), [&](const Tile& t) { return t.id == id; })) continue;
        auto visible = element.find("visible");
        bool said_visible = visible != element.end() && visible->is_boolean() && visible->get<bool>();
        // A missing or non-boolean `visible` means hidden, and so does a clip without area.
        out.push_back({std::move(id), std::move(*url), *frame, *clip, said_visible && clip->w > 0 && clip->h > 0});
    }
    return out;
}

bool take_layout(WebTiles& state, std::vector<Tile> tiles) {
    std::lock_guard guard(state.lock);
    // Only a repeated non-empty layout reports no change; an empty one returns true each time.
    if (!tiles.empty() && tiles == state.inner.tiles) return false;
    state.inner.tiles = std::move(tiles);
    return true;
}

Applied apply(WebTiles& state, Instant now, TileShell& shell) {
    Applied out;
    std::lock_guard guard(state.lock);
    auto& in = state.inner;
    // `wanted` below holds pointers into this copy, so it must stay alive and unchanged until the
    // end.
    const auto tiles = in.tiles;

    for (const auto& tile : tiles) {
        // A URL seen for the first time gets an entry without an answer. Tiles with the same URL
        // share one entry, so it is asked for once.
        auto [it, made] = in.probes.try_emplace(tile.url, Probe{now, false, std::nullopt});
        auto& p = it->second;
        if (p.in_flight) continue;
        // `blocked` is an optional: this tests whether there is an answer at all, so a "not
        // blocked" answer is also reused until it is fresh_seconds old.
        if (p.blocked && whole_seconds(now, p.probed_at) < fresh_seconds) continue;
        // Set under the lock so that a later apply does not ask again; store_probe clears it. The
        // old answer stays in place meanwhile, so an overlay does not vanish while its URL is
        // probed again.
        p.in_flight = true;
        out.probe_urls.push_back(tile.url);
    }

    std::vector<const Tile*> wanted;
    for (const auto& tile : tiles) {
        auto& p = in.probes[tile.url];
        // Without an answer the comparison is false, so a tile gets no overlay before its first
        // probe is stored.
        if (p.blocked == true) wanted.push_back(&tile);
    }
    auto is_wanted = [&](const std::string& id) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const Tile* t) { return t->id == id; });
    };
    bool main = shell.has_main_window();

    for (auto& [id, overlay] : in.overlays) {
        // An overlay that is already hidden keeps its first hiding time; renewing it here would
        // stop it from ever ageing out.
        if (is_wanted(id) || overlay.hidden_since) continue;
        overlay.hidden_since = now;
        overlay.bounds.reset();
        if (shell.exists(overlay.label)) shell.hide(overlay.label);
    }

    std::vector<std::pair<std::string, Instant>> hidden;
    for (const auto& [id, overlay] : in.overlays) {
        if (overlay.hidden_since) hidden.emplace_back(id, *overlay.hidden_since);
    }
    // Newest first, so the position in this list is the rank that hidden_kept limits.
    std::stable_sort(hidden.begin(), hidden.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t position = 0; position < hidden.size(); ++position) {
        const auto& [id, since] = hidden[position];
        bool in_layout = std::any_of(tiles.begin(), tiles.end(), [&](const Tile& t) { return t.id == id; });
        // A hidden overlay survives if it is recent in both rank and age, and its tile is either
        // gone from the layout or wanted again. A tile still in the layout but no longer blocked
        // loses its overlay at once. A wanted one that is too old is closed here and created anew
        // below.
        bool keep =
            position < hidden_kept && whole_seconds(now, since) < fresh_seconds && (!in_layout || is_wanted(id));
        if (keep) continue;
        // Copied before the erase, which destroys the overlay that holds it.
        auto label = in.overlays[id].label;
        in.overlays.erase(id);
        shell.close(label);
    }

    for (const Tile* tile : wanted) {
        if (auto found = in.overlays.find(tile->id); found != in.overlays.end()) {
            auto& overlay = found->second;
            overlay.hidden_since.reset();
            if (!shell.exists(overlay.label)) continue;
            if (overlay.url != tile->url && url::parse(tile->url)) {
                shell.navigate(overlay.label, tile->url);
                overlay.url = tile->url;
                overlay.loads = 0;
            }
            // Empty `bounds` means the overlay is not on screen. Shown and now invisible: hide.
            // Shown with another clip: move. Not shown and now visible: place, then show, so it
            // does not appear at its old position. Otherwise nothing is called, and a clip that
            // changes while the tile is invisible is picked up when it is shown.
            if (overlay.bounds && !tile->visible) {
                shell.hide(overlay.label);
                overlay.bounds.reset();
            } else if (overlay.bounds && *overlay.bounds != tile->clip) {
                shell.set_bounds(overlay.label, tile->clip);
                overlay.bounds = tile->clip;
            } else if (!overlay.bounds && tile->visible) {
                shell.set_bounds(overlay.label, tile->clip);
                shell.show(overlay.label);
                overlay.bounds = tile->clip;
            }
            continue;
        }
        // Without a main window no overlay is created, but existing ones have still been updated
        // above.
        if (!main) continue;
        // The counter only goes up, even when creation fails, so a label is not reused: after 4
        // comes "webtile-5".
        auto label = "webtile-" + std::to_string(++in.label_counter);
        if (!url::parse(tile->url)) continue;
        // An invisible tile starts as a one-by-one rectangle and is hidden right after creation.
        auto created = shell.create(tile->id, label, tile->url, tile->visible ? tile->clip : Rect{0, 0, 1, 1});
        if (!created) {
            tiles_log()->error("web tile {}: overlay failed: {}", tile->id, created.error());
            // Nothing is stored on failure, so the next apply tries again if the tile is still
            // wanted.
            continue;
        }
        if (!tile->visible) shell.hide(label);
        tiles_log()->info("web tile {}: overlay {} for {}", tile->id, label, tile->url);
        in.overlays[tile->id] =
            Overlay{label, tile->url, std::nullopt, tile->visible ? std::optional<Rect>(tile->clip) : std::nullopt, 0};
    }

    std::vector<std::string> ids;
    for (const Tile* tile : wanted) ids.push_back(tile->id);
    // The order counts. From [a, b] to [b, c], `added` is [c] and the whole new list is announced;
    // from [a, b] to [b, a], the list is announced with nothing added.
    if (ids != in.reported) {
        start_state_task_list(out, ids, in.reported);
        in.reported = ids;
        out.announce = std::move(ids);
    }
    shell.finish();
    return out;
}

std::string overlays_script(const std::vector<std::string>& ids) {
    // The leading test makes the script do nothing in a page that has not defined the object.
    return "window.__tolvoDesktopWebTiles && window.__tolvoDesktopWebTiles.overlays(" + common::json::dump(Value(ids)) +
           ");";
}

std::string state_script(const TileState& state) {
    return "window.__tolvoDesktopWebTiles && window.__tolvoDesktopWebTiles.state(" +
           common::json::dump(state.to_json()) + ");";
}

// Returns copies, so the caller can use them without the lock; they may be out of date by then.
std::vector<std::pair<std::string, Rect>> shown_overlays(WebTiles& state) {
    std::vector<std::pair<std::string, Rect>> out;
    std::lock_guard guard(state.lock);
    for (const auto& [id, overlay] : state.inner.overlays) {
        if (overlay.bounds && overlay.bounds->w >= 1 && overlay.bounds->h >= 1) {
            out.emplace_back(overlay.label, *overlay.bounds);
        }
    }
    return out;
}

void store_probe(WebTiles& state, const std::string& url, bool blocked, Instant now) {
    std::lock_guard guard(state.lock);
    // Replaces the whole entry, which ends the in-flight state and restarts the freshness time.
    // Overlays follow only at the next apply.
    state.inner.probes[url] = Probe{now, false, blocked};
}

Value TileState::to_json() const {
    Value out = Value::object();
    out["tileId"] = tile_id;
    out["url"] = url;
    out["canGoBack"] = can_go_back;
    out["canGoForward"] = can_go_forward;
    return out;
}

std::string cut_state_url(std::string_view url) { return std::string(first_chars(url, max_state_url_chars)); }

// True lets the overlay itself load the URL. The listed outside schemes go to `open` as the
// original text and are refused here; other schemes are refused without opening anything.
bool navigation_allowed(const std::string& text, void (*open)(std::string)) {
    auto parsed = url::parse(text);
    if (!parsed) return false;
    auto scheme = parsed->scheme();
    if (scheme == "http" || scheme == "https") {
        auto host = parsed->hostname();
        // Refuses localhost and names below it, such as "app.localhost"; "mylocalhost" passes
        // because the dot is part of the suffix.
        return host != "localhost" && !host.ends_with(".localhost");
    }
    if (scheme == "about" || scheme == "blob" || scheme == "data") return true;
    static constexpr std::string_view outside[] = {"tel",      "sms",       "mailto",  "maps",
                                                   "facetime", "itms-apps", "msteams", "zoommtg"};
    if (std::find(std::begin(outside), std::end(outside), scheme) != std::end(outside)) open(text);
    return false;
}

// Only http and https reach `open`; a URL that does not parse or has another scheme is dropped
// silently.
void new_window(const std::string& text, void (*open)(std::string)) {
    auto parsed = url::parse(text);
    if (parsed && (parsed->scheme() == "http" || parsed->scheme() == "https")) open(text);
}

}  // namespace web_tiles
