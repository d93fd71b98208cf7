#include "OrvelSyncModel/FileProviderDomain/MigrationStateError.hpp"

#include <utility>

namespace orvel::sync_model {

MigrationStateError::MigrationStateError(Case c, std::string path, std::string reason)
    : std::runtime_error(describe(c, path, reason)), case_(c), path_(std::move(path)), reason_(std::move(reason)) {}

MigrationStateError MigrationStateError::recoveryReceiptUnavailable(std::string path, std::string reason) {
    return MigrationStateError(Case::recoveryReceiptUnavailable, std::move(path), std::move(reason));
}

std::string MigrationStateError::describe(Case c, const std::string& path, const std::string& reason) {
    switch (c) {
        case Case::recoveryReceiptUnavailable:
            return "File Provider dirty data was preserved at '" + path +
                   "', but its recovery receipt could not be persisted: " + reason;
        case Case::appGroupUnavailable:
            return "File Provider App Group is unavailable";
        case Case::replacementJournalUnavailable:
            return "File Provider domain replacement journal is unavailable";
        case Case::invalidControlState:
            return "File Provider control generation cannot activate without a pending epoch";
        case Case::invalidRuntimeIdentity:
            return "File Provider control generation cannot activate without a runtime identity";
        case Case::bootSessionUnavailable:
            return "The current boot session could not be identified safely";
        case Case::legacyUpgradeRequiresReboot:
            return "Quillbank must reboot this Mac once before replacing the legacy File Provider domain; the "
                   "existing drive remains preserved and inactive until the next boot";
    }
    return {};
}

}  // namespace orvel::sync_model
