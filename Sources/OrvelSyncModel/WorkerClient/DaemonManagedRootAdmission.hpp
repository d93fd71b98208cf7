#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Presentation/RepoStatus.hpp"

namespace orvel::sync_model {

// Whether the worker manages exactly the one repository the application
// expects: rooted at the packaged Drive folder, and live when asked.
struct DaemonManagedRootAdmission {
    // Absent when admitted, otherwise the refusal text.
    static std::optional<std::string> failure(const std::vector<RepoStatus>& repos,
                                              const std::filesystem::path& expectedRoot, bool requireLive);
};

}  // namespace orvel::sync_model
