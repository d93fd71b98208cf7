#pragma once

#include <filesystem>
#include <optional>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationDecision.hpp"

namespace orvel::sync_model {

// The outcome of a forced re-registration or a resumed replacement: the
// decision carried out and where the host preserved the old domain's
// unsynchronised data (none when nothing was preserved).
struct DomainReregisterResult {
    DomainRegistrationDecision decision;
    std::optional<std::filesystem::path> preservedLocation;
};

}  // namespace orvel::sync_model
