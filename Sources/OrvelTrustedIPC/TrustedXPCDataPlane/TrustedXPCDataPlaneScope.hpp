#pragma once

#include <string>
#include <string_view>

#include "Platform/Json/JsonReader.hpp"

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
    // The same checks of the eight fields where they lie (a request's own).
    static void validateFields(std::string_view accountID, std::string_view checkoutID,
                               std::string_view namespaceID, std::string_view mountID,
                               std::string_view mountIncarnationID, std::string_view leaseID,
                               std::string_view viewHash, std::string_view generationID);

    // Keyed encoding: an object whose members are the eight field names, each
    // a string. Reading takes the eight members back unchecked (validate()
    // judges them) and ignores any other member; a member that is missing,
    // null or not a string throws platform::json::JsonError.
    platform::json::Json toJson() const;
    static TrustedXPCDataPlaneScope fromJson(const platform::json::JsonView& view);
    friend bool operator==(const TrustedXPCDataPlaneScope&, const TrustedXPCDataPlaneScope&) = default;
};

}  // namespace orvel::trusted_ipc
