#include "OrvelSyncModel/FileProviderDomain/MutationReceiptTarget.hpp"

#include <algorithm>

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"

namespace orvel::sync_model {
namespace {

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return FileProviderIdentifierText::equal(*a, *b);
}

}  // namespace

bool operator==(const MutationReceiptSnapshot& a, const MutationReceiptSnapshot& b) {
    return a.kind == b.kind && FileProviderIdentifierText::equal(a.callbackID, b.callbackID) &&
           sameOptionalText(a.revision, b.revision);
}

bool operator==(const FileProviderMutationReceiptTarget& a, const FileProviderMutationReceiptTarget& b) {
    return a.kind == b.kind && FileProviderIdentifierText::equal(a.callbackID, b.callbackID) &&
           FileProviderIdentifierText::equal(a.logicalID, b.logicalID) && sameOptionalText(a.revision, b.revision) &&
           std::equal(a.companions.begin(), a.companions.end(), b.companions.begin(), b.companions.end());
}

}  // namespace orvel::sync_model
