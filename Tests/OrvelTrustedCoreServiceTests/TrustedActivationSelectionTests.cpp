#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "ActivationRecordTestSupport.hpp"

namespace orvel::activation_test {
namespace {

using trusted_core_service::TrustedActivationStateSelection;

constexpr const char* kSelectedGenerationZeroHash = "90536c27f02edcc3849512335b4e82996692bc64c907dfe93c54653f4c3ccced";
constexpr std::uint64_t kLargestGeneration = std::numeric_limits<std::uint64_t>::max();

TrustedActivationStateSelection selectIn(ActivationTestStore& store) {
    return store.locked([&] { return store.selectedEnvelope(nullptr); });
}

std::vector<std::string> openedNames(const TrustedActivationStateSelection& selection) {
    std::vector<std::string> names;
    for (const auto& loaded : selection.opened) names.push_back(loaded->name());
    return names;
}

// Slot pair at generations g and g + 1, chained.
void plantPair(const ActivationRootFixture& f, std::uint64_t older) {
    const std::string first = envelopeRecord(older, older == 0 ? std::nullopt : std::optional(std::string(64, 'c')));
    f.plant(std::string(older % 2 == 0 ? "STATE-A" : "STATE-B"), first);
    f.plant(std::string(older % 2 == 0 ? "STATE-B" : "STATE-A"), envelopeRecord(older + 1, activationDigest(first), 1));
}

TEST(TrustedActivationSelection, TheCurrentEnvelopeFollowsTheSelectionTable) {
    const std::string generationZero = envelopeRecord(0);
    struct Case {
        const char* name;
        std::function<void(const ActivationRootFixture&)> plant;
        // The selected entry, "" for none; or the refusal.
        std::optional<std::string> selected;
        std::vector<std::string> opened;
        std::optional<TrustedUnifiedActivationError> expected;
    };
    const std::vector<Case> cases{
        {"only LOCK", [](const ActivationRootFixture&) {}, "", {}, std::nullopt},
        {"LOCK and BOOTSTRAP",
         [](const ActivationRootFixture& f) {
             f.plant("BOOTSTRAP", TrustedActivationCanonical::data(bootstrapMarker()), 0400);
         },
         "", {}, std::nullopt},
        {"a legacy STATE", [](const ActivationRootFixture& f) { f.plant("STATE", legacyRecord()); }, "STATE",
         {"STATE"}, std::nullopt},
        // Its generation is not the chain's: it is selected all the same.
        {"a legacy STATE with a generation",
         [](const ActivationRootFixture& f) { f.plant("STATE", legacyRecord(3, 5)); }, "STATE", {"STATE"},
         std::nullopt},
        {"a schema 2 envelope under STATE", [&](const ActivationRootFixture& f) { f.plant("STATE", generationZero); },
         std::nullopt, {}, corruptState("STATE digest")},
        {"a schema 1 envelope in STATE-A", [](const ActivationRootFixture& f) { f.plant("STATE-A", legacyRecord()); },
         std::nullopt, {}, corruptState("invalid STATE slot: STATE-A")},
        {"STATE-A at generation 0", [&](const ActivationRootFixture& f) { f.plant("STATE-A", generationZero); },
         "STATE-A", {"STATE-A"}, std::nullopt},
        {"STATE-A at generation 0 beside a legacy STATE",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE", legacyRecord());
             f.plant("STATE-A", generationZero);
         },
         "STATE-A", {"STATE-A"}, std::nullopt},
        {"STATE-A at generation 0 with a predecessor",
         [](const ActivationRootFixture& f) { f.plant("STATE-A", envelopeRecord(0, std::string(64, 'c'))); },
         std::nullopt, {}, corruptState("missing STATE predecessor slot")},
        {"only STATE-B",
         [&](const ActivationRootFixture& f) { f.plant("STATE-B", envelopeRecord(1, activationDigest(generationZero))); },
         std::nullopt, {}, corruptState("missing STATE predecessor slot")},
        {"only STATE-A at generation 2",
         [](const ActivationRootFixture& f) { f.plant("STATE-A", envelopeRecord(2, std::string(64, 'c'))); },
         std::nullopt, {}, corruptState("missing STATE predecessor slot")},
        {"generation 1 in STATE-A",
         [&](const ActivationRootFixture& f) { f.plant("STATE-A", envelopeRecord(1, activationDigest(generationZero))); },
         std::nullopt, {}, corruptState("invalid STATE slot: STATE-A")},
        {"generations 4 and 5 chained", [](const ActivationRootFixture& f) { plantPair(f, 4); }, "STATE-B",
         {"STATE-A", "STATE-B"}, std::nullopt},
        {"generations 5 and 6 chained", [](const ActivationRootFixture& f) { plantPair(f, 5); }, "STATE-A",
         {"STATE-B", "STATE-A"}, std::nullopt},
        {"the largest generation after its predecessor",
         [](const ActivationRootFixture& f) { plantPair(f, kLargestGeneration - 1); }, "STATE-B",
         {"STATE-A", "STATE-B"}, std::nullopt},
        {"generations 4 and 7",
         [](const ActivationRootFixture& f) {
             const std::string four = envelopeRecord(4, std::string(64, 'c'));
             f.plant("STATE-A", four);
             f.plant("STATE-B", envelopeRecord(7, activationDigest(four)));
         },
         std::nullopt, {}, corruptState("STATE slot chain or rollback")},
        {"generations 4 and 5 with a wrong link",
         [](const ActivationRootFixture& f) {
             f.plant("STATE-A", envelopeRecord(4, std::string(64, 'c')));
             f.plant("STATE-B", envelopeRecord(5, std::string(64, 'd')));
         },
         std::nullopt, {}, corruptState("STATE slot chain or rollback")},
        // Generation 0 after the largest one would wrap; the order by
        // generation makes it the older slot, and 0 has no such successor.
        {"generation 0 chained to the largest generation",
         [](const ActivationRootFixture& f) {
             const std::string last = envelopeRecord(kLargestGeneration, std::string(64, 'c'));
             f.plant("STATE-B", last);
             f.plant("STATE-A", envelopeRecord(0, activationDigest(last)));
         },
         std::nullopt, {}, corruptState("STATE slot chain or rollback")},
        {"both slots invalid",
         [](const ActivationRootFixture& f) {
             f.plant("STATE-A", legacyRecord());
             f.plant("STATE-B", "{}");
         },
         std::nullopt, {}, corruptState("invalid STATE slot: STATE-A,STATE-B")},
        {"a slot with a space in its JSON",
         [&](const ActivationRootFixture& f) {
             std::string spaced = generationZero;
             spaced.insert(spaced.find(':') + 1, " ");
             f.plant("STATE-A", spaced);
         },
         std::nullopt, {}, corruptState("invalid STATE slot: STATE-A")},
        {"a slot whose state hash does not match",
         [&](const ActivationRootFixture& f) {
             std::string wrong = generationZero;
             wrong.replace(wrong.find("857d"), 4, "857e");
             f.plant("STATE-A", wrong);
         },
         std::nullopt, {}, corruptState("invalid STATE slot: STATE-A")},
        {"SLOTTED without any state file",
         [](const ActivationRootFixture& f) {
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, kSelectedGenerationZeroHash), 0400);
         },
         std::nullopt, {}, corruptState("STATE erased after slotted migration")},
        {"SLOTTED beside only a legacy STATE",
         [](const ActivationRootFixture& f) {
             f.plant("STATE", legacyRecord());
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, kSelectedGenerationZeroHash), 0400);
         },
         std::nullopt, {}, corruptState("STATE erased after slotted migration")},
        {"SLOTTED anchored at STATE-B with an even generation",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE-A", generationZero);
             f.plant("SLOTTED", slottedRecord("STATE-B", 0, kSelectedGenerationZeroHash), 0400);
         },
         std::nullopt, {}, corruptState("SLOTTED contents")},
        {"SLOTTED with an upper-case anchor hash",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE-A", generationZero);
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, std::string(63, 'a') + "A"), 0400);
         },
         std::nullopt, {}, corruptState("SLOTTED contents")},
        {"SLOTTED that is not JSON",
         [&](const ActivationRootFixture& f) { f.plant("SLOTTED", "{\"anchor", 0400); }, std::nullopt, {},
         corruptState("SLOTTED decode")},
        {"SLOTTED with mode 0600",
         [&](const ActivationRootFixture& f) {
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, kSelectedGenerationZeroHash), 0600);
         },
         std::nullopt, {}, insecureLayout("SLOTTED")},
        {"SLOTTED with a second link",
         [&](const ActivationRootFixture& f) {
             f.plant("SLOTTED", slottedRecord("STATE-A", 0, kSelectedGenerationZeroHash), 0400);
             ::link((f / "SLOTTED").c_str(), (f.tree() / "second").c_str());
         },
         std::nullopt, {}, insecureLayout("SLOTTED")},
        {"SLOTTED as a symbolic link",
         [&](const ActivationRootFixture& f) {
             test_support::writeFile(f.tree() / "target", slottedRecord("STATE-A", 0, kSelectedGenerationZeroHash),
                                     0400);
             fs::create_symlink(f.tree() / "target", f / "SLOTTED");
         },
         std::nullopt, {}, corruptState("open SLOTTED")},
        {"SLOTTED as a FIFO", [](const ActivationRootFixture& f) { ::mkfifo((f / "SLOTTED").c_str(), 0400); },
         std::nullopt, {}, insecureLayout("SLOTTED")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRootFixture fixture;
        const auto store = fixture.open();
        c.plant(fixture);
        if (c.expected) {
            expectActivationError([&] { selectIn(*store); }, *c.expected);
            continue;
        }
        const auto selection = selectIn(*store);
        if (c.selected->empty()) {
            EXPECT_FALSE(selection.selected);
        } else {
            ASSERT_TRUE(selection.selected);
            EXPECT_EQ(selection.selected->name(), *c.selected);
            EXPECT_EQ(selection.selected->envelopeHash(),
                      activationDigest(test_support::readFile(fixture / *c.selected)));
        }
        EXPECT_EQ(openedNames(selection), c.opened);
        EXPECT_FALSE(selection.pendingLeaf);
        EXPECT_EQ(static_cast<bool>(selection.bootstrapMarker), fs::exists(fixture / "BOOTSTRAP"));
        EXPECT_EQ(selection.inventory, store->captureInventory());
    }
}

