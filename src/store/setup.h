// setup.h — the set-up steps of local storage, which the setup hook calls in its order: the stores and the
// application file area early, the exchange folders last. Main thread, before the first window shows.
#pragma once

#include "platform/app.h"
#include "store/exchange.h"

namespace store {

// `Stores` over "SQLite" and `AppFiles` over "AppFiles" in the data folder, as managed state.
void setup_stores(platform::App& app, const platform::Folders& folders);
// `ExchangeFolders` from the list in the data folder, with `picker`, or the GTK folder chooser when none is given.
void setup_exchange(platform::App& app, const platform::Folders& folders, exchange::FolderPicker picker = {});

}  // namespace store
