/*
 * Checks how a filter text turns into a level for each target, first on a parsed Filter alone,
 * then through the process-wide logger state. The second part needs a process where `install` has
 * not run yet, because a repeated call returns early and would leave the early logger at its
 * default level.
 */
#include "common/log.h"

#include <gtest/gtest.h>

namespace {
using spdlog::level::level_enum;

TEST(LogFilter, LevelsByLongestMatchingTargetPrefix) {
    struct Case {
        const char* filter;
        const char* target;
        level_enum level;
    };
    // With the filter "warn,tolvo_desktop_lib::scheme=debug", the target "tolvo_desktop_lib" is
    // shorter than the directive's prefix, so the comparison fails and the fallback, warn, stands.
    const Case cases[] = {
        {"", "tolvo_desktop_lib::scheme", level_enum::info},
        {"debug", "tolvo_desktop_lib::scheme", level_enum::debug},
        {"DEBUG", "tolvo", level_enum::debug},
        {"warn,tolvo_desktop_lib::scheme=debug", "tolvo_desktop_lib::scheme", level_enum::debug},
        {"warn,tolvo_desktop_lib::scheme=debug", "tolvo_desktop_lib", level_enum::warn},
        {"tolvo_desktop_lib=error,tolvo_desktop_lib::scheme=trace", "tolvo_desktop_lib::scheme", level_enum::trace},
        {"tolvo_desktop_lib=error,tolvo_desktop_lib::scheme=trace", "tolvo_desktop_lib::ipc", level_enum::err},
        {"tolvo_desktop_lib", "tolvo_desktop_lib::ipc", level_enum::trace},
        {"tolvo_desktop_lib", "tolvo", level_enum::info},
        {"off", "tolvo", level_enum::off},
        {"tolvo=nonsense", "tolvo", level_enum::info},
        {" info , tolvo = debug ", "tolvo", level_enum::debug},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::Filter::parse(c.filter).level_for(c.target), c.level) << c.filter << " / " << c.target;
    }
}

}  // namespace

namespace {

// A configuration that logs while it is built must not make the program ignore PIRL_LOG.
TEST(LogInstall, TargetsUsedBeforeInstallTakeTheFilterToo) {
    auto early = logging::target("early::target");
    EXPECT_EQ(early->level(), level_enum::info);
    setenv("PIRL_LOG", "warn,early=debug", 1);
    logging::install();
    unsetenv("PIRL_LOG");
    // `early` is the same logger object as before, changed in place: "early" is a prefix of
    // "early::target", so it moves to debug, while "later" matches no directive and gets warn.
    EXPECT_EQ(early->level(), level_enum::debug);
    EXPECT_EQ(logging::target("later")->level(), level_enum::warn);
}

}  // namespace
