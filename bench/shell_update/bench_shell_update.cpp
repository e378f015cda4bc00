// bench_shell_update.cpp — the desktop update benchmark: verifying and installing a signed ~50 MiB tar.gz held in
// memory with platform::updater::install (everything of "Restart now" but the execv), against the floor of
// `minisign -V` plus `tar -xzf` of the same file run as programs.
//
// Set-up (untimed): an install tree of a few hundred files (a large program of random bytes, web-build files of
// mixed sizes, mostly random bytes, some text) packed with libarchive, a key pair made by Debian's minisign and the
// archive signed by it in minisign's default (prehashed) form. Then one untimed warm-up of each side and `--rounds`
// timed rounds alternating the two sides, swapping which goes first every round; `sync` runs before each timed part,
// so neither side pays for the other's writes. Each install goes over a fresh marked install folder and must leave
// the archive's files in it and nothing beside it; each floor run verifies and unpacks into a fresh folder.
//
// The install flushes every file and folder before its exchange, which tar does not; the breakdown shows the
// verification and the unpacking apart. Peak memory: the high-water mark of the process's resident set, reset once
// the archive is in memory, less the resident set at that moment, is what the install adds to the archive; the
// goal is at most 16 MiB (no second copy of the archive).
//
// Single process; everything it makes is removed on exit. Needs minisign and tar on PATH.
#include "common/base64.h"
#include "platform/updater.h"

#include "tree_snapshot.h"
#include "update_fixtures.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;
namespace updater = platform::updater;
using Clock = std::chrono::steady_clock;

constexpr double goal = 1.3;
constexpr double memory_goal_mib = 16;
constexpr double mib = 1024.0 * 1024.0;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double p90(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[std::max<std::size_t>(1, (v.size() * 90 + 99) / 100) - 1];
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a program with its output on /dev/null; its exit status.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A kibibyte figure of /proc/self/status ("VmRSS", "VmHWM").
double status_mib(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
    }
    return 0;
}

