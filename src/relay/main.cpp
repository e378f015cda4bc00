// main.cpp — zelk-relay, the relay server that peer nodes log in to when they cannot reach each other directly.
//
//   zelk-relay --listen ADDR:PORT --cert CERT.pem --key KEY.pem [--ready-file PATH]
//
// With --ready-file the bound TCP port is written there (atomically) once the server listens, so a caller that
// asked for port 0 learns the port. SIGTERM and SIGINT end it with status 0; a bad command line or a failure to
// start ends it with status 2 or 1 and one line on the standard error stream. One thread.
#include "common/files.h"
#include "common/log.h"
#include "relay/server.h"

#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage =
    "usage: zelk-relay --listen ADDR:PORT --cert CERT.pem --key KEY.pem [--ready-file PATH]\n";

struct Arguments {
    std::string listen, cert, key, ready_file;
};

std::optional<Arguments> read_arguments(int argc, char** argv) {
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        std::string* slot = name == "--listen"       ? &a.listen
                            : name == "--cert"       ? &a.cert
                            : name == "--key"        ? &a.key
                            : name == "--ready-file" ? &a.ready_file
                                                     : nullptr;
        if (!slot || i + 1 == argc) return std::nullopt;
        *slot = argv[++i];
    }
    if (a.listen.empty() || a.cert.empty() || a.key.empty()) return std::nullopt;
    return a;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "zelk-relay: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto arguments = read_arguments(argc, argv);
    if (!arguments) {
        std::fputs(usage.data(), stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    logging::install();

    auto where = relay::parse_listen(arguments->listen);
    if (!where) return fail(where.error());
    relay::Server server;
    if (auto listening = server.listen(*where, arguments->cert, arguments->key); !listening) {
        return fail(listening.error());
    }
    asio::signal_set signals(server.io(), SIGTERM, SIGINT);
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (!ec) server.stop();
    });
    if (!arguments->ready_file.empty()) {
        auto written = common::replace_file(arguments->ready_file, std::to_string(server.port()) + "\n", 0644);
        if (!written) return fail("Could not write " + arguments->ready_file + ": " + common::err(written.error()));
    }
    logging::target("zelk_relay")->info("zelk-relay: listening on port {}", server.port());
    server.run();
    return 0;
}
