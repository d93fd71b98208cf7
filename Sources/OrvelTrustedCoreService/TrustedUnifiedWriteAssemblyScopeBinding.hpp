#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireCoding.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_core_service {

// The scope a composed mutation's write assembly belongs to: the account,
// checkout and namespace, the mount and its incarnation, the lease, the view
// and the peer session. Never stored; it exists to be digested, and the
// digest binds the write assembly to that scope.
struct TrustedUnifiedWriteAssemblyScopeBinding {
    std::string accountID;
    std::string checkoutID;
    std::string namespaceID;
    std::string mountID;
    std::string mountIncarnationID;
    std::string leaseID;
    std::string viewHash;
    std::string generationID;
    std::string peerSessionBindingHash;

    // Every identifier key ends in "Id" except the generation's, which keeps "ID".
    static constexpr auto wireFields() {
        using B = TrustedUnifiedWriteAssemblyScopeBinding;
        using trusted_ipc::wireField;
        return std::tuple{
            wireField("accountId", &B::accountID),
            wireField("checkoutId", &B::checkoutID),
            wireField("namespaceId", &B::namespaceID),
            wireField("mountId", &B::mountID),
            wireField("mountIncarnationId", &B::mountIncarnationID),
            wireField("leaseId", &B::leaseID),
            wireField("viewHash", &B::viewHash),
            wireField("generationID", &B::generationID),
            wireField("peerSessionBindingHash", &B::peerSessionBindingHash),
        };
    }

    // The volume wire codec's bytes of the record: one JSON object, keys
    // sorted, no white space. Throws what the codec's encoder throws.
    platform::crypto::Bytes encoded() const;
    // The lowercase hexadecimal SHA-256 of `encoded()`.
    std::string digest() const;
    // The record `bytes` hold; keys the record does not have are ignored. A
    // missing key or one of another type throws the codec's decoding failure.
    static TrustedUnifiedWriteAssemblyScopeBinding decoded(platform::crypto::ByteView bytes);

    friend bool operator==(const TrustedUnifiedWriteAssemblyScopeBinding&,
                           const TrustedUnifiedWriteAssemblyScopeBinding&) = default;
};

}  // namespace orvel::trusted_core_service
