// The directory's lock: held by another process, it fails at once and
// nothing is swept.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationStateDirectory/TrustedActivationStateDirectoryTesting.hpp"

namespace orvel::sync_model::activation_state_directory_tests {

namespace {

// Arguments: lock file. Holds an exclusive lock on it until released.
const ForkedChild::RegisterRole activationStateHoldLockRole(
    "activation state: hold the lock", [](const ForkedChild::Channel& channel, const std::vector<std::string>& args) {
        const int fd = ::open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
        channel.ready();
        channel.awaitRelease();
        ::close(fd);
        return 0;
    });

}  // namespace

TEST_F(TrustedActivationStateDirectoryTest, ALockHeldByAnotherProcessFailsAtOnceAndSweepsNothing) {
    const Directory directory = prepared();
    const std::string temporary = std::string(".journal.json.") + kActivationStateTemporaryUUID + ".tmp";
    activationStateWriteFile(storeDirectory() / temporary, "{", 0600);
    {
        ForkedChild holder("activation state: hold the lock", {(storeDirectory() / "activation.lock").string()});
        ASSERT_TRUE(holder.awaitReady());
        bool ran = false;
        expectError([&] { directory.withExclusiveSection([&] { ran = true; }); }, Error::Case::lockUnavailable, "");
        EXPECT_FALSE(ran);
        EXPECT_EQ(activationStateNames(storeDirectory()), (std::vector<std::string>{temporary, "activation.lock"}));
        holder.release();
        ASSERT_EQ(holder.wait(), 0);
    }
    bool ran = false;
    directory.withExclusiveSection([&] {
        ran = true;
        // The section's own lock excludes a second section of this process too.
        expectError([&] { directory.withExclusiveSection([] {}); }, Error::Case::lockUnavailable, "");
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(activationStateNames(storeDirectory()), std::vector<std::string>{"activation.lock"});
}

}  // namespace orvel::sync_model::activation_state_directory_tests
