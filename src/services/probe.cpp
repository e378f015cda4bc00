// probe.cpp — one plain GET of a tile's page to read whether it lets itself be framed.
//
// Only the headers of the last answer in a redirect chain count; the body is never read (the first body byte
// ends the transfer). Any failure to get an answer counts as framable, so a tile never gets an overlay because its
// server could not be reached. Blocking; runs on a probe thread of its own, never under the WebTiles lock.
#include "common/log.h"
#include "common/text.h"
#include "services/web_tiles.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace web_tiles {
namespace {

struct Headers {
    std::vector<std::string> xfo, csp;
};

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& headers = *static_cast<Headers*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers = {};  // a new answer of the redirect chain: only the last one's headers count
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    auto name = common::ascii_lower(trim(line.substr(0, colon)));
    auto value = std::string(trim(line.substr(colon + 1)));
    if (name == "x-frame-options") headers.xfo.push_back(value);
    if (name == "content-security-policy") headers.csp.push_back(value);
    return size * count;
}

std::size_t refuse_body(char*, std::size_t, std::size_t, void*) { return 0; }

struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool framing_refused(const std::vector<std::string>& x_frame_options,
                     const std::vector<std::string>& content_security_policy) {
    auto xfo = common::ascii_lower(trim(joined(x_frame_options)));
    if (!xfo.empty() && xfo != "allowall") return true;
    auto policy = joined(content_security_policy);
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto end = policy.find_first_of(";,", start);
        if (end == std::string::npos) end = policy.size();
        std::string_view piece(policy.data() + start, end - start);
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < piece.size()) {
            auto from = piece.find_first_not_of(" \t\r\n\f", i);
            if (from == std::string_view::npos) break;
            auto to = piece.find_first_of(" \t\r\n\f", from);
            if (to == std::string_view::npos) to = piece.size();
            words.push_back(piece.substr(from, to - from));
            i = to;
        }
        if (!words.empty() && common::ascii_lower(words[0]) == "frame-ancestors" &&
            std::find(words.begin() + 1, words.end(), "*") == words.end()) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool probe(const std::string& url, ProbeTimeouts timeouts) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)global;
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) {
        tiles_log()->info("web tile probe {}: {}", url, curl_easy_strerror(CURLE_FAILED_INIT));
        return false;
    }
    CURL* h = easy.get();
    Headers headers;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, ListCleanup> request_headers(
        curl_slist_append(nullptr, "Accept: text/html,application/xhtml+xml;q=0.9,*/*;q=0.8"));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts.connect.count()));
    // A read time-out: less than a byte a second over that span ends the transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.read.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT,
                     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                     "Version/26.0 Safari/605.1.15");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, request_headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(&headers));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, refuse_body);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    CURLcode done = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The write error is ours: the headers are in and the body is refused.
    if ((done != CURLE_OK && done != CURLE_WRITE_ERROR) || status == 0) {
        tiles_log()->info("web tile probe {}: {}", url, error_buffer[0] ? error_buffer : curl_easy_strerror(done));
        return false;
    }
    return framing_refused(headers.xfo, headers.csp);
}

}  // namespace web_tiles
