/*
 * Checks how an upload's place is read from a query and how parts are joined, refused and dropped.
 * A table of queries goes through upload_place; the other tests feed parts to an Uploads object
 * one call at a time and look at the answer and at pending(), since a failed upload must leave
 * nothing behind. Time is passed in as an argument, so idle periods pass without waiting. The
 * calls on one object build on each other: what one leaves pending decides the next answer.
 */
#include "platform/uploads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::UploadPlace;
using platform::Uploads;
using namespace std::chrono_literals;

const Uploads::Clock::time_point t0{};
constexpr std::uintptr_t view = 1, other_view = 2;
// Uploads compares this text as a whole and does not split it, so a change in any of its three
// lines makes a part disagree.
constexpr std::string_view what = "tolvo://localhost\nprint_pdf\napplication/json";

UploadPlace at(std::string id, std::size_t index, std::size_t count) { return {std::move(id), index, count}; }

TEST(UploadPlace, QueriesThatNameAnUploadOrNot) {
    struct Case {
        std::string_view query;
        bool ok;
        std::optional<UploadPlace> place;
    };
    // clang-format off
    const Case cases[] = {
        {"", true, std::nullopt},
        {"x=1&part=2", true, std::nullopt},
        {"upload=a1-_Z&part=0&parts=3", true, UploadPlace{"a1-_Z", 0, 3}},
        {"parts=3&upload=u&other=&part=2", true, UploadPlace{"u", 2, 3}},
        {"upload=u&part=3&parts=3", false, {}},   // past the last part
        {"upload=u&part=0", false, {}},
        {"upload=&part=0&parts=1", false, {}},
        {"upload=a%2Fb&part=0&parts=1", false, {}},
        {"upload=u&part=-1&parts=2", false, {}},
        {"upload=u&part=1x&parts=2", false, {}},
        {"upload=u&part=0&parts=99999999", false, {}},
        {"upload=u&part=0&parts=18446744073709551617", false, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto place = platform::upload_place(c.query);
        // The outer result carries the failure; the optional inside tells whether an upload is
        // named. x=1&part=2 is a success without a place.
        ASSERT_EQ(bool(place), c.ok) << c.query;
        if (!c.ok) {
            EXPECT_EQ(place.error(), "a malformed upload part") << c.query;
            continue;
        }
        ASSERT_EQ(place->has_value(), c.place.has_value()) << c.query;
        if (!c.place) continue;
        EXPECT_EQ((*place)->id, c.place->id);
        EXPECT_EQ((*place)->index, c.place->index);
        EXPECT_EQ((*place)->count, c.place->count);
    }
}

TEST(Uploads, PartsInOrderJoinIntoOneBodyAndInterleavedUploadsStayApart) {
    Uploads uploads;
    EXPECT_EQ(uploads.add(view, what, at("a", 0, 3), "one ", t0).value(), std::nullopt);
    // The same id from another view is a separate upload, because uploads are looked up by sender
    // and id.
    EXPECT_EQ(uploads.add(other_view, what, at("a", 0, 2), "other ", t0).value(), std::nullopt);
    // An empty part still counts and moves the expected index on to 2.
    EXPECT_EQ(uploads.add(view, what, at("a", 1, 3), "", t0).value(), std::nullopt);
    EXPECT_EQ(uploads.pending(), 2u);
    EXPECT_EQ(uploads.add(view, what, at("a", 2, 3), "two", t0).value(), "one two");
    EXPECT_EQ(uploads.add(other_view, what, at("a", 1, 2), "view", t0).value(), "other view");
    EXPECT_EQ(uploads.pending(), 0u);
    // A body of one part is that part.
    EXPECT_EQ(uploads.add(view, what, at("b", 0, 1), "whole", t0).value(), "whole");
}

TEST(Uploads, APartOutOfPlaceFailsAndDropsItsUpload) {
    struct Case {
        const char* name;
        std::vector<std::pair<UploadPlace, std::string_view>> parts;  // the last one fails
        std::string error;
    };
    const std::string other_what = "tolvo://localhost\nprint_pdf\napplication/octet-stream";
    // clang-format off
    const Case cases[] = {
        {"a skipped part", {{at("u", 0, 3), what}, {at("u", 2, 3), what}}, "a part of the upload u is missing or out of order"},
        {"a part twice", {{at("u", 0, 3), what}, {at("u", 1, 3), what}, {at("u", 1, 3), what}},
         "a part of the upload u is missing or out of order"},
        {"no first part", {{at("u", 1, 2), what}}, "a part of the upload u is missing or out of order"},
        {"started again", {{at("u", 0, 3), what}, {at("u", 0, 3), what}}, "the upload u was started twice"},
        {"another count", {{at("u", 0, 3), what}, {at("u", 1, 4), what}}, "the parts of the upload u disagree"},
        {"another command or type", {{at("u", 0, 3), what}, {at("u", 1, 3), other_what}},
         "the parts of the upload u disagree"},
    };
    // clang-format on
    for (const auto& c : cases) {
        Uploads uploads;
        // The leading parts must be accepted, so that the failure is pinned to the last one. For a
        // case of one part the loop does nothing.
        for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
            ASSERT_TRUE(uploads.add(view, c.parts[i].second, c.parts[i].first, "x", t0)) << c.name;
        }
        auto failed = uploads.add(view, c.parts.back().second, c.parts.back().first, "x", t0);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error(), c.error) << c.name;
        EXPECT_EQ(uploads.pending(), 0u) << c.name;
        // What comes after the failure cannot complete the dropped upload.
        EXPECT_FALSE(uploads.add(view, what, at("u", 2, 3), "x", t0)) << c.name;
    }
}

