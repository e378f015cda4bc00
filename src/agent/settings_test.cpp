/*
 * Exercises loading and saving of the settings on real files, and the rules that decide which
 * client is let in. Tests on the SettingsFile fixture share `dir_`, a fresh temporary folder: they
 * put text into the settings file or have AgentSettings save it, then compare what was loaded and
 * the exact bytes on disk. The Matching tests touch no file; they build identities with `client`
 * and put them to `is_allowed` and AllowedProgram::of.
 */
#include "agent/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace agent::settings {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string that
        // outlives the call; `dir_` is taken from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "tolvo-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // a test loads it.
    void write(const std::string& text) { std::ofstream(dir_ / "agent-access.json") << text; }
    // A file that cannot be opened reads as an empty string.
    std::string read() {
        std::ifstream in(dir_ / "agent-access.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path dir_;
};

peer::ClientIdentity client(const char* path, std::optional<peer::Signer> signer, bool interpreter = false) {
    peer::ClientIdentity c;
    c.pid = 42;
    c.path = path;
    c.name = "claude";
    c.signer = std::move(signer);
    c.interpreter = interpreter;
    return c;
}

TEST_F(SettingsFile, MalformedFilesGiveTheDefaultsUntouched) {
    const char* entry = R"({"name":"n","path":"/p","signerName":"s","signerId":"i","addedAt":1})";
    // Each number is the expected count of allowed programs. The third entry lacks `addedAt`, and
    // that alone discards the whole file, its valid `recordPayloads` included. An unknown member
    // such as `other` is tolerated.
    const std::pair<std::string, std::size_t> cases[] = {
        {"{}", 0},
        {std::string(R"({"allowed":[)") + entry + R"(],"recordPayloads":true,"other":1})", 1},
        {R"({"allowed":[{"name":"n","path":"/p","signerName":"s","signerId":"i"}],"recordPayloads":true})", 0},
        {R"({"recordPayloads":true,"recordPayloads":false})", 0},
        {R"({"recordPayloads":"yes"})", 0},
        {"{} x", 0},
        {"[]", 0},
        {"", 0},
    };
    for (const auto& [text, count] : cases) {
        write(text);
        auto settings = AgentSettings::load(dir_);
        EXPECT_EQ(settings.allowed.size(), count) << text;
        // The one case that expects an entry is also the one whose `recordPayloads` must survive,
        // so the count serves for both checks.
        EXPECT_EQ(settings.record_payloads, count == 1) << text;
        // Loading must not repair or rewrite a file it rejects.
        EXPECT_EQ(read(), text);
    }
    fs::remove(dir_ / "agent-access.json");
    EXPECT_TRUE(AgentSettings::load(dir_).allowed.empty());
}

TEST_F(SettingsFile, SavedPrettyWithModeSixHundredOverALeftoverLink) {
    fs::create_symlink(dir_ / "victim", dir_ / "agent-access.json.tmp");
    AgentSettings settings;
    settings.allowed.push_back({"Claude", "/opt/claude/claude", "Anthropic", "claude-desktop", 7});
    settings.record_payloads = true;
    // The folder `deeper` does not exist yet, so saving has to create it.
    ASSERT_TRUE(settings.save(dir_ / "deeper"));
    ::umask(0);
    EXPECT_FALSE(fs::exists(dir_ / "victim"));
    // symlink_status does not follow links, so even a dangling link left under the temporary name
    // would fail this.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "deeper" / "agent-access.json.tmp")));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "deeper" / "agent-access.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // `read` looks in `dir_`, so it is pointed at the subfolder for now and set back at the end;
    // otherwise TearDown would leave the outer folder behind.
    dir_ /= "deeper";
    EXPECT_EQ(read(),
              "{\n  \"allowed\": [\n    {\n      \"name\": \"Claude\",\n      \"path\": \"/opt/claude/claude\",\n"
              "      \"signerName\": \"Anthropic\",\n      \"signerId\": \"claude-desktop\",\n      \"addedAt\": 7\n"
              "    }\n  ],\n  \"recordPayloads\": true\n}");
    auto back = AgentSettings::load(dir_);
    ASSERT_EQ(back.allowed.size(), 1u);
    EXPECT_EQ(back.allowed[0].signer_id, "claude-desktop");
    // The second save is shorter than the first, so the exact comparison also shows that no tail
    // of the old text remains.
    ASSERT_TRUE(AgentSettings{}.save(dir_));
    EXPECT_EQ(read(), "{\n  \"allowed\": [],\n  \"recordPayloads\": false\n}");
    dir_ = dir_.parent_path();
}

TEST(Matching, PathAndSignerIdDecide) {
    AgentSettings settings;
    settings.allowed.push_back({"old name", "/opt/app/bin/app", "old signer", "id-1", 1});
    // Path, signer, interpreter flag, expected answer. Names differ from the listed ones
    // throughout and do not matter; doubled or trailing slashes still match, while another signer
    // id, no signer or the interpreter flag each refuse.
    const std::tuple<const char*, std::optional<peer::Signer>, bool, bool> cases[] = {
        {"/opt/app/bin/app", peer::Signer{"new", "id-1"}, false, true},
        {"/opt/app//bin/app/", peer::Signer{"new", "id-1"}, false, true},
        {"/opt/app/bin/app", peer::Signer{"new", "id-2"}, false, false},
        {"/opt/other/app", peer::Signer{"new", "id-1"}, false, false},
        {"/opt/app/bin/app", std::nullopt, false, false},
        {"/opt/app/bin/app", peer::Signer{"new", "id-1"}, true, false},
    };
    for (const auto& [path, signer, interpreter, allowed] : cases) {
        EXPECT_EQ(settings.is_allowed(client(path, signer, interpreter)), allowed) << path;
    }
    EXPECT_FALSE(AgentSettings{}.is_allowed(client("/opt/app/bin/app", peer::Signer{"n", "id-1"})));
}

TEST(Matching, OnlySignedProgramsThatAreNotInterpretersCanBeListed) {
    EXPECT_FALSE(AllowedProgram::of(client("/usr/bin/node", std::nullopt), 5));
    // A valid signature does not help an interpreter.
    EXPECT_FALSE(AllowedProgram::of(client("/usr/bin/node", peer::Signer{"n", "nodejs"}, true), 5));
    auto entry = AllowedProgram::of(client("/usr/bin/app", peer::Signer{"Maker", "app"}), 5);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "claude");
    EXPECT_EQ(entry->path, "/usr/bin/app");
    EXPECT_EQ(entry->signer_name, "Maker");
    EXPECT_EQ(entry->added_at, 5u);
}

}  // namespace
}  // namespace agent::settings
