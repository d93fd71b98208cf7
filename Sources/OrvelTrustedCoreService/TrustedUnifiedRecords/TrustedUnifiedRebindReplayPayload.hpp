#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The payload of a rebind's stored answer: both peer bindings and the hash
// of the rebind receipt the store issued.
struct TrustedUnifiedRebindReplayPayload {
    std::string previousPeerSessionBindingHash;
    std::string activePeerSessionBindingHash;
    std::string receiptHash;

    static constexpr auto unifiedFields() {
        using P = TrustedUnifiedRebindReplayPayload;
        return std::tuple{
            unifiedField("previousPeerSessionBindingHash", &P::previousPeerSessionBindingHash),
            unifiedField("activePeerSessionBindingHash", &P::activePeerSessionBindingHash),
            unifiedField("receiptHash", &P::receiptHash),
        };
    }
    friend bool operator==(const TrustedUnifiedRebindReplayPayload&,
                           const TrustedUnifiedRebindReplayPayload&) = default;
};

}  // namespace orvel::trusted_core_service
