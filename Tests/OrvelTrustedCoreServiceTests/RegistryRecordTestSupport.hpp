#pragma once

// Record fixtures of the root multi-authority registry suites: a descriptor,
// a signed registration, a handle, a target preflight and cutover evidence
// with fixed fields, so their canonical bytes are known.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityActivationHandle.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityCutoverEvidence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityRegistrationAuthorization.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityTargetPreflight.hpp"

namespace orvel::registry_test {

using trusted_core_service::TrustedAuthorityRegistryState;
using trusted_core_service::TrustedUnifiedAuthorityActivationHandle;
using trusted_core_service::TrustedUnifiedAuthorityCutoverEvidence;
using trusted_core_service::TrustedUnifiedAuthorityDescriptor;
using trusted_core_service::TrustedUnifiedAuthorityRegistrationAuthorization;
using trusted_core_service::TrustedUnifiedAuthorityTargetPreflight;

inline constexpr const char* kRegistryAdapterIdentity = "com.vorne.orvel.fskit";

// An authority of account "acct" and checkout "co1" whose store directory
// is named after it.
inline TrustedUnifiedAuthorityDescriptor registryDescriptor(const std::string& authorityID = "authority-a",
                                                            const std::string& accountID = "acct",
                                                            const std::string& checkoutID = "co1") {
    return TrustedUnifiedAuthorityDescriptor{authorityID, accountID, checkoutID, authorityID,
                                             kRegistryAdapterIdentity};
}

// A one-day registration issued at 1700000000000 ms, signed with the bytes
// FB FF BF (Base64 "+/+/") unless given others.
inline TrustedUnifiedAuthorityRegistrationAuthorization registryAuthorization(
    TrustedUnifiedAuthorityDescriptor descriptor = registryDescriptor(), std::string operationID = "register-1",
    std::vector<std::uint8_t> signature = {0xFB, 0xFF, 0xBF}) {
    return TrustedUnifiedAuthorityRegistrationAuthorization{std::move(operationID), std::move(descriptor),
                                                            1700000000000,          1700086400000,
                                                            "nonce/1",              std::move(signature)};
}

inline TrustedUnifiedAuthorityActivationHandle registryHandle(std::int64_t epoch = 3) {
    const auto descriptor = registryDescriptor();
    return TrustedUnifiedAuthorityActivationHandle{descriptor.authorityID,   descriptor.accountID,
                                                   descriptor.checkoutID,    epoch,
                                                   descriptor.rootComponent, descriptor.enrollmentAdapterCodeIdentity};
}

// Hashes of 64 "a", "b", "c" and "d", journal sequence 7.
inline TrustedUnifiedAuthorityTargetPreflight registryPreflight(const std::string& authorityID = "authority-b") {
    return TrustedUnifiedAuthorityTargetPreflight{authorityID,
                                                  std::string(64, 'a'),
                                                  std::string(64, 'b'),
                                                  std::string(64, 'c'),
                                                  std::string(64, 'd'),
                                                  7,
                                                  kRegistryAdapterIdentity};
}

// The evidence of the switch staged as "stage-1" with `preflight`: receipt
// hashes of 64 "1", "2" and "3".
inline TrustedUnifiedAuthorityCutoverEvidence registryEvidence(
    const TrustedUnifiedAuthorityTargetPreflight& preflight = registryPreflight(),
    std::vector<std::string> retainedOldResourceKeys = {"mount:m1", "lease:l-10"},
    const std::string& stagedOperationID = "stage-1") {
    return TrustedUnifiedAuthorityCutoverEvidence{stagedOperationID,    preflight.authorityID,
                                                  preflight.digest(),   std::string(64, '1'),
                                                  std::string(64, '2'), std::string(64, '3'),
                                                  std::move(retainedOldResourceKeys)};
}

}  // namespace orvel::registry_test
