// download.h — the small blocking HTTPS client that brings web bundles in: the manifest and its signature into
// memory, the archive onto disk.
//
// Only https is spoken, also after a redirect (at most 3 are followed), and the peer's certificate is checked
// against the system's trust store and the host name. A final status outside 200–299 is a failure. A transport
// failure or a refused status reads "<url>: <the client's text>", with the URL as the caller gave it. A body is
// never taken past its limit: `fetch` stops one chunk after the limit, `download_to_file` as soon as the running
// total passes the declared size, and the archive's SHA-256 is computed while the bytes arrive, so the file is
// never read back. A server that sends nothing for the read time-out (after the connection is up) is given up on:
// "<url>: nothing received for <n> seconds".
//
// Blocking, on the caller's thread; any number of calls may run at once on different threads.
#pragma once

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ota {

// How one transfer is made. The defaults are the product's; tests shorten the time-outs and add their own CA.
struct Transfer {
    std::chrono::seconds connect_timeout{15};  // TCP and TLS set-up
    std::chrono::seconds read_timeout{60};     // the longest stretch with nothing arriving
    std::chrono::seconds total_timeout{0};     // the whole transfer, for a server that only trickles; 0: none
    // A PEM file of certificates trusted in addition to the system's store; empty for none.
    std::filesystem::path extra_ca_file;
};

// GET `url` with "Cache-Control: no-cache" and return the body. More than `max_bytes` of body fails with
// "<url>: response too large", as soon as the body announces a larger length or passes the limit. A body that
// announces its length is received into one buffer of that size, so a large one never exists twice while the
// buffer grows.
Result<std::string> fetch(const std::string& url, std::size_t max_bytes, const Transfer& transfer = {});

// GET `url` into `file` (created or truncated), which must end up exactly `expected_size` bytes long with the
// SHA-256 written "sha256-<64 lower-case hex digits>" equal to `expected_hash`. The data is flushed to disk before
// the digest is compared. On any failure the file is removed. Failures beyond the client's own:
//   "web bundle archive is larger than the signed manifest says"  (as soon as the body passes the size)
//   "web bundle archive has the wrong size"                       (the body ended short)
//   "web bundle archive hash does not match the signed manifest"
Result<void> download_to_file(const std::string& url, const std::filesystem::path& file, std::uint64_t expected_size,
                              const std::string& expected_hash, const Transfer& transfer = {});

}  // namespace ota
