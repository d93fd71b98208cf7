/*
 * Fills a summary by position from JSON; the first four values are strings, so a swapped pair
 * would still compile.
 */
#include "OrvelSyncModel/Teams/SharedFolderSummary.hpp"

namespace orvel::sync_model {

SharedFolderSummary SharedFolderSummary::decode(const platform::json::JsonView& object) {
    return SharedFolderSummary{object.string("folderId"), object.string("teamId"), object.string("name"),
                               object.string("role"), object.int64("memberCount")};
}

}  // namespace orvel::sync_model