TEST(TrustedActivationSelection, PlantedEntriesAreRefusedAtEveryStateName) {
    const std::string valid = envelopeRecord(0);
    struct Attack {
        const char* name;
        std::function<void(const ActivationRootFixture&, const std::string& entry)> plant;
        // The legacy load's own error, with `entry` for the name.
        std::function<TrustedUnifiedActivationError(const std::string& entry)> legacyError;
        bool needsRoot = false;
    };
    const auto layout = [](const char* suffix) {
        return [suffix](const std::string& entry) { return insecureLayout(entry + suffix); };
    };
    const std::vector<Attack> attacks{
        {"a symbolic link",
         [&](const ActivationRootFixture& f, const std::string& entry) {
             test_support::writeFile(f.tree() / "target", valid);
             fs::create_symlink(f.tree() / "target", f / entry);
         },
         [](const std::string& entry) { return corruptState("open " + entry); }},
        {"a hard link",
         [&](const ActivationRootFixture& f, const std::string& entry) {
             f.plant(entry, valid);
             ::link((f / entry).c_str(), (f.tree() / "second").c_str());
         },
         layout("")},
        {"a FIFO", [](const ActivationRootFixture& f, const std::string& entry) { ::mkfifo((f / entry).c_str(), 0600); },
         layout("")},
        {"mode 0640", [&](const ActivationRootFixture& f, const std::string& entry) { f.plant(entry, valid, 0640); },
         layout("")},
        {"mode 0644", [&](const ActivationRootFixture& f, const std::string& entry) { f.plant(entry, valid, 0644); },
         layout("")},
        {"an extended ACL",
         [&](const ActivationRootFixture& f, const std::string& entry) {
             f.plant(entry, valid);
             ASSERT_EQ(addSilentExtendedAcl(f / entry), 0);
         },
         layout(" ACL")},
        {"a user attribute",
         [&](const ActivationRootFixture& f, const std::string& entry) {
             f.plant(entry, valid);
             ASSERT_EQ(test_support::setAttribute(f / entry, "user.note", "x"), 0);
         },
         layout(" xattrs")},
        {"the nodump flag",
         [&](const ActivationRootFixture& f, const std::string& entry) {
             f.plant(entry, valid);
             ASSERT_EQ(addInodeFlag(f / entry, FS_NODUMP_FL), 0);
         },
         layout(" flags")},
        {"a foreign owner",
         [&](const ActivationRootFixture& f, const std::string& entry) {
             f.plant(entry, valid);
             ASSERT_EQ(::chown((f / entry).c_str(), 4242, 4242), 0);
         },
         layout(""), true},
    };
    for (const auto& attack : attacks) {
        if (attack.needsRoot && !test_support::runningAsRoot()) continue;  // chown to another user needs CAP_CHOWN
        SCOPED_TRACE(attack.name);
        for (const std::string slot : {"STATE-A", "STATE-B"}) {
            ActivationRootFixture fixture;
            const auto store = fixture.open();
            attack.plant(fixture, slot);
            expectActivationError([&] { selectIn(*store); }, corruptState("invalid STATE slot: " + slot));
        }
        // The legacy load reports its own error.
        ActivationRootFixture fixture;
        const auto store = fixture.open();
        attack.plant(fixture, "STATE");
        expectActivationError([&] { selectIn(*store); }, attack.legacyError("STATE"));
    }
}

