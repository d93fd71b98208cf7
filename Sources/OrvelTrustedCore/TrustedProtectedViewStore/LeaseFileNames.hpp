#pragma once

#include <optional>
#include <string>

namespace orvel::trusted_core::internal {

// The lease ID a record file of "leases/active" or "leases/released" is
// named by, or nothing when the name does not end in ".json".
std::optional<std::string> leaseIDOfFileName(const std::string& name);

}  // namespace orvel::trusted_core::internal
