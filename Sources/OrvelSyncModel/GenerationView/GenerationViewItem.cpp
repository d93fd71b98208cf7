/*
 * Compares two items over all their fields, so a file of unchanged size still differs when its
 * digest or version does, while two absent digests match.
 */
#include "OrvelSyncModel/GenerationView/GenerationViewItem.hpp"

#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"

namespace orvel::sync_model {

bool operator==(const GenerationViewItem& a, const GenerationViewItem& b) {
    return a.isDirectory == b.isDirectory && a.size == b.size && generationTextEqual(a.logicalID, b.logicalID) &&
           generationTextEqual(a.parentLogicalID, b.parentLogicalID) && generationTextEqual(a.filename, b.filename) &&
           generationTextEqual(a.contentDigest, b.contentDigest) && generationTextEqual(a.itemVersion, b.itemVersion);
}

}  // namespace orvel::sync_model
