/*
 * Joins the product name into two recovery texts at run time, which is why these are functions and
 * not constants.
 */
#include "OrvelSyncModel/Recovery/RecoveryCopy.hpp"

#include "OrvelSyncModel/Brand.hpp"

namespace orvel::sync_model {

std::string RecoveryCopy::saveIt() { return "Save a recovery kit. " + Brand::productName() + " does not keep a copy."; }

std::string RecoveryCopy::keepSafe() {
    return "Keep this somewhere safe; " + Brand::productName() + " can't recover it for you.";
}

}  // namespace orvel::sync_model
