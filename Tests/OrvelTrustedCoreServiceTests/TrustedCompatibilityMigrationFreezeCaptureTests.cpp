/*
 * Checks the receipts that describe a frozen source, and the lifetime of the file descriptors held
 * while it is being staged. Sample receipts are encoded, compared with expected text and decoded
 * again, with single members altered or removed to find what the decoder refuses. The ownership
 * tests pass a recording closer in place of a real close, let the owner go out of scope, and then
 * read which descriptors were closed and in what order. The last test fixes which parts of a
 * frozen source count towards equality.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityFrozenSource.hpp"
#include "OrvelTrustedCoreServiceTests/CompatibilityMigrationTestSupport.hpp"

namespace orvel::trusted_core_service::compatibility_freeze_capture_tests {

using namespace compatibility_test_support;
using Canonical = TrustedCompatibilityMigrationCanonical;
using JsonCase = platform::json::JsonError::Case;
using Freeze = TrustedCompatibilityOfflineFreezeReceipt;
using Capture = TrustedCompatibilityFrozenCaptureReceipt;
using Staging = TrustedCompatibilityStagingAuthority;

Freeze sampleFreeze() {
    return {Freeze::schemaVersion, "txn-1", "boot-1", 501, hex64('1'),
            TrustedCompatibilityFreezeKind::immutableAPFSSnapshot, hex64('2'), hex64('3')};
}

// The freeze receipt and inventory are embedded by value, so a test can change its own copy
// without affecting another call's result.
Capture sampleCapture() {
    return {Capture::schemaVersion, hex64('4'), sampleFreeze(), sampleInventory(), hex64('5'), hex64('6'), 1,
            hex64('7'), 4096, 8192, 0, 2, hex64('8'), hex64('9')};
}

TEST(TrustedCompatibilityMigrationFreezeCapture, ReceiptsEncodeInKeyOrderAndDecodeByShape) {
    // The whole text is spelled out, which fixes key order, number form and the enum's text at
    // once. The kind is written as immutable-apfs-snapshot-v1, not as a number.
    EXPECT_EQ(Canonical::data(sampleFreeze()),
              "{\"authorityReceiptDigest\":\"" + hex64('3') + "\",\"bootSessionID\":\"boot-1\","
              "\"kind\":\"immutable-apfs-snapshot-v1\",\"preLoginInhibitionDigest\":\"" + hex64('2') +
              "\",\"schemaVersion\":1,\"sourceRootIdentityDigest\":\"" + hex64('1') +
              "\",\"sourceUserID\":501,\"transactionID\":\"txn-1\"}");
    const std::string capture = Canonical::data(sampleCapture());
    EXPECT_EQ(keysInOrder(capture),
              (std::vector<std::string>{"captureDigest", "frozenAllocatedByteCount", "frozenExcludedMetadataCount",
                                        "frozenExcludedMetadataDigest", "frozenLogicalByteCount",
                                        "frozenParentIdentityDigest", "frozenRootIdentityDigest",
                                        "frozenSparseFileCount", "frozenSupportedMetadataCount",
                                        "frozenSupportedMetadataDigest", "offlineFreezeReceipt", "schemaVersion",
                                        "sourceAuthorizationDigest", "sourceInventory"}));
    // The nested receipt appears as exactly the bytes it has on its own, so a digest of the inner
    // record can be related to the outer text.
    EXPECT_NE(capture.find("\"offlineFreezeReceipt\":" + Canonical::data(sampleFreeze())), std::string::npos);
    EXPECT_EQ(Canonical::decode<Capture>(capture), sampleCapture());

    struct Case {
        const char* key;
        // An empty value removes the key from the JSON, and an empty expectation means that
        // decoding must succeed.
        std::optional<CompatibilityJson> value;
        std::optional<JsonCase> expected;
    };
    // The user ID is an unsigned 32-bit number: 4294967295 still fits, while 4294967296 and -1 do
    // not. The schema version 42 passes because decoding does not compare it with the constant.
    const std::vector<Case> freezeCases{
        {"sourceUserID", CompatibilityJson(4294967295ULL), std::nullopt},
        {"sourceUserID", CompatibilityJson(4294967296ULL), JsonCase::outOfRange},
        {"sourceUserID", CompatibilityJson(-1), JsonCase::outOfRange},
        {"kind", CompatibilityJson("offline-next-boot-v1"), std::nullopt},
        {"kind", CompatibilityJson("offline"), JsonCase::wrongType},
        {"schemaVersion", CompatibilityJson(42), std::nullopt},
        {"bootSessionID", std::nullopt, JsonCase::missingKey},
    };
    for (const auto& c : freezeCases) {
        EXPECT_EQ(decodeFailure<Freeze>(withMember(sampleFreeze(), c.key, c.value)), c.expected) << c.key;
    }
    // Byte counts are unsigned and refuse -1, whereas the metadata count is signed and accepts -3.
    // A digest that matches nothing also decodes, so range and digest checks are left to the
    // caller.
    const std::vector<Case> captureCases{
        {"frozenLogicalByteCount", CompatibilityJson(-1), JsonCase::outOfRange},
        {"captureDigest", CompatibilityJson("not recomputed"), std::nullopt},
        {"frozenSupportedMetadataCount", CompatibilityJson(-3), std::nullopt},
        {"offlineFreezeReceipt", CompatibilityJson(nullptr), JsonCase::wrongType},
    };
    for (const auto& c : captureCases) {
        EXPECT_EQ(decodeFailure<Capture>(withMember(sampleCapture(), c.key, c.value)), c.expected) << c.key;
    }
    auto changed = sampleCapture();
    // A change inside the nested receipt must reach the outer comparison, otherwise captures from
    // different boots would count as equal.
    changed.offlineFreezeReceipt.bootSessionID = "boot-2";
    EXPECT_FALSE(changed == sampleCapture());
}

TEST(TrustedCompatibilityMigrationFreezeCapture, StagingAuthorityClosesInnerDirectoriesFirstEachOnce) {
    DescriptorCloseProbe probe;
    const int a = 40, b = 41, c = 42;
    {
        // The links form a chain, 40 to 41 and 41 to 42, so descriptor 41 is named twice. Closing
        // both ends of each link would close it twice, and by then the number might belong to
        // another open file.
        auto authority = std::make_shared<const Staging>(
            "/staging", 501, 20, std::vector<Staging::Link>{{a, b, "B", {}, {}, {}, {}}, {b, c, "C", {}, {}, {}, {}}},
            TrustedCompatibilityDirectorySync{}, probe.closer());
        auto holder = authority;
        // Dropping one of two shared owners must not close anything; the descriptors go only when
        // holder leaves the scope.
        authority.reset();
        EXPECT_TRUE(probe.closed.empty());  // still held
    }
    // The innermost directory is closed first and the outermost last: 42, 41, 40, with 41
    // appearing once.
    EXPECT_EQ(probe.closed, (std::vector<std::int32_t>{c, b, a}));

    DescriptorCloseProbe none;
    { Staging empty("/staging", 501, 20, {}, {}, none.closer()); }
    EXPECT_TRUE(none.closed.empty());
}

TEST(TrustedCompatibilityMigrationFreezeCapture, FrozenFileReaderClosesOnlyAHeldDescriptor) {
    struct Case {
        std::int32_t fd;
        std::vector<std::int32_t> closed;
    };
    // Zero is a valid descriptor and has to be closed, so the test for a held one cannot be a
    // plain truth test. Only -1 here stands for nothing held.
    for (const auto& c : std::vector<Case>{{0, {0}}, {-1, {}}, {7, {7}}}) {
        DescriptorCloseProbe probe;
        { compatibility_detail::FrozenFileReader reader(c.fd, {}, 12, probe.closer()); }
        EXPECT_EQ(probe.closed, c.closed) << c.fd;
    }
}

TEST(TrustedCompatibilityMigrationFreezeCapture, FrozenSourcesIgnoreTheirStagingAuthority) {
    DescriptorCloseProbe probe;
    // The two authorities differ in path and numeric arguments, so the equality below cannot come
    // from them happening to match.
    const auto first = std::make_shared<const Staging>("/one", 501, 20, std::vector<Staging::Link>{}, nullptr, probe.closer());
    const auto second = std::make_shared<const Staging>("/two", 0, 0, std::vector<Staging::Link>{}, nullptr, probe.closer());
    const TrustedCompatibilitySourceSnapshot snapshot{4, sampleInventory(), {}, {}, {"item:x"}};
    // Everything but the staging authority is captured and stays the same, which leaves it as the
    // sole difference between two sources made here.
    const auto make = [&](std::shared_ptr<const Staging> staging) {
        return TrustedCompatibilityFrozenSource("txn", "/s", "/f", hex64('1'), sampleCapture(), snapshot, staging);
    };
    EXPECT_EQ(make(first), make(second));
    // This snapshot lacks the "item:x" entry and is otherwise built alike, with the same
    // authority. Contents and location do count, even though the authority does not.
    const TrustedCompatibilityFrozenSource otherSnapshot("txn", "/s", "/f", hex64('1'), sampleCapture(),
                                                         {4, sampleInventory(), {}, {}, {}}, first);
    EXPECT_FALSE(make(first) == otherSnapshot);
    const TrustedCompatibilityFrozenSource otherLocation("txn", "/s2", "/f", hex64('1'), sampleCapture(), snapshot, first);
    EXPECT_FALSE(make(first) == otherLocation);
}

}  // namespace orvel::trusted_core_service::compatibility_freeze_capture_tests
