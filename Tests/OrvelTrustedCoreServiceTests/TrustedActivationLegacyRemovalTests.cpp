/*
 * Runs removeMarkerBoundLegacyState against real files in a fixture root and checks which names
 * each outcome leaves behind. LegacyRemovalRoot plants the starting files and opens a store whose
 * UUID source, durability barrier and read effect point back into that same object, so a test can
 * change the disk or throw at a named phase of the removal. The removal moves "STATE" to a pending
 * name, proves the file again, unlinks it and then syncs the root. In the cases here a failure
 * before the unlink leaves "STATE" or the quarantine name in the root, and a failure after it does
 * not bring the file back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ActivationRecordTestSupport.hpp"

namespace orvel::activation_test {
namespace {

using trusted_core_service::TrustedUnifiedActivationFailpoint;

// A root that finished its first slotted write over a legacy "STATE": the
// slot, its SLOTTED marker binding the legacy bytes, and the legacy file.
struct LegacyRemovalRoot {
    ActivationRootFixture fixture;
    CountedUUIDs uuids;
    RecordingBarrier recording;
    // An action runs when the store reports the phase of exactly that name; a phase with no entry
    // is just recorded.
    std::map<std::string, std::function<void()>> atPhase;
    std::vector<std::string> phases;
    std::vector<TrustedUnifiedActivationFailpoint> failpoints;
    // While this is empty it compares equal to no failpoint, so the removal runs through.
    std::optional<TrustedUnifiedActivationFailpoint> failAt;
    std::unique_ptr<ActivationTestStore> store;
    std::string legacy = legacyRecord(7);
    TrustedActivationSlottedMarker marker;

    LegacyRemovalRoot() {
        auto configuration = fixture.configuration();
        // The lambdas hold `this`, so the root must stay at one address for as long as its store
        // is in use.
        configuration.uuidSource = [this] { return uuids.next(); };
        configuration.durabilityBarrier = recording.barrier();
        configuration.stateReadEffect = [this](const std::string& phase) {
            // Recorded ahead of the action, so a phase whose action throws still shows up in
            // `phases`.
            phases.push_back(phase);
            if (const auto action = atPhase.find(phase); action != atPhase.end()) action->second();
        };
        store = fixture.open(configuration);
        const std::string slot = envelopeRecord(0, std::nullopt, 7);
        fixture.plant("STATE", legacy);
        fixture.plant("STATE-A", slot);
        marker.anchorSlotName = "STATE-A";
        marker.anchorGeneration = 0;
        marker.anchorEnvelopeHash = activationDigest(slot);
        marker.legacyEnvelopeHash = activationDigest(legacy);
        // Written from `marker` once. A test that changes `marker` later alters the argument of
        // remove() and leaves "SLOTTED" on disk as it was.
        fixture.plant("SLOTTED", TrustedActivationCanonical::data(marker), 0400);
    }

    void remove() {
        store->removeMarkerBoundLegacyState(marker, [this](TrustedUnifiedActivationFailpoint point) {
            failpoints.push_back(point);
            // The point is already recorded here, so `failpoints` includes the one that throws.
            if (point == failAt) throw TrustedUnifiedActivationError::injectedFailure(point);
        });
    }
    // Moves `name` away and puts a same-bytes copy with the same mode there.
    void replace(const std::string& name) {
        // Bytes and mode are read before the rename takes the name away. The first file lives on
        // as "moved", so its inode number cannot pass to the copy, and the two remain different
        // files although contents and mode agree.
        const std::string bytes = test_support::readFile(fixture / name);
        const mode_t mode = test_support::permissionsOf(fixture / name);
        fs::rename(fixture / name, fixture.tree() / "moved");
        fixture.plant(name, bytes, mode);
    }
};

TEST(TrustedActivationLegacyRemoval, TheBoundLegacyStateLeavesThroughAQuarantineName) {
    LegacyRemovalRoot root;
    root.remove();
    EXPECT_EQ(root.fixture.names(), (std::vector<std::string>{"LOCK", "SLOTTED", "STATE-A"}));
    EXPECT_EQ(root.phases, (std::vector<std::string>{"after parse STATE", "before legacy STATE cleanup quarantine",
                                                     "after legacy STATE cleanup quarantine",
                                                     "before legacy STATE cleanup unlink"}));
    EXPECT_EQ(root.failpoints, (std::vector<TrustedUnifiedActivationFailpoint>{
                                   TrustedUnifiedActivationFailpoint::afterLegacyStateUnlinked,
                                   TrustedUnifiedActivationFailpoint::afterLegacyStateRemovalSynced}));
    // One sync, of the root directory: removing a name changes the directory, so that is what has
    // to become durable.
    EXPECT_EQ(root.recording.synced, std::vector<int>{root.store->rootFD()});
}

TEST(TrustedActivationLegacyRemoval, WithoutALegacyStateNothingIsTouched) {
    LegacyRemovalRoot root;
    ::unlink((root.fixture / "STATE").c_str());
    // Captured after the test's own unlink, so a difference could come from remove() alone.
    const auto before = root.store->captureInventory();
    root.remove();
    EXPECT_EQ(root.store->captureInventory(), before);
    EXPECT_TRUE(root.failpoints.empty());
    EXPECT_TRUE(root.recording.synced.empty());
}

TEST(TrustedActivationLegacyRemoval, ALegacyStateTheMarkerDoesNotBindStays) {
    struct Case {
        const char* name;
        std::function<void(LegacyRemovalRoot&)> change;
    };
    // A missing hash and a wrong hash get the same refusal: a legacy file that the marker does not
    // vouch for is an error, unlike an absent one, which is accepted quietly.
    const std::vector<Case> cases{
        {"a marker without a legacy hash", [](LegacyRemovalRoot& r) { r.marker.legacyEnvelopeHash.reset(); }},
        {"a marker binding other bytes",
         [](LegacyRemovalRoot& r) { r.marker.legacyEnvelopeHash = activationDigest(legacyRecord(8)); }},
        {"another legacy file under the name", [](LegacyRemovalRoot& r) { r.fixture.plant("STATE", legacyRecord(9)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyRemovalRoot root;
        c.change(root);
        // Read after the change, because the third case rewrites "STATE" itself.
        const std::string bytes = test_support::readFile(root.fixture / "STATE");
        expectActivationError([&] { root.remove(); }, corruptState("legacy STATE differs from slotted marker"));
        EXPECT_EQ(test_support::readFile(root.fixture / "STATE"), bytes);
        EXPECT_TRUE(root.failpoints.empty());
    }
}

TEST(TrustedActivationLegacyRemoval, EachSeamProvesTheFileItRemoves) {
    // Every case starts with a fresh counter, so the quarantine is expected under the first
    // pending name.
    const std::string quarantine = CountedUUIDs::pendingName(1);
    struct Case {
        const char* name;
        std::function<void(LegacyRemovalRoot&)> arrange;
        TrustedUnifiedActivationError expected;
        std::vector<std::string> namesAfter;
    };
    const std::vector<std::string> legacyKept{"LOCK", "SLOTTED", "STATE", "STATE-A"};
    const std::vector<std::string> quarantined{quarantine, "LOCK", "SLOTTED", "STATE-A"};
    const std::vector<std::string> removed{"LOCK", "SLOTTED", "STATE-A"};
    const std::vector<Case> cases{
        {"STATE replaced before the quarantine",
         [](LegacyRemovalRoot& r) {
             // The copy has equal bytes and mode, so a check of contents alone would accept it.
             // The refusal comes before the move, and "STATE" keeps its name.
             r.atPhase["before legacy STATE cleanup quarantine"] = [&r] { r.replace("STATE"); };
         },
         corruptState("STATE changed after canonical parse"), legacyKept},
        {"the quarantine name already taken",
         [&](LegacyRemovalRoot& r) { r.fixture.plant(quarantine, "x"); },
         corruptState("quarantine marker-bound legacy STATE"),
         {quarantine, "LOCK", "SLOTTED", "STATE", "STATE-A"}},
        {"a quarantine name that is not a pending leaf name",
         [](LegacyRemovalRoot& r) {
             // The replacement store has neither the recording nor the phase hook, so this case is
             // judged by its error and the remaining names alone.
             r.store = r.fixture.open([&r] {
                 auto configuration = r.fixture.configuration();
                 configuration.uuidSource = [] { return std::string("NOT-A-UUID"); };
                 return configuration;
             }());
         },
         corruptState("quarantine marker-bound legacy STATE"), legacyKept},
        // A new "STATE" appears once the old one left its name.
        {"STATE planted after the quarantine",
         [](LegacyRemovalRoot& r) {
             // Both files must survive: the quarantined one is not unlinked once its old name is
             // in use again.
             r.atPhase["after legacy STATE cleanup quarantine"] = [&r] { r.fixture.plant("STATE", r.legacy); };
         },
         corruptState("legacy STATE replacement preserved"), {quarantine, "LOCK", "SLOTTED", "STATE", "STATE-A"}},
        {"the quarantined file opened to others",
         [&](LegacyRemovalRoot& r) {
             r.atPhase["after legacy STATE cleanup quarantine"] = [&r, quarantine] {
                 ::chmod((r.fixture / quarantine).c_str(), 0644);
             };
         },
         insecureLayout(quarantine), quarantined},
        {"the quarantined file replaced before the unlink",
         [&](LegacyRemovalRoot& r) {
             // The same swap as for "STATE", now under the quarantine name. It shows that the
             // proof is repeated after the move and not carried over from the first parse.
             r.atPhase["before legacy STATE cleanup unlink"] = [&r, quarantine] { r.replace(quarantine); };
         },
         corruptState(quarantine + " changed after canonical parse"), quarantined},
        {"a kill after the unlink",
         [](LegacyRemovalRoot& r) { r.failAt = TrustedUnifiedActivationFailpoint::afterLegacyStateUnlinked; },
         TrustedUnifiedActivationError::injectedFailure(TrustedUnifiedActivationFailpoint::afterLegacyStateUnlinked),
         removed},
        {"a failing root sync", [](LegacyRemovalRoot& r) { r.recording.failAt = 1; },
         corruptState("sync legacy STATE removal"), removed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyRemovalRoot root;
        c.arrange(root);
        expectActivationError([&] { root.remove(); }, c.expected);
        EXPECT_EQ(root.fixture.names(), c.namesAfter);
    }
}

TEST(TrustedActivationLegacyRemoval, AKillBetweenQuarantineAndUnlinkLeavesAPendingLeafTheSweepRemoves) {
    LegacyRemovalRoot root;
    // The exception stands in for a process death at this point; the removal must not tidy up or
    // move the file back on its way out.
    root.atPhase["after legacy STATE cleanup quarantine"] = [] { throw std::runtime_error("killed"); };
    EXPECT_THROW(root.remove(), std::runtime_error);
    const std::string quarantine = CountedUUIDs::pendingName(1);
    EXPECT_EQ(root.fixture.names(), (std::vector<std::string>{quarantine, "LOCK", "SLOTTED", "STATE-A"}));
    EXPECT_EQ(test_support::readFile(root.fixture / quarantine), root.legacy);

    // The sweep has to run without the throwing action.
    root.atPhase.clear();
    // The leftover is recognised as a pending leaf and deleted, which finishes the removal without
    // "STATE" coming back.
    root.store->reconcilePendingStateLeaves();
    EXPECT_EQ(root.fixture.names(), (std::vector<std::string>{"LOCK", "SLOTTED", "STATE-A"}));
}

}  // namespace
}  // namespace orvel::activation_test