TEST(Uploads, BoundedInBytesAllTogetherAndInNumber) {
    // At most 2 uploads, and 10 bytes for both together.
    Uploads uploads(Uploads::Limits{2, 10, 30s});
    ASSERT_TRUE(uploads.add(view, what, at("a", 0, 2), "123456", t0));
    auto over = uploads.add(view, what, at("b", 0, 2), "12345", t0);  // 11 bytes pending
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "the upload b is too large");
    // b may start at index 0 again because its failure removed it.
    ASSERT_TRUE(uploads.add(view, what, at("b", 0, 2), "1234", t0));  // exactly 10
    // An empty part needs no bytes, so the refusal comes from the number of uploads alone.
    auto third = uploads.add(view, what, at("c", 0, 2), "", t0);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "too many uploads are pending");
    // The closing part is empty, so the body is what came before it. Afterwards b's 4 bytes are
    // all that is pending.
    EXPECT_EQ(uploads.add(view, what, at("a", 1, 2), "", t0).value(), "123456");
    // The finished upload's room is free again.
    EXPECT_EQ(uploads.add(view, what, at("c", 0, 1), "123456", t0).value(), "123456");
    // The limit holds for later parts too: b's 4 bytes and these 7 make 11. The 4 already kept are
    // dropped as well.
    auto grown = uploads.add(view, what, at("b", 1, 2), "1234567", t0);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error(), "the upload b is too large");
    EXPECT_EQ(uploads.pending(), 0u);
}

TEST(Uploads, AbandonedUploadsGoAfterTheirIdleTimeOrWithTheirPage) {
    Uploads uploads(Uploads::Limits{8, 1000, 30s});
    ASSERT_TRUE(uploads.add(view, what, at("old", 0, 2), "x", t0));
    ASSERT_TRUE(uploads.add(view, what, at("busy", 0, 3), "x", t0 + 20s));
    ASSERT_TRUE(uploads.add(view, what, at("busy", 1, 3), "x", t0 + 40s));  // "old" has waited 40 s
    EXPECT_EQ(uploads.pending(), 1u);
    // busy got its last part at 40 s, so at 69 s it has waited 29 s and is still there, although
    // it began 49 s ago.
    EXPECT_EQ(uploads.add(view, what, at("busy", 2, 3), "x", t0 + 69s).value(), "xxx");
    EXPECT_FALSE(uploads.add(view, what, at("old", 1, 2), "x", t0 + 69s));

    ASSERT_TRUE(uploads.add(view, what, at("a", 0, 2), "x", t0));
    uploads.expire(t0 + 29s);
    EXPECT_EQ(uploads.pending(), 1u);
    // Waiting exactly the idle time is enough to be dropped.
    uploads.expire(t0 + 30s);
    EXPECT_EQ(uploads.pending(), 0u);

    ASSERT_TRUE(uploads.add(view, what, at("a", 0, 2), "x", t0));
    ASSERT_TRUE(uploads.add(other_view, what, at("a", 0, 2), "x", t0));
    // The other view's upload has the same id but keeps its x, and ends as xy.
    uploads.drop(view);
    EXPECT_EQ(uploads.pending(), 1u);
    EXPECT_FALSE(uploads.add(view, what, at("a", 1, 2), "x", t0));
    EXPECT_EQ(uploads.add(other_view, what, at("a", 1, 2), "y", t0).value(), "xy");
}

}  // namespace
