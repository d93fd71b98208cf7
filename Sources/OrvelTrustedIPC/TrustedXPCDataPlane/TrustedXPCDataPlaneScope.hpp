#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"

namespace orvel::trusted_ipc {

// Binds a data-plane request to an account, checkout, namespace, mount,
// lease, view and generation.
struct TrustedXPCDataPlaneScope {
    std::string accountID;
    std::string checkoutID;
    std::string namespaceID;
    std::string mountID;
    std::string mountIncarnationID;
    std::string leaseID;
    std::string viewHash;
    std::string generationID;

    // Identifier and hash checks, labelled "scope.<field>".
    void validate() const;

    // Keyed form: the eight field names as keys, each a text.
    static constexpr auto wireFields() {
        using S = TrustedXPCDataPlaneScope;
        return std::tuple{wireField("accountID", &S::accountID),
                          wireField("checkoutID", &S::checkoutID),
                          wireField("namespaceID", &S::namespaceID),
                          wireField("mountID", &S::mountID),
                          wireField("mountIncarnationID", &S::mountIncarnationID),
                          wireField("leaseID", &S::leaseID),
                          wireField("viewHash", &S::viewHash),
                          wireField("generationID", &S::generationID)};
    }
    friend bool operator==(const TrustedXPCDataPlaneScope&, const TrustedXPCDataPlaneScope&) = default;
};

}  // namespace orvel::trusted_ipc
