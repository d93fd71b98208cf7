/*
 * Checks how a bootstrap recovery marker is written to bytes, how those bytes are read back, and
 * which malformed or inconsistent states the reader refuses. A marker is built from a fixed
 * configuration, serialised into an envelope with a checksum, and decoded against the same
 * configuration, so the tests share that configuration as their reference point. The large table
 * breaks one or two things at a time and pins the outcome name, which also fixes the order in
 * which the rules apply. The remaining tests cover the phase names with their ranking, and the
 * copy of a store configuration into the binding that a marker carries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedBootstrapRecords.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "ProtectedCoreTestSupport.hpp"

namespace orvel::trusted_core {
namespace {

using protected_core_testing::adoptionMarker;
using protected_core_testing::intentMarker;
using protected_core_testing::lifecycleOutcome;
using protected_core_testing::text;

TrustedProtectedStoreConfiguration vectorConfiguration() {
    // The limits and intervals are left as injected() sets them, and they end up in the written
    // bytes. Changing one of those defaults therefore changes the checksum, and possibly the size,
    // expected by the intent vector below.
    return TrustedProtectedStoreConfiguration::injected("/tmp/qb/v1", 501);
}

BootstrapRecoveryMarker vectorIntent() {
    // Version 1 goes with an empty last member, the legacy adoption. The time and build are
    // constants so that the serialised bytes are the same on each run.
    return {1, BootstrapRecoveryPhase::intent, BootstrapConfigurationBinding::of(vectorConfiguration()),
            {std::string(32, 'a') + std::string(32, 'b'), 1'700'000'000'000, "build-1"}, std::nullopt};
}

// "ab" 32 times.
std::string abStoreID() {
    std::string id;
    for (int i = 0; i < 32; ++i) id += "ab";
    return id;
}

TEST(TrustedProtectedCoreBootstrapRecords, IntentVectorHasItsChecksumAndSize) {
    BootstrapRecoveryMarker marker = vectorIntent();
    // Both identifiers are 64 characters, so this swap leaves the size alone, but the checksum
    // covers the identifier and the expected hash holds only for the alternating form.
    marker.initialization.storeID = abStoreID();
    const auto state = bootstrapRecoveryStateData(marker);
    // The hash is taken over the marker bytes alone, not the whole envelope. Its first eight
    // digits, 2c1c89cd, appear again below as the start of the envelope's checksum member, which
    // ties the two functions together.
    EXPECT_EQ(trusted_ipc::TrustedIPCSHA256::hex(bootstrapRecoveryMarkerData(marker)),
              "2c1c89cdafe98cdb6ce90398b69690fb5052d36806ef48777f1bf74060e4786d");
    // An exact size catches an added space, member or escape anywhere in the text, including the
    // parts that the searches below do not look at.
    EXPECT_EQ(state.size(), 618u);
    // The key orders the format fixes, "/" unescaped, no legacyAdoption member.
    const std::string written = text(state);
    EXPECT_TRUE(written.starts_with("{\"checksum\":\"2c1c89cd"));
    // Keys stand in alphabetical order within each object, not in the order of the struct's
    // fields. The checksum depends on this text, so reordering keys would change it even with
    // equal values.
    EXPECT_NE(written.find("\"marker\":{\"configuration\":{\"checkpointIntervalRecords\":256,\"createIfMissing\":true,"
                           "\"expectedOwnerID\":501,\"maximumRebindRequestTombstonesPerMount\":8,"
                           "\"maximumRenewReplaysPerLease\":8,\"maximumRetiredLeases\":64,\"maximumRetiredMounts\":32,"
                           "\"replayRetentionMilliseconds\":2592000000,\"requireCanonicalProductionRoot\":false,"
                           "\"rootPath\":\"/tmp/qb/v1\"},\"initialization\":{\"createdAtMilliseconds\":1700000000000,"
                           "\"createdByBuild\":\"build-1\",\"storeID\":\""),
              std::string::npos);
    // The two versions are separate: the inner one belongs to the marker and can differ between
    // kinds of marker, the outer one belongs to the envelope.
    EXPECT_TRUE(written.ends_with("\"phase\":\"intent\",\"version\":1},\"version\":1}"));
    // An absent adoption is left out rather than written as null. The last row of the table below
    // shows that a null member is refused on reading.
    EXPECT_EQ(written.find("legacyAdoption"), std::string::npos);
    EXPECT_EQ(decodeBootstrapRecoveryState(state, vectorConfiguration()), marker);
}

// The adoption marker is the form that carries a legacyAdoption object, which sorts between
// initialization and phase. Only fragments are compared here, while the equality after decoding
// covers the values.
TEST(TrustedProtectedCoreBootstrapRecords, AdoptionMarkerRoundTripsWithItsKeyOrder) {
    const auto configuration = vectorConfiguration();
    const BootstrapRecoveryMarker marker = adoptionMarker(configuration);
    const auto state = bootstrapRecoveryStateData(marker);
    EXPECT_EQ(decodeBootstrapRecoveryState(state, configuration), marker);
    const std::string written = text(state);
    EXPECT_NE(written.find("\"legacyAdoption\":{\"enrollment\":{"), std::string::npos);
    EXPECT_NE(written.find("\"formatFloor\":\"protected-store-v1@fc2e8371\",\"formatFloorSchemaVersion\":1,\"head\":{"),
              std::string::npos);
    EXPECT_NE(written.find("\"historicalProducerProvenance\":false,\"journalInventory\":{\"entryCount\":3,"
                           "\"sortedNamesSHA256\":"),
              std::string::npos);
    // The closing brace followed by the phase shows that rootInventory is the last key of the
    // adoption, and that this marker is already at the completed phase.
    EXPECT_NE(written.find("\"rootInventory\":[\"HEAD\",\"journal\",\"store.lock\"]},\"phase\":\"completed\""),
              std::string::npos);
}

// Replaces the first occurrence of `from` in the bytes.
std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
    const auto at = bytes.find(from);
    // A missing pattern is reported here and the bytes come back unchanged. The check before
    // replace() matters because passing npos as the position would throw std::out_of_range.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
}

TEST(TrustedProtectedCoreBootstrapRecords, ReadingRulesDecideInOrder) {
    const auto configuration = vectorConfiguration();
    // Each call builds a new marker, so a row can alter its own copy without affecting the rows
    // after it.
    const auto intent = [] { return vectorIntent(); };
    const auto adoption = [&] { return adoptionMarker(configuration); };
    // Serialising after a field has been altered gives a checksum that matches the altered marker,
    // so such rows get past the checksum and reach the rule about the field. Rows that use
    // replaced() edit the finished text instead, and the checksum in it stays that of the original
    // marker.
    const auto bytesOf = [](const BootstrapRecoveryMarker& marker) { return text(bootstrapRecoveryStateData(marker)); };
    struct Row {
        const char* name;
        // The functions hold references to the local configuration and helpers, so they must run
        // before this test returns, as the loop at the end does.
        std::function<std::string()> bytes;
        const char* outcome;
    };
    // In these rows, invalidLayout answers text that is not in the exact written form, and values
    // that break the structure or do not fit the configuration. The name corruptState answers
    // identifiers, hashes and build names that are badly formed. Rows expecting "ok" sit mostly
    // next to a limit, to show that the value just inside it is accepted.
    const std::vector<Row> rows = {
        {"intent as written", [&] { return bytesOf(intent()); }, "ok"},
        {"adoption as written", [&] { return bytesOf(adoption()); }, "ok"},
        {"not JSON", [] { return std::string("{\"checksum\":"); }, "invalidLayout"},
        {"empty", [] { return std::string(); }, "invalidLayout"},
        {"space after a colon",
         [&] { return replaced(bytesOf(intent()), "\"phase\":\"intent\"", "\"phase\": \"intent\""); }, "invalidLayout"},
        {"trailing newline", [&] { return bytesOf(intent()) + "\n"; }, "invalidLayout"},
        {"escaped slash", [&] { return replaced(bytesOf(intent()), "/tmp/qb/v1", "\\/tmp\\/qb\\/v1"); },
         "invalidLayout"},
        {"extra key", [&] { return replaced(bytesOf(intent()), "{\"checksum\"", "{\"a\":1,\"checksum\""); },
         "invalidLayout"},
        {"number in another form",
         [&] { return replaced(bytesOf(intent()), "\"checkpointIntervalRecords\":256", "\"checkpointIntervalRecords\":256.0"); },
         "invalidLayout"},
        {"envelope version 2",
         [&] { return replaced(bytesOf(intent()), "\"version\":1},\"version\":1}", "\"version\":1},\"version\":2}"); },
         "invalidLayout"},
        {"checksum digit changed", [&] { return replaced(bytesOf(intent()), "{\"checksum\":\"", "{\"checksum\":\"0"); },
         "invalidLayout"},
        {"unknown phase",
         [&] {
             // The name is only one letter longer than a known one, so a reader that matched
             // prefixes would take it for intent.
             const std::string bytes = bytesOf(intent());
             return replaced(bytes, "\"phase\":\"intent\"", "\"phase\":\"intents\"");
         },
         "invalidLayout"},
        {"configuration of another root",
         [&] {
             // The marker is consistent in itself and has a matching checksum. It is refused
             // because its binding differs from the configuration passed to the decoder.
             auto marker = intent();
             marker.configuration.rootPath = "/tmp/qb/v2";
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"configuration with another interval",
         [&] {
             auto marker = intent();
             marker.configuration.checkpointIntervalRecords = 255;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"version 1 with an adoption",
         [&] {
             auto marker = adoption();
             // Adoption and version must agree in both directions: version 1 may not carry an
             // adoption, and a later row shows that version 2 may not lack one.
             marker.version = 1;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"version 3",
         [&] {
             auto marker = intent();
             marker.version = 3;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"version 2 at initialized",
         [&] {
             auto marker = adoption();
             // Only the phase changes here, from completed to initialized, the phase directly
             // before it. An adoption marker is not accepted at that earlier phase.
             marker.phase = BootstrapRecoveryPhase::initialized;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"version 2 without adoption",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption.reset();
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"another format floor",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption->formatFloor = "protected-store-v1@fc2e8372";
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"historical provenance",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption->historicalProducerProvenance = true;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"root inventory in another order",
         [&] {
             auto marker = adoption();
             // The names are the same three, so this shows that the list is compared as a sequence
             // and not as a set.
             marker.legacyAdoption->rootInventory = {"journal", "HEAD", "store.lock"};
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"head sequence 1",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption->head.sequence = 1;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"head protocol floor 1",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption->head.protocolFloor = 1;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"4096 journal entries",
         [&] {
             auto marker = adoption();
             // The journal count may run from 1 to 4096: this row is the upper end, and the next
             // two step outside with 4097 and 0.
             marker.legacyAdoption->journalInventory.entryCount = 4096;
             return bytesOf(marker);
         },
         "ok"},
        {"4097 journal entries",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption->journalInventory.entryCount = 4097;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"no journal entries",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption->journalInventory.entryCount = 0;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"upper-case head hash",
         [&] {
             auto marker = adoption();
             // The length of 64 is right and C is a hexadecimal digit, so only the letter case
             // makes this hash unacceptable.
             marker.legacyAdoption->head.receiptHash = std::string(64, 'C');
             return bytesOf(marker);
         },
         "corruptState"},
        {"short names hash",
         [&] {
             auto marker = adoption();
             // The opposite case to the row above: the letters are lower case, but the hash is one
             // character short.
             marker.legacyAdoption->journalInventory.sortedNamesSHA256 = std::string(63, 'd');
             return bytesOf(marker);
         },
         "corruptState"},
        {"enrolment with a bad view hash",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption->enrollment.currentViewHash = "view";
             return bytesOf(marker);
         },
         "corruptState"},
        {"store identifier in upper case",
         [&] {
             auto marker = intent();
             marker.initialization.storeID = std::string(64, 'A');
             return bytesOf(marker);
         },
         "corruptState"},
        {"build with two dots in a row",
         [&] {
             auto marker = intent();
             // Dots are allowed inside a build name, as the next row shows with build.1.2, but not
             // two together, and a later row refuses one at the start.
             marker.initialization.createdByBuild = "build..1";
             return bytesOf(marker);
         },
         "corruptState"},
        {"build with single dots",
         [&] {
             auto marker = intent();
             marker.initialization.createdByBuild = "build.1.2";
             return bytesOf(marker);
         },
         "ok"},
        {"build of 256 bytes",
         [&] {
             auto marker = intent();
             // One byte past the limit; a later row accepts 255 bytes of the same letter.
             marker.initialization.createdByBuild = std::string(256, 'b');
             return bytesOf(marker);
         },
         "corruptState"},
        {"negative creation time",
         [&] {
             auto marker = intent();
             // A negative time counts as a layout error, unlike the badly formed identifier and
             // build rows around it. The combined row near the end relies on that difference.
             marker.initialization.createdAtMilliseconds = -1;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"owner above 32 bits",
         [&] { return replaced(bytesOf(intent()), "\"expectedOwnerID\":501", "\"expectedOwnerID\":4294967797"); },
         "invalidLayout"},
        {"format floor schema version 2",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption->formatFloorSchemaVersion = 2;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"root inventory without store.lock",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption->rootInventory = {"HEAD", "journal"};
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"head schema version 2",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption->head.schemaVersion = 2;
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"build beginning with a dot",
         [&] {
             auto marker = intent();
             marker.initialization.createdByBuild = ".build";
             return bytesOf(marker);
         },
         "corruptState"},
        {"build of 255 bytes",
         [&] {
             auto marker = intent();
             marker.initialization.createdByBuild = std::string(255, 'b');
             return bytesOf(marker);
         },
         "ok"},
        // The first failing rule decides.
        {"another root and an upper-case store identifier",
         [&] {
             // Alone, the root gives invalidLayout and the identifier corruptState. The result
             // shows that the configuration is compared before the identifier is examined. The
             // next two rows show the same for the version and for the phase.
             auto marker = intent();
             marker.configuration.rootPath = "/tmp/qb/v2";
             marker.initialization.storeID = std::string(64, 'A');
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"version 3 and an upper-case store identifier",
         [&] {
             auto marker = intent();
             marker.version = 3;
             marker.initialization.storeID = std::string(64, 'A');
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"version 2 at initialized and an upper-case store identifier",
         [&] {
             auto marker = adoption();
             marker.phase = BootstrapRecoveryPhase::initialized;
             marker.initialization.storeID = std::string(64, 'A');
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"4097 journal entries and an upper-case head hash",
         [&] {
             auto marker = adoption();
             // The count is checked before the hash: the hash alone would give corruptState, yet
             // the outcome is invalidLayout.
             marker.legacyAdoption->journalInventory.entryCount = 4097;
             marker.legacyAdoption->head.receiptHash = std::string(64, 'C');
             return bytesOf(marker);
         },
         "invalidLayout"},
        {"upper-case head hash and a bad enrolment",
         [&] {
             auto marker = adoption();
             marker.legacyAdoption->head.receiptHash = std::string(64, 'C');
             marker.legacyAdoption->enrollment.accountID = "";
             return bytesOf(marker);
         },
         "corruptState"},
        {"bad store identifier and a negative creation time",
         [&] {
             // Here the order shows the other way round. The negative time alone gives
             // invalidLayout, so corruptState means that the store identifier is checked before
             // the creation time.
             auto marker = intent();
             marker.initialization.storeID = "store";
             marker.initialization.createdAtMilliseconds = -1;
             return bytesOf(marker);
         },
         "corruptState"},
        {"legacy adoption written as null",
         [&] { return replaced(bytesOf(intent()), "\"phase\":\"intent\"", "\"legacyAdoption\":null,\"phase\":\"intent\""); },
         "invalidLayout"},
    };
    for (const auto& row : rows) {
        // The bytes are made inside the loop, so a failed replacement is reported while its own
        // row is running. The decoder always gets the unaltered configuration, which is what makes
        // the rows with another root or interval mismatches.
        const std::string bytes = row.bytes();
        EXPECT_EQ(lifecycleOutcome([&] {
                      decodeBootstrapRecoveryState(platform::crypto::toBytes(bytes), configuration);
                  }),
                  row.outcome)
            << row.name;
    }
}

TEST(TrustedProtectedCoreBootstrapRecords, PhasesHaveTheirNamesAndOnlyRise) {
    // The position in this list is the numeric value of the phase, from 0 for intent to 8 for
    // completed. Inserting or moving an enumerator breaks the cast below unless this list moves
    // with it.
    const std::vector<std::string> names = {"intent",
                                            "rootDurable",
                                            "journalDurable",
                                            "initialRecordFileDurable",
                                            "initialRecordPublished",
                                            "initialHeadFileDurable",
                                            "initialHeadRenamed",
                                            "initialized",
                                            "completed"};
    for (std::size_t index = 0; index < names.size(); ++index) {
        const auto phase = static_cast<BootstrapRecoveryPhase>(index);
        EXPECT_EQ(rawValue(phase), names[index]);
        EXPECT_EQ(bootstrapRecoveryPhase(names[index]), phase);
        // Raising keeps the later of the two phases. Intent (0) and rootDurable (1) move up to
        // journalDurable (2), while journalDurable itself and the later ones, such as completed
        // (8), stay where they are.
        EXPECT_EQ(raisedPhase(phase, BootstrapRecoveryPhase::journalDurable),
                  index < 2 ? BootstrapRecoveryPhase::journalDurable : phase);
    }
    // Lookup is exact: a capital letter or a trailing space yields no phase instead of a near
    // match.
    EXPECT_FALSE(bootstrapRecoveryPhase("Intent"));
    EXPECT_FALSE(bootstrapRecoveryPhase("completed "));
}

TEST(TrustedProtectedCoreBootstrapRecords, BindingCopiesEveryConfiguredField) {
    TrustedProtectedStoreConfiguration configuration = TrustedProtectedStoreConfiguration::injected("/x/y", 7);
    // From here each value differs from what injected() gives, as the intent vector shows (true,
    // false, 256 and so on), so a field that was not copied would show up. The four maxima are 1
    // to 4, so a swap among them is noticed too.
    configuration.createIfMissing = false;
    configuration.requireCanonicalProductionRoot = true;
    configuration.checkpointIntervalRecords = 3;
    configuration.replayRetentionMilliseconds = 60'000;
    configuration.maximumRetiredMounts = 1;
    configuration.maximumRetiredLeases = 2;
    configuration.maximumRebindRequestTombstonesPerMount = 3;
    configuration.maximumRenewReplaysPerLease = 4;
    // The system root has no counterpart in the binding, so setting it must leave the result
    // unchanged.
    configuration.systemRoot = "/elsewhere";
    const BootstrapConfigurationBinding binding = BootstrapConfigurationBinding::of(configuration);
    // The values are positional and follow the order of the binding's declaration, not the
    // alphabetical order of the written keys. Reordering its members would silently give these
    // numbers another meaning.
    const BootstrapConfigurationBinding expected{"/x/y", 7, false, true, 3, 60'000, 1, 2, 3, 4};
    EXPECT_EQ(binding, expected);
}

}  // namespace
}  // namespace orvel::trusted_core
