#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

void TrustedXPCDataPlaneScope::validate() const {
    validateFields(accountID, checkoutID, namespaceID, mountID, mountIncarnationID, leaseID, viewHash, generationID);
}

void TrustedXPCDataPlaneScope::validateFields(std::string_view accountID, std::string_view checkoutID,
                                              std::string_view namespaceID, std::string_view mountID,
                                              std::string_view mountIncarnationID, std::string_view leaseID,
                                              std::string_view viewHash, std::string_view generationID) {
    validateIdentifier(accountID, "scope.accountID");
    validateIdentifier(checkoutID, "scope.checkoutID");
    validateIdentifier(namespaceID, "scope.namespaceID");
    validateIdentifier(mountID, "scope.mountID");
    TrustedXPCWireValidation::hash(mountIncarnationID, "scope.mountIncarnationID");
    validateIdentifier(leaseID, "scope.leaseID");
    TrustedXPCWireValidation::hash(viewHash, "scope.viewHash");
    TrustedXPCWireValidation::hash(generationID, "scope.generationID");
}

platform::json::Json TrustedXPCDataPlaneScope::toJson() const {
    return platform::json::Json{{"accountID", accountID},
                                {"checkoutID", checkoutID},
                                {"namespaceID", namespaceID},
                                {"mountID", mountID},
                                {"mountIncarnationID", mountIncarnationID},
                                {"leaseID", leaseID},
                                {"viewHash", viewHash},
                                {"generationID", generationID}};
}

TrustedXPCDataPlaneScope TrustedXPCDataPlaneScope::fromJson(const platform::json::JsonView& view) {
    return TrustedXPCDataPlaneScope{view.string("accountID"),          view.string("checkoutID"),
                                    view.string("namespaceID"),        view.string("mountID"),
                                    view.string("mountIncarnationID"), view.string("leaseID"),
                                    view.string("viewHash"),           view.string("generationID")};
}

}  // namespace orvel::trusted_ipc
