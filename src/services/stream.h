// stream.h — a socket's byte stream, as the socket commands see it: plain TCP, or TLS over another Stream.
//
// A Stream reads, writes, flushes and shuts its write side down, and nothing more: it knows no protocol. TLS owns
// the Stream below it, so a TLS stream can wrap a plain one that was opened earlier, or another TLS stream. Every
// stream of one socket lives on that socket's strand: calls are made there and callbacks come back there, never
// inline. One read and one write may be in flight at the same time (the socket's reader and writer locks make
// sure there is never more); a read never waits for a write to finish. Failures are the I/O error's own text.
#pragma once

#include "common/result.h"

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <functional>
#include <memory>

namespace net_socket {

using Strand = asio::strand<asio::io_context::executor_type>;

class Stream {
public:
    virtual ~Stream() = default;

    // One read into `into`: what arrived (at least one byte), 0 at the end of the stream, or the failure. It waits
    // for at least one byte and never for more.
    virtual void read_some(asio::mutable_buffer into, std::function<void(Result<std::size_t>)> done) = 0;
    // Takes at least one byte of `from`, or fails.
    virtual void write_some(asio::const_buffer from, std::function<void(Result<std::size_t>)> done) = 0;
    // Everything taken so far has gone below (TLS: its records are out).
    virtual void flush(std::function<void(Result<void>)> done) = 0;
    // Shuts the write side down (TLS: the close notification, then the stream below); the outcome is not told.
    virtual void shutdown(std::function<void()> done) = 0;
    // Closes the whole stream at once; a read or write in flight ends with a failure.
    virtual void close() = 0;
    virtual const Strand& strand() const = 0;
};

// A connected TCP socket whose executor is its strand.
std::shared_ptr<Stream> tcp_stream(asio::ip::tcp::socket socket, Strand strand);

// Writes all of `bytes` (which must outlive the call) in as many writes as it takes, then flushes.
void write_all(std::shared_ptr<Stream> stream, std::string_view bytes, std::function<void(Result<void>)> done);

}  // namespace net_socket
