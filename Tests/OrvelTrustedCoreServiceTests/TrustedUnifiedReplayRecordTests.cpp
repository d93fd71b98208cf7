/*
 * Pins the JSON form of the replay records, so that a change to a member name, the member order or
 * a number's spelling shows up as a failed comparison. Tests build a record, compare
 * TrustedUnifiedCanonical::data with literal text where the exact bytes matter, and pass the
 * record to expectCanonicalRoundTrip. Refused input goes through decodeFailure, which yields the
 * JsonError case to compare. writeKey and bareAnswer supply the base values, and each test changes
 * its own copy, so no state is shared between tests.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedAppliedDecisionState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedAuthorityReceiptConsumption.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseReplayPayload.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRebindReplayPayload.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayAcknowledgement.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayTombstone.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"

namespace orvel::trusted_core_service::unified_replay_record_tests {

using namespace unified_record_test_support;
using JsonCase = platform::json::JsonError::Case;
using Cursor = TrustedUnifiedReplayCursor;
using Retention = TrustedUnifiedReplayRetention;

// The chunk index is 3 rather than 0, so a key that lost its index on the way through JSON would
// no longer compare equal to this one.
TrustedUnifiedReplayKey writeKey() {
    return TrustedUnifiedReplayKey{repeated('c'), "overlay.write", "request-1700000000000-" + repeated('a'), 3};
}

// Sets just ok and message. The payload stays empty and the optional members stay absent, which
// gives the smallest text a result can have; callers add to their own copy.
TrustedUnifiedReplayResult bareAnswer() {
    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = "ok";
    return result;
}

TEST(TrustedUnifiedReplayKey, HashesItsCanonicalJson) {
    const auto key = writeKey();
    // Members come out sorted by name with no spaces, so chunkIndex leads although it is the last
    // value given in writeKey.
    EXPECT_EQ(TrustedUnifiedCanonical::data(key),
              "{\"chunkIndex\":3,\"operation\":\"overlay.write\",\"recoveryIdentityHash\":\"" + repeated('c') +
                  "\",\"stableID\":\"request-1700000000000-" + repeated('a') + "\"}");
    // A fixed digest catches what a round trip cannot: if writer and reader both changed in the
    // same way, the record would still round trip but its hash would move.
    EXPECT_EQ(key.keyHash(), "d5d7fcd174c74d9077566b25128a7c645c07eac5e7251440cc485e1840bc411b");
    expectCanonicalRoundTrip(key);

    // Each copy differs from the base in one field. Copies 3 and 4 both change chunkIndex, to 0
    // and to 1, so index 0 must be told apart from 1 as well as from the base's 3.
    std::vector<TrustedUnifiedReplayKey> variants(5, key);
    variants[0].recoveryIdentityHash = repeated('d');
    variants[1].operation = "handle.read";
    variants[2].stableID = "request-1700000000001-" + repeated('a');
    variants[3].chunkIndex = 0;
    variants[4].chunkIndex = 1;
    // The base hash sits at index 0, so variant n is reported as n + 1 when a pair collides. Six
    // hashes give fifteen pairs.
    std::vector<std::string> hashes{key.keyHash()};
    for (const auto& variant : variants) hashes.push_back(variant.keyHash());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        for (std::size_t j = i + 1; j < hashes.size(); ++j) EXPECT_NE(hashes[i], hashes[j]) << i << " " << j;
    }
    EXPECT_NE(std::hash<TrustedUnifiedReplayKey>{}(variants[3]), std::hash<TrustedUnifiedReplayKey>{}(variants[4]));
}

TEST(TrustedUnifiedReplayRetention, DecodesOnlyItsThreeExactTexts) {
    const std::pair<const char*, Retention> texts[] = {
        {"\"retainedUntilExpiry\"", Retention::retainedUntilExpiry},
        {"\"recomputableRead\"", Retention::recomputableRead},
        {"\"retainedUntilAcknowledged\"", Retention::retainedUntilAcknowledged},
    };
    for (const auto& [text, retention] : texts) {
        EXPECT_EQ(TrustedUnifiedCanonical::decode<Retention>(text), retention);
        EXPECT_EQ(TrustedUnifiedCanonical::data(retention), text);
        // Strips the two JSON quotes: the 18 characters of the quoted recomputableRead leave 16.
        // The raw-value functions work on the bare word, the canonical ones on the quoted text.
        const std::string raw(text + 1, std::char_traits<char>::length(text) - 2);
        EXPECT_EQ(rawValue(retention), raw);
        EXPECT_EQ(fromRawValue<Retention>(raw), retention);
    }
    for (const char* other : {"RetainedUntilExpiry", "recomputableread", "retainedUntilAcknowledged ", ""}) {
        EXPECT_FALSE(fromRawValue<Retention>(other).has_value()) << other;
    }
    // An unknown word is reported as wrongType, the same case as a number or null, so a caller
    // cannot tell a misspelt retention from a value of another JSON type.
    for (const char* refused : {"\"RetainedUntilExpiry\"", "\"recomputableread\"", "\"retainedUntilAcknowledged \"",
                                "\"\"", "0", "null"}) {
        EXPECT_EQ(decodeFailure<Retention>(refused), JsonCase::wrongType) << refused;
    }
}

TEST(TrustedUnifiedReplayResult, WritesOnlyWhatIsPresent) {
    auto answer = bareAnswer();
    // An empty payload is still written, as an empty string, while the unset code and expiry leave
    // no member behind.
    EXPECT_EQ(TrustedUnifiedCanonical::data(answer), "{\"message\":\"ok\",\"ok\":true,\"payload\":\"\"}");
    expectCanonicalRoundTrip(answer);

    answer.ok = false;
    answer.code = "trusted-conflict";
    // The three bytes are the bits 000000 001111 111100 010000, which Base64 writes as A, P, 8 and
    // Q. They include 0x00 and 0xff, so text handling that stops at a zero byte or expects UTF-8
    // would fail here.
    answer.payload = Bytes{0x00, 0xff, 0x10};
    answer.provisionalExpiresAtMilliseconds = 1;
    EXPECT_EQ(TrustedUnifiedCanonical::data(answer),
              "{\"code\":\"trusted-conflict\",\"message\":\"ok\",\"ok\":false,\"payload\":\"AP8Q\","
              "\"provisionalExpiresAtMilliseconds\":1}");
    expectCanonicalRoundTrip(answer);

    // Each added member gets a value of its own, so a reader that put one capability or mount
    // identifier into another's field would break the round trip.
    TrustedUnifiedReplayResult full = answer;
    full.mountID = "mount-1";
    full.mountIncarnationID = repeated('a');
    full.rebindCapability = repeated('b');
    full.activePeerSessionBindingHash = repeated('c');
    full.provisionalID = "provisional-1";
    full.provisionalMountID = "mount-2";
    full.provisionalMountIncarnationID = repeated('d');
    full.provisionalCommitCapability = repeated('e');
    full.provisionalAbortCapability = repeated('f');
    expectCanonicalRoundTrip(full);

    // The payload is standard padded Base64 and nothing looser.
    for (const char* payload : {"AP8", "AP8Q\\n", "AP8 Q", "AB==", "AP-Q", "AP_Q"}) {
        // In order: missing padding, a JSON-escaped line feed, an inner space, non-zero bits under
        // the padding (the B in AB==), and the two characters of the URL-safe alphabet. Accepting
        // any of them would give one payload several spellings.
        const std::string bytes = std::string("{\"message\":\"ok\",\"ok\":true,\"payload\":\"") + payload + "\"}";
        EXPECT_EQ(decodeFailure<TrustedUnifiedReplayResult>(bytes), JsonCase::wrongType) << payload;
    }
    // The payload may be empty but not absent, in contrast to the optional members.
    EXPECT_EQ(decodeFailure<TrustedUnifiedReplayResult>("{\"message\":\"ok\",\"ok\":true}"), JsonCase::missingKey);
}

TEST(TrustedUnifiedReplayCursor, OrdersByTimeThenByScalarValue) {
    // The later time carries the smaller identifier, so comparing the identifier first would
    // reverse the result.
    const Cursor at5b{5, "b"};
    const Cursor at6a{6, "a"};
    EXPECT_LT(at5b, at6a);
    EXPECT_LT((Cursor{5, "a"}), at5b);
    EXPECT_FALSE(at5b < at5b);
    EXPECT_FALSE(at5b > at5b);
    EXPECT_LE(at5b, at5b);
    EXPECT_GE(at5b, at5b);
    EXPECT_GT(at6a, at5b);
    EXPECT_GE(at6a, at5b);

    // The floor of a millisecond lies above every request identifier of that
    // millisecond, non-ASCII ones included, and below the next millisecond.
    const Cursor floor = Cursor::floor(1700000000000);
    // These four bytes are U+10FFFF, the highest Unicode scalar value.
    EXPECT_EQ(floor.requestID, "\xf4\x8f\xbf\xbf");
    // The samples include U+FFFF and U+10FFFE. U+FFFF matters because an order by UTF-16 units
    // would place it above the floor, whose first unit is a surrogate.
    for (const std::string& requestID :
         {"request-1700000000000-" + repeated('f'), std::string("\xc3\xa9"), std::string("\xef\xbf\xbf"),
          std::string("\xf4\x8f\xbf\xbe"), std::string("~~~~")}) {
        EXPECT_LT((Cursor{1700000000000, requestID}), floor) << requestID;
    }
    EXPECT_LT(floor, (Cursor{1700000000001, "a"}));
    // Scalar order, not a signed-char order: U+00E9 sorts after "z".
    EXPECT_LT((Cursor{1, "z"}), (Cursor{1, "\xc3\xa9"}));
    expectCanonicalRoundTrip(floor);
    // The floor's identifier is written as raw UTF-8, not as an escape sequence.
    EXPECT_EQ(TrustedUnifiedCanonical::data(floor),
              "{\"milliseconds\":1700000000000,\"requestID\":\"\xf4\x8f\xbf\xbf\"}");
}

TEST(TrustedUnifiedReplayTables, EntriesRoundTripExactly) {
    TrustedUnifiedLifecycleSuccessor acquire;
    acquire.kind = TrustedUnifiedLifecycleSuccessor::Kind::acquire;
    acquire.mountID = "mount-1";
    acquire.mountIncarnationID = repeated('a');
    acquire.peerSessionBindingHash = repeated('b');
    acquire.leaseID = "lease-1";
    acquire.leaseExpiresAtMilliseconds = 1700000060000;

    const TrustedUnifiedLeaseReplayPayload leasePayload{"lease-1", repeated('e'), 1700000060000};
    const std::string leaseBytes = TrustedUnifiedCanonical::data(leasePayload);
    EXPECT_EQ(leaseBytes, "{\"expiresAtMilliseconds\":1700000060000,\"leaseID\":\"lease-1\",\"viewHash\":\"" +
                              repeated('e') + "\"}");
    expectCanonicalRoundTrip(leasePayload);

    auto answer = bareAnswer();
    answer.message = "acquire-committed";
    // The lease record travels inside the answer as its own canonical bytes, so the outer entry
    // shows it as Base64 and not as a nested object.
    answer.payload = Bytes(leaseBytes.begin(), leaseBytes.end());
    const TrustedUnifiedReplayKey lifecycleKey{repeated('9'), "lifecycle.acquire",
                                               "request-1700000000000-" + repeated('b'), 0};
    // The cursor repeats the key's stableID, and its milliseconds equal the number inside that
    // identifier.
    const TrustedUnifiedReplayState lifecycleEntry{lifecycleKey,
                                                   repeated('d'),
                                                   answer,
                                                   Retention::retainedUntilAcknowledged,
                                                   acquire,
                                                   repeated('e'),
                                                   12,
                                                   Cursor{1700000000000, lifecycleKey.stableID}};
    expectCanonicalRoundTrip(lifecycleEntry);
    const std::string entryBytes = TrustedUnifiedCanonical::data(lifecycleEntry);
    // rfind with position 0 can match only at the start, so this is a prefix test: the cursor is
    // the first member.
    EXPECT_EQ(entryBytes.rfind("{\"cursor\":{\"milliseconds\":1700000000000,", 0), 0u) << entryBytes;
    // The closing brace in the pattern makes retention the last member of some object in the text.
    EXPECT_NE(entryBytes.find("\"retention\":\"retainedUntilAcknowledged\"}"), std::string::npos) << entryBytes;

    const TrustedUnifiedReplayState writeEntry{writeKey(), repeated('d'), bareAnswer(),
                                               Retention::retainedUntilAcknowledged, std::nullopt, std::nullopt, 3,
                                               Cursor{1700000000000, writeKey().stableID}};
    expectCanonicalRoundTrip(writeEntry);
    // This searches the whole text, values included. It works because the key's operation is
    // overlay.write; a lifecycle operation would match even with both optional members absent.
    EXPECT_EQ(TrustedUnifiedCanonical::data(writeEntry).find("lifecycle"), std::string::npos);

    expectCanonicalRoundTrip(
        TrustedUnifiedReplayTombstone{writeKey(), repeated('d'), 40, Cursor{1700000000000, writeKey().stableID}});
    // The largest signed 64-bit value. A reader that went through a double would round it and fail
    // the round trip.
    expectCanonicalRoundTrip(TrustedUnifiedAppliedDecisionState{"d-1", repeated('0'), 9223372036854775807});
    expectCanonicalRoundTrip(TrustedUnifiedReplayAcknowledgement{writeKey(), repeated('d')});
    // The largest unsigned 64-bit value, which neither a signed integer nor a double can hold
    // exactly.
    expectCanonicalRoundTrip(TrustedUnifiedReadReplayCoordinate{repeated('1'), repeated('2'), "n-2", "n-2", 2,
                                                                18446744073709551615ULL, 4096, repeated('3')});
    expectCanonicalRoundTrip(TrustedUnifiedRebindReplayPayload{repeated('1'), repeated('2'), repeated('3')});
    const Bytes result{'r', 'e', 's', 'u', 'l', 't'};
    expectCanonicalRoundTrip(TrustedUnifiedAuthorityReceiptConsumption{
        "receipt-1", "repo-1", "sync.restore", 4, repeated('4'), result, TrustedUnifiedCanonical::hashBytes("result"),
        true});
}

}  // namespace orvel::trusted_core_service::unified_replay_record_tests
