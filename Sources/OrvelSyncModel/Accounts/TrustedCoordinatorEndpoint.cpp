/*
 * Hands the decision to isPermittedHttpAddress, so the address rule is written in one place.
 */
#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"

#include "OrvelSyncModel/ApiBase.hpp"

namespace orvel::sync_model {

bool TrustedCoordinatorEndpoint::accepts(const platform::url::Url& url) { return isPermittedHttpAddress(url); }

}  // namespace orvel::sync_model
