/*
 * Maps a status number to an approval case through a fixed table; a number outside 0 to 3, such as
 * -1 or 4, stays readable through rawValue().
 */
#include "OrvelSyncModel/Permissions/LoginItemApproval.hpp"

namespace orvel::sync_model {

LoginItemApproval LoginItemApproval::fromSmStatusRawValue(std::int64_t smStatusRawValue) {
    switch (smStatusRawValue) {
        case 0: return notRegistered();
        case 1: return enabled();
        case 2: return requiresApproval();
        case 3: return notFound();
        default: return unknown(smStatusRawValue);
    }
}

}  // namespace orvel::sync_model
