/*
 * Reads a member from JSON, keeping the role as text even when it names none.
 */
#include "OrvelSyncModel/Teams/FolderMember.hpp"

namespace orvel::sync_model {

FolderMember FolderMember::decode(const platform::json::JsonView& object) {
    return FolderMember{object.string("accountId"), object.string("role"), object.optionalString("email")};
}

}  // namespace orvel::sync_model
