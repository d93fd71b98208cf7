/*
 * Sorts a worker's change answer into reproject, finish or forward, and derives the epoch and
 * anchor texts.
 */
#include "OrvelFileProvider/ChangeSetDecision.hpp"

#include "OrvelSyncModel/Utf8Repair.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::file_provider {

ChangeSetDecision decideChangeSet(const sync_model::ContentChanges& changes) noexcept {
    // A reset reprojects even with nothing listed. 500 updates and 300 deletions make 800 and are
    // forwarded; one more reprojects.
    if (changes.reset || changes.updated.size() + changes.deleted.size() > incrementalChangeLimit) {
        return ChangeSetDecision::forceReprojection;
    }
    if (changes.updated.empty() && changes.deleted.empty()) {
        return ChangeSetDecision::finishUnchanged;
    }
    return ChangeSetDecision::forward;
}

std::string directoryEpoch(const sync_model::ContentPage& firstPage, std::string_view anchorText) {
    if (firstPage.items.empty()) return std::string(anchorText);
    return firstPage.items.front().version;
}

std::string anchorText(std::string_view anchorBytes) { return sync_model::repairUtf8(std::string(anchorBytes)); }

std::string leadingCharacters(std::string_view text, std::size_t count) {
    // Repair comes before the cut, so each replacement character counts towards the limit.
    return platform::unicode::truncateGraphemes(sync_model::repairUtf8(std::string(text)), count);
}

}  // namespace orvel::file_provider
