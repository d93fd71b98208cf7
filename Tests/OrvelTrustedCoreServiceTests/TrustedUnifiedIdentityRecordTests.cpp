/*
 * Checks the canonical JSON coding used by the unified records: exact bytes, key order, escapes,
 * strict decoding, and which C++ types can be coded at all. Most tests encode a record, compare or
 * edit the text and decode it again, with decoding refusals compared as JsonError cases. The later
 * tests apply that coding to an enrollment and to inode batches, whose digest follows their nodes
 * and whose inodes must form one consecutive run. Several numbers lie above 2^53 or at the edge of
 * 64 bits, where a detour through double would change them.
 */
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedInodeAllocationBatch.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"

namespace orvel::trusted_core_service::unified_identity_record_tests {

using namespace unified_record_test_support;
using JsonCase = platform::json::JsonError::Case;

// The volume, namespace digest and genesis view are locals because the binding hash is computed
// from the same three values; changing one of them in the list alone would leave the record at
// odds with its own hash. The other digests repeat different digits, so swapped fields show up in
// the bytes.
TrustedUnifiedEnrollment sampleEnrollment() {
    const auto volume = *Uuid::parse("6f1c2b9e-8d4a-4e3b-9c7d-5a2e1f0b3c4d");
    const std::string namespaceDigest = repeated('1');
    const std::string genesisView = repeated('2');
    return TrustedUnifiedEnrollment{
        2,
        "authority-1",
        "account-1",
        "checkout-1",
        "namespace-1",
        namespaceDigest,
        repeated('3'),
        "approval-1",
        "com.quillbank.mount-adapter",
        volume,
        trusted_ipc::TrustedCartridgeDescriptor::bindingHash(volume, namespaceDigest, genesisView),
        genesisView,
        repeated('4'),
        repeated('5'),
        18446744073709551614ULL,
        repeated('6'),
    };
}

TEST(TrustedUnifiedCanonical, SortsKeysAndLeavesAbsentOptionalsOut) {
    auto node = nodeBinding("docs/a", 7);
    node.createdMilliseconds = 1;
    node.modifiedMilliseconds = 2;
    // contentDigest is unset here and has no member at all, not even a null. Once set below, it
    // sorts to the front, since "co" comes before "cr".
    EXPECT_EQ(TrustedUnifiedCanonical::data(node),
              "{\"createdMilliseconds\":1,\"handleID\":\"docs/a\",\"inode\":7,\"itemVersion\":\"" + repeated('c') +
                  "\",\"logicalID\":\"docs/a\",\"mode\":420,\"modifiedMilliseconds\":2}");
    node.contentDigest = repeated('d');
    const std::string withDigest = TrustedUnifiedCanonical::data(node);
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the text.
    EXPECT_EQ(withDigest.rfind("{\"contentDigest\":\"" + repeated('d') + "\",\"createdMilliseconds\":1,", 0), 0u)
        << withDigest;

    // Setting the fields in another order makes the same bytes.
    TrustedUnifiedNodeBinding other;
    other.contentDigest = repeated('d');
    other.modifiedMilliseconds = 2;
    other.itemVersion = repeated('c');
    other.createdMilliseconds = 1;
    other.mode = 420;
    other.handleID = "docs/a";
    other.inode = 7;
    other.logicalID = "docs/a";
    EXPECT_EQ(TrustedUnifiedCanonical::data(other), withDigest);
    EXPECT_EQ(TrustedUnifiedCanonical::hash(other), TrustedUnifiedCanonical::hash(node));
    // Ties the record hash to the bytes: hash is hashBytes over the text that data returns, so
    // records with equal text have equal hashes.
    EXPECT_EQ(TrustedUnifiedCanonical::hash(node), TrustedUnifiedCanonical::hashBytes(withDigest));
}

TEST(TrustedUnifiedCanonical, EscapesOnlyQuotesBackslashesAndControls) {
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and 'f' is one: unsplit, it would be the single character 0x1f. The second text holds U+00E9
    // and U+10FFFF, the last code point, as UTF-8.
    const TrustedUnifiedPublishedView view{"a/b\"c\\d\n\te\x01" "f\x7f", "\xc3\xa9\xf4\x8f\xbf\xbf", "r"};
    EXPECT_EQ(TrustedUnifiedCanonical::data(view),
              "{\"generationID\":\"\xc3\xa9\xf4\x8f\xbf\xbf\",\"routeHash\":\"r\","
              "\"viewHash\":\"a/b\\\"c\\\\d\\n\\te\\u0001f\x7f\"}");
    expectCanonicalRoundTrip(view);
    // A text that is not UTF-8 cannot be written.
    EXPECT_THROW((void)TrustedUnifiedCanonical::data(TrustedUnifiedPublishedView{"\xff", "g", "r"}),
                 platform::json::JsonError);
}

// The unified records and the view store's records share one spelling of
// every key order and escape.
TEST(TrustedUnifiedCanonical, WritesAsTheViewStoresCanonicalForm) {
    // The keys are chosen so that plain byte order would give another result. Letter case does not
    // decide first, so alpha precedes Beta and releasedAfterActivation precedes releaseOperationID
    // ('d' before 'o'). Runs of digits compare as numbers, so slot9 precedes slot10 and x2
    // precedes X10.
    const Json value = Json::parse(
        R"({"slot10":1,"slot9":[true,null],"Beta":"a/\u0000\u001f\u007f\b",)"
        R"("alpha":{"x2":18446744073709551615,"X10":-9223372036854775808},)"
        R"("releaseOperationID":"","releasedAfterActivation":"\u00e9"})");
    EXPECT_EQ(TrustedUnifiedCanonical::encodeJson(value), trusted_core::TrustedCanonical::encodeJson(value));
    // The comparison with fixed text is needed beside the one above, which would still hold if
    // both encoders changed in the same way.
    EXPECT_EQ(
        TrustedUnifiedCanonical::encodeJson(value),
        "{\"alpha\":{\"x2\":18446744073709551615,\"X10\":-9223372036854775808},\"Beta\":\"a/\\u0000\\u001f\x7f\\b\","
        "\"releasedAfterActivation\":\"\xc3\xa9\",\"releaseOperationID\":\"\",\"slot9\":[true,null],\"slot10\":1}");
}

TEST(TrustedUnifiedCanonical, ReadsStrictly) {
    const std::string view = "{\"generationID\":\"g\",\"routeHash\":\"r\",\"viewHash\":\"v\"}";
    EXPECT_EQ(TrustedUnifiedCanonical::decode<TrustedUnifiedPublishedView>(view),
              (TrustedUnifiedPublishedView{"v", "g", "r"}));
    // Each row breaks one rule of an otherwise good record. An absent viewHash and a null one are
    // told apart: the first is missingKey, the second wrongType. A repeated key is refused instead
    // of letting the last value win.
    const struct {
        const char* bytes;
        JsonCase failure;
    } cases[] = {
        {R"({"generationID":"g","routeHash":"r","viewHash":"v","viewHash":"w"})", JsonCase::duplicateKey},
        {R"({"generationID":"g","routeHash":"r"})", JsonCase::missingKey},
        {R"({"generationID":"g","routeHash":"r","viewHash":null})", JsonCase::wrongType},
        {R"({"generationID":"g","routeHash":"r","viewHash":7})", JsonCase::wrongType},
        {R"(["g","r","v"])", JsonCase::wrongType},
        {R"({"generationID":"g","routeHash":"r","viewHash":"v"} x)", JsonCase::invalidJson},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeFailure<TrustedUnifiedPublishedView>(c.bytes), c.failure) << c.bytes;
    // Unknown keys are ignored; re-encoding drops them.
    const auto decoded = TrustedUnifiedCanonical::decode<TrustedUnifiedPublishedView>(
        R"({"extra":[1,{"x":null}],"generationID":"g","routeHash":"r","viewHash":"v"})");
    // Decoding without an error therefore does not prove that the input was canonical; that takes
    // a comparison with the re-encoded bytes.
    EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), view);
}

