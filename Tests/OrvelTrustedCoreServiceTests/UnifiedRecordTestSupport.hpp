#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedNodeBinding.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedJournalHistory.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "Platform/Json/JsonError.hpp"

// Builders and checks shared by the unified authority record suites.
namespace orvel::trusted_core_service::unified_record_test_support {

// The shared builders of journal histories (no test framework there).
using unified_journal_history::referenceEnrollment;
using unified_journal_history::repeated;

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
