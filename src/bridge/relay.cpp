#include "bridge/relay.h"

#include "bridge/endpoint.h"
#include "bridge/pending.h"
#include "common/text.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace bridge {
namespace {

constexpr std::size_t read_size = 64 * 1024;

// A failed write of the answers changes nothing: the client is gone or going, and the bridge ends either way.
void answer_pending(PendingRequests& pending, LinkLoss why) {
    for (std::string& answer : pending.fail_all(why)) {
        answer.push_back('\n');
        write_fully(STDOUT_FILENO, answer, false);
    }
}

}  // namespace

bool LineReader::ready() {
    if (newline_ != std::string::npos) return true;
    const char* from = buffer_.data() + start_ + scanned_;
    const std::size_t left = buffer_.size() - start_ - scanned_;
    if (const void* found = std::memchr(from, '\n', left)) {
        newline_ = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
        return true;
    }
    scanned_ += left;
    // One byte past the limit may still be the carriage return before the line feed.
    return state_ != State::open || scanned_ > limit_ + 1;
}

void LineReader::fill() {
    if (state_ != State::open) return;
    if (start_ > 0) {
        buffer_.erase(0, start_);
        if (newline_ != std::string::npos) newline_ -= start_;
        start_ = 0;
    }
    // Read through a buffer of our own: growing the line buffer by a whole piece first would clear 64 KiB for every
    // line of a few hundred bytes.
    char piece[read_size];
    const ssize_t n = ::read(fd_, piece, sizeof piece);
    if (n > 0) buffer_.append(piece, static_cast<std::size_t>(n));
    if (n == 0) {
        state_ = State::ended;
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        state_ = State::failed;
    }
}

LineReader::Event LineReader::next(std::string_view& line) {
    std::size_t end = newline_;
    if (end == std::string::npos) {
        if (buffer_.size() - start_ > limit_ + 1) return Event::too_long;
        if (state_ == State::failed) return Event::error;
        if (start_ == buffer_.size()) return Event::end;
        end = buffer_.size();  // the last line, without a line feed
    }
    line = std::string_view(buffer_).substr(start_, end - start_);
    if (end != buffer_.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = end == buffer_.size() ? end : end + 1;
    scanned_ = 0;
    newline_ = std::string::npos;
    if (line.size() > limit_) return Event::too_long;
    if (!common::valid_utf8(line)) return Event::error;
    return Event::line;
}

bool write_fully(int fd, std::string_view bytes, bool socket) {
    while (!bytes.empty()) {
        const ssize_t n =
            socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, -1) < 0 && errno != EINTR) return false;
        } else {
            return false;
        }
    }
    return true;
}

int relay(common::Fd socket) {
    PendingRequests pending;
    LineReader gateway(socket.get(), line_limit);
    LineReader client(STDIN_FILENO, line_limit);
    std::minstd_rand coin(std::random_device{}());
    std::string out;

    for (;;) {
        const bool gateway_ready = gateway.ready();
        const bool client_ready = client.ready();
        if (!gateway_ready && !client_ready) {
            pollfd waiting[2] = {{gateway.fd(), POLLIN, 0}, {client.fd(), POLLIN, 0}};
            if (::poll(waiting, 2, -1) < 0) {
                if (errno == EINTR) continue;
                log_line("waiting for input failed: " + os_error(errno));
                return 1;
            }
            if (waiting[0].revents) gateway.fill();
            if (waiting[1].revents) client.fill();
            continue;
        }

        std::string_view line;
        if (gateway_ready && (!client_ready || coin() % 2 == 0)) {
            const LineReader::Event event = gateway.next(line);
            // Each line is passed on before it is looked at for the requests it answers, so the client hears it
            // without waiting for that parse; nothing else runs in between.
            if (event == LineReader::Event::line) {
                out.assign(line).push_back('\n');
                if (!write_fully(STDOUT_FILENO, out, false)) return 0;
                pending.gateway_line(line);
                continue;
            }
            if (event == LineReader::Event::too_long) log_line("a line from Tolvo is longer than 64 MiB");
            answer_pending(pending, LinkLoss::gateway_ended);
            log_line(
                "Tolvo ended the connection (disconnected by the user, agent access switched off, or Tolvo "
                "quit)");
            return 0;
        }

        const LineReader::Event event = client.next(line);
        if (event == LineReader::Event::line) {
            if (is_blank(line)) continue;
            out.assign(line).push_back('\n');
            const bool written = write_fully(socket.get(), out, true);
            pending.client_line(line);
            if (written) continue;
            answer_pending(pending, LinkLoss::write_failed);
            return 1;
        }
        if (event == LineReader::Event::too_long) {
            log_line("a line on standard input is longer than 64 MiB; ending");
        }
        ::shutdown(socket.get(), SHUT_WR);
        return 0;
    }
}

}  // namespace bridge
