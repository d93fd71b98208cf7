/*
 * Reads the members left to right, so the first bad one decides which error is thrown.
 */
#include "OrvelSyncModel/Teams/TeamSummary.hpp"

namespace orvel::sync_model {

TeamSummary TeamSummary::decode(const platform::json::JsonView& object) {
    return TeamSummary{object.string("teamId"), object.string("name"), object.string("role")};
}

}  // namespace orvel::sync_model
