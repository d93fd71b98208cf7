#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ActivationRecordTestSupport.hpp"

namespace orvel::activation_test {
namespace {

using trusted_core_service::TrustedActivationStateSelection;

const std::string kLeafOne = CountedUUIDs::pendingName(101);
const std::string kLeafTwo = CountedUUIDs::pendingName(102);

// A root with counted UUIDs, a recording barrier and hooks by phase.
struct ReconciledRoot {
    ActivationRootFixture fixture;
    CountedUUIDs uuids;
    RecordingBarrier recording;
    std::map<std::string, std::function<void()>> atPhase;
    std::vector<std::string> probed;
    std::unique_ptr<ActivationTestStore> store;

    ReconciledRoot() {
        auto configuration = fixture.configuration();
        configuration.uuidSource = [this] { return uuids.next(); };
        configuration.durabilityBarrier = recording.barrier();
        configuration.stateReadEffect = [this](const std::string& phase) {
            if (const auto action = atPhase.find(phase); action != atPhase.end()) action->second();
        };
        configuration.directoryReadProbe = [this](const std::string& context) -> std::optional<int> {
            if (probed.empty() || probed.back() != context) probed.push_back(context);
            return std::nullopt;
        };
        store = fixture.open(configuration);
    }

    // What every read, update and bootstrap does first, then the selection.
    TrustedActivationStateSelection reconcileAndSelect() {
        return store->locked([&] {
            store->reconcileSlottedState();
            store->reconcilePendingStateLeaves();
            store->validateInventory();
            return store->selectedEnvelope(nullptr);
        });
    }
    std::size_t rootSyncs() const {
        return static_cast<std::size_t>(
            std::count(recording.synced.begin(), recording.synced.end(), store->rootFD()));
    }
};

std::string hashOf(const std::string& bytes) { return activationDigest(bytes); }

void plantChainedPair(const ActivationRootFixture& f, std::uint64_t older, const std::string& olderSlot,
                      const std::string& newerSlot) {
    const std::string first = envelopeRecord(older, older == 0 ? std::nullopt : std::optional(std::string(64, 'c')));
    f.plant(olderSlot, first);
    f.plant(newerSlot, envelopeRecord(older + 1, hashOf(first), 1));
}

TEST(TrustedActivationReconciliation, EveryRootShapeEndsWithOneStateOrARefusal) {
    const std::string zero = envelopeRecord(0);
    const std::string legacy = legacyRecord(4);
    struct Case {
        const char* name;
        std::function<void(const ActivationRootFixture&)> plant;
        std::optional<TrustedUnifiedActivationError> expected;
        std::string selected;             // "" for none
        std::vector<std::string> names;   // root entries after a success
        std::function<void(const ActivationRootFixture&)> check;
    };
    const std::vector<Case> cases{
        {"no marker, no slots: a legacy STATE stays current and pending leaves go",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE", legacy);
             f.plant(kLeafOne, zero);
             f.plant(kLeafTwo, "never parsed");
         },
         std::nullopt, "STATE", {"LOCK", "STATE"}, nullptr},
        {"no marker beside STATE-A and a legacy STATE: the marker binds it, then it goes",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE", legacy);
             f.plant("STATE-A", zero);
         },
         std::nullopt, "STATE-A", {"LOCK", "SLOTTED", "STATE-A"},
         [&](const ActivationRootFixture& f) {
             EXPECT_EQ(test_support::readFile(f / "SLOTTED"),
                       slottedRecord("STATE-A", 0, hashOf(zero), hashOf(legacy)));
             EXPECT_EQ(test_support::permissionsOf(f / "SLOTTED"), 0400u);
         }},
        {"no marker beside a slot pair: anchored at the current slot",
         [](const ActivationRootFixture& f) { plantChainedPair(f, 4, "STATE-A", "STATE-B"); }, std::nullopt,
         "STATE-B", {"LOCK", "SLOTTED", "STATE-A", "STATE-B"},
         [](const ActivationRootFixture& f) {
             EXPECT_EQ(test_support::readFile(f / "SLOTTED"),
                       slottedRecord("STATE-B", 5, hashOf(test_support::readFile(f / "STATE-B"))));
         }},
        {"no marker beside a lone STATE-B", [&](const ActivationRootFixture& f) { f.plant("STATE-B", envelopeRecord(1, hashOf(zero))); },
         corruptState("missing STATE predecessor slot"), "", {}, nullptr},
        {"a marker and nothing else",
         [&](const ActivationRootFixture& f) { f.plant("SLOTTED", slottedRecord("STATE-A", 0, hashOf(zero)), 0400); },
         corruptState("STATE erased after slotted migration"), "", {}, nullptr},
        {"a marker and its slot beside the bound legacy STATE: it goes",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE", legacy);
             f.plant("STATE-A", zero);
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, hashOf(zero), hashOf(legacy)), 0400);
         },
         std::nullopt, "STATE-A", {"LOCK", "SLOTTED", "STATE-A"}, nullptr},
        {"a marker and its slot beside a legacy STATE it does not bind",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE", legacy);
             f.plant("STATE-A", zero);
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, hashOf(zero)), 0400);
         },
         corruptState("legacy STATE differs from slotted marker"), "", {}, nullptr},
        {"a marker ahead of the slots",
         [&](const ActivationRootFixture& f) {
             plantChainedPair(f, 4, "STATE-A", "STATE-B");
             f.plant("SLOTTED", slottedRecord("STATE-A", 6, std::string(64, 'e')), 0400);
         },
         corruptState("slotted marker generation rollback"), "", {}, nullptr},
        {"a marker whose anchor slot holds other bytes at its generation",
         [&](const ActivationRootFixture& f) {
             plantChainedPair(f, 2, "STATE-A", "STATE-B");
             f.plant("SLOTTED", slottedRecord("STATE-B", 3, std::string(64, 'e')), 0400);
         },
         corruptState("slotted marker anchor differs"), "", {}, nullptr},
        {"a marker whose anchor slot later saves overwrote",
         [&](const ActivationRootFixture& f) {
             plantChainedPair(f, 4, "STATE-A", "STATE-B");
             f.plant("SLOTTED", slottedRecord("STATE-B", 3, std::string(64, 'e')), 0400);
         },
         std::nullopt, "STATE-B", {"LOCK", "SLOTTED", "STATE-A", "STATE-B"}, nullptr},
        {"a marker, no slot, its anchor pending: rolled forward and the legacy STATE goes",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE", legacy);
             f.plant(kLeafOne, zero);
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, hashOf(zero), hashOf(legacy)), 0400);
         },
         std::nullopt, "STATE-A", {"LOCK", "SLOTTED", "STATE-A"}, nullptr},
        {"the anchor pending beside a leaf of the same generation with other bytes",
         [&](const ActivationRootFixture& f) {
             f.plant(kLeafOne, envelopeRecord(0, std::nullopt, 9));
             f.plant(kLeafTwo, zero);
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, hashOf(zero)), 0400);
         },
         std::nullopt, "STATE-A", {"LOCK", "SLOTTED", "STATE-A"},
         [&](const ActivationRootFixture& f) { EXPECT_EQ(test_support::readFile(f / "STATE-A"), zero); }},
        {"two pending leaves that both match",
         [&](const ActivationRootFixture& f) {
             f.plant(kLeafOne, zero);
             f.plant(kLeafTwo, zero);
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, hashOf(zero)), 0400);
         },
         corruptState("marker-bound pending STATE"), "", {}, nullptr},
        {"no pending leaf that matches",
         [&](const ActivationRootFixture& f) {
             f.plant(kLeafOne, envelopeRecord(0, std::nullopt, 9));
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, hashOf(zero)), 0400);
         },
         corruptState("marker-bound pending STATE"), "", {}, nullptr},
        {"a pending leaf of the other slot's parity",
         [&](const ActivationRootFixture& f) {
             f.plant(kLeafOne, envelopeRecord(1, hashOf(zero)));
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, hashOf(zero)), 0400);
         },
         corruptState(kLeafOne + " digest"), "", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReconciledRoot root;
        c.plant(root.fixture);
        if (c.expected) {
            expectActivationError([&] { root.reconcileAndSelect(); }, *c.expected);
            continue;
        }
        const auto selection = root.reconcileAndSelect();
        if (c.selected.empty()) {
            EXPECT_FALSE(selection.selected);
        } else {
            ASSERT_TRUE(selection.selected);
            EXPECT_EQ(selection.selected->name(), c.selected);
        }
        EXPECT_EQ(root.fixture.names(), c.names);
        if (c.check) c.check(root.fixture);
        // A second pass finds nothing to do.
        const auto inventory = root.store->captureInventory();
        root.reconcileAndSelect();
        EXPECT_EQ(root.store->captureInventory(), inventory);
    }
}

