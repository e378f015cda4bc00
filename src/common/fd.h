// fd.h — the owner of one file descriptor, so that every descriptor the program opens is closed exactly once.
//
// Closing happens in the destructor, where a failure cannot be reported; code that must know whether the last
// writes reached the file (a close can report a delayed write error) calls `close()` itself and checks what it
// says. Not shared between threads; each Fd belongs to the code that opened it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace common {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports the failure of close itself; none when nothing was open.
    std::error_code close() {
        if (fd_ < 0) return {};
        if (::close(release()) != 0) return std::error_code(errno, std::system_category());
        return {};
    }

private:
    int fd_ = -1;
};

// The current errno as an error code of the system category.
inline std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace common
