#pragma once

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProductionProbeConfiguration.hpp"

namespace orvel::sync_model {

// The paths the operating-system probes act on must be where the ancestor
// rule can vouch for them: the anchor is "/" or a canonical activation path,
// and the trusted application, the cartridge and the mount point are
// canonical activation paths below it. Otherwise poisoned "trusted activation
// probe layout is malformed".
void validateProbeLayout(const TrustedActivationProductionProbeConfiguration& configuration);

}  // namespace orvel::sync_model
