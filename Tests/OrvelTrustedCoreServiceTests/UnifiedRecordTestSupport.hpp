#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedNodeBinding.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "Platform/Json/JsonError.hpp"

// Builders and checks shared by the unified authority record suites.
namespace orvel::trusted_core_service::unified_record_test_support {

// `count` copies of one character: repeated('a') is 64 "a"s, a well-formed digest.
inline std::string repeated(char c, std::size_t count = 64) { return std::string(count, c); }

// The reference enrollment: fixed identifiers and one-letter digests; its
// canonical digest is 0d3b114094b47e9a3b35b97e25134efa9c18623a3dbce45fc2a2b0a5350e282b.
inline TrustedUnifiedEnrollment referenceEnrollment() {
    return TrustedUnifiedEnrollment{
        .version = 2,
        .authorityID = "authority-1",
        .accountID = "account-1",
        .checkoutID = "checkout-1",
        .namespaceID = "namespace-1",
        .namespaceDigest = repeated('a'),
        .capabilityEvidenceHash = repeated('b'),
        .approvalID = "approval-1",
        .mountAdapterCodeIdentity = "adapter-1",
        .cartridgeVolumeUUID = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
        .cartridgeBindingDigest = repeated('c'),
        .genesisViewHash = repeated('d'),
        .genesisGenerationID = repeated('e'),
        .genesisRouteHash = repeated('f'),
        .genesisMaximumInode = 4096,
        .genesisInodeInventoryDigest = repeated('9'),
    };
}

// The reference enrollment with the cartridge binding digest its volume,
// namespace digest and genesis view give: the enrolment the store's own
// enrolment check accepts.
inline TrustedUnifiedEnrollment boundEnrollment() {
    TrustedUnifiedEnrollment enrollment = referenceEnrollment();
    enrollment.cartridgeBindingDigest = trusted_ipc::TrustedCartridgeDescriptor::bindingHash(
        enrollment.cartridgeVolumeUUID, enrollment.namespaceDigest, enrollment.genesisViewHash);
    return enrollment;
}

inline TrustedUnifiedNodeBinding nodeBinding(std::string logicalID, std::uint64_t inode) {
    TrustedUnifiedNodeBinding node;
    node.logicalID = logicalID;
    node.inode = inode;
    node.handleID = std::move(logicalID);
    node.mode = 420;
    node.itemVersion = repeated('c');
    return node;
}

// decode(encode(x)) == x, and the bytes of x are canonical: decoding and
// encoding them again gives the same bytes.
template <typename Record>
void expectCanonicalRoundTrip(const Record& record) {
    const std::string bytes = TrustedUnifiedCanonical::data(record);
    const auto decoded = TrustedUnifiedCanonical::decode<Record>(bytes);
    EXPECT_TRUE(decoded == record) << bytes;
    EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), bytes);
}

// The JSON error case decoding `bytes` as Record fails with; fails the test
// when the bytes decode.
template <typename Record>
platform::json::JsonError::Case decodeFailure(std::string_view bytes) {
    try {
        (void)TrustedUnifiedCanonical::decode<Record>(bytes);
    } catch (const platform::json::JsonError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "decoded: " << bytes;
    return platform::json::JsonError::Case::invalidJson;
}

}  // namespace orvel::trusted_core_service::unified_record_test_support
