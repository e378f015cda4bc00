// Where a PDF page goes on the paper: fitted, centred, turned when the orientations differ.
#include "platform/print.h"

#include <gtest/gtest.h>

namespace {

TEST(PlacePage, FitsCentresAndTurnsAcrossOrientations) {
    struct Case {
        double page_w, page_h, area_w, area_h;
        bool turned;
        double scale, x, y;
    };
    // clang-format off
    const Case cases[] = {
        {595, 842, 595, 842, false, 1, 0, 0},           // A4 portrait on A4 portrait
        {842, 595, 595, 842, true, 1, 0, 0},            // landscape page on portrait paper: turned, then it fits
        {612, 792, 595, 842, false, 595.0 / 612, 0, (842 - 792 * 595.0 / 612) / 2},  // Letter on A4: narrower
        {300, 300, 600, 800, false, 2, 0, 100},         // a square page never turns
        {1000, 500, 500, 500, false, 0.5, 0, 125},      // square paper: nothing to turn to
        {0, 842, 595, 842, false, 1, 0, 0},             // a page of no size is left alone
    };
    // clang-format on
    for (const auto& c : cases) {
        auto at = platform::place_page(c.page_w, c.page_h, c.area_w, c.area_h);
        EXPECT_EQ(at.turned, c.turned) << c.page_w << "x" << c.page_h;
        EXPECT_DOUBLE_EQ(at.scale, c.scale) << c.page_w << "x" << c.page_h;
        EXPECT_DOUBLE_EQ(at.x, c.x) << c.page_w << "x" << c.page_h;
        EXPECT_DOUBLE_EQ(at.y, c.y) << c.page_w << "x" << c.page_h;
    }
}

}  // namespace
