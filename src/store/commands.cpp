// commands.cpp — the rows of local storage, between the dispatcher and the storage modules. The page is the
// caller: identity ids, paths, frame headers and bodies are outside input, which the modules check; nothing here
// builds a path or SQL.
#include "store/commands.h"

#include "platform/runtime.h"
#include "platform/ui.h"
#include "store/app_files.h"
#include "store/exchange.h"
#include "store/stores.h"

namespace store {
namespace {

using ipc::Answer;
using ipc::Call;

// A frame command: the module answers a reply frame.
template <class Module>
Result<Answer> frame_call(Call& call) {
    auto frame = TRY(call.frame());
    auto reply = TRY(call.app().state<Module>()->call(frame.header, frame.body()));
    return ipc::frame(reply.first, std::move(reply.second));
}

Result<Answer> store_call(Call& call) { return frame_call<Stores>(call); }
Result<Answer> app_files_call(Call& call) { return frame_call<app_files::AppFiles>(call); }

std::shared_ptr<exchange::ExchangeFolders> folders(Call& call) { return call.app().state<exchange::ExchangeFolders>(); }

struct FileTarget {
    ipc::Frame frame;
    exchange::FileHeader header;
    std::filesystem::path root;
};

// The frame of exchange_read and exchange_write, its header, and the identity's folder.
Result<FileTarget> file_target(Call& call) {
    auto frame = TRY(call.frame());
    auto header = TRY(exchange::file_header(frame.header));
    auto root = TRY(folders(call)->root(header.identity_id));
    return FileTarget{std::move(frame), std::move(header), std::move(root)};
}

// The canonical folder of the identity named by the "identityId" argument.
Result<std::filesystem::path> identity_root(Call& call) {
    auto id = TRY(call.arg<std::string>("identityId"));
    TRY(exchange::check_identity(id));
    return folders(call)->root(id);
}

Result<Answer> exchange_read(Call& call) {
    auto target = TRY(file_target(call));
    auto file = TRY(exchange::read(target.root, target.header.path));
    common::json::Value reply = common::json::Value::object();
    reply["name"] = file.name;
    reply["size"] = file.bytes.size();
    return ipc::frame(reply, std::move(file.bytes));
}

Result<Answer> exchange_write(Call& call) {
    auto target = TRY(file_target(call));
    TRY(exchange::write(target.root, target.header.path, target.frame.body()));
    return ipc::null();
}

Result<Answer> exchange_remove(Call& call) {
    auto id = TRY(call.arg<std::string>("identityId"));
    auto path = TRY(call.arg<std::string>("path"));
    TRY(exchange::check_identity(id));
    auto root = TRY(folders(call)->root(id));
    TRY(exchange::remove(root, path));
    return ipc::null();
}

Result<Answer> exchange_list(Call& call) {
    auto root = TRY(identity_root(call));
    return ipc::json(TRY(exchange::list(root)));
}

// Waits for the user: the folder chooser runs on the main thread, attached to the window that asked; the choice
// is stored on the pool.
asio::awaitable<void> exchange_pick(std::shared_ptr<Call> call) {
    auto id = call->arg<std::string>("identityId");
    if (!id) co_return call->answer(std::move(id).failure());
    if (auto ok = exchange::check_identity(*id); !ok) co_return call->answer(std::move(ok).failure());
    platform::ui::post([call, list = folders(*call), id = *id] {
        auto window = call->app().window(call->invoke().window_label);
        list->show_picker(window ? window->gtk_window() : nullptr, [call, list, id](exchange::PickAnswer answer) {
            platform::runtime::spawn_blocking([call, list, id, answer = std::move(answer)]() mutable {
                auto picked = list->picked(id, std::move(answer));
                if (!picked) return call->answer(std::move(picked).failure());
                call->answer(ipc::json(*picked));
            });
        });
    });
}

Result<Answer> exchange_get(Call& call) {
    auto id = TRY(call.arg<std::string>("identityId"));
    return ipc::json(TRY(exchange::exchange_get(*folders(call), id)));
}

Result<Answer> exchange_forget(Call& call) {
    auto id = TRY(call.arg<std::string>("identityId"));
    TRY(exchange::exchange_forget(*folders(call), id));
    return ipc::null();
}

constexpr ipc::Command rows[] = {
    ipc::on_pool("store_call", store_call),           ipc::on_pool("app_files_call", app_files_call),
    ipc::on_pool("exchange_read", exchange_read),     ipc::on_pool("exchange_write", exchange_write),
    ipc::on_pool("exchange_remove", exchange_remove), ipc::on_pool("exchange_list", exchange_list),
    ipc::on_io("exchange_pick", exchange_pick),       ipc::on_main("exchange_get", exchange_get),
    ipc::on_main("exchange_forget", exchange_forget),
};

}  // namespace

std::span<const ipc::Command> commands() { return rows; }

}  // namespace store
