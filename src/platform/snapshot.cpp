// snapshot.cpp — WebKit's visible-region snapshot, cut and padded in memory, encoded by GDK.
//
// The scale is the texture's width over the view's width in points, so it follows the device pixels WebKit really
// rendered (1 on an ordinary screen, 2 on a doubled one). Main thread for `snapshot`; the rest is plain memory work.
#include "platform/snapshot.h"

#include "platform/gobject.h"
#include "platform/ui.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {
namespace {

constexpr const char* no_image = "WebKit returned no image";
constexpr const char* not_encoded = "the image could not be encoded";

// What one snapshot call carries across to its callback: allocated in snapshot, owned and freed by
// on_snapshot.
struct Pending {
    std::optional<SnapRect> rect;
    std::function<void(Result<std::string>)> done;
};

// The data pointer belongs to the GBytes, so the PNG is copied into a string before that reference
// goes.
Result<std::string> png_of(GdkTexture* texture) {
    GBytesRef bytes(gdk_texture_save_to_png_bytes(texture));
    if (!bytes) return common::fail(not_encoded);
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    if (!data || size == 0) return common::fail(not_encoded);
    return std::string(data, size);
}

Result<std::string> picture(WebKitWebView* view, GdkTexture* texture, const std::optional<SnapRect>& rect) {
    if (!rect) return png_of(texture);
    Pixels source;
    source.width = gdk_texture_get_width(texture);
    source.height = gdk_texture_get_height(texture);
    // The cast comes first so that the product is computed in size_t and not in int.
    source.data.resize(static_cast<std::size_t>(source.width) * source.height * 4);
    // Downloads in GDK's default memory format with gapless rows, the same layout encode_png hands
    // back to GDK, so no channel has to be converted.
    gdk_texture_download(texture, source.data.data(), static_cast<gsize>(source.width) * 4);
    // A 1600-pixel texture over a view 800 points wide gives a scale of 2. A view without a width
    // would mean dividing by zero, so it counts as 1.
    int points = view ? gtk_widget_get_width(GTK_WIDGET(view)) : 0;
    double scale = points > 0 ? static_cast<double>(source.width) / points : 1.0;
    return encode_png(crop_padded(source, *rect, scale));
}

void on_snapshot(GObject* object, GAsyncResult* result, gpointer data) {
    // Taken over first, so every return below frees it.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    auto* view = WEBKIT_WEB_VIEW(object);
    GErrorOut error;
    auto texture = GRef<GdkTexture>::adopt(webkit_web_view_get_snapshot_finish(view, result, error.out()));
    if (!texture) return pending->done(common::fail(no_image));
    pending->done(picture(view, texture.get(), pending->rect));
}

}  // namespace

Pixels crop_padded(const Pixels& source, const SnapRect& rect, double scale) {
    Pixels out;
    out.width = std::max(1L, std::lround(rect.width * scale));
    out.height = std::max(1L, std::lround(rect.height * scale));
    // Zero in all four bytes is a transparent pixel, so only the overlap has to be written.
    out.data.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
    // The rectangle's corner in source pixels, negative when it starts outside. With a source 10
    // wide and a rectangle at x = -2, width 5, scale 1, left is -2, from_x is 2 and to_x is 5:
    // output columns 2 to 4 take source columns 0 to 2.
    long left = std::lround(rect.x * scale), top = std::lround(rect.y * scale);
    // The columns and rows of the output that fall on the source; everything else stays transparent.
    long from_x = std::clamp(-left, 0L, static_cast<long>(out.width));
    long to_x = std::clamp(source.width - left, 0L, static_cast<long>(out.width));
    long from_y = std::clamp(-top, 0L, static_cast<long>(out.height));
    long to_y = std::clamp(source.height - top, 0L, static_cast<long>(out.height));
    // Without a shared column the row pointer would be formed outside the source. Rows need no
    // such test, since an empty range runs the loop zero times.
    if (from_x >= to_x) return out;
    for (long y = from_y; y < to_y; ++y) {
        const auto* row = source.data.data() + ((top + y) * source.width + left + from_x) * 4;
        std::memcpy(out.data.data() + (y * out.width + from_x) * 4, row, (to_x - from_x) * 4);
    }
    return out;
}

Result<std::string> encode_png(const Pixels& pixels) {
    if (pixels.width <= 0 || pixels.height <= 0) return common::fail(not_encoded);
    // g_bytes_new copies the pixels, so the texture does not depend on the caller's buffer.
    GBytesRef bytes(g_bytes_new(pixels.data.data(), pixels.data.size()));
    auto texture = GRef<GdkTexture>::adopt(gdk_memory_texture_new(pixels.width, pixels.height, GDK_MEMORY_DEFAULT,
                                                                  bytes.get(), static_cast<gsize>(pixels.width) * 4));
    if (!texture) return common::fail(not_encoded);
    return png_of(texture.get());
}

void snapshot(WebKitWebView* view, std::optional<SnapRect> rect, std::function<void(Result<std::string>)> done) {
    ui::assert_main_thread();
    // Without a view the answer is given inline, before snapshot returns.
    if (!view) return done(common::fail(no_image));
    // From here the callback owns the box; nothing in this function may touch it after the call.
    auto* pending = new Pending{rect, std::move(done)};
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, pending);
}

}  // namespace platform
