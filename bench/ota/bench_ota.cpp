// bench_ota.cpp — the web-update benchmark: fetching, verifying and installing a signed ~50 MiB web bundle with
// ota::Ota::check_for_update from an HTTPS server on 127.0.0.1, against the floor of `sha256sum` plus `unzip` of
// the same archive.
//
// Set-up (untimed): a zip of a few hundred files of mixed sizes (mostly random bytes, stored, as images and fonts
// are; some word-salad text, deflated, as scripts are) made with libzip, its manifest signed with a fresh Ed25519
// key, and a TLS server on its own thread that serves the manifest, the signature and the archive from memory with
// a self-signed certificate that the client trusts only through Transfer::extra_ca_file. Then one untimed warm-up
// of each side and `--rounds` timed rounds that alternate the two sides, swapping which goes first every round.
// Before each timed part the page cache's dirty data is written back (sync), so neither side pays for the other's
// writes. Each update gets fresh data and cache folders and must return build 1 as installed; each floor run
// unzips into a fresh folder and its printed digest must be the manifest's.
//
// The real path hashes the archive while it streams in. The bench shows that with the updating thread's count of
// bytes read from files (/proc/thread-self/io; curl takes the socket's bytes with recv, which that count leaves
// out): the download reads only the CA files, the unpacker reads the archive once, and nothing reads it again. A
// breakdown (one small request, the archive fetched into memory, download_to_file, unpack_zip, and the floor's two
// programs alone) shows where the time goes. Everything it starts is stopped and its temporary folder removed, also on
// SIGINT or SIGTERM (after the step in progress). Single process; the server's io_context runs on one extra thread.
#include "common/log.h"
#include "web/download.h"
#include "web/manifest.h"
#include "web/ota.h"
#include "web/unpack.h"

#include "tls_identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double goal = 1.5;
constexpr std::uint64_t build_number = 1;
constexpr const char* archive_name = "tolvo-web-1.zip";
constexpr double mib = 1024.0 * 1024.0;

// Set by the signal watcher; the rounds stop at the next step.
std::atomic<bool> stop_requested{false};

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("interrupted") {}
};

void check_stop() {
    if (stop_requested) throw Stop();
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The nearest-rank percentile, as benchlib.py takes it: a value that was measured.
double percentile(std::vector<double> values, int p) {
    std::sort(values.begin(), values.end());
    const std::size_t rank = std::max<std::size_t>(1, (values.size() * p + 99) / 100);
    return values[rank - 1];
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += digits[sum[i] >> 4];
        out += digits[sum[i] & 0x0f];
    }
    return out;
}

std::string base64(const unsigned char* bytes, std::size_t length) {
    std::string out(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The calling thread's I/O counters: bytes passed through read(2)- and write(2)-like calls (recv and send on a
// socket are not among them).
struct ThreadIo {
    std::uint64_t read = 0, written = 0;

    static ThreadIo now() {
        ThreadIo io;
        std::ifstream in("/proc/thread-self/io");
        std::string key;
        std::uint64_t value = 0;
        while (in >> key >> value) {
            if (key == "rchar:") io.read = value;
            if (key == "wchar:") io.written = value;
        }
        return io;
    }
};

// A folder of our own under the system's temporary folder, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string name = (fs::temp_directory_path() / "tolvo-bench-ota-XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// SIGINT, SIGTERM and SIGHUP are blocked in every thread (set before any thread exists) and taken by this one
// thread, so a signal never kills the bench between creating a folder and removing it. SIGUSR1 ends the watcher.
class SignalWatcher {
public:
    SignalWatcher() {
        sigemptyset(&set_);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set_, s);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set_, &sig) != 0) continue;
                if (sig == SIGUSR1) {
                    if (finishing_) return;
                    continue;
                }
                stop_requested = true;
            }
        });
    }
    ~SignalWatcher() {
        finishing_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }

private:
    sigset_t set_;
    std::atomic<bool> finishing_{false};
    std::thread thread_;
};

// ---- the bundle -------------------------------------------------------------------------------------------------

struct Bundle {
    fs::path archive;
    std::string archive_bytes;
    std::size_t files = 0;
    std::uint64_t unpacked_bytes = 0;
};

