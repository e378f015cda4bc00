/*
 * Runs TRY through small functions that either succeed or fail on demand, covering a plain value,
 * a void result, a move-only value and a failure type of its own.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

Result<int> number(bool good) {
    if (!good) return common::fail("no number");
    return 7;
}

// A failure leaves here before the multiplication, and its text is rewrapped as a
// Result<std::string>; on success 7 * 2 gives "14".
Result<std::string> doubled(bool good) { return std::to_string(TRY(number(good)) * 2); }

Result<void> check(bool good) {
    if (!good) return common::fail("check failed");
    return {};
}

Result<int> after_check(bool good) {
    TRY(check(good));
    return 1;
}

struct Stop {
    int code;
};
Result<std::unique_ptr<int>, Stop> owned(bool good) {
    if (!good) return Stop{5};
    return std::make_unique<int>(3);
}
// The unique_ptr that TRY yields lives until the full expression ends, so the int is copied out
// before it is freed.
Result<int, Stop> deref(bool good) { return *TRY(owned(good)); }

TEST(Result, TryHandsOnTheValueOrReturnsTheFailure) {
    EXPECT_EQ(*doubled(true), "14");
    EXPECT_EQ(doubled(false).error(), "no number");
    EXPECT_EQ(*after_check(true), 1);
    EXPECT_EQ(after_check(false).error(), "check failed");
    // A move-only value comes out of the statement expression by value; another failure type passes unchanged.
    EXPECT_EQ(*deref(true), 3);
    EXPECT_EQ(deref(false).error().code, 5);
}

}  // namespace