// Integers are read from their literal, never through a double: a double
// would round 18446744073709551614 to 2^64 and 9007199254740993 to ...992.
TEST(TrustedUnifiedCanonical, ReadsIntegersExactlyAndRefusesOtherNumbers) {
    // The node's JSON is cut around the inode, so each number literal is tried exactly as spelled,
    // inside text that is otherwise valid.
    const std::string prefix = "{\"createdMilliseconds\":0,\"handleID\":\"n\",\"inode\":";
    const std::string suffix = ",\"itemVersion\":\"v\",\"logicalID\":\"n\",\"mode\":0,\"modifiedMilliseconds\":0}";
    const auto node = [&](const std::string& inode) {
        return TrustedUnifiedCanonical::decode<TrustedUnifiedNodeBinding>(prefix + inode + suffix);
    };
    EXPECT_EQ(node("18446744073709551615").inode, UINT64_MAX);
    EXPECT_EQ(node("18446744073709551614").inode, 18446744073709551614ULL);
    EXPECT_EQ(node("9007199254740993").inode, 9007199254740993ULL);
    // The spelling decides the case, not the value: 2.0 and 2e0 are whole numbers but still count
    // as fractional, while -1 is an integer literal and fails on range.
    const struct {
        const char* inode;
        JsonCase failure;
    } refused[] = {
        {"18446744073709551616", JsonCase::fractional},  // beyond 64 bits: read as a double
        {"1.8446744073709552e19", JsonCase::fractional},
        {"9007199254740993.0", JsonCase::fractional},
        {"2.0", JsonCase::fractional},
        {"2.5", JsonCase::fractional},
        {"2e0", JsonCase::fractional},
        {"-1", JsonCase::outOfRange},
        {"\"2\"", JsonCase::wrongType},
        {"true", JsonCase::wrongType},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(decodeFailure<TrustedUnifiedNodeBinding>(prefix + c.inode + suffix), c.failure) << c.inode;
    }
    // The mode is 32 bits, the times signed 64 bits.
    const std::string base = prefix + "2" + suffix;
    auto text = base;
    // 4294967296 is 2^32, one more than 32 bits can hold. The count 8 spans the old member with
    // its 0, so no stray digit is left behind the new number.
    text.replace(text.find("\"mode\":0"), 8, "\"mode\":4294967296");
    EXPECT_EQ(decodeFailure<TrustedUnifiedNodeBinding>(text), JsonCase::outOfRange);
    text = base;
    // The lowest signed 64-bit value fits, while the same digits without the minus sign, tried
    // next, are one above INT64_MAX. The count 23 again spans the whole old member.
    text.replace(text.find("\"createdMilliseconds\":0"), 23, "\"createdMilliseconds\":-9223372036854775808");
    EXPECT_EQ(TrustedUnifiedCanonical::decode<TrustedUnifiedNodeBinding>(text).createdMilliseconds, INT64_MIN);
    text = base;
    text.replace(text.find("\"createdMilliseconds\":0"), 23, "\"createdMilliseconds\":9223372036854775808");
    EXPECT_EQ(decodeFailure<TrustedUnifiedNodeBinding>(text), JsonCase::outOfRange);
}

