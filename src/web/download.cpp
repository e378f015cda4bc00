// download.cpp — the transfers of download.h on libcurl (OpenSSL underneath) and OpenSSL's SHA-256.
//
// One easy handle per call, so nothing (connections, the cached CA store) is shared between calls or threads. The
// write callback is where every body limit is enforced: it refuses a final status outside 2xx before a byte of
// that body is used, and it stops the transfer the moment a limit is passed. Its own reason is kept beside the
// transfer and wins over curl's generic "write error", so callers see why the transfer stopped.
#include "web/download.h"
#include "common/extra_ca.h"
#include "common/fd.h"
#include "common/write_all.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace ota {
namespace {

constexpr long max_redirects = 3;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

void init_curl_once() {
    // curl_global_init must run once before handles are made; a function-local static makes that safe to reach
    // from several threads at once.
    static const CURLcode done = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)done;
}

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The body's consumer, and the reason it, the status check or the read time-out stopped the transfer.
struct Sink {
    CURL* easy = nullptr;
    const std::string* url = nullptr;
    std::chrono::steady_clock::duration read_timeout{};
    std::chrono::steady_clock::time_point last_arrival;  // of a header line or body bytes
    bool status_checked = false;
    std::function<bool(const char*, std::size_t)> consume;  // false stops the transfer; it then sets `stopped`
    std::optional<std::string> stopped;
};

std::string status_text(const std::string& url, long status) { return url + ": HTTP status " + std::to_string(status); }

bool is_success(long status) { return status >= 200 && status <= 299; }

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Sink*>(user)->last_arrival = std::chrono::steady_clock::now();
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    sink.last_arrival = std::chrono::steady_clock::now();
    if (!sink.status_checked) {
        // Bodies of followed redirects never reach this callback, so the status here is the final one.
        sink.status_checked = true;
        long status = 0;
        curl_easy_getinfo(sink.easy, CURLINFO_RESPONSE_CODE, &status);
        if (!is_success(status)) {
            sink.stopped = status_text(*sink.url, status);
            return CURL_WRITEFUNC_ERROR;
        }
    }
    const std::size_t length = size * count;
    if (length > 0 && !sink.consume(data, length)) return CURL_WRITEFUNC_ERROR;
    return length;
}

// The read time-out: how long the server may send nothing at all. curl calls this about once a second while
// nothing arrives, so a stall is noticed within a second of its limit. (curl's low-speed limit would also stop a
// server that only trickles, and only after averaging over several seconds.)
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& sink = *static_cast<Sink*>(user);
    if (std::chrono::steady_clock::now() - sink.last_arrival <= sink.read_timeout) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sink.read_timeout).count();
    sink.stopped = *sink.url + ": nothing received for " + std::to_string(seconds) + " seconds";
    return 1;
}

