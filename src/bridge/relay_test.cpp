#include "bridge/relay.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace bridge {
namespace {

// Everything a reader gives for the pieces written to a pipe, one piece per read, as "line:<text>" or the event.
std::vector<std::string> read_all(const std::vector<std::string>& pieces, std::size_t limit = line_limit) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    common::Fd read_end(ends[0]), write_end(ends[1]);
    LineReader reader(read_end.get(), limit);
    std::vector<std::string> seen;
    std::size_t next_piece = 0;
    for (;;) {
        if (!reader.ready()) {
            if (next_piece < pieces.size()) {
                EXPECT_EQ(::write(write_end.get(), pieces[next_piece].data(), pieces[next_piece].size()),
                          static_cast<ssize_t>(pieces[next_piece].size()));
                ++next_piece;
            } else {
                write_end.close();
            }
            reader.fill();
            continue;
        }
        std::string_view line;
        switch (reader.next(line)) {
            case LineReader::Event::line: seen.push_back("line:" + std::string(line)); continue;
            case LineReader::Event::end: seen.push_back("end"); return seen;
            case LineReader::Event::error: seen.push_back("error"); return seen;
            case LineReader::Event::too_long: seen.push_back("too long"); return seen;
        }
    }
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsOnLineFeedsWhereverTheReadsEnd) {
    EXPECT_EQ(read_all({"a\r\nb", "c\n\nd\re\n", "last"}),
              (Lines{"line:a", "line:bc", "line:", "line:d\re", "line:last", "end"}));
    EXPECT_EQ(read_all({"one\ntwo\nthree\n"}), (Lines{"line:one", "line:two", "line:three", "end"}));
    EXPECT_EQ(read_all({"x\r", "\n", "y\r"}), (Lines{"line:x", "line:y\r", "end"}));  // CR kept without a LF
    EXPECT_EQ(read_all({}), (Lines{"end"}));
}

TEST(LineReader, InvalidUtf8IsAReadErrorAfterTheGoodLines) {
    EXPECT_EQ(read_all({"ok \xc3\xa9\n", "bad \xc3(\n", "never\n"}), (Lines{"line:ok \xc3\xa9", "error"}));
    EXPECT_EQ(read_all({"\xed\xa0\x80\n"}), (Lines{"error"}));  // a surrogate
    EXPECT_EQ(read_all({"tail \xff"}), (Lines{"error"}));
}

TEST(LineReader, ALineOverTheLimitEndsWithoutWaitingForItsLineFeed) {
    EXPECT_EQ(read_all({"12345678\r\n", "123456789\n"}, 8), (Lines{"line:12345678", "too long"}));
    EXPECT_EQ(read_all({"1234", "5678", "9a", "bcd", "never a line feed"}, 8), (Lines{"too long"}));
    EXPECT_EQ(read_all({"12345678\r"}, 8), (Lines{"too long"}));  // without a line feed the CR is text
}

TEST(WriteFully, WaitsForRoomOnANonBlockingSocketAndReportsAGonePeer) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    common::Fd mine(pair[0]), theirs(pair[1]);
    const std::string big(8 << 20, 'x');
    std::size_t received = 0;
    std::thread drain([&] {
        ::fcntl(theirs.get(), F_SETFL, 0);
        char buffer[65536];
        while (received < big.size()) {
            const ssize_t n = ::read(theirs.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
    });
    EXPECT_TRUE(write_fully(mine.get(), big, true));
    drain.join();
    EXPECT_EQ(received, big.size());
    theirs.close();
    EXPECT_FALSE(write_fully(mine.get(), "line\n", true));  // EPIPE, and no signal
}

}  // namespace
}  // namespace bridge