// True when both calls are well-formed for T; nothing is run and the results are not constrained.
// It looks at declarations, so an error inside a function body would break the build instead of
// making the concept false.
template <typename T>
concept unifiedCodable = requires(const T& value, const JsonView& view) {
    TrustedUnifiedCoding<T>::encode(value);
    TrustedUnifiedCoding<T>::decode(view);
};

// Only values whose bytes cannot depend on the run are codable: no unordered
// container, whose iteration order differs between runs and builds, and no
// floating-point number, through which integers would lose digits. A record
// that needs a set writes a sorted list.
TEST(TrustedUnifiedCanonical, CodesNoUnorderedContainerAndNoFloatingPoint) {
    // These checks are settled while compiling, so a type that gains or loses its coding stops the
    // build rather than failing a test run.
    static_assert(unifiedCodable<std::map<std::string, TrustedUnifiedPublishedView>>);
    static_assert(unifiedCodable<std::vector<TrustedUnifiedNodeBinding>>);
    static_assert(unifiedCodable<std::uint64_t>);
    static_assert(!unifiedCodable<std::unordered_map<std::string, TrustedUnifiedPublishedView>>);
    static_assert(!unifiedCodable<std::unordered_set<std::string>>);
    // An ordered set is refused as well, although its iteration order is stable.
    static_assert(!unifiedCodable<std::set<std::string>>);
    static_assert(!unifiedCodable<double>);
    static_assert(!unifiedCodable<float>);
    SUCCEED();
}

