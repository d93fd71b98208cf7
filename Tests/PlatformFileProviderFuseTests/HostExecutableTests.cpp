#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/FileProvider/Fuse/HostInstanceLock.hpp"
#include "Platform/Process/CommandRunner.hpp"

namespace {

using orvel::platform::file_provider::fuse::HostInstanceLock;
using orvel::platform::process::CommandTermination;

// The built orvel-file-provider: below ORVEL_BINARY_DIR when CTest runs the
// suite, else beside this test's own build folder.
std::filesystem::path hostExecutable() {
    std::filesystem::path build;
    if (const char* binary = std::getenv("ORVEL_BINARY_DIR"); binary != nullptr && *binary != '\0') {
        build = binary;
    } else {
        build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    }
    return build / "Sources/orvel-file-provider/orvel-file-provider";
}

TEST(HostExecutable, ASecondInstanceExitsNonZeroAndSaysAnotherOneRuns) {
    const auto executable = hostExecutable();
    ASSERT_TRUE(std::filesystem::exists(executable)) << executable;
    std::string pattern = (std::filesystem::temp_directory_path() / "host-executable-XXXXXX").string();
    const std::filesystem::path home(::mkdtemp(pattern.data()));
    {
        // This process stands for the instance that runs.
        const auto held = HostInstanceLock::tryAcquire(home);
        ASSERT_TRUE(held);
        orvel::platform::process::PosixCommandRunner runner;
        const auto outcome = runner.run("/usr/bin/env", {"HOME=" + home.string(), executable.string()}, {});
        EXPECT_EQ(outcome.termination, (CommandTermination{CommandTermination::Kind::exited, 1}));
        const std::string standardError(outcome.standardError.begin(), outcome.standardError.end());
        EXPECT_EQ(standardError,
                  "orvel-file-provider: another instance already runs for this user (it holds " +
                      (home / "Library/Application Support/FileProvider/orvel-file-provider.lock").string() + ")\n");
        // It stopped before touching the control socket.
        EXPECT_FALSE(std::filesystem::exists(home / ".orvel-file-provider"));
    }
    std::filesystem::remove_all(home);
}

}  // namespace
