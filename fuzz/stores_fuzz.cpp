// stores_fuzz.cpp — `store_call`: requests of the page's SQLite stores.
//
// Input: requests in the line format of support.h, run in order on a fresh store folder (so "store":1 names the
// first store the input opens). Properties: no request crashes or throws, and nothing appears or changes beside
// the store folder.
#include "store/stores.h"
#include "support.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto folder = fuzz::run_folder();
    static const auto store_folder = folder / "data/SQLite";
    static const auto before = [] {
        fuzz::put(folder / "data/tolvo-state.json", "{}");
        return fuzz::snapshot(folder, store_folder);
    }();
    {
        store::Stores stores(store_folder);
        for (const auto& [header, body] : fuzz::requests(fuzz::text(data, size), 32)) (void)stores.call(header, body);
    }
    check(fuzz::snapshot(folder, store_folder) == before);
    std::filesystem::remove_all(store_folder);
    return 0;
}
