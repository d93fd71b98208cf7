// The trusted core's test deployment run as the whole system runs it: a
// provisioned system root, the daemon started on it (as root, or as root of
// a user namespace), host control's health and a mount adapter's reads
// through the data plane over the real sockets, and a stop that leaves no
// socket file, process or temporary file behind.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/TrustedCoreDeploymentProcess.hpp"
#include "TestSupport/TrustedCoreTestVolume.hpp"

namespace orvel::test_support {
namespace trusted_core_deployment_process_tests {

namespace fs = std::filesystem;
using trusted_ipc::TrustedXPCDataPlaneErrorCode;

// What the native authority answers for health once it is recovered and
// composed with its projection and activation check.
const std::string kDeploymentReadyHealth = "trusted-unified-authority-recovered-gate-c-ready";

// Every file of the provisioned volume by its path, with its bytes.
std::map<std::string, std::string> volumeFilesByPath() {
    const auto input = trusted_core_test_volume::volumeInput();
    std::map<std::string, const trusted_core::TrustedGenerationEntryInput*> byID;
    for (const auto& entry : input.entries) byID[entry.logicalID] = &entry;
    std::map<std::string, std::string> files;
    for (const auto& entry : input.entries) {
        if (!entry.bytes) continue;
        fs::path path = entry.name;
        for (auto parent = entry.parentLogicalID; parent && byID.at(*parent)->parentLogicalID;
             parent = byID.at(*parent)->parentLogicalID) {
            path = byID.at(*parent)->name / path;
        }
        files["/" + path.string()] = std::string(entry.bytes->begin(), entry.bytes->end());
    }
    return files;
}

class TrustedCoreDeploymentProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = TrustedCoreDeploymentProcess::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        deployment_.start();
    }

    TrustedCoreDeploymentProcess deployment_;
};

TEST_F(TrustedCoreDeploymentProcessTest, AnswersHealthOverItsHostControlSocket) {
    EXPECT_TRUE(deployment_.running());
    EXPECT_EQ(deployment_.healthOverHostControl(), kDeploymentReadyHealth);
    // Asked again by a new client: the daemon still serves.
    EXPECT_EQ(deployment_.healthOverHostControl(), kDeploymentReadyHealth);
}

// Each file of the volume the provisioning enrolled, mounted and read by a
// client process of its own, comes back byte for byte; the fixture's sample
// is one of them.
TEST_F(TrustedCoreDeploymentProcessTest, AMountAdapterReadsEveryFileOfTheVolumeByteForByte) {
    const auto files = volumeFilesByPath();
    ASSERT_EQ(files.size(), 3u);
    ASSERT_EQ(files.count(std::string(TrustedCoreDeploymentProcess::sampleFilePath)), 1u);
    EXPECT_EQ(files.at(std::string(TrustedCoreDeploymentProcess::sampleFilePath)),
              TrustedCoreDeploymentProcess::sampleFileBytes);
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        const TrustedCoreDeploymentRead read = deployment_.mountAndRead(path);
        EXPECT_EQ(read.bytes, std::optional<std::string>(bytes)) << read.failure;
        EXPECT_FALSE(read.refusal.has_value());
    }
}

// A read that cannot succeed is refused with the data plane's typed code,
// and the daemon goes on serving reads and health.
TEST_F(TrustedCoreDeploymentProcessTest, AReadOfAMissingFileGivesTheTypedRefusal) {
    struct Row {
        const char* path;
        TrustedXPCDataPlaneErrorCode refusal;
    };
    const std::vector<Row> rows = {
        {"/docs/missing.txt", TrustedXPCDataPlaneErrorCode::noEntry},
        {"/missing/alpha.txt", TrustedXPCDataPlaneErrorCode::noEntry},
        {"/docs/alpha.txt/more", TrustedXPCDataPlaneErrorCode::notDirectory},
        {"/docs", TrustedXPCDataPlaneErrorCode::isDirectory},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const TrustedCoreDeploymentRead read = deployment_.mountAndRead(row.path);
        EXPECT_FALSE(read.bytes.has_value());
        EXPECT_EQ(read.refusal, std::optional<TrustedXPCDataPlaneErrorCode>(row.refusal)) << read.failure;
    }
    EXPECT_EQ(deployment_.mountAndRead(std::string(TrustedCoreDeploymentProcess::sampleFilePath)).bytes,
              std::optional<std::string>(TrustedCoreDeploymentProcess::sampleFileBytes));
    EXPECT_EQ(deployment_.healthOverHostControl(), kDeploymentReadyHealth);
}

// While it serves, the check sees the three socket files and the daemon;
// after the stop (SIGTERM, whose default action ends the daemon) it sees
// nothing, and stopping again answers the same ending.
TEST_F(TrustedCoreDeploymentProcessTest, StopEndsTheDaemonAndLeavesNothingBehind) {
    ASSERT_TRUE(deployment_.mountAndRead(std::string(TrustedCoreDeploymentProcess::sampleFilePath)).bytes);
    const std::vector<std::string> serving = deployment_.leftovers();
    std::size_t sockets = 0;
    std::size_t processes = 0;
    for (const auto& line : serving) {
        sockets += line.rfind("socket ", 0) == 0;
        processes += line.rfind("process " + std::to_string(deployment_.pid()) + " ", 0) == 0;
    }
    EXPECT_EQ(sockets, deployment_.socketPaths().size());
    EXPECT_EQ(processes, 1u);

    const TrustedCoreDeploymentEnding ending = deployment_.stop();
    EXPECT_EQ(ending.signal, std::optional<int>(SIGTERM));
    EXPECT_FALSE(ending.exitStatus.has_value());
    EXPECT_FALSE(ending.timedOut);
    EXPECT_FALSE(deployment_.running());
    EXPECT_EQ(deployment_.leftovers(), std::vector<std::string>{});
    for (const auto& socket : deployment_.socketPaths()) EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << socket;
    EXPECT_EQ(deployment_.stop().signal, std::optional<int>(SIGTERM));
}

// A fixture that goes while its daemon serves takes the daemon and its own
// system root with it.
TEST(TrustedCoreDeploymentProcessEnd, TheDestructorLeavesNoDaemonAndNoSystemRoot) {
    if (const std::string reason = TrustedCoreDeploymentProcess::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    pid_t daemon = -1;
    fs::path root;
    {
        TrustedCoreDeploymentProcess deployment;
        deployment.start();
        daemon = deployment.pid();
        root = deployment.systemRoot();
        ASSERT_GT(daemon, 0);
        ASSERT_TRUE(fs::is_directory(root));
    }
    errno = 0;
    EXPECT_EQ(::kill(daemon, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(fs::exists(root.parent_path()));
}

}  // namespace trusted_core_deployment_process_tests
}  // namespace orvel::test_support
