/*
 * Builds source snapshots by hand and checks what they derive from their node records and their
 * path-keyed metadata map: metadata records, a summary of those, and a timestamp fidelity summary
 * with a digest. Cases go through `node` and `snapshotOf`, call one derivation, and compare either
 * the value or, through `reasonOf`, the reason for refusal. Construction and decoding accept
 * records and metadata that do not match; the coverage and fidelity rules run only when a
 * derivation is called. The remaining checks cover canonical JSON round trips and the order in
 * which the scanner and its ancestry close their descriptors.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityBackingRootScanner.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceAncestryAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceSnapshot.hpp"
#include "OrvelTrustedCoreServiceTests/CompatibilityMigrationTestSupport.hpp"

namespace orvel::trusted_core_service::compatibility_snapshot_tests {

using namespace compatibility_test_support;
using trusted_core::TrustedNodeKind;
using trusted_core::TrustedSupportedNamespaceRecord;
using Canonical = TrustedCompatibilityMigrationCanonical;
using Decision = TrustedCompatibilityTimestampFidelityDecision;
using Error = TrustedCompatibilityMigrationError;
using Metadata = TrustedCompatibilitySourceMetadata;
using Snapshot = TrustedCompatibilitySourceSnapshot;

// The value `emptyDigest()` must return. A snapshot without records computes `kEmptyArrayDigest`
// instead, so the two cannot stand in for each other.
constexpr const char* kEmptyDigest = "8ab1573e6cafd98284f694adecc9746be4617705fbd2de31e8c150284b3e314a";
constexpr const char* kEmptyArrayDigest = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// Builds a record directly under "root" unless a parent ID is given. Nothing is checked here, so
// callers can create duplicate paths or paths that are not UTF-8.
TrustedSupportedNamespaceRecord node(std::string path, std::string logicalID, TrustedNodeKind kind = TrustedNodeKind::file,
                                     std::string parent = "root") {
    TrustedSupportedNamespaceRecord record;
    record.path = std::move(path);
    record.logicalID = std::move(logicalID);
    record.parentLogicalID = std::move(parent);
    record.kind = kind;
    // Only files get a size and a content digest; a directory keeps the record's default values
    // for both.
    if (kind == TrustedNodeKind::file) {
        record.byteCount = 3;
        record.contentSHA256 = hex64('c');
    }
    return record;
}

// Fills the snapshot in member order with a fixed inventory and one retired ID that no record here
// uses, so cases differ only in records and metadata.
Snapshot snapshotOf(std::vector<TrustedSupportedNamespaceRecord> records, TrustedCompatibilityPathMetadataMap map) {
    return {Snapshot::schemaVersion, sampleInventory(), std::move(records), std::move(map), {"item:retired"}};
}

// "a/b" modified after its birth (exact), "a-b" modified before it (lowered).
const Metadata kExactAB = Metadata::make(0644, 1000, 2000, 1000, 2000);
// `make` takes mode, created, modified, birth and source modified, in that order. Here birth 2000
// lies after source modified 1000, so the derived decision is the lowered one, and created 1000
// equals the source modified time as that decision requires.
const Metadata kLoweredAB = Metadata::make(0644, 1000, 1000, 2000, 1000);

// Runs a derivation and returns the reason of the migration error it throws. A normal return gives
// "no error", which then shows up in the failed comparison. Exceptions of another type, such as a
// JSON error, are not caught and fail the calling test.
std::string reasonOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const Error& error) {
        // A non-fatal check, so the reason is still returned and compared when the error case is
        // wrong.
        EXPECT_EQ(error.errorCase(), Error::Case::invalidSource);
        return error.reason();
    }
    return "no error";
}

TEST(TrustedCompatibilityMigrationSourceSnapshot, EmptySetConstantsAreDomainSeparatedAndNotTheEmptyArray) {
    EXPECT_EQ(TrustedCompatibilitySourceInventory::emptyPrivateCleanupDigest(),
              "c6852b1e01ba9967e4e8485965514925dd10c024a6557d9de9a556c95520d51d");
    EXPECT_EQ(TrustedCompatibilityTimestampFidelitySummary::emptyDigest(), kEmptyDigest);
    // Compares addresses, not text: each call has to return a reference to the same stored string.
    EXPECT_EQ(&TrustedCompatibilityTimestampFidelitySummary::emptyDigest(),
              &TrustedCompatibilityTimestampFidelitySummary::emptyDigest());

    // What an empty snapshot computes is the digest of "[]", not emptyDigest.
    const Snapshot empty = snapshotOf({}, {});
    // With no records and no map entries coverage holds trivially, so the summary is computed
    // rather than refused.
    const auto summary = empty.timestampFidelitySummary();
    EXPECT_EQ(summary, (TrustedCompatibilityTimestampFidelitySummary{0, kEmptyArrayDigest, 0}));
    EXPECT_NE(summary.digest, TrustedCompatibilityTimestampFidelitySummary::emptyDigest());
    EXPECT_TRUE(empty.supportedMetadataRecords().empty());
}

// An absent birth is filled from created and an absent source modified time from modified. The
// decision is then derived from the filled source times: lowered if birth is later than source
// modified, otherwise exact.
TEST(TrustedCompatibilityMigrationSourceSnapshot, MetadataFillsAbsentSourceTimesAndDecision) {
    struct Case {
        std::int64_t created, modified;
        std::optional<std::int64_t> birth, sourceModified;
        std::optional<Decision> decision;
        Metadata expected;
    };
    // The braces of `expected` use another order than `make`: mode, birth, source modified,
    // created, modified, decision. In the row with created -5, modified 7 and source modified -9,
    // birth is filled with -5; since -5 is later than -9 the decision is lowered, although the
    // imported times alone would give exact. `make` leaves created at -5 and does not lower it
    // itself.
    const std::vector<Case> cases{
        {1000, 2000, {}, {}, {}, {0644, 1000, 2000, 1000, 2000, Decision::exact}},
        {2000, 1000, {}, {}, {}, {0644, 2000, 1000, 2000, 1000, Decision::importedCreatedLoweredToSourceModified}},
        {1000, 1000, {}, {}, {}, {0644, 1000, 1000, 1000, 1000, Decision::exact}},
        // Given times decide, not the imported ones.
        {1000, 1000, 2000, {}, {}, {0644, 2000, 1000, 1000, 1000, Decision::importedCreatedLoweredToSourceModified}},
        {-5, 7, {}, -9, {}, {0644, -5, -9, -5, 7, Decision::importedCreatedLoweredToSourceModified}},
        // A given decision is kept even where it does not fit.
        {2000, 1000, {}, {}, Decision::exact, {0644, 2000, 1000, 2000, 1000, Decision::exact}},
    };
    for (const auto& c : cases) {
        // The inputs are printed on failure because the rows have no names.
        EXPECT_EQ(Metadata::make(0644, c.created, c.modified, c.birth, c.sourceModified, c.decision), c.expected)
            << c.created << " " << c.modified;
    }
}

// The digest must not depend on the order of `records`. The fidelity list is sorted by path bytes,
// where "-" (0x2D) comes before "/" (0x2F), so "a-b" precedes "a/b" in both snapshots.
TEST(TrustedCompatibilityMigrationSourceSnapshot, FidelityOrdersByPathBytesWhateverTheRecordOrder) {
    const TrustedCompatibilityPathMetadataMap map{{"a/b", kExactAB}, {"a-b", kLoweredAB}};
    // Two entries, of which one was lowered: "a-b", with birth 2000 and modified 1000.
    const TrustedCompatibilityTimestampFidelitySummary expected{
        2, "4c6d02508ca68776773666466fda7bf563d286d5681966b8333d8ddbec9e79aa", 1};
    const Snapshot forward = snapshotOf({node("a/b", "L2"), node("a-b", "L1")}, map);
    const Snapshot backward = snapshotOf({node("a-b", "L1"), node("a/b", "L2")}, map);
    EXPECT_EQ(forward.timestampFidelitySummary(), expected);
    EXPECT_EQ(backward.timestampFidelitySummary(), expected);
    // The metadata records keep the order of `records`.
    EXPECT_EQ(forward.supportedMetadataRecords().front().path, "a/b");
    EXPECT_EQ(backward.supportedMetadataRecords().front().path, "a-b");
}

// Unlike `make`, which keeps a decision that does not fit, the summary refuses it. Birth after
// source modified demands the lowered decision and created equal to source modified; otherwise the
// decision must be exact and created equal to birth. In both cases imported modified must equal
// source modified.
TEST(TrustedCompatibilityMigrationSourceSnapshot, FidelityChecksEachEntryAgainstItsDecision) {
    struct Case {
        const char* name;
        Metadata metadata;
        bool accepted;
        std::int64_t lowered;
    };
    const auto lowered = Decision::importedCreatedLoweredToSourceModified;
    // The values are mode, birth, source modified, created, modified, decision. In the first row
    // birth 2000 is later than 1000, so created must be 1000 and is; the third row keeps created
    // at 2000 and is refused. Equal times count as exact, since birth is not later than modified.
    const std::vector<Case> cases{
        {"birth 2000, modified 1000, lowered", {0644, 2000, 1000, 1000, 1000, lowered}, true, 1},
        {"birth 2000, modified 1000, exact", {0644, 2000, 1000, 1000, 1000, Decision::exact}, false, 0},
        {"birth 2000, modified 1000, created at birth", {0644, 2000, 1000, 2000, 1000, lowered}, false, 0},
        {"birth 1000, modified 2000, exact", {0644, 1000, 2000, 1000, 2000, Decision::exact}, true, 0},
        {"birth 1000, modified 2000, lowered", {0644, 1000, 2000, 1000, 2000, lowered}, false, 0},
        {"birth 1000, modified 2000, created 2000", {0644, 1000, 2000, 2000, 2000, Decision::exact}, false, 0},
        {"imported modified differs from source", {0644, 1000, 2000, 1000, 2001, Decision::exact}, false, 0},
        {"equal times, exact", {0644, 1500, 1500, 1500, 1500, Decision::exact}, true, 0},
        {"equal times, lowered", {0644, 1500, 1500, 1500, 1500, lowered}, false, 0},
    };
    for (const auto& c : cases) {
        // A single record whose path matches the only key keeps coverage satisfied, so a refusal
        // can come only from the decision check.
        const Snapshot snapshot = snapshotOf({node("f", "L1")}, {{"f", c.metadata}});
        if (c.accepted) {
            const auto summary = snapshot.timestampFidelitySummary();
            EXPECT_EQ(summary.count, 1) << c.name;
            EXPECT_EQ(summary.createdLoweredCount, c.lowered) << c.name;
        } else {
            EXPECT_EQ(reasonOf([&] { (void)snapshot.timestampFidelitySummary(); }), "timestamp fidelity decision")
                << c.name;
        }
    }
}

// Records and map entries must pair up one to one. The record list and its summary report the same
// coverage reason, while the fidelity summary reports its own, so the reason tells which
// computation refused.
TEST(TrustedCompatibilityMigrationSourceSnapshot, CoverageFailuresNameTheirComputation) {
    struct Case {
        const char* name;
        std::vector<TrustedSupportedNamespaceRecord> records;
        TrustedCompatibilityPathMetadataMap map;
    };
    // Comparing sizes would not be enough. In the last two rows both sides have equal counts, one
    // and one or two and two, yet a key is left without a record: "z" in one, "b" in the other,
    // where both records claim "a".
    const std::vector<Case> cases{
        {"extra entry", {node("a", "L1")}, {{"a", kExactAB}, {"b", kExactAB}}},
        {"missing entry", {node("a", "L1"), node("b", "L2")}, {{"a", kExactAB}}},
        {"key differs from every path", {node("a", "L1")}, {{"z", kExactAB}}},
        {"two records, one path", {node("a", "L1"), node("a", "L2")}, {{"a", kExactAB}, {"b", kExactAB}}},
    };
    for (const auto& c : cases) {
        const Snapshot snapshot = snapshotOf(c.records, c.map);
        EXPECT_EQ(reasonOf([&] { (void)snapshot.supportedMetadataRecords(); }), "supported metadata coverage") << c.name;
        EXPECT_EQ(reasonOf([&] { (void)snapshot.supportedMetadataSummary(); }), "supported metadata coverage") << c.name;
        EXPECT_EQ(reasonOf([&] { (void)snapshot.timestampFidelitySummary(); }), "timestamp fidelity coverage") << c.name;
    }
}

TEST(TrustedCompatibilityMigrationSourceSnapshot, EveryEntryIsCheckedBeforeTheEncoderRuns) {
    // A path the writer refuses (not UTF-8) sorts last; an entry before it
    // that fails its decision is reported, not the writer's error.
    const std::string unwritable = "\xFF";
    // Birth 2000 is later than modified 1000, so the exact decision does not fit.
    const Metadata badDecision{0644, 2000, 1000, 1000, 1000, Decision::exact};
    // The byte 0xFF sorts after "b" (0x62), and both paths have map entries, so coverage passes
    // and the order of the later checks becomes visible.
    const Snapshot both = snapshotOf({node(unwritable, "L1"), node("b", "L2")}, {{unwritable, kExactAB}, {"b", badDecision}});
    EXPECT_EQ(reasonOf([&] { (void)both.timestampFidelitySummary(); }), "timestamp fidelity decision");
    const Snapshot onlyUnwritable = snapshotOf({node(unwritable, "L1")}, {{unwritable, kExactAB}});
    // With a valid decision the writer is reached, and its JSON error leaves the summary
    // unwrapped. `reasonOf` would not catch this type.
    EXPECT_THROW((void)onlyUnwritable.timestampFidelitySummary(), platform::json::JsonError);
}

// Path lookup treats canonically equivalent Unicode spellings as the same key although their bytes
// differ. Output still uses the spelling of the record, not that of the map key.
TEST(TrustedCompatibilityMigrationSourceSnapshot, DecomposedKeyMatchesPrecomposedPath) {
    const std::string precomposed = "caf\xC3\xA9";   // é as one code point
    const std::string decomposed = "cafe\xCC\x81";  // e and a combining acute
    const Snapshot snapshot = snapshotOf({node(precomposed, "L1")}, {{decomposed, kExactAB}});
    const auto metadata = snapshot.supportedMetadataRecords();
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0].path, precomposed);
    // The fidelity list writes the record's own spelling.
    const std::string list = "[{\"decision\":\"exact\",\"importedCreatedMilliseconds\":1000,"
                             "\"importedModifiedMilliseconds\":2000,\"logicalID\":\"L1\",\"path\":\"" +
                             precomposed + "\",\"sourceBirthMilliseconds\":1000,\"sourceModifiedMilliseconds\":2000}]";
    // The expected text is written out by hand, with sorted member names and no spaces, to pin the
    // exact bytes that are hashed.
    EXPECT_EQ(snapshot.timestampFidelitySummary().digest, Canonical::digest(list));

    // Two equivalent spellings are one key: a map cannot hold both, nor can
    // a decoded snapshot.
    TrustedCompatibilityPathMetadataMap map;
    EXPECT_TRUE(map.insert(precomposed, kExactAB));
    // A refused insert leaves the first value in place, so looking up the decomposed spelling
    // below still finds `kExactAB`.
    EXPECT_FALSE(map.insert(decomposed, kLoweredAB));
    EXPECT_EQ(map.find(decomposed)->metadata, kExactAB);
    // The map type cannot hold both spellings, so the duplicate is added to the encoded JSON,
    // where the two byte strings are separate members. Decoding then has to detect the clash.
    CompatibilityJson doubled = TrustedCompatibilityCoding<Snapshot>::encode(snapshot);
    doubled["metadataByPath"][precomposed] = doubled["metadataByPath"][decomposed];
    EXPECT_EQ(decodeFailure<Snapshot>(Canonical::encoder().encode(doubled)),
              platform::json::JsonError::Case::duplicateKey);
}

TEST(TrustedCompatibilityMigrationSourceSnapshot, FidelityOrdersByEachPathsOwnSpellingNotItsNormalForm) {
    // Decomposed "é" starts with "e" (0x65) and sorts before "f" (0x66); its
    // precomposed form (0xC3 0xA9) would sort after. The map spells it
    // precomposed; the list orders and writes the record's spelling.
    const std::string decomposed = "e\xCC\x81";
    const std::string precomposed = "\xC3\xA9";
    // The map key and the record path use different spellings, and "f" is listed first, so neither
    // map spelling nor record order can produce the expected list by accident.
    const Snapshot snapshot =
        snapshotOf({node("f", "L2"), node(decomposed, "L1")}, {{"f", kExactAB}, {precomposed, kLoweredAB}});
    // Writes one list element with its member names in sorted order. The path is inserted without
    // escaping, so it suits only paths that need none.
    const auto element = [](const std::string& path, const std::string& logicalID, const Metadata& m) {
        return "{\"decision\":\"" + std::string(rawValue(m.timestampFidelityDecision)) +
               "\",\"importedCreatedMilliseconds\":" + std::to_string(m.createdMilliseconds) +
               ",\"importedModifiedMilliseconds\":" + std::to_string(m.modifiedMilliseconds) + ",\"logicalID\":\"" +
               logicalID + "\",\"path\":\"" + path + "\",\"sourceBirthMilliseconds\":" +
               std::to_string(m.sourceBirthMilliseconds) +
               ",\"sourceModifiedMilliseconds\":" + std::to_string(m.sourceModifiedMilliseconds) + "}";
    };
    const std::string list = "[" + element(decomposed, "L1", kLoweredAB) + "," + element("f", "L2", kExactAB) + "]";
    EXPECT_EQ(snapshot.timestampFidelitySummary(),
              (TrustedCompatibilityTimestampFidelitySummary{2, Canonical::digest(list), 1}));
}

TEST(TrustedCompatibilityMigrationSourceSnapshot, SupportedMetadataSummaryUsesTheInventoryHasher) {
    const std::string dir = "item:" + hex64('a');
    const std::string file = "item:" + hex64('b');
    // The directory comes before its file, and the file names the directory's ID as its parent.
    // The source times are left out of `make` and filled from the imported ones.
    const Snapshot snapshot = snapshotOf({node("d", dir, TrustedNodeKind::directory), node("d/f", file, TrustedNodeKind::file, dir)},
                                         {{"d", Metadata::make(0755, 10, 20)}, {"d/f", Metadata::make(0644, 30, 40)}});
    const auto metadata = snapshot.supportedMetadataRecords();
    ASSERT_EQ(metadata.size(), 2u);
    EXPECT_EQ(metadata[1], (trusted_core::TrustedSupportedNamespaceMetadataRecord{1, "d/f", file, TrustedNodeKind::file,
                                                                                  0644, 30, 40}));
    // The summary must equal what the shared hasher gives for the same metadata and records, so
    // the snapshot cannot drift into a format of its own.
    EXPECT_EQ(snapshot.supportedMetadataSummary(),
              trusted_core::TrustedSupportedNamespaceMetadataInventoryHasher::summarize(metadata, snapshot.records));
    EXPECT_EQ(snapshot.supportedMetadataSummary().count, 2);

    // Out of canonical order: the view store's own error, unchanged.
    Snapshot reversed = snapshot;
    // Puts "d/f" before its parent "d". Coverage still holds, so the refusal comes from the
    // ordering rule and keeps its own error type.
    std::swap(reversed.records[0], reversed.records[1]);
    EXPECT_THROW((void)reversed.supportedMetadataSummary(), trusted_core::TrustedSupportedNamespaceInventoryError);
    // A mode the node's kind does not allow.
    Snapshot badMode = snapshot;
    // Only the directory's mode changes, from 0755 to 0777; times and coverage stay valid.
    badMode.metadataByPath = {{"d", Metadata::make(0777, 10, 20)}, {"d/f", Metadata::make(0644, 30, 40)}};
    EXPECT_THROW((void)badMode.supportedMetadataSummary(), trusted_core::TrustedSupportedNamespaceMetadataInventoryError);
}

TEST(TrustedCompatibilityMigrationSourceSnapshot, RecordsRoundTripAndDecodeByShape) {
    const Snapshot snapshot = snapshotOf({node("a/b", "L2"), node("a-b", "L1")}, {{"a/b", kExactAB}, {"a-b", kLoweredAB}});
    const std::string bytes = Canonical::data(snapshot);
    EXPECT_EQ(Canonical::decode<Snapshot>(bytes), snapshot);
    // Encoding the decoded value again must give identical bytes, which a digest over canonical
    // data relies on.
    EXPECT_EQ(Canonical::data(Canonical::decode<Snapshot>(bytes)), bytes);
    // The path "a/b" contains a slash, so this shows that slashes are written without a backslash.
    EXPECT_EQ(bytes.find("\\/"), std::string::npos);
    EXPECT_EQ(Canonical::decode<TrustedCompatibilitySourceInventory>(Canonical::data(sampleInventory())),
              sampleInventory());

    using JsonCase = platform::json::JsonError::Case;
    const std::string metadata = Canonical::data(kLoweredAB);
    // Mode is written in decimal: 420 is octal 0644.
    EXPECT_EQ(metadata,
              R"({"createdMilliseconds":1000,"mode":420,"modifiedMilliseconds":1000,"sourceBirthMilliseconds":2000,)"
              R"("sourceModifiedMilliseconds":1000,"timestampFidelityDecision":"importedCreatedLoweredToSourceModified"})");
    // Differs from the valid text "exact" only in its first letter; an unknown text is reported as
    // a wrong type.
    EXPECT_EQ(decodeFailure<Metadata>(withMember(kLoweredAB, "timestampFidelityDecision", CompatibilityJson("Exact"))),
              JsonCase::wrongType);
    // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold.
    EXPECT_EQ(decodeFailure<Metadata>(withMember(kLoweredAB, "mode", CompatibilityJson(4294967296ULL))),
              JsonCase::outOfRange);
    EXPECT_EQ(decodeFailure<Metadata>(withMember(kLoweredAB, "mode", CompatibilityJson(nullptr))), JsonCase::wrongType);
    // Passing no value removes the member, and an absent list is an error rather than an empty
    // one.
    EXPECT_EQ(decodeFailure<Snapshot>(withMember(snapshot, "retiredLogicalIDs", std::nullopt)), JsonCase::missingKey);
    // No coverage or fidelity rule runs while decoding.
    Snapshot uncovered = snapshot;
    // Leaves two records without metadata. The snapshot still round trips, and would be refused
    // only when a derivation is called.
    uncovered.metadataByPath = {};
    EXPECT_EQ(Canonical::decode<Snapshot>(Canonical::data(uncovered)), uncovered);
    EXPECT_FALSE(uncovered == snapshot);
}

// The descriptors are plain numbers handed to a recording closer, so the order and number of
// closes can be compared exactly.
TEST(TrustedCompatibilityMigrationSourceSnapshot, ScanObjectsCloseTheirDescriptorsOnce) {
    DescriptorCloseProbe probe;
    using Component = TrustedCompatibilitySourceAncestryComponent;
    {
        // Descriptor 11 is the child of the first link and the parent of the second, yet it must
        // be closed once.
        std::vector<TrustedCompatibilitySourceAncestryAuthority::Link> links{
            {10, 11, "Users", Component::users, {}, {}}, {11, 12, "me", Component::userHome, {}, {}}};
        auto ancestry = std::make_shared<const TrustedCompatibilitySourceAncestryAuthority>(10, platform::files::FileStat{},
                                                                                            501, 20, links, probe.closer());
        TrustedCompatibilityBackingRootScanner::Settings settings;
        settings.retainedParentFD = 30;
        settings.sourceAncestryAuthority = ancestry;
        // Together with the reset inside the block below, this leaves the scanner as the last
        // holder of the ancestry, so destroying the scanner releases both. The scanner's 30 is
        // closed first, then the chain from its deepest descriptor up: 12, 11, 10.
        ancestry.reset();
        {
            TrustedCompatibilityBackingRootScanner scanner(settings, probe.closer());
            settings.sourceAncestryAuthority.reset();
        }
        // The scanner closed its own descriptor; the ancestry went with its last holder.
        EXPECT_EQ(probe.closed, (std::vector<std::int32_t>{30, 12, 11, 10}));
    }
    // Fixes the number of roles and the two ends of their order.
    const auto& roles = allCases<Component>();
    ASSERT_EQ(roles.size(), 7u);
    EXPECT_EQ(rawValue(roles.front()), "root");
    EXPECT_EQ(rawValue(roles.back()), "drive");
}

}  // namespace orvel::trusted_core_service::compatibility_snapshot_tests
