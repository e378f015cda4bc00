// setup.cpp — the Dispatcher over the QUIC node, its relays from the build settings. See setup.h.
#include "peer/setup.h"

#include "common/build_settings.h"
#include "peer/dispatch.h"
#include "peer/zelk.h"
#include "platform/runtime.h"

namespace zelk {

void manage(platform::Builder& builder, const Options& options) {
    NodeOptions node;
    node.online_wait = options.online_wait;
    node.mdns = options.mdns;
    node.relays.assign(std::begin(build_settings::zelk_relays), std::end(build_settings::zelk_relays));
    // Relays given in the options replace the build's list; they are not added to it.
    if (!options.relays.empty()) node.relays = options.relays;
    node.extra_ca_file = options.extra_ca_file;
    auto executor = platform::runtime::io().get_executor();
    // The lambda holds its own copies of node and executor, so a bind can run after manage has
    // returned and its locals are gone. Each bind starts from the same settings.
    Bind bind = [node, executor](BindRequest request, Done<std::shared_ptr<Node>> done) {
        bind_node(std::move(request), node, executor, std::move(done));
    };
    builder.manage(std::make_shared<dispatch::Dispatcher>(executor, std::move(bind)));
}

}  // namespace zelk
