/*
 * Registers the program's shared storage objects with the app, each rooted in a subfolder or list
 * of the data folder.
 */
#include "store/setup.h"

#include "common/log.h"
#include "platform/dialog.h"
#include "store/app_files.h"
#include "store/stores.h"

namespace store {

void setup_stores(platform::App& app, const platform::Folders& folders) {
    logging::target("tolvo_desktop_lib")->info("DremmoDB stores in {}", (folders.data / "SQLite").string());
    app.manage(std::make_shared<Stores>(folders.data / "SQLite"));
    app.manage(std::make_shared<app_files::AppFiles>(folders.data / "AppFiles"));
}

void setup_exchange(platform::App& app, const platform::Folders& folders, exchange::FolderPicker picker) {
    auto list = exchange::ExchangeFolders::load(folders.data);
    // An empty `picker` tests false, so the platform chooser takes its place; this precedes
    // `manage`, which takes the pointer away.
    list->set_picker(picker ? std::move(picker) : exchange::FolderPicker(platform::choose_folder));
    app.manage(std::move(list));
}

}  // namespace store
