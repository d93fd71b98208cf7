/*
 * Checks how the mount, lease, open-pin and provisional-mount records are written to and read from
 * canonical JSON, and when a lease counts as live. The single-record tests edit the written text
 * by hand to produce one defect each. expectMemberRules does the same by rule: it takes a filled
 * record with lists of its optional and integer members, and derives the damaged variants from the
 * record's own JSON. The last test covers whole tables, where the written key order differs from
 * the order of the map holding them.
 */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedMountState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedOpenPinState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProvisionalMountState.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"

namespace orvel::trusted_core_service::unified_session_state_record_tests {

using namespace unified_record_test_support;
using JsonCase = platform::json::JsonError::Case;

// The three empty optionals are the hashes a mount may lack, and both flags are false. The text of
// this mount is therefore the shortest one a mount can have.
TrustedUnifiedMountState bareMount(std::string mountID) {
    return TrustedUnifiedMountState{std::move(mountID), repeated('a'), std::nullopt, std::nullopt, std::nullopt,
                                    repeated('b'),     false,         false};
}

TEST(TrustedUnifiedMountState, LeavesAbsentHashesOutAndAlwaysWritesItsFlags) {
    const auto mount = bareMount("mount-1");
    const std::string bytes = TrustedUnifiedCanonical::data(mount);
    // The false flags are written out. A reader can then treat a missing flag as an error instead
    // of guessing that it means false.
    EXPECT_EQ(bytes, "{\"mountID\":\"mount-1\",\"mountIncarnationID\":\"" + repeated('a') +
                         "\",\"readOnly\":false,\"rebindCapability\":\"" + repeated('b') + "\",\"revoked\":false}");
    expectCanonicalRoundTrip(mount);
    // Each pattern takes the comma before the member with it, so the text stays valid JSON after
    // the erase and the failure is about the missing key, not about syntax. This relies on neither
    // flag being the first member.
    for (const char* flag : {",\"readOnly\":false", ",\"revoked\":false"}) {
        std::string without = bytes;
        without.erase(without.find(flag), std::string(flag).size());
        EXPECT_EQ(decodeFailure<TrustedUnifiedMountState>(without), JsonCase::missingKey) << flag;
    }

    // Revoked while still bound decodes: refusing it is the recovered-state
    // validation's business.
    auto revokedBound = mount;
    revokedBound.revoked = true;
    revokedBound.activePeerSessionBindingHash = repeated('c');
    revokedBound.recoveryIdentityHash = repeated('d');
    expectCanonicalRoundTrip(revokedBound);

    auto readOnly = mount;
    readOnly.readOnly = true;
    // Equality takes the flag into account, which the round-trip checks need in order to notice a
    // lost flag.
    EXPECT_FALSE(readOnly == mount);
}

TEST(TrustedUnifiedLeaseState, ReleasedAndExpiryDecideLiveness) {
    const TrustedUnifiedLeaseState lease{"lease-1", "mount-1", repeated('a'), 100, false};
    expectCanonicalRoundTrip(lease);
    // The expiry is exclusive: with an expiry of 100 the lease is live at 99 and no longer live at
    // 100.
    EXPECT_TRUE(lease.isLive(99));
    EXPECT_FALSE(lease.isLive(100));
    auto released = lease;
    released.released = true;
    EXPECT_FALSE(released == lease);
    // Time 0 lies well before the expiry of 100, so it is the released flag alone that ends the
    // lease here.
    EXPECT_FALSE(released.isLive(0));
    EXPECT_EQ(TrustedUnifiedCanonical::data(released),
              "{\"expiresAtMilliseconds\":100,\"leaseID\":\"lease-1\",\"mountID\":\"mount-1\",\"released\":true,"
              "\"viewHash\":\"" +
                  repeated('a') + "\"}");
}

TEST(TrustedUnifiedOpenPinState, ReadsANullContentDigestAsAbsent) {
    const TrustedUnifiedOpenPinState pin{"open-1", "mount-1",     "lease-1", repeated('a'), "n-2", 2, "n-2",
                                         trusted_ipc::TrustedVolumeOpenMode::write, 0600, repeated('b'),
                                         std::nullopt, 1, 2};
    expectCanonicalRoundTrip(pin);
    const std::string bytes = TrustedUnifiedCanonical::data(pin);
    EXPECT_EQ(bytes.find("contentDigest"), std::string::npos);
    std::string withNull = bytes;
    // Position 1 is just after the opening brace, so the null member becomes the first one and its
    // trailing comma joins it to the rest.
    withNull.insert(1, "\"contentDigest\":null,");
    const auto decoded = TrustedUnifiedCanonical::decode<TrustedUnifiedOpenPinState>(withNull);
    EXPECT_EQ(decoded, pin);
    // Null and absent decode to the same pin, and writing it again gives the form without the
    // member. A null in the input therefore does not survive into bytes that are written later.
    EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), bytes);
    std::string badMode = bytes;
    // The seven characters replaced are the word write with its two quotes, so the text stays well
    // formed and just the mode is unknown.
    badMode.replace(badMode.find("\"write\""), 7, "\"append\"");
    EXPECT_EQ(decodeFailure<TrustedUnifiedOpenPinState>(badMode), JsonCase::wrongType);

    const TrustedUnifiedProvisionalMountState provisional{"provisional-1", "mount-1",     repeated('a'), repeated('b'),
                                                          repeated('c'),   repeated('d'), repeated('e'), "lease-1",
                                                          1,               true};
    expectCanonicalRoundTrip(provisional);
}