// Sizes spread evenly on a log scale between lo and hi, then scaled so they add up to `total`.
std::vector<std::size_t> sizes(std::mt19937_64& rng, std::size_t count, double lo, double hi, double total) {
    std::uniform_real_distribution<double> exponent(std::log(lo), std::log(hi));
    std::vector<double> raw(count);
    double sum = 0;
    for (auto& r : raw) sum += (r = std::exp(exponent(rng)));
    std::vector<std::size_t> out;
    for (double r : raw) out.push_back(std::max<std::size_t>(64, static_cast<std::size_t>(r * total / sum)));
    return out;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
    std::string out(size + 8, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = rng();
        std::memcpy(out.data() + i, &word, 8);
    }
    out.resize(size);
    return out;
}

// Text that deflate shrinks about as much as minified scripts: random picks from a vocabulary of made-up words.
std::string word_salad(std::mt19937_64& rng, const std::vector<std::string>& words, std::size_t size) {
    static constexpr const char* joints[] = {"(", ")", "{", "}", ";", "=", ".", ",", " ", "\n"};
    std::uniform_int_distribution<std::size_t> word(0, words.size() - 1), joint(0, std::size(joints) - 1);
    std::string out;
    out.reserve(size + 32);
    while (out.size() < size) {
        out += words[word(rng)];
        out += joints[joint(rng)];
    }
    out.resize(size);
    return out;
}

// About 50 MiB of archive: ~46 MiB of stored random files and ~12 MiB of deflated text, plus index.html.
Bundle make_bundle(const fs::path& folder) {
    std::mt19937_64 rng(20240601);
    std::vector<std::pair<std::string, std::string>> files;  // name, content; alive until zip_close
    std::vector<bool> stored;
    files.emplace_back("index.html",
                       "<!doctype html><title>Tolvo</title><script src=\"assets/js/chunk-000.js\">"
                       "</script>\n");
    stored.push_back(false);

    static constexpr const char* kinds[][2] = {{"assets/img/photo-", ".webp"},
                                               {"assets/img/icon-", ".png"},
                                               {"assets/fonts/face-", ".woff2"},
                                               {"assets/media/clip-", ".mp4"}};
    const auto binary_sizes = sizes(rng, 240, 2 * 1024, 1536 * 1024, 46 * mib);
    for (std::size_t i = 0; i < binary_sizes.size(); ++i) {
        const auto& kind = kinds[i % std::size(kinds)];
        files.emplace_back(fmt::format("{}{:03}{}", kind[0], i, kind[1]), random_bytes(rng, binary_sizes[i]));
        stored.push_back(true);
    }

    std::vector<std::string> words;
    std::uniform_int_distribution<int> letter('a', 'z'), length(2, 12);
    for (int i = 0; i < 2000; ++i) {
        std::string w;
        for (int n = length(rng); n > 0; --n) w += static_cast<char>(letter(rng));
        words.push_back(std::move(w));
    }
    const auto text_sizes = sizes(rng, 80, 512, 512 * 1024, 12 * mib);
    for (std::size_t i = 0; i < text_sizes.size(); ++i) {
        const auto name =
            i % 4 == 3 ? fmt::format("assets/css/style-{:03}.css", i) : fmt::format("assets/js/chunk-{:03}.js", i);
        files.emplace_back(name, word_salad(rng, words, text_sizes[i]));
        stored.push_back(false);
    }

    Bundle bundle;
    bundle.archive = folder / archive_name;
    int error = 0;
    zip_t* zip = zip_open(bundle.archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("zip_open failed: " + std::to_string(error));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [name, content] = files[i];
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        const zip_int64_t index = source ? zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (source) zip_source_free(source);
            const std::string text = zip_strerror(zip);
            zip_discard(zip);
            throw std::runtime_error("zip_file_add " + name + ": " + text);
        }
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), stored[i] ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
        bundle.unpacked_bytes += content.size();
    }
    if (zip_close(zip) != 0) {
        const std::string text = zip_strerror(zip);
        zip_discard(zip);
        throw std::runtime_error("zip_close: " + text);
    }
    bundle.files = files.size();
    bundle.archive_bytes = read_file(bundle.archive);
    return bundle;
}

// ---- the HTTPS server -------------------------------------------------------------------------------------------

// Serves fixed bodies by path, one request per connection, from one thread of its own.
class Server {
public:
    using Routes = std::map<std::string, const std::string*>;

