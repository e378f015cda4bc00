// flusher.h — flushing finished files to disk on a few threads of their own while their writer goes on.
//
// Each fsync waits for the disk; several at once share the file system's journal commits, where one after another
// each pays for a commit of its own. At most 64 files wait, so a large tree never holds many descriptors. The
// writer hands each file over once it is complete; `finish` waits for all of them and gives the first failure.
// Used by the unpackers of web builds and of desktop updates, each on its own thread.
#pragma once

#include "common/fd.h"
#include "common/result.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace common {

// Flushes the file's data and size to disk, then closes it; the failure of either.
std::error_code sync_and_close(Fd& file);

class Flusher {
public:
    explicit Flusher(unsigned threads);
    ~Flusher() { static_cast<void>(finish()); }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    void add(Fd file);
    // Waits until every file added is flushed and closed; the first failure's text, if any.
    Result<void> finish();

private:
    static constexpr std::size_t max_queued = 64;

    void run();
    void flushed(Fd file);

    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<Fd> queue_;
    bool finishing_ = false;
    std::optional<std::string> error_;
    std::vector<std::thread> workers_;
};

}  // namespace common
