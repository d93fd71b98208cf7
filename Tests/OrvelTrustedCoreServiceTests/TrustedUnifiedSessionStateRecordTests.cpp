#include <map>
#include <string>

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

TrustedUnifiedMountState bareMount(std::string mountID) {
    return TrustedUnifiedMountState{std::move(mountID), repeated('a'), std::nullopt, std::nullopt, std::nullopt,
                                    repeated('b'),     false,         false};
}

TEST(TrustedUnifiedMountState, LeavesAbsentHashesOutAndAlwaysWritesItsFlags) {
    const auto mount = bareMount("mount-1");
    const std::string bytes = TrustedUnifiedCanonical::data(mount);
    EXPECT_EQ(bytes, "{\"mountID\":\"mount-1\",\"mountIncarnationID\":\"" + repeated('a') +
                         "\",\"readOnly\":false,\"rebindCapability\":\"" + repeated('b') + "\",\"revoked\":false}");
    expectCanonicalRoundTrip(mount);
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
    EXPECT_FALSE(readOnly == mount);
}

TEST(TrustedUnifiedLeaseState, ReleasedAndExpiryDecideLiveness) {
    const TrustedUnifiedLeaseState lease{"lease-1", "mount-1", repeated('a'), 100, false};
    expectCanonicalRoundTrip(lease);
    EXPECT_TRUE(lease.isLive(99));
    EXPECT_FALSE(lease.isLive(100));
    auto released = lease;
    released.released = true;
    EXPECT_FALSE(released == lease);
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
    withNull.insert(1, "\"contentDigest\":null,");
    const auto decoded = TrustedUnifiedCanonical::decode<TrustedUnifiedOpenPinState>(withNull);
    EXPECT_EQ(decoded, pin);
    EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), bytes);
    std::string badMode = bytes;
    badMode.replace(badMode.find("\"write\""), 7, "\"append\"");
    EXPECT_EQ(decodeFailure<TrustedUnifiedOpenPinState>(badMode), JsonCase::wrongType);

    const TrustedUnifiedProvisionalMountState provisional{"provisional-1", "mount-1",     repeated('a'), repeated('b'),
                                                          repeated('c'),   repeated('d'), repeated('e'), "lease-1",
                                                          1,               true};
    expectCanonicalRoundTrip(provisional);
}

// A table is written in the writer's collation, whatever order the map
// keeps: "mount-9" before "mount-10", and the digest key "1a..." before
// "09..." (a run of digits compares by its value).
TEST(TrustedUnifiedSessionTables, AreWrittenInTheWritersKeyOrder) {
    std::map<std::string, TrustedUnifiedMountState> mounts;
    for (const char* id : {"mount-10", "mount-9", "Mount-2"}) mounts.emplace(id, bareMount(id));
    ASSERT_EQ(mounts.begin()->first, "Mount-2");
    ASSERT_EQ(std::next(mounts.begin())->first, "mount-10");
    const std::string bytes = TrustedUnifiedCanonical::data(mounts);
    const auto at = [&](const char* key) { return bytes.find(std::string("\"") + key + "\":{"); };
    EXPECT_LT(at("Mount-2"), at("mount-9"));
    EXPECT_LT(at("mount-9"), at("mount-10"));
    EXPECT_EQ(TrustedUnifiedCanonical::decode<decltype(mounts)>(bytes), mounts);
    EXPECT_EQ(TrustedUnifiedCanonical::data(TrustedUnifiedCanonical::decode<decltype(mounts)>(bytes)), bytes);

    std::map<std::string, TrustedUnifiedLeaseState> leases;
    const std::string nine = "09" + repeated('f', 62);
    const std::string oneA = "1a" + repeated('0', 62);
    leases.emplace(nine, TrustedUnifiedLeaseState{nine, "mount-1", repeated('a'), 5, false});
    leases.emplace(oneA, TrustedUnifiedLeaseState{oneA, "mount-1", repeated('a'), 5, false});
    const std::string leaseBytes = TrustedUnifiedCanonical::data(leases);
    EXPECT_LT(leaseBytes.find("\"" + oneA + "\":"), leaseBytes.find("\"" + nine + "\":"));
    EXPECT_EQ(TrustedUnifiedCanonical::decode<decltype(leases)>(leaseBytes), leases);
}

}  // namespace orvel::trusted_core_service::unified_session_state_record_tests
