// http.cpp — the client of http.h: one libcurl multi handle driven by one thread, and one Transfer per request.
//
// Only the loop thread calls libcurl for a handle that is in the multi; other threads queue a command (add,
// resume, abandon) and wake it with curl_multi_wakeup. A Transfer's own state is shared between the loop's
// callbacks and the threads that ask for its body, under the Transfer's mutex; the caller's callbacks are always
// called with that mutex released.
//
// The final head is recognised in the header callback: the blank line after a status line that is not 1xx and,
// when redirects are followed, not a 3xx that carries a Location (curl follows those itself, or fails with "too
// many redirects"). Header lines after it are trailers and are skipped. The body callback hands a piece on only
// when the caller asked for one; otherwise it pauses the transfer, and curl keeps that piece until a resume.
#include "services/http.h"

#include "common/extra_ca.h"
#include "common/text.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace http {
namespace {

constexpr long max_redirects = 10;
// A body's announced length is taken as a hint for its buffer only up to this much.
constexpr std::size_t max_reserve = 256u << 20;

bool same_name(std::string_view a, std::string_view b) { return common::ascii_lower(a) == common::ascii_lower(b); }

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    Transfer(Request request, std::function<void(Result<Head>)> head, const Options& options)
        : request_(std::move(request)), extra_ca_(options.extra_ca_file), on_head_(std::move(head)) {
        easy_ = curl_easy_init();
        if (easy_) set_up(options);
    }
    ~Transfer() {
        if (easy_) curl_easy_cleanup(easy_);
    }

    CURL* easy() const { return easy_; }
    // The failure to set the request up, if any; the transfer is then never added.
    const std::optional<std::string>& setup_failure() const { return setup_failure_; }

    void read_all(std::function<void(Result<std::string>)> done);
    void read_chunk(std::function<void(Result<std::string>)> done);
    void abandon();
    bool abandoned() {
        std::lock_guard hold(mutex_);
        return abandoned_;
    }
    // Loop thread: the transfer ended, with curl's code or a failure of its own.
    void finish(CURLcode code) { finish_with(code == CURLE_OK ? std::nullopt : std::optional(failure_text(code))); }
    void finish_with(std::optional<std::string> failure);
    // Loop thread: called when a resume is due; true when curl must be told.
    bool take_resume() {
        std::lock_guard hold(mutex_);
        return std::exchange(resume_due_, false) && !abandoned_;
    }

    std::weak_ptr<Client::Loop> loop;

private:
    enum class Consumer { none, all, chunk };

    void set_up(const Options& options);
    static std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    void consume(Consumer kind, std::function<void(Result<std::string>)> done);
    std::string failure_text(CURLcode code) const;

    Request request_;
    CURL* easy_ = nullptr;
    std::unique_ptr<curl_slist, SlistFree> header_list_;
    char error_[CURL_ERROR_SIZE] = {};
    std::filesystem::path extra_ca_;
    std::optional<std::string> setup_failure_;

    std::mutex mutex_;
    std::function<void(Result<Head>)> on_head_;
    Head head_;  // the response being read; the final one once `head_done_`
    bool head_done_ = false;
    Consumer consumer_ = Consumer::none;
    std::function<void(Result<std::string>)> on_body_;
    std::string body_;
    bool paused_ = false;
    bool resume_due_ = false;
    bool finished_ = false;
    std::optional<std::string> failure_;
    bool abandoned_ = false;
};

struct Client::Loop {
    enum class Kind { add, resume, abandon };
    struct Command {
        Kind kind;
        std::shared_ptr<Transfer> transfer;
    };

    CURLM* multi = nullptr;
    Options options;
    std::mutex mutex;
    std::vector<Command> queue;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;

