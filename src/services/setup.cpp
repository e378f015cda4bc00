#include "services/setup.h"

#include "services/net_fetch.h"
#include "services/net_socket.h"

namespace services {

void manage(platform::Builder& builder, const Options& options) {
    http::Options http;
    http.extra_ca_file = options.extra_ca_file;
    net_socket::SocketOptions sockets;
    sockets.extra_ca_file = options.extra_ca_file;
    builder.manage(std::make_shared<net_fetch::NetFetches>(std::move(http)))
        .manage(std::make_shared<net_socket::NetSockets>(std::move(sockets)));
}

void new_document(platform::App& app) {
    if (auto sockets = app.state<net_socket::NetSockets>()) sockets->close_all();
    if (auto fetches = app.state<net_fetch::NetFetches>()) fetches->cancel_all();
}

}  // namespace services
