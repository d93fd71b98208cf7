/*
 * Builds the worker error's message from its case name, adding the repository identifier only for
 * an unknown repository, such as "unknownRepo: r1".
 */
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"

namespace orvel::sync_model {
namespace {

std::string describe(DaemonError::Case c, const std::string& repoID) {
    std::string out = DaemonError::caseName(c);
    if (c == DaemonError::Case::unknownRepo) {
        out += ": ";
        out += repoID;
    }
    return out;
}

}  // namespace

// The base class is initialised first, so the message is built before repoID is moved from. Other
// cases store an empty identifier.
DaemonError::DaemonError(Case c, std::string repoID)
    : std::runtime_error(describe(c, repoID)),
      case_(c),
      repoID_(c == Case::unknownRepo ? std::move(repoID) : std::string()) {}

const char* DaemonError::caseName(Case c) noexcept {
    switch (c) {
        case Case::unknownRepo: return "unknownRepo";
        case Case::daemonUnreachable: return "daemonUnreachable";
        case Case::unsupported: return "unsupported";
    }
    return "unknown";
}

}  // namespace orvel::sync_model
