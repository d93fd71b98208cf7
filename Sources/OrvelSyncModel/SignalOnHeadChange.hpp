#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Presentation/RepoStatus.hpp"

namespace orvel::sync_model {

// Whether to signal the drive's working set after a status snapshot of the
// "sync.subscribe" stream, and the anchor to remember.
namespace SignalOnHeadChange {

struct Decision {
    bool shouldSignal = false;
    std::string nextAnchor;
    bool operator==(const Decision&) const = default;
};

inline constexpr std::string_view seenSentinel = "1";

// Every non-empty snapshot signals and remembers `seenSentinel`; an empty one
// keeps the last anchor and does not signal.
Decision decide(std::string_view lastSignaledAnchor, const std::vector<RepoStatus>& snapshot);

// A canonical text of the projects' states: per project its identifier, state
// tag and detail joined by U+0002, the keys in ascending code-point order of
// their composed (NFC) forms, joined by U+0001. Nothing for an empty list.
std::optional<std::string> anchor(const std::vector<RepoStatus>& snapshot);

}  // namespace SignalOnHeadChange

}  // namespace orvel::sync_model
