/*
 * Runs the request-body reader and the streamed response stream against real GIO objects, with
 * both far ends played by the test. The reading test feeds read_body memory streams and one stream
 * that breaks after a set number of bytes. The streaming tests hold the producer and the consumer:
 * HandSource stores each Give and answers it when told, while AsyncRead starts one GIO read and
 * turns the default main context until its callback has run. The test thread turns that context
 * itself, so read callbacks fire only where a test lets them and the asks can be counted between
 * steps.
 */
#include "platform/gobject.h"
#include "platform/scheme_glue.h"
#include "platform/ui.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A body stream that hands out `good` bytes in small reads and then fails, as a socket that breaks mid-way.
struct BrokenStream {
    // Must stay the first member: the casts between GInputStream* and BrokenStream* rely on both
    // starting at the same address.
    GInputStream parent;
    // Good bytes left before the failure. GObject zero-fills an instance, so a stream whose count
    // is never set fails on its first read.
    gsize left;
};
struct BrokenStreamClass {
    GInputStreamClass parent;
};

// Generates broken_stream_get_type and binds the class_init and init functions below by their name
// prefix, so renaming one of them means renaming all.
G_DEFINE_TYPE(BrokenStream, broken_stream, G_TYPE_INPUT_STREAM)

gssize broken_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<BrokenStream*>(stream);
    // The error comes on the read after the last good byte, never along with data: 5000 bytes
    // reach a reader with a large buffer as five reads of 1000, and the sixth fails.
    if (self->left == 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "connection closed");
        return -1;
    }
    gsize n = std::min<gsize>({count, self->left, 1000});
    std::memset(buffer, 'x', n);
    self->left -= n;
    return static_cast<gssize>(n);
}

void broken_stream_class_init(BrokenStreamClass* klass) { klass->parent.read_fn = broken_read; }
void broken_stream_init(BrokenStream*) {}

TEST(RequestBody, ReadToTheEndOrFailed) {
    auto whole = platform::GRef<GInputStream>::adopt(g_memory_input_stream_new_from_data("abc", 3, nullptr));
    auto all = platform::detail::read_body(whole.get());
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(*all, "abc");

    // Content-Length only sizes the first buffer: a body shorter or longer than announced is still read whole.
    std::string long_body(200000, 'y');
    // Zero announces nothing, 1 forces the buffer to grow, the next three sit just below, at and
    // just above the real length, and the last is 256 MiB, four times the cap.
    for (std::size_t announced : {std::size_t{0}, std::size_t{1}, std::size_t{199999}, std::size_t{200000},
                                  std::size_t{200001}, platform::detail::max_announced_body * 4}) {
        // The null destroy function means the stream borrows the bytes, so long_body has to
        // outlive it.
        auto stream = platform::GRef<GInputStream>::adopt(
            g_memory_input_stream_new_from_data(long_body.data(), static_cast<gssize>(long_body.size()), nullptr));
        auto body = platform::detail::read_body(stream.get(), announced);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, long_body) << "announced " << announced;
    }

    auto broken = platform::GRef<GInputStream>::adopt(G_INPUT_STREAM(g_object_new(broken_stream_get_type(), nullptr)));
    reinterpret_cast<BrokenStream*>(broken.get())->left = 5000;
    auto read = platform::detail::read_body(broken.get());
    ASSERT_FALSE(read) << "a body cut off after " << read->size() << " bytes was taken as whole";
    EXPECT_EQ(read.error(), "the request body could not be read: connection closed");
    // The failed read ran the counter down to 0; refilling it makes the same stream readable
    // again.
    reinterpret_cast<BrokenStream*>(broken.get())->left = 5000;
    EXPECT_FALSE(platform::detail::read_body(broken.get(), 10000)) << "cut off inside the announced length";
}

// A body source driven by hand: it keeps every ask, and `alive` tells whether the body still holds the source.
struct HandSource {
    // Needed because an ask runs on whichever thread gave the piece before it, as with the
    // std::thread in the first streaming test.
    std::mutex lock;
    std::vector<platform::StreamedBody::Give> asks;
    std::weak_ptr<int> alive;

    platform::StreamedBody::Source source() {
        // The lambda owns this token, so alive expires just when the last copy of the source
        // function is destroyed. The lambda also keeps a plain pointer to the HandSource, which
        // must outlive it.
        auto held = std::make_shared<int>();
        alive = held;
        return [this, held](platform::StreamedBody::Give give) {
            std::lock_guard guard(lock);
            asks.push_back(std::move(give));
        };
    }
    std::size_t count() {
        // Counts the asks made so far, answered ones included, since none is ever removed.
        std::lock_guard guard(lock);
        return asks.size();
    }
    // Answers the latest ask.
    void give(Result<std::string> piece) {
        // The Give is copied out and called with the lock released: the body may ask again inside
        // the call, and that ask takes the same lock, which would deadlock.
        platform::StreamedBody::Give last;
        {
            std::lock_guard guard(lock);
            last = asks.back();
        }
        last(std::move(piece));
    }
};

// One asynchronous read of a stream, as WebKit reads a response body, on this test's main context.
struct AsyncRead {
    // GIO writes here until the callback runs, so it must be neither resized nor freed before
    // then.
    std::vector<char> buffer;
    bool done = false;
    std::string bytes;
    std::string error;
    bool cancelled = false;

