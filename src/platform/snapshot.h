// snapshot.h — PNG pictures of a web view: its visible part, or a rectangle of it.
//
// WebKit hands over the visible region of the view as a texture in device pixels. A rectangle is given in the
// view's logical points; it is cut out at the view's scale, and where it reaches past the view the picture keeps
// the rectangle's size and is transparent there. Only the visible region is ever rendered, never the whole
// document, so a picture costs at most the rectangle's pixels. `snapshot` is main-thread only; the pixel helpers
// are plain functions for any thread.
#pragma once

#include "common/result.h"

#include <webkit/webkit.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct SnapRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// Four bytes a pixel (B, G, R, A, alpha premultiplied: GDK's default memory layout), rows without gaps.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint8_t> data;
};

// The part of `source` under `rect` × `scale`, its size rounded to whole pixels (at least one each way), transparent
// where it leaves the source.
Pixels crop_padded(const Pixels& source, const SnapRect& rect, double scale);

// The PNG file of the pixels, or "the image could not be encoded".
Result<std::string> encode_png(const Pixels& pixels);

// Takes the snapshot and calls `done` later on the main thread with the PNG bytes, "WebKit returned no image" or
// "the image could not be encoded". Without a rectangle the whole visible view is taken.
void snapshot(WebKitWebView* view, std::optional<SnapRect> rect, std::function<void(Result<std::string>)> done);

}  // namespace platform