    void post(Kind kind, std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard hold(mutex);
            queue.push_back({kind, std::move(transfer)});
        }
        curl_multi_wakeup(multi);
    }

    void run() {
        for (;;) {
            std::vector<Command> commands;
            {
                std::lock_guard hold(mutex);
                commands.swap(queue);
            }
            for (auto& command : commands) apply(command);
            int active = 0;
            curl_multi_perform(multi, &active);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto found = running.find(message->easy_handle);
                if (found == running.end()) continue;
                auto transfer = std::move(found->second);
                running.erase(found);
                CURLcode code = message->data.result;
                curl_multi_remove_handle(multi, transfer->easy());
                transfer->finish(code);
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    void apply(Command& command) {
        CURL* easy = command.transfer->easy();
        switch (command.kind) {
            case Kind::add:
                if (command.transfer->abandoned()) return;
                if (!easy) return command.transfer->finish(CURLE_OUT_OF_MEMORY);
                if (auto failure = command.transfer->setup_failure()) return command.transfer->finish_with(failure);
                if (curl_multi_add_handle(multi, easy) != CURLM_OK) return command.transfer->finish(CURLE_FAILED_INIT);
                running.emplace(easy, std::move(command.transfer));
                return;
            case Kind::resume:
                if (running.count(easy) && command.transfer->take_resume()) curl_easy_pause(easy, CURLPAUSE_CONT);
                return;
            case Kind::abandon:
                // Removing a transfer that has not finished closes its connection; one that finished is gone.
                if (running.erase(easy)) curl_multi_remove_handle(multi, easy);
                return;
        }
    }
};

void Transfer::set_up(const Options& options) {
    CURLcode set = CURLE_OK;
    auto option = [&](CURLoption which, auto value) {
        if (set == CURLE_OK) set = curl_easy_setopt(easy_, which, value);
    };
    const auto& r = request_;
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        if (auto* grown = curl_slist_append(list, line.c_str())) list = grown;
    };
    for (const auto& [name, value] : r.headers) add(value.empty() ? name + ";" : name + ": " + value);
    // A line "Name:" without a value takes curl's own header of that name out.
    if (!has_header(r.headers, "accept")) add("Accept:");
    if (!has_header(r.headers, "expect")) add("Expect:");
    const bool posts_fields = r.method == "POST" || (!r.body.empty() && r.method != "HEAD");
    if (posts_fields && !has_header(r.headers, "content-type")) add("Content-Type:");
    header_list_.reset(list);

    option(CURLOPT_PRIVATE, static_cast<void*>(this));
    option(CURLOPT_ERRORBUFFER, error_);
    option(CURLOPT_URL, r.url.c_str());
    option(CURLOPT_PROTOCOLS_STR, "http,https");
    option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    option(CURLOPT_FOLLOWLOCATION, r.follow ? 1L : 0L);
    option(CURLOPT_MAXREDIRS, max_redirects);
    // No signals: curl runs on a thread of a GTK program.
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, options.connect_timeout.count())));
    if (options.total_timeout.count() > 0) option(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    option(CURLOPT_ACCEPT_ENCODING, "gzip, br");
    option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    option(CURLOPT_SSL_VERIFYPEER, 1L);
    option(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!extra_ca_.empty()) {
        option(CURLOPT_SSL_CTX_FUNCTION, common::curl_add_ca_file);
        option(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&extra_ca_));
    }
    if (!has_header(r.headers, "user-agent")) option(CURLOPT_USERAGENT, user_agent);
    option(CURLOPT_HTTPHEADER, header_list_.get());
    option(CURLOPT_HEADERFUNCTION, on_header_line);
    option(CURLOPT_HEADERDATA, static_cast<void*>(this));
    option(CURLOPT_WRITEFUNCTION, on_body);
    option(CURLOPT_WRITEDATA, static_cast<void*>(this));
    // POST goes through curl's own POST, so a 301, 302 or 303 turns it into a GET as browsers do; any other
    // method is sent as it is named.
    if (r.method == "HEAD") {
        option(CURLOPT_NOBODY, 1L);
    } else if (r.method != "POST" && (r.method != "GET" || !r.body.empty())) {
        option(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (posts_fields) {
        option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        option(CURLOPT_POSTFIELDS, r.body.data());
    }
    if (set != CURLE_OK) setup_failure_ = curl_easy_strerror(set);
}

std::size_t Transfer::on_header_line(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    std::unique_lock hold(t.mutex_);
    if (t.head_done_ || t.abandoned_) return n;
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK", "HTTP/2 204": a new response; an earlier one (1xx, a followed redirect) is over.
        auto space = line.find(' ');
        long status = 0;
        for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            status = status * 10 + (line[i] - '0');
        }
        t.head_ = Head{status, {}};
        return n;
    }
    if (trim(line).empty()) {
        const long status = t.head_.status;
        if (status >= 100 && status <= 199) return n;
        if (t.request_.follow && status >= 300 && status <= 399) {
            for (const auto& [name, value] : t.head_.headers) {
                if (same_name(name, "location")) {
                    if (!value.empty()) return n;  // curl goes on to the Location (the first one counts)
                    break;
                }
            }
        }
        t.head_done_ = true;
        auto head = std::move(t.on_head_);
        Head copy = t.head_;
        if (auto length = curl_off_t{-1};
            curl_easy_getinfo(t.easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
            !has_header(copy.headers, "content-encoding")) {
            t.body_.reserve(std::min<std::size_t>(static_cast<std::size_t>(length), max_reserve));
        }
        hold.unlock();
        if (head) head(std::move(copy));
        return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.head_.headers.empty()) {
        // An obsolete line folding: more of the previous value.
        t.head_.headers.back().second += " ";
        t.head_.headers.back().second += trim(line);
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t.head_.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return n;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::unique_lock hold(t.mutex_);
    if (t.abandoned_) return 0;  // stops the transfer; the loop is about to remove it anyway
    if (!t.head_done_ || n == 0) return n;
    switch (t.consumer_) {
        case Consumer::none: t.paused_ = true; return CURL_WRITEFUNC_PAUSE;
        case Consumer::all: t.body_.append(data, n); return n;
        case Consumer::chunk: {
            auto done = std::move(t.on_body_);
            t.consumer_ = Consumer::none;
            hold.unlock();
            done(std::string(data, n));
            return n;
        }
    }
    return n;
}

void Transfer::consume(Consumer kind, std::function<void(Result<std::string>)> done) {
    std::unique_lock hold(mutex_);
    if (abandoned_) return;
    if (finished_) {
        auto failure = failure_;
        std::string rest = kind == Consumer::all ? std::move(body_) : std::string();
        hold.unlock();
        if (failure) return done(common::fail(*failure));
        return done(std::move(rest));
    }
    consumer_ = kind;
    on_body_ = std::move(done);
    if (!paused_) return;
    paused_ = false;
    resume_due_ = true;
    hold.unlock();
    if (auto l = loop.lock()) l->post(Client::Loop::Kind::resume, shared_from_this());
}

void Transfer::read_all(std::function<void(Result<std::string>)> done) { consume(Consumer::all, std::move(done)); }
void Transfer::read_chunk(std::function<void(Result<std::string>)> done) { consume(Consumer::chunk, std::move(done)); }

void Transfer::abandon() {
    {
        std::lock_guard hold(mutex_);
        abandoned_ = true;
        on_head_ = nullptr;
        on_body_ = nullptr;
    }
    if (auto l = loop.lock()) l->post(Client::Loop::Kind::abandon, shared_from_this());
}

std::string Transfer::failure_text(CURLcode code) const {
    return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(code));
}