Result<void> perform(const std::string& url, const Transfer& transfer, bool no_cache, Sink& sink) {
    init_curl_once();
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) return common::fail(url + ": " + curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* h = easy.get();
    sink.easy = h;
    sink.url = &url;

    char error_buffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, ListCleanup> headers;
    if (no_cache) headers.reset(curl_slist_append(nullptr, "Cache-Control: no-cache"));

    const long connect_ms = std::max<long>(1, std::chrono::milliseconds(transfer.connect_timeout).count());
    sink.read_timeout = transfer.read_timeout;
    CURLcode set = CURLE_OK;
    auto option = [&](CURLoption which, auto value) {
        if (set == CURLE_OK) set = curl_easy_setopt(h, which, value);
    };
    option(CURLOPT_ERRORBUFFER, error_buffer);
    option(CURLOPT_URL, url.c_str());
    // https only, also for the targets of redirects: a redirect can never downgrade the transport.
    option(CURLOPT_PROTOCOLS_STR, "https");
    option(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    option(CURLOPT_FOLLOWLOCATION, 1L);
    option(CURLOPT_MAXREDIRS, max_redirects);
    // No signals: this runs on threads of a GTK program (curl then leaves SIGPIPE alone; it sends with
    // MSG_NOSIGNAL itself).
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (transfer.total_timeout.count() > 0) {
        option(CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(transfer.total_timeout).count()));
    }
    option(CURLOPT_NOPROGRESS, 0L);
    option(CURLOPT_XFERINFOFUNCTION, on_progress);
    option(CURLOPT_XFERINFODATA, static_cast<void*>(&sink));
    option(CURLOPT_HEADERFUNCTION, on_header);
    option(CURLOPT_HEADERDATA, static_cast<void*>(&sink));
    option(CURLOPT_SSL_VERIFYPEER, 1L);
    option(CURLOPT_SSL_VERIFYHOST, 2L);
    option(CURLOPT_WRITEFUNCTION, on_body);
    option(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    if (headers) option(CURLOPT_HTTPHEADER, headers.get());
    if (!transfer.extra_ca_file.empty()) {
        option(CURLOPT_SSL_CTX_FUNCTION, common::curl_add_ca_file);
        option(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<std::filesystem::path*>(&transfer.extra_ca_file)));
    }
    if (set != CURLE_OK) return common::fail(url + ": " + curl_easy_strerror(set));

    sink.last_arrival = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(h);
    if (sink.stopped) return common::fail(*sink.stopped);
    if (rc != CURLE_OK) return common::fail(url + ": " + (error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
    // A response without a body never met the callback's status check.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (!is_success(status)) return common::fail(status_text(url, status));
    return {};
}

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using common::write_all;

std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

// Everything of `download_to_file` after the file was opened; the caller removes the file when this fails.
Result<void> download_into(const std::string& url, common::Fd& out, std::uint64_t expected_size,
                           const std::string& expected_hash, const Transfer& transfer) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        return common::fail("SHA-256 is not available");
    }

    std::uint64_t total = 0;
    Sink sink;
    sink.consume = [&](const char* data, std::size_t length) {
        total += length;
        if (total > expected_size) {
            sink.stopped = "web bundle archive is larger than the signed manifest says";
            return false;
        }
        EVP_DigestUpdate(digest.get(), data, length);
        if (!write_all(out.get(), data, length)) {
            sink.stopped = errno_text(errno);
            return false;
        }
        return true;
    };
    if (auto done = perform(url, transfer, false, sink); !done) return done;

    if (total != expected_size) return common::fail("web bundle archive has the wrong size");
    if (::fdatasync(out.get()) != 0) return common::fail(errno_text(errno));
    if (auto closed = out.close()) return common::fail(closed.message());

    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned sum_length = 0;
    if (EVP_DigestFinal_ex(digest.get(), sum, &sum_length) != 1) return common::fail("SHA-256 is not available");
    if ("sha256-" + hex(sum, sum_length) != expected_hash) {
        return common::fail("web bundle archive hash does not match the signed manifest");
    }
    return {};
}

}  // namespace

Result<std::string> fetch(const std::string& url, std::size_t max_bytes, const Transfer& transfer) {
    std::string body;
    Sink sink;
    sink.consume = [&](const char* data, std::size_t length) {
        if (body.empty()) {
            curl_off_t announced = -1;
            curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced > 0 && static_cast<std::uint64_t>(announced) > max_bytes) {
                sink.stopped = url + ": response too large";
                return false;
            }
            if (announced > 0) body.reserve(static_cast<std::size_t>(announced));
        }
        if (length > max_bytes - body.size()) {
            sink.stopped = url + ": response too large";
            return false;
        }
        body.append(data, length);
        return true;
    };
    if (auto done = perform(url, transfer, true, sink); !done) return common::fail(done.error());
    return body;
}

Result<void> download_to_file(const std::string& url, const std::filesystem::path& file, std::uint64_t expected_size,
                              const std::string& expected_hash, const Transfer& transfer) {
    // O_NOFOLLOW: a symbolic link planted where the archive goes is refused, not written through.
    common::Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out) return common::fail(errno_text(errno));
    auto done = download_into(url, out, expected_size, expected_hash, transfer);
    if (!done) ::unlink(file.c_str());
    return done;
}

}  // namespace ota
