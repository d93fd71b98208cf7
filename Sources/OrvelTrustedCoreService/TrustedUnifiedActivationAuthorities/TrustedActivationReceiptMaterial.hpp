#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The preimage of one receipt of an activation authority's chain. Only ever
// encoded (never decoded, never stored by the store): the receipt hash is
// the digest of its canonical bytes and becomes the authority's new head.
// Keys on disk: `domain`, `previous`, `revision`, `transition`.
template <typename Transition>
struct TrustedActivationReceiptMaterial {
    // The domain text both authorities write.
    static constexpr std::string_view activationDomain = "quillbank-trusted-activation-v1";

    std::string domain{activationDomain};
    std::string previous;       // the head hash before the transition
    std::int64_t revision = 0;  // the revision the transition produces
    Transition transition{};

    static auto unifiedFields() {
        return std::tuple{
            unifiedField("domain", &TrustedActivationReceiptMaterial::domain),
            unifiedField("previous", &TrustedActivationReceiptMaterial::previous),
            unifiedField("revision", &TrustedActivationReceiptMaterial::revision),
            unifiedField("transition", &TrustedActivationReceiptMaterial::transition),
        };
    }

    // The receipt hash: digest of the canonical bytes.
    std::string receiptHash() const { return TrustedActivationCanonical::digest(TrustedActivationCanonical::data(*this)); }

    friend bool operator==(const TrustedActivationReceiptMaterial&, const TrustedActivationReceiptMaterial&) = default;
};

}  // namespace orvel::trusted_core_service
