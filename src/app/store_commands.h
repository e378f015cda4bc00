// store_commands.h — the page commands of local storage: SQLite stores, the application file area and the
// exchange folders. Each reads its arguments or frame, runs the store's work on the blocking pool and answers from
// there; none holds a run-time thread while the disk works.
#pragma once

#include "app/dispatch.h"

namespace app::store_commands {

asio::awaitable<void> store_call(std::shared_ptr<dispatch::Call> call);
asio::awaitable<void> app_files_call(std::shared_ptr<dispatch::Call> call);
asio::awaitable<void> exchange_read(std::shared_ptr<dispatch::Call> call);
asio::awaitable<void> exchange_write(std::shared_ptr<dispatch::Call> call);
asio::awaitable<void> exchange_remove(std::shared_ptr<dispatch::Call> call);
asio::awaitable<void> exchange_list(std::shared_ptr<dispatch::Call> call);
asio::awaitable<void> exchange_pick(std::shared_ptr<dispatch::Call> call);
void exchange_get(dispatch::Call& call);
void exchange_forget(dispatch::Call& call);

}  // namespace app::store_commands
