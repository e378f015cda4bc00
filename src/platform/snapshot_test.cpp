// Cutting a rectangle out of a snapshot at the view's scale, padding where it leaves the view, and the PNG of it.
#include "platform/snapshot.h"

#include <gtest/gtest.h>

namespace {

using platform::Pixels;
using platform::SnapRect;

// A source whose every pixel carries its own coordinates: B = x, G = y, R = 1, A = 255.
Pixels numbered(int width, int height) {
    Pixels p{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            p.data.insert(p.data.end(), {std::uint8_t(x), std::uint8_t(y), 1, 255});
        }
    }
    return p;
}

// The pixel at (x, y) as {B, G, R, A}.
std::array<int, 4> at(const Pixels& p, int x, int y) {
    auto* d = p.data.data() + (y * p.width + x) * 4;
    return {d[0], d[1], d[2], d[3]};
}

TEST(Snapshot, CropKeepsTheRectangleSizeAndPadsTransparentOutsideTheView) {
    auto source = numbered(10, 8);
    struct Case {
        SnapRect rect;
        double scale;
        int width, height;
        int x, y;                     // a pixel of the output
        std::array<int, 4> expected;  // what lies there
    };
    const std::array<int, 4> clear{0, 0, 0, 0};
    // clang-format off
    const Case cases[] = {
        {{2, 3, 4, 2}, 1, 4, 2, 0, 0, {2, 3, 1, 255}},      // inside: the source pixel under the corner
        {{2, 3, 4, 2}, 1, 4, 2, 3, 1, {5, 4, 1, 255}},
        {{-2, -1, 5, 4}, 1, 5, 4, 0, 0, clear},             // left of and above the view
        {{-2, -1, 5, 4}, 1, 5, 4, 2, 1, {0, 0, 1, 255}},    // the view's corner, shifted in
        {{8, 6, 5, 5}, 1, 5, 5, 1, 1, {9, 7, 1, 255}},      // the last source pixel
        {{8, 6, 5, 5}, 1, 5, 5, 2, 1, clear},               // right of the view
        {{8, 6, 5, 5}, 1, 5, 5, 1, 2, clear},               // below the view
        {{100, 100, 3, 3}, 1, 3, 3, 1, 1, clear},           // wholly outside
        {{1, 1, 2, 2}, 2, 4, 4, 0, 0, {2, 2, 1, 255}},      // points times the scale
        {{1, 1, 2, 2}, 2, 4, 4, 3, 3, {5, 5, 1, 255}},
        {{0, 0, 0.2, 0.2}, 1, 1, 1, 0, 0, {0, 0, 1, 255}},  // never smaller than one pixel
    };
    // clang-format on
    for (const auto& c : cases) {
        auto out = platform::crop_padded(source, c.rect, c.scale);
        ASSERT_EQ(out.width, c.width) << c.rect.x << "," << c.rect.y;
        ASSERT_EQ(out.height, c.height) << c.rect.x << "," << c.rect.y;
        EXPECT_EQ(at(out, c.x, c.y), c.expected) << c.rect.x << "," << c.rect.y << " at " << c.x << "," << c.y;
    }
}

TEST(Snapshot, EncodesAPngOfThePixelSize) {
    auto png = platform::encode_png(numbered(7, 3));
    ASSERT_TRUE(png) << png.error();
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
        auto b = [&](std::size_t i) { return std::uint32_t(std::uint8_t((*png)[at + i])); };
        return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    };
    EXPECT_EQ(be32(16), 7u);
    EXPECT_EQ(be32(20), 3u);
    EXPECT_FALSE(platform::encode_png(Pixels{}));
}

}  // namespace