    Server(const testing_support::TlsIdentity& identity, Routes routes) : routes_(std::move(routes)) {
        SSL_CTX_use_certificate(tls_.native_handle(), identity.cert.get());
        SSL_CTX_use_PrivateKey(tls_.native_handle(), identity.key.get());
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Server() {
        io_.stop();
        thread_.join();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(asio::ip::tcp::socket socket) {
        // The TLS stream writes the head and the body as separate records; with Nagle's rule the second would
        // wait for the client's delayed ACK (40 ms here), a stall no real server adds to a small reply.
        socket.set_option(asio::ip::tcp::no_delay(true));
        asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), tls_);
        try {
            co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            std::string request;
            co_await asio::async_read_until(tls, asio::dynamic_buffer(request, 16 * 1024), "\r\n\r\n",
                                            asio::use_awaitable);
            const auto start = request.find(' ') + 1;
            const auto it = routes_.find(request.substr(start, request.find(' ', start) - start));
            static const std::string not_found = "not here";
            const std::string& body = it == routes_.end() ? not_found : *it->second;
            const std::string head = std::string("HTTP/1.1 ") + (it == routes_.end() ? "404 Not Found" : "200 OK") +
                                     "\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n";
            const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
            co_await asio::async_write(tls, out, asio::use_awaitable);
            co_await tls.async_shutdown(asio::use_awaitable);
        } catch (const std::exception&) {
            // The client hung up without a TLS close; nothing to do.
        }
    }

