#include "agent/peer.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace agent::peer {
namespace {

TEST(Names, DisplayName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/Applications/Claude.app/Contents/MacOS/Claude", "Claude"},
        {"/x/Outer.app/Contents/Frameworks/Inner.app/bin", "Outer"},
        {"/x/.app/tool", "tool"},
        {"/usr/local/bin/node", "node"},
        {"/usr/bin/python3.11", "python3"},
        {"/", "?"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(display_name(path), name) << path;
}

TEST(Names, Interpreters) {
    const std::pair<const char*, bool> cases[] = {
        {"Ruby3.3", true},    {"NODE.EXE", true}, {"uvx", true},   {"node-20", true},
        {"python3.11", true}, {"dash", true},     {"env", true},   {"nodemon", false},
        {"rubocop", false},   {"code", false},    {".exe", false}, {"", false},
    };
    for (const auto& [name, interpreter] : cases) EXPECT_EQ(is_interpreter(name), interpreter) << name;
}

TEST(Identify, RefusesAnythingButTheBridgeBesideTheProgram) {
    auto expected = shim_path();
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->filename(), "tolvo-mcp");
    auto self = exe_of(::getpid());
    ASSERT_TRUE(self);
    auto identity = identify(static_cast<std::uint32_t>(::getpid()));
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), "connection from " + self->string() + " instead of " + expected->string());
    EXPECT_EQ(identify(0).error(), "cannot read the connecting program");
    EXPECT_EQ(parent_of(::getpid()), ::getppid() > 1 ? std::optional<pid_t>(::getppid()) : std::nullopt);
    EXPECT_FALSE(parent_of(1));
}

// A child that runs until it is killed, for reading its /proc entries.
struct Child {
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // A group of its own, so the kill also ends what it started (an orphan would hold the test's output open).
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ), 0);
        posix_spawnattr_destroy(&attr);
        // Until the exec has happened, /proc/<pid>/exe is this test program.
        for (int i = 0; i < 200 && exe_of(pid) != std::filesystem::path(argv[0]); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Child() {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = 0;
};

TEST(Signer, InstalledPackageFilesOnly) {
    if (!std::filesystem::exists("/usr/bin/dpkg-query")) GTEST_SKIP() << "no package database";
    // A loaded machine can take longer than a connection's 2 s for the look-ups; what is checked here is the rule.
    const auto budget = std::chrono::seconds(60);
    Child timeout({"/usr/bin/timeout", "30", "/bin/sleep", "30"});
    // A look-up that runs out of time says none, and that none is not kept for the file.
    EXPECT_FALSE(package_signer(timeout.pid, "/usr/bin/timeout", std::chrono::milliseconds(0)));
    auto signer = package_signer(timeout.pid, "/usr/bin/timeout", budget);
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->id, "coreutils");
    EXPECT_EQ(signer->name.find('<'), std::string::npos);
    EXPECT_FALSE(signer->name.empty());

    // Registered as /bin/bash: found through its /usr-merge twin.
    Child bash({"/usr/bin/bash", "-c", "sleep 30; exit 0"});  // two commands: bash does not exec sleep
    auto shell = package_signer(bash.pid, "/usr/bin/bash", budget);
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->id, "bash");

    // A copy elsewhere belongs to no package.
    auto copy = std::filesystem::temp_directory_path() / ("tolvo-peer-timeout-" + std::to_string(::getpid()));
    std::filesystem::copy_file("/usr/bin/timeout", copy, std::filesystem::copy_options::overwrite_existing);
    {
        Child copied({copy.string(), "30", "/bin/sleep", "30"});
        EXPECT_FALSE(package_signer(copied.pid, copy, budget));
        // Claiming a packaged path does not help: the running file is hashed, and it is not the same program.
        EXPECT_FALSE(package_signer(copied.pid, "/usr/bin/sleep", budget));
    }
    std::filesystem::remove(copy);
}

}  // namespace
}  // namespace agent::peer
