#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"

#include "OrvelSyncModel/ApiBase.hpp"

namespace orvel::sync_model {

bool TrustedCoordinatorEndpoint::accepts(const platform::url::Url& url) {
    // The parser gives the scheme lower-cased and no host for an empty one.
    if (!url.scheme() || !url.host() || url.host()->empty()) return false;
    if (*url.scheme() == "https") return true;
    return *url.scheme() == "http" && isLoopbackHost(*url.host());
}

}  // namespace orvel::sync_model
