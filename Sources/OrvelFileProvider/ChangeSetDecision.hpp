#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"

namespace orvel::file_provider {

// What a working-set change answer of the worker calls for.
enum class ChangeSetDecision {
    // A reset, or more changes than the host should receive at once: rebuild
    // the working set by an authoritative reprojection instead.
    forceReprojection,
    // Nothing changed: finish at the new epoch, leaving the cached anchor.
    finishUnchanged,
    // Forward the updates and deletions, then finish at the new epoch.
    forward,
};

// Updated plus deleted items one change answer may forward; one more forces
// a reprojection.
inline constexpr std::size_t incrementalChangeLimit = 800;

ChangeSetDecision decideChangeSet(const sync_model::ContentChanges& changes) noexcept;

// The epoch of a folder: the version of the first item of its first worker
// page (the folder itself included when the worker lists it), or the anchor
// text itself when that page is empty.
std::string directoryEpoch(const sync_model::ContentPage& firstPage, std::string_view anchorText);

// The text of a host's sync anchor bytes: UTF-8, ill-formed sequences
// replaced by U+FFFD.
std::string anchorText(std::string_view anchorBytes);

// The leading `count` user-perceived characters of `text` (all of it when
// shorter), as the enumerator's log lines show anchors and epochs. Ill-formed
// UTF-8 is repaired first.
std::string leadingCharacters(std::string_view text, std::size_t count = 8);

}  // namespace orvel::file_provider
