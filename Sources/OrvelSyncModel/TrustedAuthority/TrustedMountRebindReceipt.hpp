/*
 * Carries the result of a rebind as plain data, naming both the previous and the new peer session
 * binding. It shares the request, mount and incarnation members with TrustedMountRebindRequest, so
 * an answer can be matched to its question.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// The authority's answer to a rebind request.
struct TrustedMountRebindReceipt {
    std::int64_t version;
    std::string mountID;
    std::string mountIncarnationID;
    std::string requestID;
    std::string previousPeerSessionBindingHash;
    std::string peerSessionBindingHash;
    std::string receiptHash;

    bool operator==(const TrustedMountRebindReceipt&) const = default;

    // No separate write order is declared beside this table, unlike in TrustedMountBinding.
    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedMountRebindReceipt;
        return std::make_tuple(field("version", &R::version), field("mountId", &R::mountID),
                               field("mountIncarnationId", &R::mountIncarnationID), field("requestId", &R::requestID),
                               field("previousPeerSessionBindingHash", &R::previousPeerSessionBindingHash),
                               field("peerSessionBindingHash", &R::peerSessionBindingHash),
                               field("receiptHash", &R::receiptHash));
    }
};

}  // namespace orvel::sync_model