TEST(TrustedActivationSelection, LoadingProvesTheFileAndBindsItsHash) {
    ActivationRootFixture fixture;
    const auto store = fixture.open();
    const std::string generationZero = envelopeRecord(0);
    fixture.plant("STATE-A", generationZero);
    const auto loaded = store->loadEnvelope("STATE-A", false, std::nullopt);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name(), "STATE-A");
    EXPECT_EQ(loaded->envelopeHash(), kSelectedGenerationZeroHash);
    EXPECT_EQ(loaded->envelope().generation, std::uint64_t{0});
    EXPECT_EQ(ActivationTestStore::decodeState(loaded->envelope().state.value), ActivationTestState{});
    EXPECT_FALSE(store->loadEnvelope("STATE-B", false, std::nullopt));

    // A pending leaf is held to the slot it is expected in.
    const std::string leaf = CountedUUIDs::pendingName(1);
    fixture.plant(leaf, envelopeRecord(1, kSelectedGenerationZeroHash));
    expectActivationError([&] { store->loadEnvelope(leaf, false, std::string("STATE-A")); },
                          corruptState(leaf + " digest"));
    EXPECT_TRUE(store->loadEnvelope(leaf, false, std::string("STATE-B")));
    // Without the permission the legacy schema is refused even under "STATE".
    fixture.plant("STATE", legacyRecord());
    expectActivationError([&] { store->loadEnvelope("STATE", false, std::nullopt); }, corruptState("STATE digest"));
    EXPECT_TRUE(store->loadEnvelope("STATE", true, std::nullopt));
    // A state that is not the store's state type does not decode.
    fixture.plant("STATE-B", R"({"generation":1,"schemaVersion":2,"state":{"x":1},"stateHash":"0"})");
    expectActivationError([&] { store->loadEnvelope("STATE-B", false, std::nullopt); },
                          corruptState("STATE-B decode"));
}

