// relay.h — the bridge's pipe between the agent client (standard input and output) and the agent socket.
//
// One line is the bytes up to a line feed, without the line feed and one carriage return right before it; a last
// line without a line feed counts too. A line must be well-formed UTF-8 and at most 64 MiB long (the gateway's own
// limit on a line); anything else counts as a read error of its side, so one broken or runaway peer cannot make the
// bridge hold more than that in memory.
//
// The loop waits on both sides with poll(2) on the program's one thread and handles one line at a time completely,
// its write included, before it reads on: a reader that stops stalls the bridge instead of growing its buffers.
// Writes to the client block; the socket is non-blocking and written by waiting for room. When both sides have a
// line ready, the side served first is chosen at random, so neither can starve the other.
#pragma once

#include "common/fd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace bridge {

inline constexpr std::size_t line_limit = std::size_t{64} << 20;

// Lines from one descriptor, read in pieces as poll reports it readable; no partial line is ever lost.
class LineReader {
public:
    enum class Event { line, end, error, too_long };

    LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}
    int fd() const { return fd_; }

    // Whether `next` has something without another read: a whole line, an over-long one, or the end.
    bool ready();
    // One read of what is there (after poll said so); an interrupted or empty non-blocking read changes nothing.
    void fill();
    // Only right after `ready` said true. For `line`, the text stays valid until the next call.
    Event next(std::string_view& line);

private:
    int fd_;
    std::size_t limit_;
    std::string buffer_;
    std::size_t start_ = 0;                    // first byte not yet handed out
    std::size_t scanned_ = 0;                  // bytes from start_ on known to hold no line feed
    std::size_t newline_ = std::string::npos;  // where the next line feed is, once found
    enum class State { open, ended, failed } state_ = State::open;
};

// Writes every byte, waiting for room on a non-blocking descriptor; false on a failure, a write that takes no
// bytes included. Sockets are written with MSG_NOSIGNAL.
bool write_fully(int fd, std::string_view bytes, bool socket);

// Relays until one side ends and gives the program's exit status.
int relay(common::Fd socket);

}  // namespace bridge
