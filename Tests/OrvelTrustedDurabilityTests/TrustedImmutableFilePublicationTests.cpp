/*
 * Exercises the publication of bytes under a final name through a temporary file and a rename that
 * does not replace, so the name shows either nothing or the whole content. A name already in use
 * is accepted if its file matches exactly in bytes and metadata; otherwise the call reports a
 * collision and leaves the occupant alone. The legacy variant also takes over an older private
 * file once a validator agrees, keeping its bytes and narrowing its mode to 0400. Scripted
 * barriers, a rename callable and a hook after publication interrupt the sequence, and outcomeCode
 * folds each result into one number.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "DurabilityTestHelpers.hpp"
#include "OrvelTrustedDurability/TrustedImmutableFilePublication.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_durability {
namespace {

using Publication = TrustedImmutableFilePublication;
using platform::crypto::bytesOf;
using platform::files::UniqueFd;
using test_support::OpenDir;
using test_support::TempTree;
using testing::posixCodeOf;
namespace fs = std::filesystem;

// Lies well above the errno values that Linux defines for programs, so a collision cannot be
// mistaken for a system error.
constexpr int kCollision = 1000;

int outcomeCode(const std::function<void()>& call) {
    try {
        call();
        return 0;
    } catch (const TrustedImmutableFilePublicationError&) {
        return kCollision;
    } catch (const platform::files::PosixError& error) {
        return error.code();
    } catch (...) {
        // An exception of another type becomes a failed comparison with a name attached instead of
        // ending the test.
        return -1;
    }
}

class PublicationTest : public ::testing::Test {
protected:
    int publish(const std::string& name, const std::string& content, Publication::AfterPublication after = {}) {
        OpenDir parent(tree.root());
        return outcomeCode([&] {
            Publication::renameNewOrRepairExact(bytesOf(content), parent.get(), name,
                                                TrustedDurabilityBarrier::system(), after);
        });
    }
    TempTree tree;
};

TEST_F(PublicationTest, PublishesReadOnlySingleLinkFileAndLeavesNoTemporary) {
    ASSERT_EQ(publish("record", "payload"), 0);
    EXPECT_EQ(test_support::readFile(tree / "record"), "payload");
    // Mode 0400 and a single link are among the things a later call compares, so a new file must
    // have them for a repeat to be accepted.
    EXPECT_EQ(test_support::permissionsOf(tree / "record"), 0400u);
    EXPECT_EQ(fs::hard_link_count(tree / "record"), 1u);
    EXPECT_TRUE(test_support::temporariesIn(tree.root()).empty());
}

TEST_F(PublicationTest, EmptyBytesPublishAnEmptyFile) {
    // No bytes at all are valid content here, whereas an empty legacy file is refused further
    // down.
    ASSERT_EQ(publish("empty", ""), 0);
    EXPECT_EQ(fs::file_size(tree / "empty"), 0u);
    EXPECT_EQ(test_support::permissionsOf(tree / "empty"), 0400u);
}

TEST_F(PublicationTest, RepublishingTheSameBytesAcceptsTheExistingFile) {
    ASSERT_EQ(publish("record", "payload"), 0);
    struct stat before {};
    ::stat((tree / "record").c_str(), &before);
    OpenDir parent(tree.root());
    // Called directly, because the publish helper drops the returned outcome.
    EXPECT_EQ(Publication::renameNewOrRepairExact(bytesOf(std::string("payload")), parent.get(), "record",
                                                  TrustedDurabilityBarrier::system(), {}),
              TrustedPublicationOutcome::repairedExact);
    struct stat after {};
    ::stat((tree / "record").c_str(), &after);
    // An unchanged inode shows that the existing file was kept and not replaced by an equal copy.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(test_support::temporariesIn(tree.root()).empty());
}

TEST_F(PublicationTest, EveryInexactOccupantIsACollisionAndStaysUntouched) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"otherBytes", [](const fs::path& p) { test_support::writeFile(p, "other!!", 0400); }},
        {"writableCopy", [](const fs::path& p) { test_support::writeFile(p, "payload", 0600); }},
        {"secondLink",
         [](const fs::path& p) {
             test_support::writeFile(p, "payload", 0400);
             fs::create_hard_link(p, p.string() + ".twin");
         }},
        {"symlinkToExactCopy",
         [](const fs::path& p) {
             test_support::writeFile(p.string() + ".real", "payload", 0400);
             fs::create_symlink(p.string() + ".real", p);
         }},
        {"extendedAcl",
         [](const fs::path& p) {
             test_support::writeFile(p, "payload", 0400);
             // Adding an ACL can alter the group bits of the mode, so the chmod that follows
             // restores 0400 and leaves the ACL as the difference.
             ASSERT_EQ(test_support::addExtendedAcl(p), 0);
             ::chmod(p.c_str(), 0400);
         }},
        {"unexpectedAttribute",
         [](const fs::path& p) {
             // A user attribute needs write permission: tamper first, then set the mode.
             test_support::writeFile(p, "payload", 0600);
             ASSERT_EQ(test_support::setAttribute(p, "user.origin", "x"), 0);
             ::chmod(p.c_str(), 0400);
         }},
        {"inodeFlag",
         [](const fs::path& p) {
             test_support::writeFile(p, "payload", 0400);
             UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
             // FS_IOC_SETFLAGS writes the whole set, so the current flags are read first and the
             // new one is added. Passing FS_NODUMP_FL alone would ask to clear flags that the
             // filesystem had set itself.
             int flags = 0;
             ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags);
             flags |= FS_NODUMP_FL;
             ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0);
         }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        c.plant(tree / c.name);
        // is_regular_file follows links, so the symlink row takes part in the content check
        // through its target, while the directory row is left out of it.
        const std::string before = fs::is_regular_file(tree / c.name) ? test_support::readFile(tree / c.name) : "";
        EXPECT_EQ(publish(c.name, "payload"), kCollision) << c.name;
        if (fs::is_regular_file(tree / c.name)) {
            EXPECT_EQ(test_support::readFile(tree / c.name), before) << c.name;
        }
    }
    EXPECT_TRUE(test_support::temporariesIn(tree.root()).empty());
}

TEST_F(PublicationTest, AfterPublicationFailureLeavesThePublishedFile) {
    int flushesAfterHook = 0;
    bool hookRan = false;
    OpenDir parent(tree.root());
    TrustedDurabilityBarrier barrier(
        [&](int) {
            // The flag is set before the hook throws, so a parent flush made after the failure
            // would be counted.
            if (hookRan) {
                ++flushesAfterHook;
            }
            return ::fsync(parent.get());
        },
        [](int) { return 0; });
    const int code = outcomeCode([&] {
        Publication::renameNewOrRepairExact(bytesOf(std::string("x")), parent.get(), "record", barrier, [&] {
            hookRan = true;
            // The hook runs when the name is already visible. Its error reaches the caller
            // unchanged and the file is not withdrawn.
            throw platform::files::PosixError(ENOSPC);
        });
    });
    EXPECT_EQ(code, ENOSPC);
    EXPECT_EQ(test_support::readFile(tree / "record"), "x");
    EXPECT_EQ(flushesAfterHook, 0) << "the parent is not flushed after a failed hook";
}

TEST_F(PublicationTest, MalformedArgumentsAreInvalid) {
    OpenDir parent(tree.root());
    const auto barrier = TrustedDurabilityBarrier::system();
    for (const std::string& name :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3)}) {
        EXPECT_EQ(outcomeCode([&] {
                      Publication::renameNewOrRepairExact(bytesOf(std::string("x")), parent.get(), name, barrier, {});
                  }),
                  EINVAL);
    }
    EXPECT_EQ(outcomeCode([&] {
                  Publication::renameNewOrRepairExact(bytesOf(std::string("x")), -1, "n", barrier, {});
              }),
              EINVAL);
    EXPECT_EQ(outcomeCode([&] {
                  // 010000 lies above 07777, the range of the permission and special bits, so it
                  // cannot be the mode of a file.
                  Publication::validateAndSynchronizeExistingExact(bytesOf(std::string("x")), parent.get(), "n",
                                                                   ::geteuid(), 010000, barrier);
              }),
              EINVAL);
    // The overload that takes a path insists on an absolute one; the next call shows that a last
    // component of ".." is refused as well.
    EXPECT_EQ(outcomeCode([&] { Publication::writeNewOrRepairExact(bytesOf(std::string("x")), "relative", barrier); }),
              EINVAL);
    EXPECT_EQ(outcomeCode([&] {
                  Publication::writeNewOrRepairExact(bytesOf(std::string("x")), tree.root() / "..", barrier);
              }),
              EINVAL);
    // The counterpart to the refusals: an absolute path with a plain last component goes through.
    EXPECT_EQ(outcomeCode([&] { Publication::writeNewOrRepairExact(bytesOf(std::string("x")), tree / "u", barrier); }),
              0);
}

TEST_F(PublicationTest, FailingTemporaryFlushRemovesTheTemporary) {
    OpenDir parent(tree.root());
    int calls = 0;
    TrustedDurabilityBarrier failFirst(
        [&](int fd) {
            // The first flush is the one for the temporary file. EIO is not among the errors that
            // lead to the fallback, so the second callable, which reports success, cannot hide it.
            if (++calls == 1) {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        },
        [](int) { return 0; });
    EXPECT_EQ(outcomeCode([&] {
                  Publication::renameNewOrRepairExact(bytesOf(std::string("x")), parent.get(), "r", failFirst, {});
              }),
              EIO);
    // The temporary is flushed before the rename, so a failure at this step must leave the final
    // name unused.
    EXPECT_FALSE(fs::exists(tree / "r"));
    EXPECT_TRUE(test_support::temporariesIn(tree.root()).empty());
}

// Crash points of one publication: before the rename (only a temporary is
// left), right after it (the name is published, the directory unflushed).
struct PublicationCrash {
    const char* name;
    // With false the child dies inside the rename callable before renaming; with true the rename
    // happens and the child dies in the hook that follows it.
    bool afterRename;
};

class PublicationCrashTest : public PublicationTest, public ::testing::WithParamInterface<PublicationCrash> {};

TEST_P(PublicationCrashTest, TheNextPublicationFinishesOrKeepsTheOldState) {
    const PublicationCrash c = GetParam();
    const int status = test_support::runInCrashingChild([&] {
        OpenDir parent(tree.root());
        Publication::writeNewOrRepairExact(
            bytesOf(std::string("payload")), parent.get(), "record", TrustedDurabilityBarrier::system(),
            [] { ::_exit(test_support::kCrashedStatus); },
            [&](int dir, const char* from, const char* to) {
                if (!c.afterRename) {
                    ::_exit(test_support::kCrashedStatus);
                }
                // With RENAME_NOREPLACE the kernel gives EEXIST for a name in use, where a plain
                // rename would silently overwrite the occupant.
                return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE);
            });
    });
    ASSERT_EQ(status, test_support::kCrashedStatus);
    if (c.afterRename) {
        EXPECT_EQ(test_support::readFile(tree / "record"), "payload");
        EXPECT_TRUE(test_support::temporariesIn(tree.root()).empty());
    } else {
        EXPECT_FALSE(fs::exists(tree / "record")) << "nothing half-visible under the final name";
        // The dead child could not remove its temporary, so the publication below has to succeed
        // with that leftover in the directory.
        EXPECT_EQ(test_support::temporariesIn(tree.root()).size(), 1u);
    }
    EXPECT_EQ(publish("record", "payload"), 0);
    EXPECT_EQ(test_support::readFile(tree / "record"), "payload");
    EXPECT_EQ(test_support::permissionsOf(tree / "record"), 0400u);
    EXPECT_EQ(publish("record", "payload"), 0) << "idempotent";
}

INSTANTIATE_TEST_SUITE_P(Points, PublicationCrashTest,
                         ::testing::Values(PublicationCrash{"beforeRename", false},
                                           PublicationCrash{"afterRenameBeforeParentFlush", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class LegacyPublicationTest : public PublicationTest {
protected:
    // result is filled just when the call returns; after an exception it keeps its former value.
    int harden(const std::string& name, const std::string& content, std::int64_t maximum,
               Publication::ValidateLegacyData validate, TrustedLegacyPublicationResult* result = nullptr) {
        return outcomeCode([&] {
            auto r = Publication::writeNewOrRepairExactOrHardenValidatedLegacy(
                bytesOf(content), tree / name, maximum, TrustedDurabilityBarrier::system(), validate);
            if (result != nullptr) {
                *result = std::move(r);
            }
        });
    }
    // A validator objects by throwing, so returning without doing anything accepts the data.
    static void acceptAll(ByteView) {}
};

TEST_F(LegacyPublicationTest, ArgumentBoundsAreInvalid) {
    EXPECT_EQ(harden("a", "x", 0, acceptAll), EINVAL);
    // The maximum may run from 1 to 16777216, which is 16 * 1024 * 1024. The new content has the
    // same upper bound: in the next call 16777217 bytes are refused although the maximum itself is
    // valid.
    EXPECT_EQ(harden("a", "x", 16777217, acceptAll), EINVAL);
    EXPECT_EQ(harden("a", std::string(16777217, 'x'), 16, acceptAll), EINVAL);
    EXPECT_EQ(harden("a", "x", 16777216, acceptAll), 0);
}

TEST_F(LegacyPublicationTest, HardeningTellsTheCallerThatTheLegacyBytesStayed) {
    test_support::writeFile(tree / "evidence", "legacy-content", 0600);
    TrustedLegacyPublicationResult result{};
    // A code of 0 does not mean that the new bytes are on disk. Here the old ones stay, and a
    // caller has to read outcome and contentOnDisk to learn that.
    ASSERT_EQ(harden("evidence", "new-content", 64, acceptAll, &result), 0);
    EXPECT_EQ(result.outcome, TrustedPublicationOutcome::hardenedLegacy);
    EXPECT_EQ(platform::crypto::toString(result.contentOnDisk), "legacy-content");
    EXPECT_EQ(test_support::readFile(tree / "evidence"), "legacy-content");
    EXPECT_EQ(test_support::permissionsOf(tree / "evidence"), 0400u);

    ASSERT_EQ(harden("fresh", "new-content", 64, acceptAll, &result), 0);
    EXPECT_EQ(result.outcome, TrustedPublicationOutcome::published);
    EXPECT_EQ(platform::crypto::toString(result.contentOnDisk), "new-content");

    ASSERT_EQ(harden("fresh", "new-content", 64, acceptAll, &result), 0);
    // The file already matches exactly, so this counts as repairedExact and not as hardenedLegacy,
    // although the validator would have accepted it too.
    EXPECT_EQ(result.outcome, TrustedPublicationOutcome::repairedExact);
}

TEST_F(LegacyPublicationTest, UnacceptableLegacyFilesCollide) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        bool validatorAccepts;
    };
    // Each row breaks one condition: there must be content, it may not exceed the maximum of 64
    // passed below (65 is the first length too many), group and others may have no access, and the
    // validator must agree.
    const std::vector<Case> cases = {
        {"empty", "", 0600, true},
        {"tooLong", std::string(65, 'x'), 0600, true},
        {"groupReadable", "legacy", 0644, true},
        {"rejectedByValidator", "legacy", 0600, false},
    };
    for (const auto& c : cases) {
        test_support::writeFile(tree / c.name, c.content, c.mode);
        const int code = harden(c.name, "new", 64, [&](ByteView) {
            if (!c.validatorAccepts) {
                // The refusal must come out as a collision; if this exception escaped as it is,
                // the code would be -1.
                throw std::runtime_error("refused");
            }
        });
        EXPECT_EQ(code, kCollision) << c.name;
        // A refused file keeps its mode, so hardening must not start before all the checks have
        // passed.
        EXPECT_EQ(test_support::permissionsOf(tree / c.name), c.mode) << c.name;
    }
}

TEST_F(LegacyPublicationTest, ALockedLegacyFileCollidesWithoutWaiting) {
    test_support::writeFile(tree / "evidence", "legacy", 0600);
    // A flock lock belongs to the open file description, so this separate open conflicts with the
    // one made by the call even within one process.
    const int holder = ::open((tree / "evidence").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // The holder is closed after this call, so a version that waited for the lock would hang here
    // instead of returning.
    EXPECT_EQ(harden("evidence", "new", 64, acceptAll), kCollision);
    ::close(holder);
}

}  // namespace
}  // namespace orvel::trusted_durability