// The store remembers the bytes it has proven canonical, but each later load
// still holds those bytes to its own name, schema permission and expected
// slot, and any other bytes, even of the same length, are proven afresh.
TEST(TrustedActivationSelection, BytesProvenEarlierAreStillHeldToEachLoadsOwnRules) {
    std::string sameLengthOtherState = envelopeRecord(0);
    sameLengthOtherState.replace(sameLengthOtherState.find("a/b"), 3, "a/c");
    std::string spacedCopy = envelopeRecord(0);
    spacedCopy.insert(spacedCopy.find(',') + 1, " ");
    const std::string leaf = CountedUUIDs::pendingName(1);
    struct Case {
        const char* name;
        std::string provenAs;  // loaded first under this name, legacy permitted for "STATE"
        std::string proven;
        std::string loadedAs;
        std::string loaded;
        bool permitsLegacySchema;
        std::optional<std::string> expectedSlot;
        std::string error;  // empty: the second load succeeds
    };
    const std::vector<Case> cases{
        {"generation 0 again under STATE-B", "STATE-A", envelopeRecord(0), "STATE-B", envelopeRecord(0), false,
         std::nullopt, "STATE-B digest"},
        {"generation 0 as a leaf expected in STATE-B", "STATE-A", envelopeRecord(0), leaf, envelopeRecord(0), false,
         std::string("STATE-B"), leaf + " digest"},
        {"generation 0 as a leaf expected in STATE-A", "STATE-A", envelopeRecord(0), leaf, envelopeRecord(0), false,
         std::string("STATE-A"), ""},
        {"a legacy envelope without the permission", "STATE", legacyRecord(), "STATE", legacyRecord(), false,
         std::nullopt, "STATE digest"},
        {"a legacy envelope under a slot name", "STATE", legacyRecord(), "STATE-A", legacyRecord(), false,
         std::nullopt, "STATE-A digest"},
        {"other bytes of the same length", "STATE-A", envelopeRecord(0), "STATE-A", sameLengthOtherState, false,
         std::nullopt, "STATE-A digest"},
        {"a non-canonical copy", "STATE-A", envelopeRecord(0), "STATE-A", spacedCopy, false,
         std::nullopt, "STATE-A digest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRootFixture fixture;
        const auto store = fixture.open();
        store->locked([&] {
            fixture.plant(c.provenAs, c.proven);
            ASSERT_TRUE(store->loadEnvelope(c.provenAs, c.provenAs == "STATE", std::nullopt));
            if (c.loadedAs == c.provenAs) fs::remove(fixture / c.provenAs);
            fixture.plant(c.loadedAs, c.loaded);
            if (c.error.empty()) {
                const auto loaded = store->loadEnvelope(c.loadedAs, c.permitsLegacySchema, c.expectedSlot);
                ASSERT_TRUE(loaded);
                EXPECT_EQ(loaded->name(), c.loadedAs);
                EXPECT_EQ(loaded->envelopeHash(), activationDigest(c.loaded));
            } else {
                expectActivationError(
                    [&] { store->loadEnvelope(c.loadedAs, c.permitsLegacySchema, c.expectedSlot); },
                    corruptState(c.error));
            }
        });
    }
}

TEST(TrustedActivationSelection, ALoadedFileChangedAfterItsParseIsRefused) {
    ActivationRootFixture fixture;
    auto configuration = fixture.configuration();
    std::vector<std::string> phases;
    std::string replaceAt;
    configuration.stateReadEffect = [&](const std::string& phase) {
        phases.push_back(phase);
        if (phase != replaceAt) return;
        const std::string name = phase.substr(std::string("after parse ").size());
        const std::string bytes = test_support::readFile(fixture / name);
        fs::rename(fixture / name, fixture.tree() / "moved");
        fixture.plant(name, bytes, test_support::permissionsOf(fixture.tree() / "moved"));
    };
    const auto store = fixture.open(configuration);
    fixture.plant("STATE-A", envelopeRecord(0));
    fixture.plant("SLOTTED", slottedRecord("STATE-A", 0, kSelectedGenerationZeroHash), 0400);

    replaceAt = "after parse STATE-A";
    expectActivationError([&] { store->loadEnvelope("STATE-A", false, std::nullopt); },
                          corruptState("STATE-A changed after canonical parse"));
    replaceAt = "after parse SLOTTED";
    expectActivationError([&] { store->loadSlottedMarker(); }, corruptState("SLOTTED changed after canonical parse"));

    replaceAt.clear();
    phases.clear();
    const auto selection = selectIn(*store);
    EXPECT_EQ(phases, (std::vector<std::string>{"after parse SLOTTED", "after parse STATE-A", "after selection"}));
    ASSERT_TRUE(selection.slottedMarker);
    EXPECT_EQ(selection.slottedMarker->marker().anchorEnvelopeHash, kSelectedGenerationZeroHash);
}

TEST(TrustedActivationSelection, TheRootIsReprovenAfterEachParseAndAtEachPhase) {
    struct Case {
        const char* seam;  // the hook phase at which a new sibling appears
        TrustedUnifiedActivationError expected;
    };
    const std::vector<Case> cases{
        {"after parse SLOTTED", corruptState("STATE sibling inventory changed after SLOTTED parse")},
        // A slot whose boundary does not hold is an invalid slot; so is every
        // later one, since the root stays changed.
        {"after parse STATE-A", corruptState("invalid STATE slot: STATE-A,STATE-B")},
        {"after parse STATE-B", corruptState("invalid STATE slot: STATE-B")},
        {"after selection", corruptState("STATE sibling inventory changed after selection")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seam);
        ActivationRootFixture fixture;
        auto configuration = fixture.configuration();
        configuration.stateReadEffect = [&](const std::string& phase) {
            if (phase == c.seam) fixture.plant(CountedUUIDs::pendingName(9), "x");
        };
        const auto store = fixture.open(configuration);
        plantPair(fixture, 0);
        fixture.plant("SLOTTED", slottedRecord("STATE-A", 0, activationDigest(envelopeRecord(0))), 0400);
        expectActivationError([&] { selectIn(*store); }, c.expected);
    }

    // LOCK replaced at a seam: the lock boundary of the next proof fails.
    ActivationRootFixture fixture;
    auto configuration = fixture.configuration();
    configuration.stateReadEffect = [&](const std::string& phase) {
        if (phase != "after selection") return;
        fs::rename(fixture / "LOCK", fixture.tree() / "old-lock");
        fixture.plant("LOCK", "");
    };
    const auto store = fixture.open(configuration);
    expectActivationError([&] { selectIn(*store); }, corruptState("LOCK changed while unwinding error"));
}

TEST(TrustedActivationSelection, ASelectionIsProvenAgainAtALaterPhase) {
    ActivationRootFixture fixture;
    const auto store = fixture.open();
    plantPair(fixture, 0);
    fixture.plant("BOOTSTRAP", TrustedActivationCanonical::data(bootstrapMarker()), 0400);
    store->locked([&] {
        const auto selection = store->selectedEnvelope(nullptr);
        EXPECT_NO_THROW(store->validateSelection(selection, "probe"));

        auto lost = selection;
        lost.selected = store->loadEnvelope("STATE-B", false, std::nullopt);  // equal, but another object
        expectActivationError([&] { store->validateSelection(lost, "probe"); },
                              corruptState("STATE selection lost probe"));
        auto missing = selection;
        missing.selected = nullptr;
        expectActivationError([&] { store->validateSelection(missing, "probe"); },
                              corruptState("STATE selection missing probe"));

        // A changed slot changes the inventory first.
        appendInPlace(fixture / "STATE-A", " ");
        expectActivationError([&] { store->validateSelection(selection, "probe"); },
                              corruptState("STATE sibling inventory changed probe"));
    });

    // The boundary check alone: the same parent and siblings.
    store->locked([&] {
        const auto parent = store->captureStateParent();
        const auto inventory = store->captureInventory();
        EXPECT_NO_THROW(store->validateStateBoundary(parent, inventory, "probe"));
        fixture.plant(CountedUUIDs::pendingName(3), "x");
        expectActivationError([&] { store->validateStateBoundary(parent, inventory, "probe"); },
                              corruptState("STATE sibling inventory changed probe"));
    });
}

}  // namespace
}  // namespace orvel::activation_test