TEST(TrustedActivationReconciliation, TheRolledForwardSlotIsTheProvenLeafItself) {
    ReconciledRoot root;
    const std::string zero = envelopeRecord(0);
    root.fixture.plant(kLeafOne, zero);
    root.fixture.plant("SLOTTED", slottedRecord("STATE-A", 0, hashOf(zero)), 0400);
    const auto inode = root.store->capturePresence(kLeafOne)->inode;
    root.store->locked([&] { root.store->reconcileSlottedState(); });
    EXPECT_EQ(root.store->capturePresence("STATE-A")->inode, inode);
    EXPECT_EQ(root.fixture.names(), (std::vector<std::string>{"LOCK", "SLOTTED", "STATE-A"}));
    EXPECT_EQ(root.rootSyncs(), 1u);
    // The two listings around the rename, then the selection that proves
    // the marker against the published slot.
    EXPECT_EQ(root.probed, (std::vector<std::string>{"activation-slotted-recovery-inventory",
                                                     "activation-slotted-recovery-prepublication",
                                                     "activation-state-inventory"}));
}

TEST(TrustedActivationReconciliation, TheRecoveryRenameIsGuardedByItsLastProofs) {
    const std::string zero = envelopeRecord(0);
    struct Case {
        const char* name;
        std::function<void(ReconciledRoot&)> change;
        TrustedUnifiedActivationError expected;
    };
    const std::vector<Case> cases{
        {"a slot appeared", [&](ReconciledRoot& r) { r.fixture.plant("STATE-A", zero); },
         corruptState("recover marker-bound STATE")},
        {"another pending leaf appeared", [&](ReconciledRoot& r) { r.fixture.plant(kLeafTwo, zero); },
         corruptState("recover marker-bound STATE")},
        {"the marker was replaced",
         [&](ReconciledRoot& r) {
             fs::rename(r.fixture / "SLOTTED", r.fixture.tree() / "moved");
             r.fixture.plant("SLOTTED", slottedRecord("STATE-A", 0, hashOf(zero)), 0400);
         },
         corruptState("SLOTTED changed after canonical parse")},
        {"the leaf was replaced",
         [&](ReconciledRoot& r) {
             fs::rename(r.fixture / kLeafOne, r.fixture.tree() / "moved");
             r.fixture.plant(kLeafOne, zero);
         },
         corruptState(kLeafOne + " changed after canonical parse")},
        {"LOCK was replaced",
         [&](ReconciledRoot& r) {
             fs::rename(r.fixture / "LOCK", r.fixture.tree() / "old-lock");
             r.fixture.plant("LOCK", "");
         },
         corruptState("LOCK changed while unwinding error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReconciledRoot root;
        root.fixture.plant(kLeafOne, zero);
        root.fixture.plant("SLOTTED", slottedRecord("STATE-A", 0, hashOf(zero)), 0400);
        root.atPhase["before marker-bound pending recovery rename"] = [&] { c.change(root); };
        expectActivationError([&] { root.store->locked([&] { root.store->reconcileSlottedState(); }); }, c.expected);
        // Nothing was renamed onto the anchor slot by the recovery.
        EXPECT_TRUE(fs::exists(root.fixture / kLeafOne));
    }
}

TEST(TrustedActivationReconciliation, TheSweepRemovesEveryPendingLeafWithoutParsingIt) {
    ReconciledRoot root;
    root.fixture.plant(kLeafOne, envelopeRecord(0));
    root.fixture.plant(CountedUUIDs::pendingName(103), TrustedActivationCanonical::data(bootstrapMarker()), 0400);
    // Left by a kill between the create and the write, or a power loss
    // before the sync.
    root.fixture.plant(CountedUUIDs::pendingName(104), "");
    root.fixture.plant(CountedUUIDs::pendingName(105), "", 0400);
    root.fixture.plant(kLeafTwo, "{torn");
    root.store->reconcilePendingStateLeaves();
    EXPECT_EQ(root.fixture.names(), std::vector<std::string>{"LOCK"});
    EXPECT_EQ(root.rootSyncs(), 1u);
    EXPECT_EQ(root.probed, std::vector<std::string>{"activation-pending-inventory"});

    // Nothing to remove: no sync.
    root.recording.synced.clear();
    root.store->reconcilePendingStateLeaves();
    EXPECT_TRUE(root.recording.synced.empty());
}

TEST(TrustedActivationReconciliation, ABootstrapWriteCutShortIsSweptAway) {
    ReconciledRoot root;
    root.recording.failAt = 1;
    expectActivationError([&] { root.store->writeBootstrapMarker(bootstrapMarker()); },
                          corruptState("sync BOOTSTRAP"));
    EXPECT_EQ(root.fixture.names(), (std::vector<std::string>{CountedUUIDs::pendingName(1), "LOCK"}));
    root.recording.failAt.reset();
    root.store->reconcilePendingStateLeaves();
    EXPECT_EQ(root.fixture.names(), std::vector<std::string>{"LOCK"});
    EXPECT_TRUE(root.store->writeBootstrapMarker(bootstrapMarker()));
}

TEST(TrustedActivationReconciliation, TheSweepRefusesALeafItCannotProveAndKeepsIt) {
    struct Case {
        const char* name;
        std::function<void(const ActivationRootFixture&)> plant;
        TrustedUnifiedActivationError expected;
    };
    const std::vector<Case> cases{
        {"mode 0644", [](const ActivationRootFixture& f) { f.plant(kLeafOne, "x", 0644); }, insecureLayout(kLeafOne)},
        {"mode 0440", [](const ActivationRootFixture& f) { f.plant(kLeafOne, "x", 0440); }, insecureLayout(kLeafOne)},
        {"two links",
         [](const ActivationRootFixture& f) {
             f.plant(kLeafOne, "x");
             ::link((f / kLeafOne).c_str(), (f.tree() / "second").c_str());
         },
         insecureLayout(kLeafOne)},
        {"a symbolic link",
         [](const ActivationRootFixture& f) {
             test_support::writeFile(f.tree() / "target", "x");
             fs::create_symlink(f.tree() / "target", f / kLeafOne);
         },
         insecureLayout("pending STATE")},
        {"a FIFO", [](const ActivationRootFixture& f) { ::mkfifo((f / kLeafOne).c_str(), 0600); },
         insecureLayout(kLeafOne)},
        {"a directory", [](const ActivationRootFixture& f) { fs::create_directory(f / kLeafOne); },
         insecureLayout(kLeafOne)},
        {"an extended ACL",
         [](const ActivationRootFixture& f) {
             f.plant(kLeafOne, "x");
             ASSERT_EQ(addSilentExtendedAcl(f / kLeafOne), 0);
         },
         insecureLayout(kLeafOne + " ACL")},
        {"the nodump flag",
         [](const ActivationRootFixture& f) {
             f.plant(kLeafOne, "x");
             ASSERT_EQ(addInodeFlag(f / kLeafOne, FS_NODUMP_FL), 0);
         },
         insecureLayout(kLeafOne + " flags")},
        {"a name that is not a canonical UUID",
         [](const ActivationRootFixture& f) { f.plant(".pending-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", "x"); },
         insecureLayout("pending STATE name")},
        {"a name that is not UTF-8", [](const ActivationRootFixture& f) { f.plant(".pending-\xFF", "x"); },
         insecureLayout("pending STATE name")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReconciledRoot root;
        c.plant(root.fixture);
        const auto before = root.fixture.names();
        expectActivationError([&] { root.store->reconcilePendingStateLeaves(); }, c.expected);
        EXPECT_EQ(root.fixture.names(), before);
    }
}

TEST(TrustedActivationReconciliation, TheSweepReportsItsReadAndSyncFailures) {
    for (const int probed : {EIO, 0}) {
        ActivationRootFixture fixture;
        auto configuration = fixture.configuration();
        configuration.directoryReadProbe = [probed](const std::string& context) -> std::optional<int> {
            return context == "activation-pending-inventory" ? std::optional(probed) : std::nullopt;
        };
        const auto store = fixture.open(configuration);
        expectActivationError([&] { store->reconcilePendingStateLeaves(); },
                              insecureLayout("pending STATE inventory read"));
    }
    ReconciledRoot root;
    root.fixture.plant(kLeafOne, "x");
    root.recording.failAt = 1;
    expectActivationError([&] { root.store->reconcilePendingStateLeaves(); }, corruptState("sync pending STATE removal"));
    EXPECT_EQ(root.fixture.names(), std::vector<std::string>{"LOCK"});
}

TEST(TrustedActivationReconciliation, ASweepCutShortLeavesALeafTheNextSweepRemoves) {
    ReconciledRoot root;
    root.fixture.plant(kLeafOne, envelopeRecord(0));
    root.atPhase["after pending cleanup quarantine"] = [] { throw std::runtime_error("killed"); };
    EXPECT_THROW(root.store->reconcilePendingStateLeaves(), std::runtime_error);
    EXPECT_EQ(root.fixture.names(), (std::vector<std::string>{CountedUUIDs::pendingName(1), "LOCK"}));
    root.atPhase.clear();
    root.store->reconcilePendingStateLeaves();
    EXPECT_EQ(root.fixture.names(), std::vector<std::string>{"LOCK"});
}

}  // namespace
}  // namespace orvel::activation_test
