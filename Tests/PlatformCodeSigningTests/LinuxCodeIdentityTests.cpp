#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/CodeSigning/LinuxCodeIdentity.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::platform::code_signing {
namespace {

namespace fs = std::filesystem;

const std::string kLinuxIdentityRequirement =
    "anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and "
    "certificate leaf[subject.OU] = \"TEAM000001\" and identifier \"com.example.app\" and "
    "info[CFBundleVersion] = \"42\"";

// A fake proc tree: <root>/proc/<pid>/{exe,stat} and an executable with its
// identity manifest beside it.
class LinuxCodeIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("code-identity-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "proc" / "77");
        fs::create_directories(root_ / "bin");
        exe_ = root_ / "bin" / "app";
        write(exe_, "executable bytes");
        fs::create_symlink(exe_, root_ / "proc" / "77" / "exe");
        writeStat(1234);
        writeManifest(hexOf(exe_));
    }
    void TearDown() override { fs::remove_all(root_); }

    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    void writeStat(std::uint64_t start) {
        std::string stat = "77 (my (odd) app) S 1";
        for (int field = 5; field <= 21; ++field) stat += " 0";
        write(root_ / "proc" / "77" / "stat", stat + " " + std::to_string(start) + " 0 0\n");
    }
    static std::string hexOf(const fs::path& path) {
        std::ifstream in(path);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return crypto::Sha256::hex(content);
    }
    void writeManifest(const std::string& codeHash, const std::string& team = "TEAM000001") {
        const fs::path manifest = exe_.string() + ".identity.json";
        write(manifest, R"({"identifier":"com.example.app","teamIdentifier":")" + team +
                            R"(","bundleVersion":"42","codeHash":")" + codeHash + "\"}");
        ::chmod(manifest.c_str(), 0644);
    }
    LinuxCodeIdentity identity() const {
        return LinuxCodeIdentity(LinuxCodeIdentity::Options{root_ / "proc", ::getuid(), 77, 16384});
    }

    fs::path root_;
    fs::path exe_;
};

TEST_F(LinuxCodeIdentityTest, HashesTheExecutableAndReadsTheManifest) {
    auto codes = identity();
    const auto code = codes.codeForSelf();
    ASSERT_TRUE(code);
    EXPECT_EQ(code->startTime, 1234u);
    const auto digest = crypto::Sha256::hash(std::string_view("executable bytes"));
    EXPECT_EQ(code->codeHash, Bytes(digest.bytes.begin(), digest.bytes.end()));
    EXPECT_TRUE(codes.checkValidity(*code, kLinuxIdentityRequirement));
    const auto info = codes.signingInformation(*code);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, "com.example.app");
    EXPECT_EQ(info->teamIdentifier, "TEAM000001");
    EXPECT_EQ(info->uniqueCodeHash, code->codeHash);
}

TEST_F(LinuxCodeIdentityTest, RefusesReplacedCodeReusedPidsAndLooseManifests) {
    auto codes = identity();
    const auto code = codes.codeForProcess(77);
    ASSERT_TRUE(code);
    writeStat(999);  // the pid now names another process
    EXPECT_FALSE(codes.checkValidity(*code, kLinuxIdentityRequirement));
    EXPECT_FALSE(codes.signingInformation(*code));
    writeStat(1234);
    writeManifest(std::string(64, '0'));  // manifest pins other code
    EXPECT_FALSE(codes.checkValidity(*code, kLinuxIdentityRequirement));
    writeManifest(hexOf(exe_), "OTHERTEAM1");
    EXPECT_FALSE(codes.checkValidity(*code, kLinuxIdentityRequirement));
    writeManifest(hexOf(exe_));
    ::chmod((exe_.string() + ".identity.json").c_str(), 0666);
    EXPECT_FALSE(codes.signingInformation(*code));
    EXPECT_FALSE(codes.codeForProcess(0));
    EXPECT_FALSE(codes.codeForProcess(78));
}

TEST_F(LinuxCodeIdentityTest, AMessageSpeaksForTheProcessThatConnectedOnly) {
    struct Case {
        std::string label;
        std::int32_t pid;
        std::uint64_t recordedStart;  // 0: the connection recorded none
        bool resolved;
    };
    const std::vector<Case> cases = {
        {"no recorded start time", 77, 0, true},
        {"the recorded start time", 77, 1234, true},
        {"the pid now names a later process", 77, 999, false},
        {"the pid is gone", 78, 1234, false},
    };
    auto codes = identity();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        xpc::XpcConnectionFacts facts;
        facts.processIdentifier = c.pid;
        facts.processStartTime = c.recordedStart;
        const auto code = codes.codeForMessage(facts, xpc::XpcDictionary{});
        EXPECT_EQ(code.has_value(), c.resolved);
        if (code) {
            EXPECT_EQ(code->startTime, 1234u);
        }
    }
}

