/*
 * Exercises a bounded read of an open descriptor against a real temporary file, including changes
 * made while the read is under way. The fixture supplies the callbacks that the read runs: one
 * captures the descriptor's stat record, one stands in for the name check and can be told to fail,
 * and an effect hook receives each phase. Tests use that hook to alter the file at a chosen point
 * and then compare the resulting error. The counters live in the fixture, which GoogleTest builds
 * afresh for each test, so exact counts hold only for a test's first read.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedDurability/TrustedDescriptorBoundRead.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_durability {
namespace {

using Read = TrustedDescriptorBoundRead;
using Phase = TrustedDescriptorReadPhase;
using platform::files::UniqueFd;
using test_support::TempTree;

class BoundReadTest : public ::testing::Test {
protected:
    // Loops call this once per case, so f gets new content and fd a new descriptor, but captures
    // and bindings keep counting. Write access is needed because some cases truncate or overwrite
    // the file through this same descriptor.
    void prepare(const std::string& content) {
        test_support::writeFile(tree / "f", content, 0600);
        fd = UniqueFd(::open((tree / "f").c_str(), O_RDWR | O_CLOEXEC));
    }
    Read::ValidateAndCapture capture() {
        // Captures this, so fd is looked up on each call and the record shows the file as it is at
        // that moment.
        return [this] {
            ++captures;
            FileStat record;
            if (platform::files::statDescriptor(fd.get(), record) != 0) {
                throw std::runtime_error("fstat");
            }
            return record;
        };
    }
    Read::ValidateNameBinding binding() {
        return [this](const FileStat&) {
            ++bindings;
            // The count is raised before the comparison, so failBindingAt is one-based: 2 makes
            // the second check throw. The default of -1 matches no count.
            if (failBindingAt == bindings) {
                throw std::runtime_error("name rebound");
            }
        };
    }
    TrustedDescriptorBoundReadSnapshot read(std::int64_t maximum, bool allowEmpty, Read::Effect effect = {}) {
        // Calling an empty std::function throws std::bad_function_call, so an omitted effect
        // becomes a no-op.
        if (!effect) {
            effect = [](Phase) {};
        }
        return Read::read(fd.get(), maximum, "receipt", allowEmpty, capture(), binding(), effect);
    }

    TempTree tree;
    UniqueFd fd;
    int captures = 0;
    int bindings = 0;
    int failBindingAt = -1;
};

TEST_F(BoundReadTest, ReadsExactlyAndRunsEveryProofFiveTimes) {
    prepare("contents");
    std::vector<Phase> phases;
    const auto snapshot = read(8, false, [&](Phase p) { phases.push_back(p); });
    EXPECT_EQ(platform::crypto::toString(snapshot.bytes()), "contents");
    EXPECT_EQ(captures, 5);
    EXPECT_EQ(bindings, 5);
    // The hook fires three times although the proofs run five times, so the two counts are not
    // interchangeable.
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::afterInitialValidation, Phase::afterExactRead,
                                          Phase::beforePrimitiveReturn}));
    // The descriptor was freshly opened at offset 0, so a plain read of the eight bytes would
    // leave 8 here.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "the file offset is never moved";
}

TEST_F(BoundReadTest, SizeBoundsAreCheckedBeforeAnyRead) {
    struct Case {
        std::string content;
        std::int64_t maximum;
        bool allowEmpty;
        bool ok;
    };
    // The maximum is inclusive: with a limit of 4, "abcd" passes and the five bytes of "abcde" do
    // not. Empty content depends on allowEmpty alone, since 0 is within the limit of 10 in both
    // rows.
    for (const Case& c : {Case{"", 10, false, false}, Case{"", 10, true, true}, Case{"abcd", 4, false, true},
                          Case{"abcde", 4, false, false}}) {
        prepare(c.content);
        try {
            const auto snapshot = read(c.maximum, c.allowEmpty);
            // Reached only when the read returns, so a row that should have been refused fails
            // here rather than passing silently.
            EXPECT_TRUE(c.ok) << c.content;
            EXPECT_EQ(platform::crypto::toString(snapshot.bytes()), c.content);
        } catch (const TrustedDescriptorBoundReadError& error) {
            EXPECT_FALSE(c.ok) << c.content;
            EXPECT_EQ(error, TrustedDescriptorBoundReadError::invalidSize("receipt"));
        }
    }
}

TEST_F(BoundReadTest, ChangesBetweenLooksAreDetected) {
    struct Case {
        const char* name;
        Phase at;
        std::function<void(int)> change;
        TrustedDescriptorBoundReadError expected;
    };
    // "contents" is 8 bytes. Cutting it to 2 before the read leaves fewer bytes than were
    // validated, hence shortRead; writing one byte at offset 8 after the read grows it to 9, hence
    // changed.
    const std::vector<Case> cases = {
        {"truncatedBeforeRead", Phase::afterInitialValidation, [](int f) { ASSERT_EQ(::ftruncate(f, 2), 0); },
         TrustedDescriptorBoundReadError::shortRead("receipt")},
        {"grownAfterRead", Phase::afterExactRead, [](int f) { ASSERT_EQ(::pwrite(f, "z", 1, 8), 1); },
         TrustedDescriptorBoundReadError::changed()},
        {"rewrittenSameSizeTimesRestored", Phase::afterExactRead,
         [](int f) {
             struct stat st {};
             ::fstat(f, &st);
             ASSERT_EQ(::pwrite(f, "X", 1, 0), 1);
             // Puts back the access and modification times, and the size is still 8, so neither
             // gives the overwrite away. futimens cannot set the status change time, which the
             // kernel updates itself.
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ::futimens(f, times);
         },
         TrustedDescriptorBoundReadError::changed()},
    };
    for (const auto& c : cases) {
        prepare("contents");
        try {
            read(64, false, [&](Phase p) {
                if (p == c.at) {
                    c.change(fd.get());
                }
            });
            // A read that returns normally has missed the change, and without this line the case
            // would pass.
            ADD_FAILURE() << c.name;
        } catch (const TrustedDescriptorBoundReadError& error) {
            EXPECT_EQ(error, c.expected) << c.name << ": " << error.what();
        }
    }
}

TEST_F(BoundReadTest, AnotherReaderDoesNotCountAsAChange) {
    prepare("contents");
    EXPECT_NO_THROW(read(64, false, [&](Phase p) {
        if (p == Phase::afterExactRead) {
            // Reading may move the access time, which is not compared.
            char buffer[8];
            // A separate open has its own file offset, so this read cannot disturb the position of
            // fd.
            UniqueFd other(::open((tree / "f").c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::read(other.get(), buffer, sizeof buffer), 8);
        }
    }));
}

TEST_F(BoundReadTest, CallerErrorsPassThrough) {
    prepare("contents");
    failBindingAt = 2;
    EXPECT_THROW(read(64, false), std::runtime_error);
    // The count stops at 2, showing that no further name check runs once one has thrown.
    EXPECT_EQ(bindings, 2);
    // Switches the binding failure off so that the next exception can come only from the effect.
    failBindingAt = -1;
    EXPECT_THROW(read(64, false,
                      [](Phase p) {
                          if (p == Phase::afterExactRead) {
                              // A different type from the binding failure shows that the effect's
                              // own exception arrives unconverted.
                              throw std::logic_error("effect");
                          }
                      }),
                 std::logic_error);
}

}  // namespace
}  // namespace orvel::trusted_durability