// Each session record's members, read the way its field table says: a
// required member missing is a missing key and a null one a wrong type; an
// optional one missing or null is absent and not written again; an integer
// written with a fraction or an exponent is refused; a member of another
// name is skipped.
template <typename Record>
void expectMemberRules(const Record& record, const std::vector<std::string>& optionals,
                       const std::vector<std::string>& integers) {
    // The variants are edits of a parsed copy, written back with encodeJson, so each one differs
    // from the record's canonical text in a single member.
    const std::string bytes = TrustedUnifiedCanonical::data(record);
    const Json object = Json::parse(bytes);
    for (const auto& [key, value] : object.items()) {
        const bool optional = std::find(optionals.begin(), optionals.end(), key) != optionals.end();
        Json without = object;
        without.erase(key);
        Json withNull = object;
        withNull[key] = nullptr;
        if (optional) {
            const auto missing = TrustedUnifiedCanonical::decode<Record>(TrustedUnifiedCanonical::encodeJson(without));
            const auto null = TrustedUnifiedCanonical::decode<Record>(TrustedUnifiedCanonical::encodeJson(withNull));
            EXPECT_EQ(null, missing) << key;
            // Ties the two variants together: decoding the null form and writing it must give
            // exactly the text that lacks the member.
            EXPECT_EQ(TrustedUnifiedCanonical::data(null), TrustedUnifiedCanonical::encodeJson(without)) << key;
        } else {
            EXPECT_EQ(decodeFailure<Record>(TrustedUnifiedCanonical::encodeJson(without)), JsonCase::missingKey)
                << key;
            EXPECT_EQ(decodeFailure<Record>(TrustedUnifiedCanonical::encodeJson(withNull)), JsonCase::wrongType)
                << key;
        }
    }
    // The loop above visits just the members that were written. An optional left unset, or a
    // misspelt name in the list, would go untested without notice, so each listed name has to be
    // present.
    for (const auto& key : optionals) EXPECT_TRUE(object.contains(key)) << key;
    for (const auto& key : integers) {
        // Rebuilds the member as it stands in the text, so that the tail lands directly after its
        // digits: an expiry of 100 becomes 100.0 and then 100e0. Both still equal 100, which shows
        // that the spelling is refused and not the value.
        const std::string member = "\"" + key + "\":" + object.at(key).dump();
        for (const char* tail : {".0", "e0"}) {
            std::string text = bytes;
            const auto at = text.find(member);
            // Stops before the insert, because npos is no valid position to insert at.
            ASSERT_NE(at, std::string::npos) << key;
            text.insert(at + member.size(), tail);
            EXPECT_EQ(decodeFailure<Record>(text), JsonCase::fractional) << key << tail;
        }
    }
    Json withOther = object;
    // The unknown member holds an object with a revoked flag of its own, so skipping it means
    // skipping the nested value as well. The decoded record must match the original, and the extra
    // member is not written back.
    withOther["extension"] = Json::parse(R"({"revoked":true})");
    const auto decoded = TrustedUnifiedCanonical::decode<Record>(TrustedUnifiedCanonical::encodeJson(withOther));
    EXPECT_TRUE(decoded == record);
    EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), bytes);
}

