#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitExtensionRecord.hpp"

namespace orvel::sync_model {

// The system's list of installed file-system modules. The completion is
// called on a thread of the client's choosing, at any time after the call
// (possibly before it returns, possibly never, possibly more than once): with
// an error, or with the modules in the system's order (nothing counts as
// none). Paths are as the system names them, not yet standardized.
class TrustedActivationFSKitClient {
public:
    using Completion = std::function<void(std::optional<std::vector<TrustedActivationFSKitExtensionRecord>> modules,
                                          std::exception_ptr error)>;

    virtual ~TrustedActivationFSKitClient() = default;
    virtual void fetchInstalledExtensions(Completion completion) = 0;
};

}  // namespace orvel::sync_model
