// zelk_node.cpp — one peer node driven line by line over standard input, for tests that put nodes into network
// namespaces of their own (where a whole desktop program would need an X server per side). Each command answers
// one JSON line on standard output; the node's log goes to standard error.
//
// Arguments: --key CHAR (the 32-byte key is that character repeated) [--relays URL;URL;...] [--ca FILE]
//            [--online-wait-ms N] [--probe-ms N] [--silence-ms N]
//            or --make-cert IP DIR: writes DIR/cert.pem and DIR/key.pem for a relay at IP, and ends.
// Commands:  ticket | status | listen (each accepted stream echoes its messages back) | connect TICKET |
//            send ID TEXT (writes TEXT, then reads the echo) | info ID
// Test program only; the main thread reads commands, one io_context thread runs the node.
#include "common/json.h"
#include "common/log.h"
#include "peer/zelk.h"
#include "tls_identity.h"
#include "wait_for.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <future>
#include <iostream>
#include <thread>

namespace {

using common::json::Value;

using testing_support::wait_for;

void answer(const Value& v) { std::cout << v.dump() << std::endl; }
void fail(const std::string& text) {
    Value v = Value::object();
    v["error"] = text;
    answer(v);
}

void echo(std::shared_ptr<zelk::Node> node, std::string id) {
    node->read(id, [node, id](common::Result<std::optional<std::string>> got) {
        if (!got || !*got) return;
        node->write(id, **got, [node, id](common::Result<void> written) {
            if (written) echo(node, id);
        });
    });
}

void accept_loop(std::shared_ptr<zelk::Node> node) {
    node->accept(std::string(zelk::default_alpn), [node](common::Result<std::optional<zelk::OpenedStream>> in) {
        if (!in || !*in) return;
        echo(node, (*in)->id);
        accept_loop(node);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--make-cert") {
        testing_support::TlsIdentity identity(("IP:" + std::string(argv[2])).c_str());
        std::filesystem::path dir = argv[3];
        return identity.write_pem(dir / "cert.pem") && identity.write_key_pem(dir / "key.pem") ? 0 : 1;
    }
    logging::install();
    zelk::NodeOptions options;
    char key = 'k';
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--key") {
            key = value.empty() ? 'k' : value[0];
        } else if (name == "--relays") {
            for (std::size_t at = 0; at <= value.size();) {
                auto end = value.find(';', at);
                if (end == std::string::npos) end = value.size();
                if (end > at) options.relays.push_back(value.substr(at, end - at));
                at = end + 1;
            }
        } else if (name == "--ca") {
            options.extra_ca_file = value;
        } else if (name == "--online-wait-ms") {
            options.online_wait = std::chrono::milliseconds(std::stoll(value));
        } else if (name == "--probe-ms") {
            options.quic.probe_interval = std::chrono::milliseconds(std::stoll(value));
        } else if (name == "--silence-ms") {
            options.quic.direct_silence = std::chrono::milliseconds(std::stoll(value));
        }
    }
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    auto bound = wait_for<common::Result<std::shared_ptr<zelk::Node>>>([&](auto done) {
        zelk::bind_node(zelk::BindRequest{zelk::SecretKey(std::string(32, key)), false, options.relays.empty()},
                        options, io.get_executor(), done);
    });
    if (!bound) {
        fail(bound.error());
    } else {
        auto node = *bound;
        Value ready = Value::object();
        ready["endpointId"] = zelk::id_text(node->endpoint_id());
        answer(ready);
        std::string line;
        while (std::getline(std::cin, line)) {
            auto space = line.find(' ');
            auto command = line.substr(0, space);
            auto rest = space == std::string::npos ? std::string() : line.substr(space + 1);
            if (command == "ticket") {
                auto ticket = node->ticket();
                if (!ticket) {
                    fail(ticket.error());
                    continue;
                }
                Value v = Value::object();
                v["ticket"] = *ticket;
                answer(v);
            } else if (command == "status") {
                answer(node->status());
            } else if (command == "listen") {
                auto listened = node->listen(std::string(zelk::default_alpn));
                if (!listened) {
                    fail(listened.error());
                    continue;
                }
                accept_loop(node);
                answer(Value::object());
            } else if (command == "connect") {
                auto peer = zelk::parse_peer(rest);
                if (!peer) {
                    fail(peer.error());
                    continue;
                }
                auto opened = wait_for<common::Result<zelk::OpenedStream>>(
                    [&](auto done) { node->connect(*peer, std::string(zelk::default_alpn), done); });
                if (!opened) {
                    fail(opened.error());
                    continue;
                }
                Value v = Value::object();
                v["id"] = opened->id;
                answer(v);
            } else if (command == "send") {
                auto cut = rest.find(' ');
                auto id = rest.substr(0, cut);
                auto text = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
                auto written = wait_for<common::Result<void>>([&](auto done) { node->write(id, text, done); });
                if (!written) {
                    fail(written.error());
                    continue;
                }
                auto got =
                    wait_for<common::Result<std::optional<std::string>>>([&](auto done) { node->read(id, done); });
                if (!got || !*got) {
                    fail(got ? "end of stream" : got.error());
                    continue;
                }
                Value v = Value::object();
                v["echo"] = **got;
                answer(v);
            } else if (command == "info") {
                auto info = node->info(rest);
                if (!info) {
                    fail(info.error());
                    continue;
                }
                answer(*info);
            } else {
                fail("unknown command " + command);
            }
        }
        node->retire([] {});
    }
    work.reset();
    io.stop();
    runner.join();
    return 0;
}
