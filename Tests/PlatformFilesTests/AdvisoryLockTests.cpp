/*
 * Checks that shared holders of a file lock coexist, that an exclusive holder shuts out the rest,
 * and that a bad descriptor surfaces as a PosixError. Both descriptors come from separate opens of
 * one file, so a single process can play both sides of the contention.
 */
#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/Files/AdvisoryLock.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::platform::files {
namespace {

using Mode = AdvisoryLock::Mode;

TEST(AdvisoryLockTest, SharedHoldersExcludeWritersUntilReleased) {
    test_support::TempTree tree;
    test_support::writeFile(tree / "store.lock", "");
    // flock locks belong to open file descriptions: two opens contend like two processes.
    UniqueFd first(::open((tree / "store.lock").c_str(), O_RDWR | O_CLOEXEC));
    UniqueFd second(::open((tree / "store.lock").c_str(), O_RDWR | O_CLOEXEC));
    {
        auto reader = AdvisoryLock::acquire(first.get(), Mode::shared);
        EXPECT_TRUE(AdvisoryLock::tryAcquire(second.get(), Mode::shared).has_value());
        EXPECT_FALSE(AdvisoryLock::tryAcquire(second.get(), Mode::exclusive).has_value());
    }
    // The block above has ended and destroyed reader, which releases the shared lock on first;
    // while it was held, this attempt failed.
    auto writer = AdvisoryLock::tryAcquire(second.get(), Mode::exclusive);
    ASSERT_TRUE(writer.has_value());
    EXPECT_FALSE(AdvisoryLock::tryAcquire(first.get(), Mode::shared).has_value());
    auto moved = std::move(*writer);
    // Destroying the moved-from lock must not unlock the file, or the shared attempt below would
    // succeed.
    writer.reset();
    EXPECT_FALSE(AdvisoryLock::tryAcquire(first.get(), Mode::shared).has_value()) << "moving keeps the lock";
}

TEST(AdvisoryLockTest, BadDescriptorIsAPosixError) {
    try {
        AdvisoryLock::acquire(-1, Mode::exclusive);
        ADD_FAILURE();
    } catch (const PosixError& error) {
        EXPECT_EQ(error.code(), EBADF);
    }
}

}  // namespace
}  // namespace orvel::platform::files
