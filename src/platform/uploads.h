// uploads.h — a large command body that crosses from the page as several IPC requests, joined before dispatch.
//
// WebKit holds a request body several times over on its way from the web process to a scheme handler, so the page
// sends a body of more than a few MiB as the numbered parts of one upload ("?upload=ID&part=I&parts=N" on the
// command's URL). The shell keeps the parts until the last one has come and then hands the command the joined body,
// as if it had come in one request: the command, its checks and its answer see one call.
//
// Parts come in order, each from the same sender (web view and origin) with the same command and content type; any
// other part fails its upload and drops it. Pending uploads are bounded in number, in bytes all together, and in
// age (an upload that gets no part for `idle` is dropped); a sender's page that loads anew drops its uploads. Main
// thread only.
#pragma once

#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where a request stands in its upload, as its URL's query names it.
struct UploadPlace {
    std::string id;  // the page's name for the upload: 1 to 64 letters, digits, "-" or "_"
    std::size_t index = 0;
    std::size_t count = 0;
};

// None for a query that names no upload; a failure for one that names it badly.
Result<std::optional<UploadPlace>> upload_place(std::string_view query);

class Uploads {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t uploads = 8;
        std::size_t bytes = std::size_t{512} << 20;  // of all pending uploads together
        Clock::duration idle = std::chrono::seconds(30);
    };

    explicit Uploads(Limits limits) : limits_(limits) {}
    Uploads() : Uploads(Limits{}) {}

    // One part. `source` names the sending web view, `what` the origin, command and content type, which every
    // part of an upload shares. Answers the joined body after the last part, none while parts are still to come,
    // or the failure that has dropped the upload.
    Result<std::optional<std::string>> add(std::uintptr_t source, std::string_view what, const UploadPlace& place,
                                           std::string bytes, Clock::time_point now = Clock::now());
    // Drops the uploads of a sender whose page went away.
    void drop(std::uintptr_t source);
    // Drops the uploads that got no part for `idle`.
    void expire(Clock::time_point now = Clock::now());
    std::size_t pending() const { return uploads_.size(); }

private:
    struct Upload {
        std::uintptr_t source;
        std::string id;
        std::string what;
        std::size_t count;
        std::vector<std::string> parts;
        std::size_t bytes = 0;
        Clock::time_point last;
    };

    std::vector<Upload>::iterator find(std::uintptr_t source, std::string_view id);
    void remove(std::vector<Upload>::iterator it);

    Limits limits_;
    std::vector<Upload> uploads_;
    std::size_t bytes_ = 0;
};

}  // namespace platform
