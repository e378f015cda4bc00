#include "platform/gobject.h"
#include "platform/scheme_glue.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A body stream that hands out `good` bytes in small reads and then fails, as a socket that breaks mid-way.
struct BrokenStream {
    GInputStream parent;
    gsize left;
};
struct BrokenStreamClass {
    GInputStreamClass parent;
};

G_DEFINE_TYPE(BrokenStream, broken_stream, G_TYPE_INPUT_STREAM)

gssize broken_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<BrokenStream*>(stream);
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
    for (std::size_t announced : {std::size_t{0}, std::size_t{1}, std::size_t{199999}, std::size_t{200000},
                                  std::size_t{200001}, platform::detail::max_announced_body * 4}) {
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
    reinterpret_cast<BrokenStream*>(broken.get())->left = 5000;
    EXPECT_FALSE(platform::detail::read_body(broken.get(), 10000)) << "cut off inside the announced length";
}

}  // namespace
