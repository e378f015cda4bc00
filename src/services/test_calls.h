// test_calls.h — the page services' commands run through the real dispatcher in an App made directly, with their
// managed state, for the services' unit tests. Calls can be started together and waited for one by one.
#pragma once

#include "ipc/dispatch.h"
#include "ipc/frame.h"
#include "ipc_calls.h"
#include "services/commands.h"
#include "services/net_fetch.h"
#include "services/net_socket.h"
#include "temp_folder.h"
#include "tls_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace services::testing {

// One answer: 200 with the value or the bytes, or 400 with the failure's JSON.
struct Reply {
    int status = 0;
    std::string body;
    std::string body_failure;  // a streamed body that failed after its head
    bool ok() const { return status == 200; }
    // The failure text, or "" for a success.
    std::string failure() const {
        if (ok()) return "";
        auto value = common::json::parse(body);
        return value && value->is_string() ? value->get<std::string>() : body;
    }
    common::json::Value json() const {
        auto value = common::json::parse(body);
        return value ? *value : common::json::Value();
    }
};

// The test's own certificates, trusted through one CA file only: one for 127.0.0.1 and one for another name.
struct TestCa {
    testing_support::TlsIdentity local;
    testing_support::TlsIdentity other_name{"DNS:wrong.example"};
    testing_support::TempFolder folder{"tolvo-test-ca"};
    std::filesystem::path file = folder.path() / "ca.pem";

    TestCa() {
        local.write_pem(folder.path() / "a.pem");
        other_name.write_pem(folder.path() / "b.pem");
        std::ofstream out(file);
        for (const char* part : {"a.pem", "b.pem"}) out << std::ifstream(folder.path() / part).rdbuf();
    }
    static const TestCa& get() {
        static const TestCa ca;
        return ca;
    }
};

class Calls : public ::testing::Test {
protected:
    using Pending = std::shared_ptr<testing_support::Answer>;

    Calls(http::Options http = {}, net_socket::SocketOptions sockets = {})
        : fetches_(std::make_shared<net_fetch::NetFetches>(std::move(http))),
          sockets_(std::make_shared<net_socket::NetSockets>(std::move(sockets))) {
        app_.manage(fetches_);
        app_.manage(sockets_);
    }

    Pending start(platform::Invoke invoke) {
        auto answer = std::make_shared<testing_support::Answer>();
        EXPECT_TRUE(ipc::dispatch(commands(), app_, std::move(invoke), testing_support::recorder(answer)));
        return answer;
    }
    Pending start_json(const std::string& command, std::string args) {
        return start(testing_support::json_invoke(command, std::move(args)));
    }
    Pending start_bytes(const std::string& command, std::string bytes) {
        auto invoke = testing_support::json_invoke(command, std::move(bytes));
        invoke.bytes_body = true;
        return start(std::move(invoke));
    }
    static Reply wait(const Pending& answer, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        EXPECT_TRUE(answer->wait(limit)) << "no answer";
        std::lock_guard guard(answer->lock);
        EXPECT_EQ(answer->count, 1);
        return Reply{answer->status, answer->body, answer->body_failure};
    }
    Reply json(const std::string& command, std::string args) { return wait(start_json(command, std::move(args))); }
    Reply bytes(const std::string& command, std::string bytes) { return wait(start_bytes(command, std::move(bytes))); }
    Reply frame(const std::string& command, const common::json::Value& header, std::string_view body = {}) {
        return bytes(command, ipc::Frame::encode(header, body));
    }

    platform::App app_{testing_support::app_context()};
    std::shared_ptr<net_fetch::NetFetches> fetches_;
    std::shared_ptr<net_socket::NetSockets> sockets_;
};

}  // namespace services::testing