TEST(TrustedUnifiedEnrollment, RoundTripsWithTheLargestGenesisInodeAndAnUpperCaseUUID) {
    const auto enrollment = sampleEnrollment();
    expectCanonicalRoundTrip(enrollment);
    const std::string bytes = TrustedUnifiedCanonical::data(enrollment);
    // The sample's UUID was parsed from lower-case text, so the upper case here comes from the
    // encoder.
    EXPECT_NE(bytes.find("\"cartridgeVolumeUUID\":\"6F1C2B9E-8D4A-4E3B-9C7D-5A2E1F0B3C4D\""), std::string::npos);
    EXPECT_NE(bytes.find("\"genesisMaximumInode\":18446744073709551614,"), std::string::npos);
    EXPECT_EQ(bytes.rfind("{\"accountID\":\"account-1\",\"approvalID\":\"approval-1\",\"authorityID\":", 0), 0u);

    // Written with lower-case digits, the UUID reads back equal and is
    // written upper-case again.
    std::string lower = bytes;
    // 36 is the length of a UUID's text with its hyphens, so the replacement covers it exactly.
    lower.replace(lower.find("6F1C2B9E-8D4A-4E3B-9C7D-5A2E1F0B3C4D"), 36, "6f1c2b9e-8d4a-4e3b-9c7d-5a2e1f0b3c4d");
    const auto decoded = TrustedUnifiedCanonical::decode<TrustedUnifiedEnrollment>(lower);
    EXPECT_EQ(decoded, enrollment);
    EXPECT_EQ(decoded.genesisMaximumInode, 18446744073709551614ULL);
    EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), bytes);

    std::string broken = bytes;
    // The broken text also has 36 characters, 32 digits and four added zeros, so its length alone
    // cannot be what gets it refused.
    broken.replace(broken.find("6F1C2B9E-8D4A-4E3B-9C7D-5A2E1F0B3C4D"), 36, "6F1C2B9E8D4A4E3B9C7D5A2E1F0B3C4D0000");
    EXPECT_EQ(decodeFailure<TrustedUnifiedEnrollment>(broken), JsonCase::wrongType);
    std::string missing = bytes;
    // Renaming the key leaves "versions" as an ignored unknown key and "version" absent, hence
    // missingKey.
    missing.replace(missing.find("\"version\":2"), 11, "\"versions\":2");
    EXPECT_EQ(decodeFailure<TrustedUnifiedEnrollment>(missing), JsonCase::missingKey);
}