    Routes routes_;
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

// ---- the two sides ----------------------------------------------------------------------------------------------

struct Setup {
    fs::path root;
    Bundle bundle;
    std::string hash;  // "sha256-<hex>"
    ota::UpdateConfig config;
    ota::Transfer transfer;
    std::string archive_url;
};

struct UpdateRun {
    double ms;
    ThreadIo io;
};

UpdateRun run_update(const Setup& s, const fs::path& round) {
    fs::create_directories(round / "data");
    fs::create_directories(round / "cache");
    ota::Ota ota(round / "data", round / "cache", round / "shipped", s.config, s.transfer);
    ::sync();
    const ThreadIo before = ThreadIo::now();
    const auto start = Clock::now();
    auto installed = ota.check_for_update(std::nullopt);
    const double ms = ms_since(start);
    const ThreadIo after = ThreadIo::now();
    if (!installed) throw std::runtime_error("check_for_update failed: " + installed.error());
    if (!*installed || (*installed)->number != build_number ||
        !fs::is_regular_file((*installed)->folder / "index.html")) {
        throw std::runtime_error("check_for_update did not install build 1");
    }
    std::error_code ec;
    fs::remove_all(round, ec);
    return {ms, {after.read - before.read, after.written - before.written}};
}

// Runs argv (looked up on PATH) to its end, with stdin from /dev/null and stdout into `out` (or /dev/null), and
// with the signal mask cleared so a terminal's Ctrl-C reaches it. True when it exits 0.
bool run_program(const std::vector<std::string>& argv, const fs::path& out = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(spawned));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void check_digest(const Setup& s, const fs::path& sum_file) {
    if (!read_file(sum_file).starts_with(s.hash.substr(7) + " ")) {
        throw std::runtime_error("sha256sum printed another digest than the manifest's");
    }
}

double run_floor(const Setup& s, const fs::path& round) {
    fs::create_directories(round);
    ::sync();
    const auto start = Clock::now();
    const bool hashed = run_program({"sha256sum", s.bundle.archive.string()}, round / "sum.txt");
    const bool unzipped = hashed && run_program({"unzip", "-q", s.bundle.archive.string(), "-d", round / "files"});
    const double ms = ms_since(start);
    check_stop();
    if (!hashed || !unzipped) throw std::runtime_error(hashed ? "unzip failed" : "sha256sum failed");
    check_digest(s, round / "sum.txt");
    if (!fs::is_regular_file(round / "files/index.html")) throw std::runtime_error("unzip left no index.html");
    std::error_code ec;
    fs::remove_all(round, ec);
    return ms;
}

// ---- where the time goes ----------------------------------------------------------------------------------------

struct Part {
    const char* name;
    std::vector<double> ms;
    std::optional<std::uint64_t> file_bytes_read{};  // of the last round, where it tells something
};

std::vector<Part> breakdown(const Setup& s, int rounds) {
    std::vector<Part> parts = {{"fetch the manifest (one small HTTPS request)", {}},
                               {"fetch the archive into memory (set-up + transfer)", {}},
                               {"download_to_file (+ SHA-256, write, fdatasync)", {}},
                               {"unpack_zip of that archive", {}},
                               {"floor: sha256sum alone", {}},
                               {"floor: unzip alone", {}}};
    for (int i = 0; i < rounds; ++i) {
        check_stop();
        const fs::path round = s.root / ("part-" + std::to_string(i));
        fs::create_directories(round);
        ::sync();
        auto start = Clock::now();
        auto small = ota::fetch(s.config.manifest_url, 1 << 20, s.transfer);
        parts[0].ms.push_back(ms_since(start));
        if (!small) throw std::runtime_error("fetch failed: " + small.error());

        start = Clock::now();
        auto body = ota::fetch(s.archive_url, s.bundle.archive_bytes.size(), s.transfer);
        parts[1].ms.push_back(ms_since(start));
        if (!body || body->size() != s.bundle.archive_bytes.size()) throw std::runtime_error("fetch failed");
        body = std::string();

        ::sync();
        auto before = ThreadIo::now();
        start = Clock::now();
        auto downloaded = ota::download_to_file(s.archive_url, round / "bundle.zip", s.bundle.archive_bytes.size(),
                                                s.hash, s.transfer);
        parts[2].ms.push_back(ms_since(start));
        parts[2].file_bytes_read = ThreadIo::now().read - before.read;
        if (!downloaded) throw std::runtime_error("download_to_file failed: " + downloaded.error());

        ::sync();
        before = ThreadIo::now();
        start = Clock::now();
        auto unpacked = ota::unpack_zip(round / "bundle.zip", round / "unpacked");
        parts[3].ms.push_back(ms_since(start));
        parts[3].file_bytes_read = ThreadIo::now().read - before.read;
        if (!unpacked) throw std::runtime_error("unpack_zip failed: " + unpacked.error());

        ::sync();
        start = Clock::now();
        const bool hashed = run_program({"sha256sum", s.bundle.archive.string()}, round / "sum.txt");
        parts[4].ms.push_back(ms_since(start));
        check_stop();
        if (!hashed) throw std::runtime_error("sha256sum failed");
        check_digest(s, round / "sum.txt");

        ::sync();
        start = Clock::now();
        const bool unzipped = run_program({"unzip", "-q", s.bundle.archive.string(), "-d", round / "files"});
        parts[5].ms.push_back(ms_since(start));
        check_stop();
        if (!unzipped) throw std::runtime_error("unzip failed");

        std::error_code ec;
        fs::remove_all(round, ec);
    }
    return parts;
}

// ---- main -------------------------------------------------------------------------------------------------------

int usage(const char* self) {
    std::fprintf(stderr, "usage: %s [--rounds N]   (N timed rounds of each side, 1 to 1000; default 5)\n", self);
    return 2;
}

void print_row(const char* name, const std::vector<double>& ms) {
    std::printf("  %-16s median %7.1f   p90 %7.1f   min %7.1f   max %7.1f\n", name, median(ms), percentile(ms, 90),
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
}

int bench(int rounds) {
    TempDir temp;
    Setup s;
    s.root = temp.path;
    const fs::path served = s.root / "served";
    fs::create_directories(served);

    std::printf("making the bundle ...\n");
    std::fflush(stdout);
    s.bundle = make_bundle(served);
    s.hash = "sha256-" + sha256_hex(s.bundle.archive_bytes);
    const std::string manifest =
        std::string(R"({"format":"dremmodb.tolvo.web","formatVersion":1,"version":"1.0.1","buildNumber":)") +
        std::to_string(build_number) + R"(,"minShellVersion":1,"entry":"index.html","archive":{"path":")" +
        archive_name + R"(","hash":")" + s.hash + R"(","size":)" + std::to_string(s.bundle.archive_bytes.size()) + "}}";
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret_key[crypto_sign_SECRETKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_keypair(public_key, secret_key);
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                         secret_key);
    sodium_memzero(secret_key, sizeof secret_key);
    const std::string signature_file =
        R"({"alg":"ed25519","signature":")" + base64(signature, sizeof signature) + "\"}";

    const testing_support::TlsIdentity identity;
    s.transfer.extra_ca_file = s.root / "server.pem";
    if (!identity.write_pem(s.transfer.extra_ca_file)) {
        throw std::runtime_error("cannot write " + s.transfer.extra_ca_file.string());
    }
    Server server(identity, {{"/web/tolvo-web-bundle.json", &manifest},
                             {"/web/tolvo-web-bundle.json.sig", &signature_file},
                             {std::string("/web/") + archive_name, &s.bundle.archive_bytes}});
    s.archive_url = server.url(std::string("/web/") + archive_name);
    const std::string key_text = base64(public_key, sizeof public_key);
    const std::string_view keys[] = {key_text};
    auto config = ota::UpdateConfig::from_keys(server.url("/web/tolvo-web-bundle.json"), keys);
    if (!config) throw std::runtime_error("the bench's key was refused");
    s.config = *config;

    const double archive_mib = static_cast<double>(s.bundle.archive_bytes.size()) / mib;
    std::printf("bundle: %zu files, %.1f MiB unpacked, archive %.1f MiB (%zu bytes), served from %s\n", s.bundle.files,
                static_cast<double>(s.bundle.unpacked_bytes) / mib, archive_mib, s.bundle.archive_bytes.size(),
                server.url("/web/").c_str());

    // One untimed run of each first, so neither side pays for first use (curl's and OpenSSL's set-up, cold caches).
    check_stop();
    run_update(s, s.root / "warm-update");
    check_stop();
    run_floor(s, s.root / "warm-floor");

    std::vector<double> update_ms, floor_ms;
    std::vector<ThreadIo> update_io;
    for (int i = 0; i < rounds; ++i) {
        const auto update = [&] {
            check_stop();
            const auto run = run_update(s, s.root / ("update-" + std::to_string(i)));
            update_ms.push_back(run.ms);
            update_io.push_back(run.io);
        };
        const auto floor = [&] {
            check_stop();
            floor_ms.push_back(run_floor(s, s.root / ("floor-" + std::to_string(i))));
        };
        if (i % 2 == 0) {
            update();
            floor();
        } else {
            floor();
            update();
        }
    }

    std::printf("\nweb update of the bundle, call to return, wall time (%d rounds each, ms):\n", rounds);
    print_row("check_for_update", update_ms);
    print_row("sha256sum+unzip", floor_ms);
    const double ratio = median(update_ms) / median(floor_ms);
    std::printf("  ratio of medians %.2f (goal: within %.1f times the floor) -> %s\n", ratio, goal,
                ratio <= goal ? "met" : "NOT met");

    // The thread's read count covers files only (curl takes the socket's bytes with recv, which it leaves out),
    // so it is the unpacker's pass over the archive plus the CA files; a second pass for the digest would add
    // another archive's worth. The breakdown below splits it between the download and the unpack.
    const ThreadIo io = update_io.back();
    const double read_mib = static_cast<double>(io.read) / mib;
    std::printf("  file bytes read by the updating thread: %.1f MiB = %.2f x the archive (one pass, to unpack it)\n",
                read_mib, read_mib / archive_mib);
    std::printf("  bytes it wrote: %.1f MiB (the archive and its files)\n", static_cast<double>(io.written) / mib);

    std::printf("\nwhere the time goes (%d rounds, medians, ms):\n", rounds);
    for (const auto& part : breakdown(s, rounds)) {
        std::printf("  %-50s %7.1f", part.name, median(part.ms));
        if (part.file_bytes_read) {
            std::printf("   read %5.1f MiB from files", static_cast<double>(*part.file_bytes_read) / mib);
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 1000) return usage(argv[0]);
            rounds = static_cast<int>(n);
        } else {
            return usage(argv[0]);
        }
    }
    // The update logs a line per download; the bench's own table is the output unless PIRL_LOG asks for more.
    ::setenv("PIRL_LOG", "warn", 0);
    logging::install();
    if (sodium_init() < 0) {
        std::fprintf(stderr, "libsodium did not initialise\n");
        return 1;
    }

    const SignalWatcher watcher;
    try {
        return bench(rounds);
    } catch (const Stop&) {
        std::fprintf(stderr, "bench_ota: interrupted; stopped and cleaned up\n");
        return 130;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ota: %s\n", e.what());
        return 1;
    }
}
