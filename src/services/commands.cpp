// commands.cpp — the rows of the page services, between the dispatcher and the fetch, socket, sign-in and passkey
// modules. The page is the caller: ids, URLs, methods, headers, hosts, ports, forms and every byte are outside input,
// which the modules check before anything is sent or opened; nothing here looks at them beyond decoding the arguments.
// A passkey request is read by the IPC layer (its keys and types, failing with plain texts) and then checked whole by
// passkeys.h before any dialog or keyring call; every later failure is a PasskeyError object.
#include "services/commands.h"

#include "common/build_settings.h"
#include "platform/ui.h"
#include "services/net_fetch.h"
#include "services/net_socket.h"
#include "services/oauth.h"
#include "services/passkey_ceremony.h"

namespace services {
namespace {

using ipc::Answer;
using ipc::Call;

template <class T>
Result<std::shared_ptr<T>> service(Call& call) {
    auto found = call.app().state<T>();
    if (!found) return common::fail("the page network is not running");
    return found;
}

// The one answer of an async command, from whichever thread its network work ends on.
auto answer_to(std::shared_ptr<Call> call) {
    return [call](Result<Answer> answer) { call->answer(std::move(answer)); };
}

asio::awaitable<void> net_fetch(std::shared_ptr<Call> call) {
    auto fetches = service<net_fetch::NetFetches>(*call);
    if (!fetches) co_return call->answer(std::move(fetches).failure());
    auto frame = call->frame();
    if (!frame) co_return call->answer(std::move(frame).failure());
    net_fetch::fetch(*fetches, *frame, answer_to(call));
}

asio::awaitable<void> net_read(std::shared_ptr<Call> call) {
    auto fetches = service<net_fetch::NetFetches>(*call);
    if (!fetches) co_return call->answer(std::move(fetches).failure());
    auto id = call->arg<std::string>("id");
    if (!id) co_return call->answer(std::move(id).failure());
    net_fetch::read(*fetches, *id, answer_to(call));
}

// Synchronous: takes the entry out and flips its flag; whoever waits on it is woken on the run time.
Result<Answer> net_cancel(Call& call) {
    auto fetches = TRY(service<net_fetch::NetFetches>(call));
    auto id = TRY(call.arg<std::string>("id"));
    fetches->cancel(id);
    return ipc::null();
}

asio::awaitable<void> net_socket_connect(std::shared_ptr<Call> call) {
    auto sockets = service<net_socket::NetSockets>(*call);
    if (!sockets) co_return call->answer(std::move(sockets).failure());
    auto request = call->arg<net_socket::ConnectRequest>("request");
    if (!request) co_return call->answer(std::move(request).failure());
    (*sockets)->connect(std::move(*request), answer_to(call));
}

// The commands that name a socket by "id".
template <void (net_socket::NetSockets::*work)(const std::string&, net_socket::Answered)>
asio::awaitable<void> on_socket(std::shared_ptr<Call> call) {
    auto sockets = service<net_socket::NetSockets>(*call);
    if (!sockets) co_return call->answer(std::move(sockets).failure());
    auto id = call->arg<std::string>("id");
    if (!id) co_return call->answer(std::move(id).failure());
    ((**sockets).*work)(*id, answer_to(call));
}

asio::awaitable<void> net_socket_write(std::shared_ptr<Call> call) {
    auto sockets = service<net_socket::NetSockets>(*call);
    if (!sockets) co_return call->answer(std::move(sockets).failure());
    auto frame = call->frame();
    if (!frame) co_return call->answer(std::move(frame).failure());
    (*sockets)->write(std::move(*frame), answer_to(call));
}

asio::awaitable<void> oauth_prepare(std::shared_ptr<Call> call) {
    auto sessions = service<oauth::OAuthSessions>(*call);
    if (!sessions) co_return call->answer(std::move(sessions).failure());
    call->answer((*sessions)->prepare());
}

// The success waits until the main window is in front again; a window that is gone is left alone.
oauth::Focus focus_main(platform::App& app) {
    return [&app](std::function<void()> then) {
        platform::ui::post([&app, then = std::move(then)] {
            if (auto window = app.window("main")) window->present();
            then();
        });
    };
}

asio::awaitable<void> oauth_authorize(std::shared_ptr<Call> call) {
    auto sessions = service<oauth::OAuthSessions>(*call);
    if (!sessions) co_return call->answer(std::move(sessions).failure());
    auto id = call->arg<std::string>("id");
    if (!id) co_return call->answer(std::move(id).failure());
    auto url = call->arg<std::string>("url");
    if (!url) co_return call->answer(std::move(url).failure());
    (*sessions)->authorize(*id, *url, focus_main(call->app()), answer_to(call));
}

// Synchronous: takes the session out and flips its flag; its wait ends on the run time.
Result<Answer> oauth_cancel(Call& call) {
    auto sessions = TRY(service<oauth::OAuthSessions>(call));
    sessions->cancel(TRY(call.arg<std::string>("id")));
    return ipc::null();
}

asio::awaitable<void> oauth_post(std::shared_ptr<Call> call) {
    auto sessions = service<oauth::OAuthSessions>(*call);
    if (!sessions) co_return call->answer(std::move(sessions).failure());
    auto url = call->arg<std::string>("url");
    if (!url) co_return call->answer(std::move(url).failure());
    auto form = call->arg<std::string>("form");
    if (!form) co_return call->answer(std::move(form).failure());
    (*sessions)->post(*url, std::move(*form), answer_to(call));
}

template <class Decoded>
passkeys::Passkey<passkeys::Request> as_request(passkeys::Passkey<Decoded> decoded) {
    if (!decoded) return std::move(decoded).failure();
    return passkeys::Request(std::move(*decoded));
}

asio::awaitable<void> ceremony(std::shared_ptr<Call> call, passkeys::Passkey<passkeys::Request> decoded) {
    if (!decoded) co_return call->answer(ipc::fail_json(passkeys::error_json(decoded.error())));
    auto state = call->app().state<passkeys::Passkeys>();
    auto request = std::make_shared<const passkeys::Request>(std::move(*decoded));
    // Named, not a temporary of the co_await's full-expression: g++ 12 destroys those twice.
    passkeys::Attempt attempt = [state, request] {
        return passkeys::attempt(state->window_open, state->authenticator, request);
    };
    auto answer = co_await passkeys::perform(std::move(attempt), state->sleep);
    if (!answer) co_return call->answer(ipc::fail_json(passkeys::error_json(answer.error())));
    call->answer(ipc::json(passkeys::result_json(*answer)));
}

asio::awaitable<void> passkey_create(std::shared_ptr<Call> call) {
    auto request = call->arg<passkeys::CreateRequest>("request");
    if (!request) co_return call->answer(std::move(request).failure());
    auto decoded = as_request(passkeys::decode_create(*request, build_settings::passkey_rp_id));
    co_await ceremony(call, std::move(decoded));
}

asio::awaitable<void> passkey_get(std::shared_ptr<Call> call) {
    auto request = call->arg<passkeys::GetRequest>("request");
    if (!request) co_return call->answer(std::move(request).failure());
    auto decoded = as_request(passkeys::decode_get(*request, build_settings::passkey_rp_id));
    co_await ceremony(call, std::move(decoded));
}

constexpr ipc::Command rows[] = {
    ipc::on_io("net_fetch", net_fetch),
    ipc::on_io("net_read", net_read),
    ipc::on_main("net_cancel", net_cancel),
    ipc::on_io("net_socket_connect", net_socket_connect),
    ipc::on_io("net_socket_read", on_socket<&net_socket::NetSockets::read>),
    ipc::on_io("net_socket_write", net_socket_write),
    ipc::on_io("net_socket_starttls", on_socket<&net_socket::NetSockets::starttls>),
    ipc::on_io("net_socket_close", on_socket<&net_socket::NetSockets::close>),
    ipc::on_io("oauth_prepare", oauth_prepare),
    ipc::on_io("oauth_authorize", oauth_authorize),
    ipc::on_main("oauth_cancel", oauth_cancel),
    ipc::on_io("oauth_post", oauth_post),
    ipc::on_io("passkey_create", passkey_create),
    ipc::on_io("passkey_get", passkey_get),
};

}  // namespace

std::span<const ipc::Command> commands() { return rows; }

}  // namespace services