TEST(TrustedUnifiedInodeAllocationBatch, BuildsTheDigestOfItsNodes) {
    // The fixed vector of a one-node batch.
    const auto batch = TrustedUnifiedInodeAllocationBatch::exact({nodeBinding("n-2", 2)});
    // A single node is both ends of the run, so first and last are equal.
    EXPECT_EQ(batch.firstInode, 2u);
    EXPECT_EQ(batch.lastInode, 2u);
    EXPECT_EQ(batch.inventoryDigest, "ac3eb084f7e717e9c3740332821d9bb3e01e4bc4153024b84f1ea05a7dfc19c1");
    EXPECT_EQ(TrustedUnifiedCanonical::data(batch.nodes),
              "[{\"createdMilliseconds\":0,\"handleID\":\"n-2\",\"inode\":2,\"itemVersion\":\"" + repeated('c') +
                  "\",\"logicalID\":\"n-2\",\"mode\":420,\"modifiedMilliseconds\":0}]");
    expectCanonicalRoundTrip(batch);

    // The digest moves with every field of every node, a content digest's
    // presence included.
    const auto base = TrustedUnifiedInodeAllocationBatch::exact({nodeBinding("a", 5), nodeBinding("b", 6)});
    // Four copies of the base nodes, each changed in one field before the batch is rebuilt. The
    // first index picks the copy, the second the node, so both nodes get a change.
    std::vector<std::vector<TrustedUnifiedNodeBinding>> variants(4, base.nodes);
    variants[0][1].contentDigest = repeated('e');
    variants[1][1].mode = 421;
    variants[2][0].modifiedMilliseconds = 1;
    variants[3][1].itemVersion = repeated('f');
    for (auto& nodes : variants) {
        EXPECT_NE(TrustedUnifiedInodeAllocationBatch::exact(std::move(nodes)).inventoryDigest, base.inventoryDigest);
    }
}

TEST(TrustedUnifiedInodeAllocationBatch, RefusesAnythingButOneConsecutiveRun) {
    // Identifiers are derived from the inode, so they differ unless an inode repeats; rows meant
    // to break the run do not also break the uniqueness of identifiers by accident.
    const auto nodes = [](std::initializer_list<std::uint64_t> inodes) {
        std::vector<TrustedUnifiedNodeBinding> out;
        for (const auto inode : inodes) out.push_back(nodeBinding("n-" + std::to_string(inode), inode));
        return out;
    };
    // Returns the detail text of a refusal, or "accepted". The error's case is checked inside, so
    // the callers compare the text alone.
    const auto failure = [](std::vector<TrustedUnifiedNodeBinding> batch) -> std::string {
        try {
            (void)TrustedUnifiedInodeAllocationBatch::exact(std::move(batch));
        } catch (const TrustedUnifiedAuthorityError& error) {
            EXPECT_EQ(error.errorCase(), TrustedUnifiedAuthorityError::Case::invalidDecision);
            return error.detail();
        }
        return "accepted";
    };
    EXPECT_EQ(failure({}), "empty inode allocation batch");
    // 7 and 8 are consecutive, which leaves the copied identifier as the one reason to refuse.
    auto sameLogical = nodes({7, 8});
    sameLogical[1].logicalID = sameLogical[0].logicalID;
    // The rows cover the order of the run and both of its ends. Inode 1 is refused while a batch
    // of inode 2 alone passes above, and UINT64_MAX is refused even alone while UINT64_MAX - 1
    // passes below. {9, 7, 8} ends in a rising pair but its last inode is under its first.
    const struct {
        const char* name;
        std::vector<TrustedUnifiedNodeBinding> batch;
    } refused[] = {
        {"inode 1", nodes({1})},
        {"inode 0", nodes({0, 1})},
        {"gap", nodes({5, 6, 8})},
        {"descending", nodes({6, 5})},
        {"repeat", nodes({5, 5})},
        {"last below first", nodes({9, 7, 8})},
        {"reaches the largest inode", nodes({UINT64_MAX - 1, UINT64_MAX})},
        {"the largest inode alone", nodes({UINT64_MAX})},
        {"repeated logical identifier", sameLogical},
    };
    for (const auto& c : refused) EXPECT_EQ(failure(c.batch), "inodeAllocationBatch") << c.name;

    const auto high = TrustedUnifiedInodeAllocationBatch::exact(nodes({UINT64_MAX - 1}));
    EXPECT_EQ(high.firstInode, UINT64_MAX - 1);
    EXPECT_EQ(high.lastInode, UINT64_MAX - 1);
    expectCanonicalRoundTrip(high);
    EXPECT_EQ(TrustedUnifiedInodeAllocationBatch::exact(nodes({5, 6, 7})).lastInode, 7u);
}

}  // namespace orvel::trusted_core_service::unified_identity_record_tests