std::vector<testing_support::TarEntry> install_tree() {
    std::mt19937_64 random(42);
    auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(random());
        return s;
    };
    auto words = [&](std::size_t n) {
        static const char* w[] = {"tolvo ", "store ", "page ", "update ", "frame ", "agent ", "window ", "build "};
        std::string s;
        while (s.size() < n) s += w[random() % 8];
        return s;
    };
    std::vector<testing_support::TarEntry> tree = {{".tolvo-desktop-install", ""},
                                                   {"bin/tolvo-desktop", noise(20 << 20), AE_IFREG, 0755},
                                                   {"bin/tolvo-mcp", noise(2 << 20), AE_IFREG, 0755}};
    std::size_t total = 22 << 20;
    for (int i = 0; total < (56u << 20); ++i) {
        const std::size_t size = 4096 + random() % (200 << 10);
        const bool text = i % 5 == 0;
        tree.push_back({fmt::format("share/tolvo-desktop/tolvo/assets/{}/file-{}.{}", i % 16, i, text ? "js" : "bin"),
                        text ? words(size) : noise(size)});
        total += size;
    }
    return tree;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string pattern = (fs::temp_directory_path() / "tolvo-bench-update-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path tmp = pattern;
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{tmp};

    const fs::path archive_file = tmp / "tolvo.tar.gz";
    {
        auto tree = install_tree();
        std::ofstream(archive_file, std::ios::binary) << testing_support::tar_gz(tree);
    }
    if (run({"minisign", "-G", "-f", "-W", "-p", (tmp / "key.pub").string(), "-s", (tmp / "key.sec").string()}) != 0 ||
        run({"minisign", "-S", "-s", (tmp / "key.sec").string(), "-m", archive_file.string(), "-x",
             (tmp / "tolvo.minisig").string()}) != 0) {
        std::fputs("minisign failed (is it installed?)\n", stderr);
        return 1;
    }
    auto key = updater::PublicKey::parse(common::base64::encode(read_file(tmp / "key.pub")));
    if (!key) return std::fprintf(stderr, "%s\n", key.error().c_str()), 1;
    const updater::Release release{
        "0.1.30", {}, {}, "https://x/tolvo.tar.gz", common::base64::encode(read_file(tmp / "tolvo.minisig"))};

    // Memory: what the install adds to a process that holds the archive, as the program holds a downloaded one.
    const double before_archive = status_mib("VmRSS:");
    const std::string archive = read_file(archive_file);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double idle = status_mib("VmRSS:");

    int serial = 0;
    auto fresh_install = [&] {
        const fs::path folder = tmp / fmt::format("round-{}", ++serial) / "tolvo";
        testing_support::put(folder / ".tolvo-desktop-install", "");
        testing_support::put(folder / "bin/tolvo-desktop", "old");
        return updater::Install{folder, "tolvo-desktop"};
    };
    auto ours = [&] {
        auto target = fresh_install();
        ::sync();
        const auto start = Clock::now();
        auto installed = updater::install(*key, release, archive, target);
        const double ms = ms_since(start);
        const auto beside = std::distance(fs::directory_iterator(target.folder.parent_path()), {});
        if (!installed || !fs::exists(target.folder / "bin/tolvo-mcp") || beside != 1) {
            std::fprintf(stderr, "install failed: %s\n", installed ? "files missing" : installed.error().c_str());
            std::exit(1);
        }
        return ms;
    };
    auto floor = [&] {
        const fs::path folder = tmp / fmt::format("floor-{}", ++serial);
        fs::create_directories(folder);
        ::sync();
        const auto start = Clock::now();
        if (run({"minisign", "-V", "-q", "-p", (tmp / "key.pub").string(), "-m", archive_file.string(), "-x",
                 (tmp / "tolvo.minisig").string()}) != 0 ||
            run({"tar", "-xzf", archive_file.string(), "-C", folder.string()}) != 0) {
            std::fputs("the floor failed\n", stderr);
            std::exit(1);
        }
        return ms_since(start);
    };

    ours();
    const double peak_added = status_mib("VmHWM:") - idle;
    floor();
    std::vector<double> our_ms, floor_ms;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            our_ms.push_back(ours());
            floor_ms.push_back(floor());
        } else {
            floor_ms.push_back(floor());
            our_ms.push_back(ours());
        }
    }

    // Breakdown: the two halves of the install alone.
    std::vector<double> verify_ms, unpack_ms, minisign_ms, tar_ms;
    for (int r = 0; r < 3; ++r) {
        auto start = Clock::now();
        if (!updater::verify(*key, release, archive)) return 1;
        verify_ms.push_back(ms_since(start));
        const fs::path folder = tmp / fmt::format("unpack-{}", ++serial);
        fs::create_directories(folder);
        ::sync();
        start = Clock::now();
        if (!updater::unpack(archive, folder)) return 1;
        unpack_ms.push_back(ms_since(start));
        start = Clock::now();
        run({"minisign", "-V", "-q", "-p", (tmp / "key.pub").string(), "-m", archive_file.string(), "-x",
             (tmp / "tolvo.minisig").string()});
        minisign_ms.push_back(ms_since(start));
        const fs::path into = tmp / fmt::format("tar-{}", ++serial);
        fs::create_directories(into);
        ::sync();
        start = Clock::now();
        run({"tar", "-xzf", archive_file.string(), "-C", into.string()});
        tar_ms.push_back(ms_since(start));
    }

    const double ratio = median(our_ms) / median(floor_ms);
    fmt::print("archive: {:.1f} MiB, {} rounds\n", static_cast<double>(archive.size()) / mib, rounds);
    fmt::print("install (verify + unpack + flush + exchange): median {:.0f} ms, p90 {:.0f} ms\n", median(our_ms),
               p90(our_ms));
    fmt::print("floor (minisign -V, tar -xzf):              median {:.0f} ms, p90 {:.0f} ms\n", median(floor_ms),
               p90(floor_ms));
    fmt::print("ratio of medians: {:.2f} (goal: at most {:.1f}) {}\n", ratio, goal, ratio <= goal ? "met" : "NOT met");
    fmt::print(
        "breakdown (medians): verify {:.0f} ms, unpack with flush {:.0f} ms; minisign -V {:.0f} ms, tar -xzf "
        "{:.0f} ms\n",
        median(verify_ms), median(unpack_ms), median(minisign_ms), median(tar_ms));
    fmt::print(
        "resident: {:.1f} MiB idle, {:.1f} MiB holding the archive; the install adds at its peak {:.1f} MiB "
        "(goal: at most {:.0f}) {}\n",
        before_archive, idle, peak_added, memory_goal_mib, peak_added <= memory_goal_mib ? "met" : "NOT met");
    return 0;
}
