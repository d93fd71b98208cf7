#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProbeLayout.hpp"

#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationPaths.hpp"

namespace orvel::sync_model {

void validateProbeLayout(const TrustedActivationProductionProbeConfiguration& configuration) {
    const std::string& anchor = configuration.anchorPath;
    bool sound = isAdmittedActivationRoot(anchor);
    for (const std::string* path : {&configuration.trustedAppPath, &configuration.cartridgePath,
                                    &configuration.mountPoint})
        sound = sound && isCanonicalActivationPath(*path) && liesUnderActivationRoot(*path, anchor);
    if (!sound) throw TrustedActivationAdminError::poisoned("trusted activation probe layout is malformed");
}

}  // namespace orvel::sync_model
