// store_commands.cpp — glue between the dispatcher and the storage modules. The page is the caller: identity ids,
// paths, frame headers and bodies are outside input, which the modules check; nothing here builds a path or SQL.
#include "app/store_commands.h"

#include "platform/runtime.h"
#include "platform/ui.h"
#include "store/app_files.h"
#include "store/exchange.h"
#include "store/stores.h"

namespace app::store_commands {
namespace {

using dispatch::Call;

// A frame command: the body is decoded on the pool, the module answers a reply frame.
template <class Module>
void frame_call(std::shared_ptr<Call> call, std::shared_ptr<Module> module) {
    // The lambda's own copies of call and module keep both alive until the pool task ends, because
    // the command that queued it has finished by then.
    platform::runtime::spawn_blocking([call, module] {
        auto frame = call->frame();
        if (!frame) return call->fail(frame.error());
        // Each path through the task gives one answer: a frame that does not decode, a module
        // failure or the reply frame. The reply is a pair of header and body, and the body is
        // moved out since nothing reads it afterwards.
        auto reply = module->call(frame->header, frame->body());
        if (!reply) return call->fail(reply.error());
        call->frame(reply->first, std::move(reply->second));
    });
}

// Returns a shared pointer so that a queued task can hold the folder list for as long as it runs.
std::shared_ptr<exchange::ExchangeFolders> folders(Call& call) {
    return call.app().state<exchange::ExchangeFolders>();
}

// What a file command needs once its frame has passed the checks. The frame stays in it because
// exchange_write takes the body from there after the header has been parsed.
struct FileTarget {
    store::Frame frame;
    exchange::FileHeader header;
    std::filesystem::path root;
};

// The frame of exchange_read and exchange_write, its header, and the identity's folder. On the pool.
Result<FileTarget> file_target(Call& call, exchange::ExchangeFolders& list) {
    auto frame = call.frame();
    if (!frame) return common::fail(frame.error());
    auto header = exchange::file_header(frame->header);
    if (!header) return common::fail(header.error());
    // The header has to be parsed first, since the identity id that selects the folder comes from
    // it. The first step that fails decides the error.
    auto root = list.root(header->identity_id);
    if (!root) return common::fail(root.error());
    return FileTarget{std::move(frame).value(), std::move(header).value(), std::move(root).value()};
}

}  // namespace

// Nothing is awaited here: co_return is what makes the function a coroutine, and it finishes once
// the task is queued. The answer comes later, from the task.
asio::awaitable<void> store_call(std::shared_ptr<Call> call) {
    frame_call(call, call->app().state<store::Stores>());
    co_return;
}

asio::awaitable<void> app_files_call(std::shared_ptr<Call> call) {
    frame_call(call, call->app().state<app_files::AppFiles>());
    co_return;
}

asio::awaitable<void> exchange_read(std::shared_ptr<Call> call) {
    // The initialiser of list runs before the task is queued, so the state lookup happens on the
    // calling thread and only the file work moves to the pool.
    platform::runtime::spawn_blocking([call, list = folders(*call)] {
        auto target = file_target(*call, *list);
        if (!target) return call->fail(target.error());
        auto file = exchange::read(target->root, target->header.path);
        if (!file) return call->fail(file.error());
        common::json::Value reply = common::json::Value::object();
        reply["name"] = file->name;
        // The size has to be read before the bytes are moved into the reply frame below.
        reply["size"] = file->bytes.size();
        call->frame(reply, std::move(file->bytes));
    });
    co_return;
}

asio::awaitable<void> exchange_write(std::shared_ptr<Call> call) {
    platform::runtime::spawn_blocking([call, list = folders(*call)] {
        auto target = file_target(*call, *list);
        if (!target) return call->fail(target.error());
        // The path comes from the frame's header and the content from its body, so one frame
        // carries the whole request.
        auto written = exchange::write(target->root, target->header.path, target->frame.body());
        if (!written) return call->fail(written.error());
        call->null();
    });
    co_return;
}

asio::awaitable<void> exchange_remove(std::shared_ptr<Call> call) {
    auto id = call->arg<std::string>("identityId");
    if (!id) co_return call->fail(id.error());
    auto path = call->arg<std::string>("path");
    if (!path) co_return call->fail(path.error());
    // The id and path are copied out of their results, which are locals of the coroutine and gone
    // once it returns.
    platform::runtime::spawn_blocking([call, list = folders(*call), id = *id, path = *path] {
        // The identity arrives here as a plain argument and not through file_header, so it is
        // checked before it is used to look up a folder.
        if (auto ok = exchange::check_identity(id); !ok) return call->fail(ok.error());
        auto root = list->root(id);
        if (!root) return call->fail(root.error());
        auto removed = exchange::remove(*root, path);
        if (!removed) return call->fail(removed.error());
        call->null();
    });
}

asio::awaitable<void> exchange_list(std::shared_ptr<Call> call) {
    auto id = call->arg<std::string>("identityId");
    if (!id) co_return call->fail(id.error());
    platform::runtime::spawn_blocking([call, list = folders(*call), id = *id] {
        // Same order as in exchange_remove: check the id, find its folder, then touch the disk.
        if (auto ok = exchange::check_identity(id); !ok) return call->fail(ok.error());
        auto root = list->root(id);
        if (!root) return call->fail(root.error());
        auto entries = exchange::list(*root);
        if (!entries) return call->fail(entries.error());
        call->json(*entries);
    });
}

// The folder chooser runs on the main thread, attached to the window that asked; the choice is stored on the pool.
asio::awaitable<void> exchange_pick(std::shared_ptr<Call> call) {
    auto id = call->arg<std::string>("identityId");
    if (!id) co_return call->fail(id.error());
    // Checked before anything is posted, so an invalid id fails without a folder chooser
    // appearing.
    if (auto ok = exchange::check_identity(*id); !ok) co_return call->fail(ok.error());
    platform::ui::post([call, list = folders(*call), id = *id] {
        // The window is looked up when the posted function runs. If it is not found, the chooser
        // is shown without a parent.
        auto window = call->app().window(call->invoke().window_label);
        list->show_picker(window ? window->gtk_window() : nullptr, [call, list, id](exchange::PickAnswer answer) {
            // The lambda is mutable so that the answer can be moved on into picked. In a const
            // lambda std::move would hand over a const object.
            platform::runtime::spawn_blocking([call, list, id, answer = std::move(answer)]() mutable {
                auto picked = list->picked(id, std::move(answer));
                if (!picked) return call->fail(picked.error());
                call->json(*picked);
            });
        });
    });
}

// Unlike the coroutines above, this answers before it returns, on the caller's thread, and queues
// no task.
void exchange_get(Call& call) {
    auto id = call.arg<std::string>("identityId");
    if (!id) return call.fail(id.error());
    // The exchange:: prefix is needed because this function has the same name. The temporary
    // shared pointer lives until the end of the statement, which covers the call that uses the
    // list.
    auto info = exchange::exchange_get(*folders(call), *id);
    if (!info) return call.fail(info.error());
    call.json(*info);
}

void exchange_forget(Call& call) {
    auto id = call.arg<std::string>("identityId");
    if (!id) return call.fail(id.error());
    auto forgotten = exchange::exchange_forget(*folders(call), *id);
    if (!forgotten) return call.fail(forgotten.error());
    call.null();
}

}  // namespace app::store_commands
