// stream.cpp — the plain TCP stream and the whole-buffer write. Runs on the socket's strand.
#include "services/stream.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

namespace net_socket {
namespace {

// Completions run on the strand, which is what lets ended_ do without a lock.
class TcpStream : public Stream, public std::enable_shared_from_this<TcpStream> {
public:
    TcpStream(asio::ip::tcp::socket socket, Strand strand) : socket_(std::move(socket)), strand_(std::move(strand)) {}

    void read_some(asio::mutable_buffer into, std::function<void(Result<std::size_t>)> done) override {
        // The end of a TCP stream is for good, and asio would wait for another readiness edge that never comes.
        if (ended_) return asio::post(strand_, [done] { done(std::size_t{0}); });
        // The handler holds the stream itself because it writes ended_ after the caller may have
        // let go. End of stream is reported as a successful read of zero bytes, not as an error.
        socket_.async_read_some(into, asio::bind_executor(strand_, [self = shared_from_this(), done](
                                                                       asio::error_code error, std::size_t n) {
                                    if (error == asio::error::eof) {
                                        self->ended_ = true;
                                        return done(std::size_t{0});
                                    }
                                    if (error) return done(common::fail(error.message()));
                                    done(n);
                                }));
    }

    void write_some(asio::const_buffer from, std::function<void(Result<std::size_t>)> done) override {
        socket_.async_write_some(from, asio::bind_executor(strand_, [done](asio::error_code error, std::size_t n) {
                                     if (error) return done(common::fail(error.message()));
                                     // Zero must be an error here: write_from would otherwise
                                     // retry the same rest without end.
                                     if (n == 0) return done(common::fail("failed to write whole buffer"));
                                     done(n);
                                 }));
    }

    // Nothing is held back above the kernel.
    void flush(std::function<void(Result<void>)> done) override {
        // Posted rather than called directly, so done does not run inside the caller's own call.
        asio::post(strand_, [done] { done({}); });
    }

    // Closes only the sending side, so the peer's remaining bytes can still be read. An error is
    // ignored and done runs regardless.
    void shutdown(std::function<void()> done) override {
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        asio::post(strand_, std::move(done));
    }

    // Operations still pending complete with an aborted error, which reaches their callbacks as a
    // failure.
    void close() override {
        asio::error_code ignored;
        socket_.close(ignored);
    }

    const Strand& strand() const override { return strand_; }

private:
    asio::ip::tcp::socket socket_;
    Strand strand_;
    bool ended_ = false;  // on the strand
};

// Writes what the stream accepts, then calls itself with the remainder: if 4 of 10 bytes are
// taken, substr(4) leaves 6. An empty rest ends the chain with a flush, whose result goes to done.
void write_from(std::shared_ptr<Stream> stream, std::string_view rest, std::function<void(Result<void>)> done) {
    if (rest.empty()) return stream->flush(std::move(done));
    // The shared pointer moves into the callback of the very call made through it, so the call
    // needs this plain pointer; the callback keeps the stream alive.
    auto* raw = stream.get();
    raw->write_some(asio::buffer(rest.data(), rest.size()),
                    [stream = std::move(stream), rest, done = std::move(done)](Result<std::size_t> n) mutable {
                        if (!n) return done(common::fail(n.error()));
                        write_from(std::move(stream), rest.substr(*n), std::move(done));
                    });
}

}  // namespace

std::shared_ptr<Stream> tcp_stream(asio::ip::tcp::socket socket, Strand strand) {
    return std::make_shared<TcpStream>(std::move(socket), std::move(strand));
}

// The bytes are only viewed, not copied, so the caller must keep them unchanged until done runs.
void write_all(std::shared_ptr<Stream> stream, std::string_view bytes, std::function<void(Result<void>)> done) {
    write_from(std::move(stream), bytes, std::move(done));
}

}  // namespace net_socket
