/*
 * Tests the endpoint functions from the inside out. Texts, paths, modes and addresses are checked
 * as plain values, and then connect_to_app runs against real folders and sockets under a temporary
 * HOME. The fixture derives its folder and socket paths with the functions under test, so only the
 * HOME value has to be passed along.
 */
#include "bridge/endpoint.h"

#include "temp_folder.h"

#include <gtest/gtest.h>
#include "common/build_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bridge {
namespace {
namespace fs = std::filesystem;

TEST(SupportFolder, FromHomeAsItIs) {
    const std::string tail = std::string(".local/share/") + build_settings::bundle_id;
    EXPECT_FALSE(support_folder(nullptr));
    // With or without a trailing slash, HOME gives the same path, as joining adds a separator only
    // where one is lacking.
    EXPECT_EQ(support_folder("/home/u")->native(), "/home/u/" + tail);
    EXPECT_EQ(support_folder("/home/u/")->native(), "/home/u/" + tail);
    EXPECT_EQ(support_folder("/")->native(), "/" + tail);
    EXPECT_EQ(support_folder("")->native(), tail);  // no test that HOME is absolute, as the desktop program has it
    EXPECT_EQ(socket_path("/h").native(), "/h/agent.sock");
}

TEST(CheckPrivate, OnlyTheUsersOwnFolderWithNothingForOthers) {
    struct Case {
        uid_t owner;
        mode_t mode;
        bool ok;
    };
    // The owner and mode are plain arguments, so a folder owned by root can be tried without
    // creating one. 0701 and 0710 each leave one bit under the mask 077, which is enough to refuse
    // them.
    const Case cases[] = {
        {1000, S_IFDIR | 0700, true},  {1000, S_IFDIR | 0500, true},  {1000, S_IFDIR | 0750, false},
        {1000, S_IFDIR | 0701, false}, {1000, S_IFDIR | 0710, false}, {0, S_IFDIR | 0700, false},
    };
    for (const Case& c : cases) {
        auto checked = check_private("/h/f", c.owner, c.mode, 1000);
        EXPECT_EQ(checked.ok(), c.ok) << c.owner << " " << std::oct << c.mode;
        if (!checked) {
            EXPECT_EQ(checked.error(), "/h/f is not a private folder of this user");
        }
    }
}

TEST(SocketAddress, APathMustLeaveRoomForItsTerminator) {
    // One slash and 106 letters make 107 bytes, which leaves one of the 108 bytes for the NUL. One
    // more letter fills sun_path and is refused.
    const std::string fits = "/" + std::string(106, 'a');  // 107 bytes
    auto address = socket_address(fits);
    ASSERT_TRUE(address);
    EXPECT_EQ(std::string(address->sun_path), fits);
    auto refused = socket_address(fits + "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fits + "a: the path is 108 bytes long; a Unix socket path holds at most 107");
}

TEST(Texts, SystemErrorsAndPathsWithInvalidBytes) {
    EXPECT_EQ(os_error(ENOENT), "No such file or directory (os error 2)");
    // The literal is split because a hex escape takes every hex digit that follows, so an
    // adjoining "a" would become part of it. The expected bytes are U+FFFD in UTF-8.
    EXPECT_EQ(shown("/h/\xff"
                    "a"),
              "/h/\xef\xbf\xbd"
              "a");
}

class ConnectToApp : public ::testing::Test {
protected:
    // Declared before root_, which binds to its path: members are initialised in the order of
    // declaration.
    testing_support::TempFolder temp_{"tolvo-mcp-test"};
    const std::filesystem::path& root_ = temp_.path();

    fs::path folder() { return *support_folder(root_.c_str()); }
    std::string sock() { return socket_path(folder()).native(); }
    void make_folder(mode_t mode) {
        fs::create_directories(folder().parent_path());
        ASSERT_EQ(::mkdir(folder().c_str(), mode), 0);
        // The umask can clear bits of the mode given to mkdir, so chmod sets the exact mode that
        // the test asks for.
        ASSERT_EQ(::chmod(folder().c_str(), mode), 0);
    }
    // Nobody accepts on this listener. The kernel completes a connection as soon as it is in the
    // backlog, so connect succeeds without a second thread.
    common::Fd listen_on(const std::string& path) {
        common::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_un address = *socket_address(path);
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns one.
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener.get(), 4), 0);
        return listener;
    }
};

// Each step removes only the cause of the previous failure, so the sequence also shows the order
// in which connect_to_app makes its checks.
TEST_F(ConnectToApp, EachFailureNamesWhatFailed) {
    EXPECT_EQ(connect_to_app(nullptr).error(), "no home folder");
    EXPECT_EQ(connect_to_app(root_.c_str()).error(), folder().native() + ": No such file or directory (os error 2)");
    make_folder(0750);
    EXPECT_EQ(connect_to_app(root_.c_str()).error(), folder().native() + " is not a private folder of this user");
    ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
    EXPECT_EQ(connect_to_app(root_.c_str()).error(), sock() + ": No such file or directory (os error 2)");
    // Closing a bound Unix socket leaves its file behind, so connect finds the path but no
    // listener.
    listen_on(sock()).close();  // a socket file that nobody listens on any more
    EXPECT_EQ(connect_to_app(root_.c_str()).error(), sock() + ": Connection refused (os error 111)");
}

TEST_F(ConnectToApp, ALiveListenerGivesANonBlockingPrivateStream) {
    make_folder(0700);
    // The listener has to stay open until the connection is made, hence the named variable.
    common::Fd listener = listen_on(sock());
    auto connected = connect_to_app(root_.c_str());
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_GT(connected->get(), STDERR_FILENO);
    EXPECT_TRUE(::fcntl(connected->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(connected->get(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(ConnectToApp, APrivateFolderReachedThroughALinkCounts) {
    make_folder(0700);
    common::Fd listener = listen_on(sock());
    const fs::path other = root_ / "other";
    fs::create_directories(other / ".local" / "share");
    // The link takes the place of the support folder itself, under a second HOME. The check sees
    // the private folder behind it.
    fs::create_directory_symlink(folder(), *support_folder(other.c_str()));
    EXPECT_TRUE(connect_to_app(other.c_str()));
}

}  // namespace
}  // namespace bridge