    static std::shared_ptr<AsyncRead> start(GInputStream* stream, std::size_t count, GCancellable* cancel = nullptr) {
        auto read = std::make_shared<AsyncRead>();
        read->buffer.resize(count);
        g_input_stream_read_async(
            stream, read->buffer.data(), count, G_PRIORITY_DEFAULT, cancel,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back the boxed reference made in start. That reference keeps the buffer
                // alive even when a test gives up on a pending read.
                std::unique_ptr<std::shared_ptr<AsyncRead>> self(static_cast<std::shared_ptr<AsyncRead>*>(data));
                auto& r = **self;
                platform::GErrorOut error;
                gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, error.out());
                r.done = true;
                if (n >= 0) r.bytes.assign(r.buffer.data(), static_cast<std::size_t>(n));
                if (error) r.error = error->message;
                r.cancelled = error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED;
            },
            new std::shared_ptr<AsyncRead>(read));
        return read;
    }
    // Runs the main context until the read is done, for at most `limit`.
    bool finish(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < until) {
            // The iteration does not block, so the deadline is still checked when no event ever
            // comes. Running out of time cancels nothing, and finish may be called again on the
            // same read.
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done;
    }
};

std::string read_once(GInputStream* stream, std::size_t count) {
    auto read = AsyncRead::start(stream, count);
    EXPECT_TRUE(read->finish()) << "the read stayed pending";
    EXPECT_EQ(read->error, "");
    return read->bytes;
}

class StreamedAnswer : public ::testing::Test {
protected:
    // Without the mark, a main-thread assertion reached from the test's thread would abort a debug
    // build.
    void SetUp() override { platform::ui::mark_main_thread(); }
    HandSource hand_;
};

TEST_F(StreamedAnswer, TheHeadThenThePiecesInOrderThenTheEndWithABoundedReadAhead) {
    auto body = platform::StreamedBody::make(hand_.source(), 15, 10);
    auto stream = platform::detail::streamed_input("HEAD", body);
    ASSERT_EQ(hand_.count(), 1u) << "the first piece is asked for at once";
    hand_.give(std::string("abcdef"));
    ASSERT_EQ(hand_.count(), 2u) << "6 bytes waiting, under the window: the next is asked for";
    hand_.give(std::string("ghijklmno"));
    EXPECT_EQ(hand_.count(), 2u) << "15 bytes waiting, over the window of 10: the source waits";

    EXPECT_EQ(read_once(stream.get(), 3), "HEA");
    // The head is served on its own: one byte of it is left, so a read of 3 returns just that byte
    // and does not reach into the body.
    EXPECT_EQ(read_once(stream.get(), 3), "D");
    EXPECT_EQ(read_once(stream.get(), 4), "abcd");
    // Four of the 15 bytes are gone and 11 still wait, which is not under the window of 10.
    EXPECT_EQ(hand_.count(), 2u);
    // This read crosses a boundary: "ef" ends the first piece and "g" begins the second.
    EXPECT_EQ(read_once(stream.get(), 3), "efg");
    EXPECT_EQ(hand_.count(), 3u) << "8 bytes waiting: asked again";
    EXPECT_EQ(read_once(stream.get(), 100), "hijklmno") << "pieces are joined for a large read";

    // Nothing waiting: the read stays pending until a piece comes, from any thread.
    auto pending = AsyncRead::start(stream.get(), 100);
    EXPECT_FALSE(pending->finish(std::chrono::milliseconds(50)));
    // The thread is joined before the main context runs again, so the wake-up must not wait for
    // the main thread, or this would hang.
    std::thread([this] { hand_.give(std::string("p")); }).join();
    ASSERT_TRUE(pending->finish());
    EXPECT_EQ(pending->bytes, "p");

    // Answers the fourth ask, which went out as soon as "p" arrived.
    hand_.give(std::string());
    EXPECT_TRUE(hand_.alive.expired()) << "the source is dropped at the end";
    auto end = AsyncRead::start(stream.get(), 100);
    ASSERT_TRUE(end->finish());
    EXPECT_EQ(end->bytes, "");
    EXPECT_EQ(end->error, "");
}

TEST_F(StreamedAnswer, AFailureComesAfterEveryPieceBeforeIt) {
    auto body = platform::StreamedBody::make(hand_.source());
    auto stream = platform::detail::streamed_input("", body);
    hand_.give(std::string("xy"));
    hand_.give(common::fail("the connection broke"));
    EXPECT_TRUE(hand_.alive.expired()) << "the source is dropped on a failure";
    EXPECT_EQ(read_once(stream.get(), 100), "xy");
    // Read twice because the failure stays with the body and is not used up by the first read that
    // reports it.
    for (int i = 0; i < 2; ++i) {
        auto failed = AsyncRead::start(stream.get(), 100);
        ASSERT_TRUE(failed->finish());
        EXPECT_EQ(failed->error, "the connection broke") << "read " << i;
    }
}

TEST_F(StreamedAnswer, ACancelledReadEndsAndTheGoneStreamDropsItsSource) {
    auto body = platform::StreamedBody::make(hand_.source());
    auto stream = platform::detail::streamed_input("", body);
    // Gives up the test's own share, so that it cannot be what keeps the body alive later.
    body.reset();
    auto cancel = platform::GRef<GCancellable>::adopt(g_cancellable_new());
    auto pending = AsyncRead::start(stream.get(), 100, cancel.get());
    EXPECT_FALSE(pending->finish(std::chrono::milliseconds(50)));
    g_cancellable_cancel(cancel.get());
    ASSERT_TRUE(pending->finish());
    EXPECT_TRUE(pending->cancelled) << pending->error;
    EXPECT_FALSE(hand_.alive.expired()) << "a cancelled read leaves the stream as it was";

    // The request is gone: WebKit lets go of its stream, and the source (a connection) goes with it.
    stream = {};
    // Work already queued on the context may still hold a reference, so it is run off before the
    // check.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(hand_.alive.expired());
    hand_.give(std::string("late"));  // a piece that was on its way is thrown away
}

}  // namespace