// A process's executable is hashed once while it stays the same file: the
// hash is remembered with the file's identity and used again only for the
// same process (pid and start time) and an identical identity.
TEST_F(LinuxCodeIdentityTest, AProcessIsHashedAgainOnlyWhenItsExecutableOrTheProcessChanges) {
    int hashes = 0;
    auto options = LinuxCodeIdentity::Options{root_ / "proc", ::getuid(), 77, 16384};
    options.maximumRememberedProcesses = 2;
    options.hashObserver = [&hashes] { ++hashes; };
    LinuxCodeIdentity codes(options);
    fs::create_directories(root_ / "proc" / "78");
    fs::create_symlink(exe_, root_ / "proc" / "78" / "exe");
    fs::copy_file(root_ / "proc" / "77" / "stat", root_ / "proc" / "78" / "stat");
    const auto hashOf = [](const std::string& text) {
        const auto digest = crypto::Sha256::hash(std::string_view(text));
        return Bytes(digest.bytes.begin(), digest.bytes.end());
    };
    const auto setTimes = [&](std::int64_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, exe_.c_str(), times, 0), 0);
    };
    setTimes(1'000'000);

    struct Step {
        std::string label;
        std::function<void()> change;
        std::int32_t pid;
        int hashesAfter;
        std::string content;
    };
    const std::vector<Step> steps{
        {"the first resolution", [] {}, 77, 1, "executable bytes"},
        {"the same process again", [] {}, 77, 1, "executable bytes"},
        {"the file rewritten in place, same size",
         [&] {
             write(exe_, "EXECUTABLE bytes");
             setTimes(1'000'001);
         },
         77, 2, "EXECUTABLE bytes"},
        {"only its modification time moved", [&] { setTimes(1'000'002); }, 77, 3, "EXECUTABLE bytes"},
        {"another process running the same file", [] {}, 78, 4, "EXECUTABLE bytes"},
        {"the first process again", [] {}, 77, 4, "EXECUTABLE bytes"},
        {"a later holder of the pid", [&] { writeStat(5678); }, 77, 5, "EXECUTABLE bytes"},
        {"another file behind the name",
         [&] {
             const fs::path other = root_ / "bin" / "other";
             write(other, "EXECUTABLE bytes");
             fs::rename(other, exe_);
             setTimes(1'000'002);
         },
         77, 6, "EXECUTABLE bytes"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        const auto code = codes.codeForProcess(step.pid);
        ASSERT_TRUE(code);
        EXPECT_EQ(code->codeHash, hashOf(step.content));
        EXPECT_EQ(hashes, step.hashesAfter);
    }
    // Two processes are remembered: a third one pushes the oldest out.
    fs::create_directories(root_ / "proc" / "79");
    fs::create_symlink(exe_, root_ / "proc" / "79" / "exe");
    fs::copy_file(root_ / "proc" / "78" / "stat", root_ / "proc" / "79" / "stat");
    ASSERT_TRUE(codes.codeForProcess(79));
    ASSERT_TRUE(codes.codeForProcess(77));
    EXPECT_EQ(hashes, 7);
    ASSERT_TRUE(codes.codeForProcess(78));
    EXPECT_EQ(hashes, 8);
}

TEST(LinuxCodeIdentity, ParsesStartTimeAfterTheCommandName) {
    std::string stat = "5 (a) b) c) S";
    for (int field = 4; field <= 21; ++field) stat += " " + std::to_string(field);
    EXPECT_EQ(LinuxCodeIdentity::parseStartTime(stat + " 424242 1"), 424242u);
    EXPECT_FALSE(LinuxCodeIdentity::parseStartTime("5 (a) S 1 2"));
    EXPECT_FALSE(LinuxCodeIdentity::parseStartTime(stat + " -5"));
}

TEST(LinuxCodeIdentity, ReadsThisProcessFromTheRealProc) {
    LinuxCodeIdentity codes;
    const auto self = codes.codeForSelf();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->codeHash.size(), 32u);
    // No identity manifest is installed beside the test binary.
    EXPECT_FALSE(codes.signingInformation(*self));
}

}  // namespace
}  // namespace orvel::platform::code_signing
