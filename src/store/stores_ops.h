// stores_ops.h — the per-store operations of `store_call`: their arguments, reads, write batches and transactions.
//
// A request is a JSON header (its `op` names the operation, the other keys are its arguments) and a body of
// bytes that only `write` and `commit` read: each write that brings bytes names a range of the body by `offset`
// and `length`. A reply is a JSON header and a body that carries content bytes (`getContent`, `getEntryRow`,
// `getEntryRows`) or nothing. The header is outside input: every key is checked for its type before use, and
// values reach SQL only as bound parameters; the only SQL text built at run time is a list of "?" marks.
//
// A store's only transaction state is SQLite's autocommit flag: `begin` opens a transaction that lives on the
// connection across calls until `commit`, `rollback`, the next `begin` or the registry's `reset` ends it; while it
// is open every other operation on the store runs inside it.
//
// Every function here runs on the blocking pool with the store connection's lock held by the caller.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "store/stores_connection.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

using Value = common::json::Value;
// The reply header and reply body of one operation.
using Reply = std::pair<Value, std::string>;

// ---- arguments (shared with the registry operations) ----

// The header's member under `key`; null when the header is not an object or has no such key.
const Value* member(const Value& header, std::string_view key);
// A string member; absent or of another type: "store call: missing {key}".
Result<std::string> str_arg(const Value& header, std::string_view key);
// `ids` as an array of strings, viewing the header's own texts; absent reads as null. Fails with "store call: ids: "
// and the reader's message.
Result<std::vector<std::string_view>> ids_arg(const Value& header);
// A member that is an integer within the signed 64-bit range; anything else is nullopt.
std::optional<std::int64_t> int_arg(const Value& header, std::string_view key);
// n question marks joined by ",": "?,?,?".
std::string placeholders(std::size_t n);

// ---- dispatch ----

using OpFn = Result<Reply> (*)(Connection& connection, const Value& header, std::string_view body);
struct OpEntry {
    std::string_view name;
    OpFn run;
};
std::span<const OpEntry> read_ops();
std::span<const OpEntry> write_ops();

// Runs the per-store operation `op`; a name that none has fails with "store call: unknown op {op}".
Result<Reply> store_op(Connection& connection, std::string_view op, const Value& header, std::string_view body);
// The operations after whose success the free pages are reclaimed, if no transaction is left open.
bool reclaims_after(std::string_view op);

// ---- writes ----

// Reads the whole batch under `writes` first (absent: empty), then applies it in order; the first failing write
// ends it, the ones before it stay for the surrounding transaction to keep or undo.
Result<void> apply_writes(Connection& connection, const Value& header, std::string_view body);
// Runs `work` in a BEGIN IMMEDIATE transaction of its own, committed on success and rolled back on failure (a
// failed COMMIT included); inside an open transaction it runs as it is and that transaction decides.
Result<void> in_transaction(Connection& connection, const std::function<Result<void>()>& work);
// From 256 free pages upwards, returns them to the file system. Failures are only logged.
void reclaim_free_pages(Connection& connection);

}  // namespace store