void Transfer::finish_with(std::optional<std::string> ended_with) {
    std::unique_lock hold(mutex_);
    if (abandoned_) return;
    finished_ = true;
    failure_ = std::move(ended_with);
    auto failure = failure_;
    if (!head_done_) {
        head_done_ = true;
        auto head = std::move(on_head_);
        Head copy = head_;
        hold.unlock();
        if (!head) return;
        if (failure) return head(common::fail(*failure));
        // Ended without a head of its own (a 3xx whose Location curl did not take): that response is the answer.
        return head(std::move(copy));
    }
    if (consumer_ == Consumer::none) return;
    auto done = std::move(on_body_);
    std::string rest = consumer_ == Consumer::all ? std::move(body_) : std::string();
    consumer_ = Consumer::none;
    hold.unlock();
    if (failure) return done(common::fail(*failure));
    done(std::move(rest));
}

Exchange::~Exchange() { transfer_->abandon(); }
// Even a request that could not be set up is told through `head`, from the loop, never inside the caller.
void Exchange::send() {
    if (auto loop = transfer_->loop.lock()) loop->post(Client::Loop::Kind::add, transfer_);
}
void Exchange::read_all(std::function<void(Result<std::string>)> done) { transfer_->read_all(std::move(done)); }
void Exchange::read_chunk(std::function<void(Result<std::string>)> done) { transfer_->read_chunk(std::move(done)); }

Result<std::shared_ptr<Client>> Client::make(Options options) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return common::fail(curl_easy_strerror(global));
    auto loop = std::make_shared<Loop>();
    loop->multi = curl_multi_init();
    if (!loop->multi) return common::fail("the HTTP client could not be set up");
    loop->options = std::move(options);
    // The loop lives as long as the process: nothing joins it, as nothing joins the run time's threads.
    std::thread([loop] {
        pthread_setname_np(pthread_self(), "tolvo-http");
        loop->run();
    }).detach();
    return std::shared_ptr<Client>(new Client(std::move(loop)));
}

Client::~Client() = default;

std::shared_ptr<Exchange> Client::prepare(Request request, std::function<void(Result<Head>)> head) {
    auto transfer = std::make_shared<Transfer>(std::move(request), std::move(head), loop_->options);
    transfer->loop = loop_;
    return std::make_shared<Exchange>(std::move(transfer));
}

}  // namespace http
