#pragma once

#include <string>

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
    friend bool operator==(const TrustedXPCDataPlaneScope&, const TrustedXPCDataPlaneScope&) = default;
};

}  // namespace orvel::trusted_ipc
