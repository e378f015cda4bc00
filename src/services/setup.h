// setup.h — the page services' place in start-up: their managed state, registered before the event loop starts,
// and what they do when the main frame shows a new document. Main thread.
#pragma once

#include "platform/app.h"

#include <filesystem>

namespace services {

struct Options {
    // A CA trusted beside the system's store by the fetch client and the socket connector: the test program's
    // own; empty in the product.
    std::filesystem::path extra_ca_file;
};

// NetFetches and NetSockets, empty: no request, no socket.
void manage(platform::Builder& builder, const Options& options);

// The page that knew the fetch and socket ids is gone: every socket is closed and every fetch, parked stream and
// pre-cancel is dropped, so none of them outlives the document that could still use it.
void new_document(platform::App& app);

}  // namespace services
