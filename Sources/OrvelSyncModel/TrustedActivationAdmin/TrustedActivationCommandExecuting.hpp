#pragma once

#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCommandResult.hpp"

namespace orvel::sync_model {

// Runs one external program, given its absolute path and its arguments, and
// reports how it ended. A non-zero exit status is a result, not a failure.
class TrustedActivationCommandExecuting {
public:
    virtual ~TrustedActivationCommandExecuting() = default;
    virtual TrustedActivationCommandResult run(const std::string& executable,
                                               const std::vector<std::string>& arguments) const = 0;
};

}  // namespace orvel::sync_model
