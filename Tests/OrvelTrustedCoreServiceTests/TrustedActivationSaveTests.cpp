/*
 * Drives the store's save path on temporary roots and compares the resulting files byte for byte
 * with envelopes and markers built by the test helpers. A save writes a pending leaf, proves it
 * and publishes it by rename into one of two slots that alternate by generation; a first slotted
 * write publishes the SLOTTED marker before the slot. The tests stop or disturb that path through
 * failpoints, read phases, the durability barrier, the write call and the UUID source. A second
 * look at the root, or a newly opened store, then shows what was kept.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ActivationSaveTestSupport.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::activation_test::save_suite {
namespace {

using platform::files::UniqueFd;
using trusted_core_service::neutralTrustedUnifiedActivationFaultInjector;
using trusted_core_service::TrustedActivationSlottedMarker;
using trusted_core_service::TrustedUnifiedActivationFailpoint;

// SHA-256 of the envelope of stateAt(0) at generation 0. The other expectations are built with
// envelopeOf, so this fixed value is what catches a change in the encoding itself.
const std::string kGenerationZeroHash = "90536c27f02edcc3849512335b4e82996692bc64c907dfe93c54653f4c3ccced";
// Has the shape that counts as a pending leaf, ".pending-" and a lower-case UUID, so
// pendingNamesIn and the store's inventory take a planted file of this name for one.
const std::string kPendingLeaf = ".pending-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

ino_t inodeOf(const fs::path& path) {
    struct ::stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A fault injector that stops the save at `point` with an error of its own.
struct InjectedStop : std::runtime_error {
    InjectedStop() : std::runtime_error("injected stop") {}
};
// Captures the point by value because the returned function outlives this call. Other failpoints
// are passed without effect, so the save runs normally up to the chosen one.
trusted_core_service::TrustedUnifiedActivationFaultInjector stopAt(TrustedUnifiedActivationFailpoint point) {
    return [point](TrustedUnifiedActivationFailpoint reached) {
        if (reached == point) throw InjectedStop();
    };
}

TEST(TrustedActivationSave, EachSaveWritesTheNextGenerationIntoTheAlternateSlot) {
    ActivationRootFixture fixture;
    auto store = fixture.open();
    // Bootstrapping an empty root leaves generation 0 in "STATE-A". From there the slots
    // alternate: 0 and 2 in "STATE-A", 1 and 3 in "STATE-B".
    bootstrapRoot(*store, stateAt(0));

    const std::string zero = envelopeOf(stateAt(0), 0);
    EXPECT_EQ(zero.size(), 149u);
    EXPECT_EQ(sha256(zero), kGenerationZeroHash);
    EXPECT_EQ(test_support::readFile(fixture / "STATE-A"), zero);
    EXPECT_EQ(test_support::readFile(fixture / "SLOTTED"), slottedBytes(zero));
    EXPECT_EQ(test_support::permissionsOf(fixture / "SLOTTED"), 0400u);
    EXPECT_EQ(fixture.names(), (std::vector<std::string>{"BOOTSTRAP", "LOCK", "SLOTTED", "STATE-A"}));

    // Generation 1: an exclusive rename into the empty "STATE-B".
    advance(*store);
    // An envelope carries the hash of its predecessor, so the bytes of generation 1 depend on
    // those of generation 0.
    const std::string one = envelopeOf(stateAt(1), 1, sha256(zero));
    EXPECT_EQ(test_support::readFile(fixture / "STATE-B"), one);
    EXPECT_EQ(test_support::readFile(fixture / "STATE-A"), zero);

    // Generation 2: swapped into "STATE-A"; the displaced generation 0 goes.
    const ino_t zeroInode = inodeOf(fixture / "STATE-A");
    advance(*store);
    EXPECT_EQ(test_support::readFile(fixture / "STATE-A"), envelopeOf(stateAt(2), 2, sha256(one)));
    // A new inode shows that the slot got another file and was not rewritten in place, which a
    // stop could leave half written.
    EXPECT_NE(inodeOf(fixture / "STATE-A"), zeroInode);
    EXPECT_EQ(fixture.names(), (std::vector<std::string>{"BOOTSTRAP", "LOCK", "SLOTTED", "STATE-A", "STATE-B"}));
    // The marker keeps its anchor at generation 0.
    EXPECT_EQ(test_support::readFile(fixture / "SLOTTED"), slottedBytes(zero));

    // A body that changes nothing still advances the generation.
    store->update(neutralTrustedUnifiedActivationFaultInjector(), [](ActivationTestState&) {});
    EXPECT_EQ(test_support::readFile(fixture / "STATE-B"),
              envelopeOf(stateAt(2), 3, sha256(test_support::readFile(fixture / "STATE-A"))));
    EXPECT_EQ(store->read(), stateAt(2));
    EXPECT_TRUE(pendingNamesIn(fixture).empty());
}

TEST(TrustedActivationSave, UpdateAnswersTheBodysResultAndAFailingBodyWritesNothing) {
    ActivationRootFixture fixture;
    auto store = fixture.open();
    bootstrapRoot(*store, stateAt(0));
    // The body edits the state it is given, and what it returns becomes the result of update. It
    // changes the path alone, so the revision stays 0.
    const int answer = store->update(neutralTrustedUnifiedActivationFaultInjector(), [](ActivationTestState& state) {
        state.path = "c/d";
        return 7;
    });
    EXPECT_EQ(answer, 7);
    EXPECT_EQ(store->read(), stateAt(0, "c/d"));

    const RootPicture before = pictureOf(fixture);
    EXPECT_THROW(store->update(neutralTrustedUnifiedActivationFaultInjector(),
                               [](ActivationTestState& state) {
                                   // The state is changed before the throw, so a save that ran
                                   // anyway would show up as revision 9.
                                   state.revision = 9;
                                   throw std::runtime_error("body refused");
                               }),
                 std::runtime_error);
    EXPECT_EQ(pictureOf(fixture), before);
    EXPECT_EQ(store->read(), stateAt(0, "c/d"));
}

// A legacy "STATE" is always followed by generation 0 and a SLOTTED marker
// that binds it, also when the legacy envelope carries a generation of its
// own: continuing that generation would leave a lone slot without a marker,
// which every later selection refuses.
TEST(TrustedActivationSave, ASaveOverALegacyStateIsAFirstSlottedWrite) {
    struct Case {
        const char* name;
        std::string legacy;
    };
    // The second case would go on at generation 8 if the legacy number counted. Both cases expect
    // generation 0 instead.
    const std::vector<Case> cases{
        {"schema 1 without a generation", envelopeOf(stateAt(0), std::nullopt, std::nullopt, 1)},
        {"schema 1 with a generation and a predecessor",
         envelopeOf(stateAt(0), 7, std::string(64, 'c'), 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRootFixture fixture;
        fixture.plant("STATE", c.legacy);
        auto store = fixture.open();
        // The legacy state is accepted as the one to bootstrap: BOOTSTRAP is added for it and no
        // slot is written yet.
        EXPECT_EQ(bootstrapRoot(*store, stateAt(0)), stateAt(0));
        EXPECT_EQ(test_support::readFile(fixture / "BOOTSTRAP"), bootstrapBytes(stateAt(0)));

        advance(*store);
        // This save writes revision 1 at generation 0, so the revision runs one ahead of the
        // generation from here on. The envelope has no predecessor; the link to the old file sits
        // in the marker, which takes the legacy bytes as its third input.
        const std::string zero = envelopeOf(stateAt(1), 0);
        EXPECT_EQ(test_support::readFile(fixture / "STATE-A"), zero);
        EXPECT_EQ(test_support::readFile(fixture / "SLOTTED"), slottedBytes(zero, 0, c.legacy));
        EXPECT_EQ(fixture.names(), (std::vector<std::string>{"BOOTSTRAP", "LOCK", "SLOTTED", "STATE-A"}));

        advance(*store);
        EXPECT_EQ(test_support::readFile(fixture / "STATE-B"), envelopeOf(stateAt(2), 1, sha256(zero)));
        EXPECT_EQ(store->read(), stateAt(2));
    }
}

TEST(TrustedActivationSave, ReadAndUpdateNeedABootstrappedState) {
    struct Case {
        const char* name;
        std::function<void(const ActivationRootFixture&)> plant;
        TrustedUnifiedActivationError expected;
    };
    const std::string zero = envelopeOf(stateAt(0), 0);
    // BOOTSTRAP decides between the two errors. Without it the root counts as unprovisioned, even
    // when a slot and its marker are present; with it, a missing state is treated as erased, which
    // is corruption and not a fresh start.
    const std::vector<Case> cases{
        {"an empty root", [](const ActivationRootFixture&) {}, TrustedUnifiedActivationError::of(
                                                                    TrustedUnifiedActivationError::Case::unprovisioned)},
        {"a slotted state without BOOTSTRAP",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE-A", zero);
             f.plant("SLOTTED", slottedBytes(zero), 0400);
         },
         TrustedUnifiedActivationError::of(TrustedUnifiedActivationError::Case::unprovisioned)},
        {"BOOTSTRAP without a state",
         [](const ActivationRootFixture& f) { f.plant("BOOTSTRAP", bootstrapBytes(stateAt(0)), 0400); },
         corruptState("STATE erased after bootstrap")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRootFixture fixture;
        c.plant(fixture);
        auto store = fixture.open();
        // Taken after the opening, which adds LOCK, so that the comparison covers read and update
        // alone.
        const RootPicture before = pictureOf(fixture);
        expectActivationError([&] { store->read(); }, c.expected);
        expectActivationError([&] { advance(*store); }, c.expected);
        EXPECT_EQ(pictureOf(fixture), before);
    }
}

TEST(TrustedActivationSave, TheEnvelopeBoundIsInclusive) {
    // The padding that makes generation 1's envelope exactly 4 MiB.
    const std::size_t base = envelopeOf(stateAt(0, ""), 1, std::string(64, '0')).size();
    const std::size_t fits = 4194304 - base;
    struct Case {
        std::size_t pathLength;
        bool saved;
    };
    for (const Case c : {Case{fits, true}, Case{fits + 1, false}}) {
        SCOPED_TRACE(c.pathLength);
        ActivationRootFixture fixture;
        auto store = fixture.open();
        bootstrapRoot(*store, stateAt(0));
        const RootPicture before = pictureOf(fixture);
        const auto grow = [&](ActivationTestState& state) { state.path = std::string(c.pathLength, 'p'); };
        if (c.saved) {
            store->update(neutralTrustedUnifiedActivationFaultInjector(), grow);
            // Generation 1 belongs in "STATE-B". Its size equals the limit, so the bound itself is
            // accepted, and it can be read back.
            EXPECT_EQ(fs::file_size(fixture / "STATE-B"), 4194304u);
            EXPECT_EQ(store->read().path.size(), c.pathLength);
        } else {
            // Refused before any file is created.
            expectActivationError([&] { store->update(neutralTrustedUnifiedActivationFaultInjector(), grow); },
                                  corruptState("STATE capacity"));
            EXPECT_EQ(pictureOf(fixture), before);
        }
    }
}

TEST(TrustedActivationSave, TheLargestGenerationHasNoSuccessor) {
    ActivationRootFixture fixture;
    // The largest value is 2^64 - 1, an odd number, so it lies in "STATE-B" as the alternation
    // demands. Adding one would wrap to 0 and make the newest state look like the oldest, so the
    // save is refused.
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    const std::string older = envelopeOf(stateAt(0), last - 1, std::string(64, 'b'));
    const std::string newer = envelopeOf(stateAt(1), last, sha256(older));
    fixture.plant("STATE-A", older);
    fixture.plant("STATE-B", newer);
    // The marker still names the envelope of generation 0, which neither slot holds any more. That
    // is the normal state of a root after a few saves, and the read below accepts it.
    fixture.plant("SLOTTED", slottedBytes(envelopeOf(stateAt(0), 0)), 0400);
    fixture.plant("BOOTSTRAP", bootstrapBytes(stateAt(0)), 0400);
    auto store = fixture.open();
    EXPECT_EQ(store->read(), stateAt(1));
    const RootPicture before = pictureOf(fixture);
    expectActivationError([&] { advance(*store); }, corruptState("STATE generation"));
    EXPECT_EQ(pictureOf(fixture), before);
}

TEST(TrustedActivationSave, AStopAfterTheSwapLeavesThePredecessorUnderThePendingName) {
    ActivationRootFixture fixture;
    auto store = fixture.open();
    bootstrapRoot(*store, stateAt(0));
    advance(*store);
    const std::string zero = test_support::readFile(fixture / "STATE-A");

    EXPECT_THROW(store->update(stopAt(TrustedUnifiedActivationFailpoint::afterStateRenamed),
                               [](ActivationTestState& state) { state.revision = 2; }),
                 InjectedStop);
    // The swap exchanges the two names: the new file gets "STATE-A" and the pending name now holds
    // generation 0. The stop comes before that leaf is removed.
    const auto pending = pendingNamesIn(fixture);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(test_support::readFile(fixture / pending.front()), zero);
    EXPECT_EQ(test_support::readFile(fixture / "STATE-A"),
              envelopeOf(stateAt(2), 2, sha256(test_support::readFile(fixture / "STATE-B"))));

    // The next operation removes the leftover and sees the new generation.
    EXPECT_EQ(store->read(), stateAt(2));
    EXPECT_TRUE(pendingNamesIn(fixture).empty());
}

// The seams of a save that run the configured hook, each with a change made
// there by another writer of the root.
TEST(TrustedActivationSave, AChangeAtASeamStopsTheSaveWithItsOwnText) {
    struct Case {
        // Name of the seam as the store passes it to stateReadEffect. A misspelt one would not
        // fire, the save would succeed and the expected error would be missing.
        const char* phase;
        std::function<void(const ActivationRootFixture&)> disturb;
        TrustedUnifiedActivationError expected;
    };
    const auto rewriteSlotB = [](const ActivationRootFixture& f) {
        // Same length, other bytes: only the revalidation can see it.
        std::string bytes = test_support::readFile(f / "STATE-B");
        // Third byte from the end, turned to '1' if it was '0' and to '0' otherwise, so it differs
        // whatever it was.
        bytes[bytes.size() - 3] = bytes[bytes.size() - 3] == '0' ? '1' : '0';
        // No O_TRUNC, so the file keeps its inode and length. "STATE-B" has to exist, which limits
        // this change to seams after the new slot was published.
        UniqueFd fd(::open((f / "STATE-B").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    };
    const auto newSibling = [](const ActivationRootFixture& f) { f.plant(kPendingLeaf, "x"); };
    const auto replaceSlotA = [](const ActivationRootFixture& f) {
        const std::string bytes = test_support::readFile(f / "STATE-A");
        // The old file goes to a folder outside the root, so no extra name appears there. The
        // bytes under "STATE-A" stay the same and the inode changes: the store compares the file's
        // identity, not just its content.
        fs::rename(f / "STATE-A", f.tree() / "replaced");
        f.plant("STATE-A", bytes);
    };
    const auto replaceLock = [](const ActivationRootFixture& f) {
        fs::rename(f / "LOCK", f.tree() / "replaced");
        f.plant("LOCK", "");
    };
    const std::vector<Case> cases{
        {"before pending create", newSibling, corruptState("STATE sibling inventory changed before pending create")},
        {"before pending create", replaceSlotA,
         corruptState("STATE sibling inventory changed before pending create")},
        {"before STATE rename", newSibling, corruptState("STATE sibling inventory changed before STATE rename")},
        // The moved LOCK is no longer the file the section began with; the
        // proof while unwinding fails the same way and its error stands.
        {"before STATE rename", replaceLock, corruptState("LOCK changed while unwinding error")},
        {"after STATE root synchronized", rewriteSlotB, corruptState("STATE-B changed after canonical parse")},
        {"before STATE save acknowledgement", rewriteSlotB, corruptState("STATE-B changed after canonical parse")},
        // The fresh selection is proven first, and it sees the slot's new metadata.
        {"before update return", rewriteSlotB, corruptState("STATE sibling inventory changed before update return")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        ActivationRootFixture fixture;
        // Done with a plain store, before the hook is set, so that the change hits the save under
        // test and not the bootstrap.
        bootstrapRoot(*fixture.open(), stateAt(0));
        auto configuration = fixture.configuration();
        configuration.stateReadEffect = [&](const std::string& phase) {
            if (phase == c.phase) c.disturb(fixture);
        };
        auto store = fixture.open(configuration);
        expectActivationError([&] { advance(*store); }, c.expected);
    }
}

// Each barrier of a save reports its own failure and stops the save there;
// the next store still finds the old state or the new one.
TEST(TrustedActivationSave, EachFailedSyncStopsTheSaveWithItsOwnText) {
    struct Case {
        const char* name;
        bool swap;  // a save of generation 2 over generation 0; else the first save into an empty root
        int failing;  // which barrier of the save fails, counted from 1
        std::string error;
    };
    const std::vector<Case> cases{
        {"first save: the pending leaf", false, 1, "sync STATE"},
        {"first save: the marker's leaf", false, 2, "sync SLOTTED"},
        {"first save: the root before the marker's rename", false, 3, "sync SLOTTED"},
        {"first save: the root after the marker's rename", false, 4, "sync SLOTTED namespace"},
        {"first save: the root after the slot's rename", false, 5, "sync root"},
        {"swap: the pending leaf", true, 1, "sync STATE"},
        {"swap: the root after the slot's rename", true, 2, "sync root"},
        {"swap: the root after the predecessor's removal", true, 3, "sync displaced STATE predecessor removal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRootFixture fixture;
        // Two generations have to exist before a save can swap: with 0 in "STATE-A" and 1 in
        // "STATE-B", the next one, 2, displaces 0.
        if (c.swap) {
            auto store = fixture.open();
            bootstrapRoot(*store, stateAt(0));
            advance(*store);
        }
        int syncs = 0;
        bool armed = false;
        auto configuration = fixture.configuration();
        configuration.durabilityBarrier = trusted_durability::TrustedDurabilityBarrier(
            [&](int fd) {
                // The && keeps syncs at 0 until armed is set. With failing at 3, the calls
                // numbered 1 and 2 sync for real and the third reports EIO.
                if (armed && ++syncs == c.failing) {
                    errno = EIO;
                    return -1;
                }
                return ::fsync(fd);
            },
            [](int fd) { return ::fdatasync(fd); });
        auto store = fixture.open(configuration);
        expectActivationError(
            [&] {
                store->locked([&] {
                    // Only the save's own barriers are counted.
                    armed = true;
                    // save is called directly, so an empty root needs no BOOTSTRAP; update would
                    // refuse it as unprovisioned. It runs inside locked(), as do the other
                    // internal steps called in these tests.
                    store->save(ActivationTestStore::encodeState(stateAt(2)),
                                neutralTrustedUnifiedActivationFaultInjector());
                });
            },
            corruptState(c.error));
        // No barrier runs after the failed one: a save that went on would count further.
        EXPECT_EQ(syncs, c.failing);
        // The first-save roots have no BOOTSTRAP, so read would refuse them whatever the save left
        // behind.
        if (c.swap) {
            const ActivationTestState seen = fixture.open()->read();
            // Both outcomes are valid. A failure before the slot's rename leaves revision 1; one
            // after it can leave revision 2, since the rename is already visible.
            EXPECT_TRUE(seen == stateAt(1) || seen == stateAt(2)) << "revision " << seen.revision;
            EXPECT_TRUE(pendingNamesIn(fixture).empty());
        }
    }
}

// A pending name that is already taken is never written through: the
// exclusive create fails, for the state's leaf and for the marker's.
TEST(TrustedActivationSave, ATakenPendingNameFailsTheCreate) {
    const std::string taken = CountedUUIDs::pendingName(1);
    struct Case {
        const char* name;
        bool planted;  // a file planted under the first pending name; else the source repeats that name
        std::string error;
    };
    const std::vector<Case> cases{
        {"the state's leaf", true, "create STATE"},
        {"the marker's leaf", false, "create SLOTTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRootFixture fixture;
        auto configuration = fixture.configuration();
        // The same UUID comes back for the state's leaf and then for the marker's. In the
        // unplanted case the first create succeeds and the marker's, which comes second, finds the
        // name taken.
        configuration.uuidSource = [] { return std::string("00000000-0000-4000-8000-000000000001"); };
        if (c.planted) fixture.plant(taken, "planted");
        // Neither opening nor locked() clears pending leaves, so the planted file still holds the
        // name when the save starts.
        auto store = fixture.open(configuration);
        expectActivationError(
            [&] {
                store->locked([&] {
                    store->save(ActivationTestStore::encodeState(stateAt(0)),
                                neutralTrustedUnifiedActivationFaultInjector());
                });
            },
            corruptState(c.error));
        EXPECT_EQ(test_support::readFile(fixture / taken), c.planted ? "planted" : envelopeOf(stateAt(0), 0));
        EXPECT_EQ(fixture.names(), (std::vector<std::string>{taken, "LOCK"}));
    }
}

TEST(TrustedActivationSave, TheRefreshProvesThePendingLeafIsTheWritersOwn) {
    struct Case {
        const char* name;
        // Runs in place of the pending leaf's write, with its descriptor.
        std::function<void(const ActivationRootFixture&, int fd, const std::string& bytes)> write;
        TrustedUnifiedActivationError expected;
    };
    const auto pendingOf = [](const ActivationRootFixture& f) { return pendingNamesIn(f).front(); };
    const std::vector<Case> cases{
        {"a second pending leaf appears",
         [](const ActivationRootFixture& f, int fd, const std::string& bytes) {
             ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
             f.plant(kPendingLeaf, bytes);
         },
         corruptState("STATE inventory changed during pending create")},
        {"the leaf is replaced by a copy under its name",
         [&](const ActivationRootFixture& f, int fd, const std::string& bytes) {
             // The bytes are written through the descriptor first, so descriptor and name hold the
             // same content and differ in the file behind them.
             ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
             const std::string name = pendingOf(f);
             fs::rename(f / name, f.tree() / "moved-away");
             f.plant(name, bytes);
         },
         corruptState("pending STATE does not match writer descriptor")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRootFixture fixture;
        bootstrapRoot(*fixture.open(), stateAt(0));
        auto configuration = fixture.configuration();
        // Replaces the write call, so c.write has to write the bytes itself; the full count
        // returned makes the writer go on to the refresh. The root already has its marker, so the
        // state's leaf is the one thing written in this save.
        configuration.writeCall = [&](int fd, const void* buffer, std::size_t count) -> ssize_t {
            c.write(fixture, fd, std::string(static_cast<const char*>(buffer), count));
            return static_cast<ssize_t>(count);
        };
        auto store = fixture.open(configuration);
        expectActivationError([&] { advance(*store); }, c.expected);
        // Nothing was published: generation 0 is still the state.
        EXPECT_FALSE(fs::exists(fixture / "STATE-B"));
    }
}

TEST(TrustedActivationSave, AnExclusivePublicationNeverOverwritesASlotThatAppeared) {
    ActivationRootFixture fixture;
    auto store = fixture.open();
    bootstrapRoot(*store, stateAt(0));
    // Walks the steps of a save by hand, to get between the refresh and the publication: select,
    // create the leaf, write it, refresh, publish.
    store->locked([&] {
        using Files = trusted_core_service::TrustedActivationStateFiles;
        const auto selection = store->selectedEnvelope(nullptr);
        const std::string bytes = envelopeOf(stateAt(1), 1, selection.selected->envelopeHash());
        UniqueFd writer(::openat(store->rootFD(), kPendingLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                 Files::statePermissions));
        store->writeAll(writer.get(), bytes, "STATE");
        // The refresh comes after the write, as it checks the leaf against both the descriptor and
        // the bytes. Its result carries the proven leaf, without which publishPendingState
        // refuses.
        const auto refreshed = store->refreshSelectionAfterPendingCreate(selection, kPendingLeaf, writer.get(),
                                                                         "STATE-B", bytes);
        // The slot was free when the refresh ran. A rename that replaces its target would silently
        // drop this file; the exclusive one fails and leaves both files as they are.
        fixture.plant("STATE-B", "planted");
        expectActivationError(
            [&] { store->publishPendingState(refreshed, writer.get(), kPendingLeaf, "STATE-B", bytes); },
            corruptState("exclusive STATE publication"));
        EXPECT_EQ(test_support::readFile(fixture / "STATE-B"), "planted");
        EXPECT_EQ(test_support::readFile(fixture / kPendingLeaf), bytes);
    });
}

TEST(TrustedActivationSave, TheSlottedMarkerIsWrittenOnce) {
    ActivationRootFixture fixture;
    auto store = fixture.open();
    bootstrapRoot(*store, stateAt(0));
    const std::string zero = test_support::readFile(fixture / "STATE-A");
    const ino_t inode = inodeOf(fixture / "SLOTTED");
    store->locked([&] {
        TrustedActivationSlottedMarker marker;
        marker.anchorSlotName = "STATE-A";
        marker.anchorGeneration = 0;
        marker.anchorEnvelopeHash = sha256(zero);
        // An equal marker is a success: the existing one is returned and the file is not replaced,
        // as the unchanged inode shows at the end.
        const auto existing = store->writeSlottedMarker(marker, neutralTrustedUnifiedActivationFaultInjector());
        ASSERT_TRUE(existing);
        EXPECT_EQ(existing->marker(), marker);

        marker.legacyEnvelopeHash = std::string(64, 'a');
        expectActivationError(
            [&] { store->writeSlottedMarker(marker, neutralTrustedUnifiedActivationFaultInjector()); },
            corruptState("conflicting SLOTTED"));
    });
    EXPECT_EQ(inodeOf(fixture / "SLOTTED"), inode);
    EXPECT_EQ(test_support::readFile(fixture / "SLOTTED"), slottedBytes(zero));
    EXPECT_TRUE(pendingNamesIn(fixture).empty());
}

// "SLOTTED" is published from a synced 0400 pending leaf by an exclusive
// rename: a stop right after the rename leaves the complete marker, and a
// write that fails leaves only pending leaves the next operation removes.
TEST(TrustedActivationSave, TheSlottedMarkerIsNeverLeftEmptyOrTorn) {
    const std::string legacy = envelopeOf(stateAt(0), std::nullopt, std::nullopt, 1);
    const auto legacyRoot = [&](ActivationRootFixture& fixture) {
        fixture.plant("STATE", legacy);
        bootstrapRoot(*fixture.open(), stateAt(0));
    };
    {
        SCOPED_TRACE("stopped after the marker's rename");
        ActivationRootFixture fixture;
        legacyRoot(fixture);
        auto store = fixture.open();
        EXPECT_THROW(store->update(stopAt(TrustedUnifiedActivationFailpoint::afterSlottedMarkerFileSynced),
                                   [](ActivationTestState& state) { state.revision = 1; }),
                     InjectedStop);
        // Two files are prepared when the stop comes: the marker is in place, and generation 0
        // still waits under its pending name. One pending leaf, not two, shows that the marker's
        // leaf was renamed and not copied.
        const std::string zero = envelopeOf(stateAt(1), 0);
        EXPECT_EQ(test_support::readFile(fixture / "SLOTTED"), slottedBytes(zero, 0, legacy));
        EXPECT_EQ(test_support::permissionsOf(fixture / "SLOTTED"), 0400u);
        const auto pending = pendingNamesIn(fixture);
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(test_support::readFile(fixture / pending.front()), zero);
        // The marker-bound leaf is rolled forward and the legacy file goes.
        EXPECT_EQ(store->read(), stateAt(1));
        EXPECT_EQ(fixture.names(), (std::vector<std::string>{"BOOTSTRAP", "LOCK", "SLOTTED", "STATE-A"}));
    }
    // 0 leaves an empty marker leaf and 20 a torn one; neither may become visible under the name
    // "SLOTTED".
    for (const std::size_t kept : {std::size_t{0}, std::size_t{20}}) {
        SCOPED_TRACE("the marker's write failed after " + std::to_string(kept) + " bytes");
        ActivationRootFixture fixture;
        legacyRoot(fixture);
        auto configuration = fixture.configuration();
        configuration.writeCall = [&](int fd, const void* buffer, std::size_t count) -> ssize_t {
            const std::string bytes(static_cast<const char*>(buffer), count);
            // Picks out the marker's write by the first key of its JSON; the write of the state's
            // leaf goes through unchanged.
            if (!bytes.starts_with(R"({"anchorEnvelopeHash")")) return ::write(fd, buffer, count);
            if (kept > 0) {
                EXPECT_EQ(::write(fd, buffer, kept), static_cast<ssize_t>(kept));
            }
            // Zero bytes written is no progress, which the writer reports as an error instead of
            // trying again. With 20 kept, the leaf holds 20 bytes although the call returned 0.
            return 0;
        };
        auto store = fixture.open(configuration);
        expectActivationError([&] { advance(*store); }, corruptState("write SLOTTED"));
        EXPECT_FALSE(fs::exists(fixture / "SLOTTED"));
        EXPECT_EQ(pendingNamesIn(fixture).size(), 2u);

        auto again = fixture.open();
        // Without a marker the complete generation 0 leaf is not rolled forward, so the legacy
        // state is still the current one. In the case above the marker was in place and the leaf
        // became the state.
        EXPECT_EQ(again->read(), stateAt(0));
        EXPECT_TRUE(pendingNamesIn(fixture).empty());
        advance(*again);
        EXPECT_EQ(again->read(), stateAt(1));
        EXPECT_EQ(test_support::readFile(fixture / "SLOTTED"), slottedBytes(envelopeOf(stateAt(1), 0), 0, legacy));
    }
}

TEST(TrustedActivationSave, QuarantineRemovesExactlyTheLeafThatWasRead) {
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
    };
    // A stopped save can leave leaves of either mode, with or without content, so removal must not
    // depend on a parsable envelope.
    const std::vector<Case> cases{
        {"a state leaf", envelopeOf(stateAt(0), 0), 0600},
        {"a marker leaf", bootstrapBytes(stateAt(0)), 0400},
        {"an empty leaf", "", 0600},
        {"an empty marker leaf", "", 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRootFixture fixture;
        fixture.plant(kPendingLeaf, c.bytes, c.mode);
        auto store = fixture.open();
        store->locked([&] {
            UniqueFd fd(::openat(store->rootFD(), kPendingLeaf.c_str(), O_RDONLY | O_CLOEXEC));
            platform::files::FileStat identity;
            platform::files::statDescriptor(fd.get(), identity);
            // The snapshot is built from the known bytes and the descriptor's own stat, so name,
            // descriptor and snapshot agree and the removal goes through.
            const trusted_durability::TrustedDescriptorBoundReadSnapshot snapshot(
                platform::crypto::toBytes(c.bytes), identity);
            store->quarantineAndRemoveExactPendingLeaf(kPendingLeaf, fd.get(), snapshot);
        });
        EXPECT_EQ(fixture.names(), std::vector<std::string>{"LOCK"});
    }
}

TEST(TrustedActivationSave, QuarantineKeepsAFileThatTookTheLeafsName) {
    ActivationRootFixture fixture;
    const std::string bytes = envelopeOf(stateAt(0), 0);
    fixture.plant(kPendingLeaf, bytes);
    auto configuration = fixture.configuration();
    configuration.stateReadEffect = [&](const std::string& phase) {
        // At this phase the original has already been moved to its quarantine name, so the old
        // name is free and the newcomer can take it.
        if (phase == "after pending cleanup quarantine") fixture.plant(kPendingLeaf, "newcomer");
    };
    auto store = fixture.open(configuration);
    store->locked([&] {
        UniqueFd fd(::openat(store->rootFD(), kPendingLeaf.c_str(), O_RDONLY | O_CLOEXEC));
        const auto snapshot = store->descriptorBoundRead(fd.get(), kPendingLeaf, 0600, 4194304);
        expectActivationError([&] { store->quarantineAndRemoveExactPendingLeaf(kPendingLeaf, fd.get(), snapshot); },
                              insecureLayout("pending STATE replacement preserved"));
    });
    EXPECT_EQ(test_support::readFile(fixture / kPendingLeaf), "newcomer");
    // The quarantined original stays under its pending-shaped name.
    EXPECT_EQ(pendingNamesIn(fixture).size(), 2u);
}

// The quarantine name must have the pending shape and be free; otherwise
// the leaf is left where it was.
TEST(TrustedActivationSave, QuarantineNeedsAFreshPendingShapedName) {
    const std::string quarantine = CountedUUIDs::pendingName(7);
    struct Case {
        const char* name;
        std::string uuid;
        bool taken;  // a file already holds the quarantine name
    };
    // The third entry strips ".pending-" from the full name, as uuidSource supplies the UUID alone
    // and the store adds the prefix.
    const std::vector<Case> cases{
        {"not a UUID", "NOT-A-UUID", false},
        {"an upper-case UUID", "00000000-0000-4000-8000-00000000000A", false},
        {"a name already taken", quarantine.substr(std::string(".pending-").size()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRootFixture fixture;
        const std::string bytes = envelopeOf(stateAt(0), 0);
        fixture.plant(kPendingLeaf, bytes);
        if (c.taken) fixture.plant(quarantine, "occupant");
        auto configuration = fixture.configuration();
        configuration.uuidSource = [&c] { return c.uuid; };
        auto store = fixture.open(configuration);
        store->locked([&] {
            UniqueFd fd(::openat(store->rootFD(), kPendingLeaf.c_str(), O_RDONLY | O_CLOEXEC));
            const auto snapshot = store->descriptorBoundRead(fd.get(), kPendingLeaf, 0600, 4194304);
            expectActivationError(
                [&] { store->quarantineAndRemoveExactPendingLeaf(kPendingLeaf, fd.get(), snapshot); },
                insecureLayout("pending STATE quarantine"));
        });
        EXPECT_EQ(test_support::readFile(fixture / kPendingLeaf), bytes);
        if (c.taken) {
            EXPECT_EQ(test_support::readFile(fixture / quarantine), "occupant");
        }
    }
}

// Publication starts from the leaf the refresh proved; a selection without
// it, or holding other bytes, publishes nothing.
TEST(TrustedActivationSave, PublicationNeedsTheRefreshedLeaf) {
    ActivationRootFixture fixture;
    auto store = fixture.open();
    bootstrapRoot(*store, stateAt(0));
    const std::string bytes = envelopeOf(stateAt(1), 1, sha256(test_support::readFile(fixture / "STATE-A")));
    // Bytes and name are those a real save of generation 1 could produce, so each refusal below
    // comes from the one thing that is wrong in it.
    fixture.plant(kPendingLeaf, bytes);
    const auto before = pictureOf(fixture);
    store->locked([&] {
        const auto selection = store->selectedEnvelope(nullptr);
        UniqueFd writer(::openat(store->rootFD(), kPendingLeaf.c_str(), O_RDONLY | O_CLOEXEC));
        expectActivationError(
            [&] { store->publishPendingState(selection, writer.get(), kPendingLeaf, "STATE-B", bytes); },
            corruptState("pending STATE ownership lost before publication"));
        // A copy that holds the leaf, while selection stays without one. The two publications that
        // follow change one argument at a time: first the bytes, with a trailing space, then the
        // pending name.
        auto holding = selection;
        holding.pendingLeaf = store->loadEnvelope(kPendingLeaf, false, std::string("STATE-B"));
        ASSERT_TRUE(holding.pendingLeaf);
        expectActivationError(
            [&] { store->publishPendingState(holding, writer.get(), kPendingLeaf, "STATE-B", bytes + " "); },
            corruptState("pending STATE ownership lost before publication"));
        expectActivationError(
            [&] { store->publishPendingState(holding, writer.get(), CountedUUIDs::pendingName(2), "STATE-B", bytes); },
            corruptState("pending STATE ownership lost before publication"));
    });
    EXPECT_EQ(pictureOf(fixture), before);
}

TEST(TrustedActivationSave, OnlyASlotIsAPublishedState) {
    ActivationRootFixture fixture;
    auto store = fixture.open();
    bootstrapRoot(*store, stateAt(0));
    store->locked([&] {
        const auto slot = store->loadEnvelope("STATE-A", false, std::nullopt);
        ASSERT_TRUE(slot);
        EXPECT_NO_THROW(store->revalidateExactPublishedState(*slot, "seam"));
        // Everything but the name is taken from the valid slot, so the name is what fails. The
        // descriptor is duplicated because UniqueFd closes what it holds; sharing one number would
        // close it twice.
        const trusted_core_service::TrustedActivationLoadedEnvelope misnamed(
            kPendingLeaf, UniqueFd(::dup(slot->descriptor())), slot->snapshot(), slot->envelope(),
            slot->envelopeHash());
        expectActivationError([&] { store->revalidateExactPublishedState(misnamed, "seam"); },
                              corruptState("published STATE identity missing seam"));
    });
}

}  // namespace
}  // namespace orvel::activation_test::save_suite
