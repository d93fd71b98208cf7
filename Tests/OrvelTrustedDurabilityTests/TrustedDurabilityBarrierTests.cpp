/*
 * Drives a two-stage flush barrier, and the directory creation that relies on it, with scripted
 * callables, so that error paths run without a failing disk. The table test gives the barrier a
 * full flush and a fallback that count their calls and set errno, then checks which code comes
 * out. The directory tests share a fixture whose barrier adds to one flush counter, which shows
 * whether a call got as far as flushing the parent. Failures are thrown, and posixCodeOf turns
 * them into a number, with 0 for a call that returned.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "DurableFileTestSupport/TempTree.hpp"
#include "DurabilityTestHelpers.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "OrvelTrustedDurability/TrustedDurableDirectory.hpp"

namespace orvel::trusted_durability {
namespace {

using testing::posixCodeOf;

// What one fake flush does: it stores error in errno and returns result.
struct ScriptedCall {
    int result;
    int error;
};

struct BarrierCase {
    const char* name;
    ScriptedCall full;
    ScriptedCall fallback;
    int expectedCode;
    int expectedFallbackCalls;
};

class BarrierTableTest : public ::testing::TestWithParam<BarrierCase> {};

TEST_P(BarrierTableTest, FullFlushThenAtMostOneFallback) {
    const BarrierCase c = GetParam();
    int fullCalls = 0;
    int fallbackCalls = 0;
    TrustedDurabilityBarrier barrier(
        [&](int) {
            ++fullCalls;
            // errno is written even when error is 0, so row {1, 0} reaches the barrier as a
            // failure without a reason and is expected to come out as EIO.
            errno = c.full.error;
            return c.full.result;
        },
        [&](int) {
            ++fallbackCalls;
            errno = c.fallback.error;
            return c.fallback.result;
        });
    errno = EAGAIN;  // a stale errno must never be reported
    // The 7 need not be an open descriptor, because both callables ignore their argument.
    EXPECT_EQ(posixCodeOf([&] { barrier.synchronize(7); }), c.expectedCode);
    EXPECT_EQ(fullCalls, 1);
    EXPECT_EQ(fallbackCalls, c.expectedFallbackCalls);
}

// ENOTSUP, EINVAL and ENOSYS lead to one fallback, whose result then decides; EBADF and EINTR come
// out at once. For example {-1, ENOTSUP} followed by {-1, 0} runs the fallback once and ends as
// EIO, since the second failure left no errno.
INSTANTIATE_TEST_SUITE_P(
    Cases, BarrierTableTest,
    ::testing::Values(BarrierCase{"fullSucceeds", {0, 0}, {0, 0}, 0, 0},
                      BarrierCase{"positiveResultWithoutErrnoIsEio", {1, 0}, {0, 0}, EIO, 0},
                      BarrierCase{"unsupportedFallsBackAndSucceeds", {-1, ENOTSUP}, {0, 0}, 0, 1},
                      BarrierCase{"invalidFallsBack", {-1, EINVAL}, {0, 0}, 0, 1},
                      BarrierCase{"nosysFallsBack", {-1, ENOSYS}, {0, 0}, 0, 1},
                      BarrierCase{"fallbackFailsWithEio", {-1, ENOTSUP}, {-1, EIO}, EIO, 1},
                      BarrierCase{"fallbackFailsWithoutErrno", {-1, ENOTSUP}, {-1, 0}, EIO, 1},
                      BarrierCase{"badDescriptorIsNotRetried", {-1, EBADF}, {0, 0}, EBADF, 0},
                      BarrierCase{"interruptedIsNotRetried", {-1, EINTR}, {0, 0}, EINTR, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BarrierTest, SystemBarrierFlushesARealDescriptor) {
    test_support::TempTree tree;
    test_support::OpenDir dir(tree.root());
    EXPECT_EQ(posixCodeOf([&] { TrustedDurabilityBarrier::system().synchronize(dir.get()); }), 0);
    // The system's own descriptor error has to pass through the barrier unchanged.
    EXPECT_EQ(posixCodeOf([&] { TrustedDurabilityBarrier::system().synchronize(-1); }), EBADF);
}

class DurableDirectoryTest : public ::testing::Test {
protected:
    // The callable captures this, so the barrier must not outlive the fixture. The count rises
    // before the result is chosen, so a failing flush is counted too.
    TrustedDurabilityBarrier countingBarrier(int failWith = 0) {
        return TrustedDurabilityBarrier(
            [this, failWith](int) {
                ++flushes;
                errno = failWith;
                return failWith == 0 ? 0 : -1;
            },
            [](int) { return 0; });
    }
    test_support::TempTree tree;
    int flushes = 0;
};

TEST_F(DurableDirectoryTest, RefusesMalformedNamesBeforeAnySystemCall) {
    test_support::OpenDir dir(tree.root());
    int mkdirCalls = 0;
    const auto mkdirCall = [&](int, const char*, std::uint16_t) {
        ++mkdirCalls;
        return 0;
    };
    // The last name is given a length of 3 because a string made from the literal alone would end
    // at the NUL and become the valid name "a".
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("a\0b", 3)}) {
        EXPECT_EQ(posixCodeOf([&] {
                      TrustedDurableDirectory::createOrAcceptExisting(dir.get(), name, 0700, countingBarrier(),
                                                                      mkdirCall);
                  }),
                  EINVAL);
    }
    // A negative parent counts as a bad argument: EINVAL, not the EBADF that a system call would
    // give.
    EXPECT_EQ(posixCodeOf([&] {
                  TrustedDurableDirectory::createOrAcceptExisting(-1, "x", 0700, countingBarrier(), mkdirCall);
              }),
              EINVAL);
    EXPECT_EQ(mkdirCalls, 0);
    EXPECT_EQ(flushes, 0);
}

TEST_F(DurableDirectoryTest, CreatesThenAcceptsAndAlwaysFlushesTheParent) {
    test_support::OpenDir dir(tree.root());
    EXPECT_TRUE(TrustedDurableDirectory::createOrAcceptExisting(dir.get(), "d", 0700, countingBarrier()));
    EXPECT_TRUE(std::filesystem::is_directory(tree / "d"));
    EXPECT_FALSE(TrustedDurableDirectory::createOrAcceptExisting(dir.get(), "d", 0700, countingBarrier()));
    test_support::writeFile(tree / "file", "x");
    // A regular file under the name also gives false and no error, so a caller cannot take false
    // as proof that a directory is there.
    EXPECT_FALSE(TrustedDurableDirectory::createOrAcceptExisting(dir.get(), "file", 0700, countingBarrier()));
    // One creation and two acceptances make three flushes; accepting an entry does not save the
    // flush, as whoever made it may have stopped before flushing.
    EXPECT_EQ(flushes, 3);
}

TEST_F(DurableDirectoryTest, FailingMkdirSkipsTheFlush) {
    test_support::OpenDir dir(tree.root());
    const auto denied = [](int, const char*, std::uint16_t) {
        errno = EACCES;
        return -1;
    };
    EXPECT_EQ(posixCodeOf([&] {
                  TrustedDurableDirectory::createOrAcceptExisting(dir.get(), "d", 0700, countingBarrier(), denied);
              }),
              EACCES);
    EXPECT_EQ(flushes, 0);
}

TEST_F(DurableDirectoryTest, ParentFlushFailureIsReportedAndTheHookLearnsWhetherItCreated) {
    test_support::OpenDir dir(tree.root());
    std::vector<bool> told;
    const auto hook = [&](bool created) { told.push_back(created); };
    // The empty argument stands in the place of the mkdir callable, so a real directory is made
    // before the scripted flush fails with EIO.
    EXPECT_EQ(posixCodeOf([&] {
                  TrustedDurableDirectory::createOrAcceptExisting(dir.get(), "d", 0700, countingBarrier(EIO), {},
                                                                  hook);
              }),
              EIO);
    EXPECT_TRUE(std::filesystem::is_directory(tree / "d")) << "nothing is undone";
    EXPECT_EQ(posixCodeOf([&] {
                  TrustedDurableDirectory::createOrAcceptExisting(dir.get(), "d", 0700, countingBarrier(EIO), {},
                                                                  [&](bool created) {
                                                                      told.push_back(created);
                                                                      throw platform::files::PosixError(EROFS);
                                                                  });
              }),
              EROFS)
        << "the hook's error replaces the flush error";
    // One entry for each call: the hook runs even though the flush failed, with true for the
    // creation and false once "d" exists.
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace orvel::trusted_durability