TEST(TrustedUnifiedSessionStateRecords, ReadEachMemberByItsFieldTable) {
    // All three optional hashes are filled in, as expectMemberRules requires of the names it is
    // given.
    expectMemberRules(TrustedUnifiedMountState{"mount-1", repeated('a'), repeated('b'), repeated('c'), repeated('d'),
                                               repeated('e'), true, true},
                      {"activePeerSessionBindingHash", "detachedPeerSessionBindingHash", "recoveryIdentityHash"}, {});
    expectMemberRules(TrustedUnifiedProvisionalMountState{"provisional-1", "mount-1", repeated('a'), repeated('b'),
                                                          repeated('c'), repeated('d'), repeated('e'), "lease-1", 9,
                                                          false},
                      {}, {"expiresAtMilliseconds"});
    expectMemberRules(TrustedUnifiedLeaseState{"lease-1", "mount-1", repeated('a'), 100, true}, {},
                      {"expiresAtMilliseconds"});
    for (const auto mode : {trusted_ipc::TrustedVolumeOpenMode::read, trusted_ipc::TrustedVolumeOpenMode::write,
                            trusted_ipc::TrustedVolumeOpenMode::readWrite}) {
        // The large number is 2^64 - 2, beyond the signed range and not exact as a double. The
        // octal literal 0644 is 420, and it appears in the JSON as that decimal number.
        const TrustedUnifiedOpenPinState pin{"open-1",      "mount-1", "lease-1", repeated('a'), "n-2",
                                             18446744073709551614ULL, "n-2", mode, 0644, repeated('b'),
                                             repeated('c'), 1,         2};
        expectCanonicalRoundTrip(pin);
        EXPECT_NE(TrustedUnifiedCanonical::data(pin).find("\"mode\":\"" + std::string(trusted_ipc::text(mode)) +
                                                          "\""),
                  std::string::npos);
        expectMemberRules(pin, {"contentDigest"},
                          {"inode", "nodeMode", "createdMilliseconds", "modifiedMilliseconds"});
    }
}

// A table is written in the writer's collation, whatever order the map
// keeps: "mount-9" before "mount-10", and the digest key "1a..." before
// "09..." (a run of digits compares by its value).
TEST(TrustedUnifiedSessionTables, AreWrittenInTheWritersKeyOrder) {
    std::map<std::string, TrustedUnifiedMountState> mounts;
    for (const char* id : {"mount-10", "mount-9", "Mount-2"}) mounts.emplace(id, bareMount(id));
    // These two checks establish the premise. The map sorts by bytes, giving Mount-2, mount-10,
    // mount-9; if it already agreed with the writer, the order checks below would prove nothing.
    ASSERT_EQ(mounts.begin()->first, "Mount-2");
    ASSERT_EQ(std::next(mounts.begin())->first, "mount-10");
    const std::string bytes = TrustedUnifiedCanonical::data(mounts);
    // The colon and brace restrict the search to table keys. The same identifier also occurs as
    // the mountID value inside the entry, where a comma follows it.
    const auto at = [&](const char* key) { return bytes.find(std::string("\"") + key + "\":{"); };
    EXPECT_LT(at("Mount-2"), at("mount-9"));
    EXPECT_LT(at("mount-9"), at("mount-10"));
    EXPECT_EQ(TrustedUnifiedCanonical::decode<decltype(mounts)>(bytes), mounts);
    EXPECT_EQ(TrustedUnifiedCanonical::data(TrustedUnifiedCanonical::decode<decltype(mounts)>(bytes)), bytes);

    std::map<std::string, TrustedUnifiedLeaseState> leases;
    // The leading digit runs are 09 and 1, which compare as 9 and 1, so oneA comes first in the
    // text. By bytes the character 0 sorts before 1, and the map holds the two the other way
    // round.
    const std::string nine = "09" + repeated('f', 62);
    const std::string oneA = "1a" + repeated('0', 62);
    leases.emplace(nine, TrustedUnifiedLeaseState{nine, "mount-1", repeated('a'), 5, false});
    leases.emplace(oneA, TrustedUnifiedLeaseState{oneA, "mount-1", repeated('a'), 5, false});
    const std::string leaseBytes = TrustedUnifiedCanonical::data(leases);
    EXPECT_LT(leaseBytes.find("\"" + oneA + "\":"), leaseBytes.find("\"" + nine + "\":"));
    EXPECT_EQ(TrustedUnifiedCanonical::decode<decltype(leases)>(leaseBytes), leases);
}

}  // namespace orvel::trusted_core_service::unified_session_state_record_tests
