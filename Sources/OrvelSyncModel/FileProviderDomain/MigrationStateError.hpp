#pragma once

#include <stdexcept>
#include <string>

namespace orvel::sync_model {

// Why a step of the drive domain's identity control plane cannot go on. The
// description of each case is fixed text; `recoveryReceiptUnavailable`
// carries the preserved path and the reason.
class MigrationStateError : public std::runtime_error {
public:
    enum class Case {
        recoveryReceiptUnavailable,
        appGroupUnavailable,
        replacementJournalUnavailable,
        invalidControlState,
        invalidRuntimeIdentity,
        bootSessionUnavailable,
        legacyUpgradeRequiresReboot,
    };

    static MigrationStateError recoveryReceiptUnavailable(std::string path, std::string reason);
    static MigrationStateError appGroupUnavailable() { return MigrationStateError(Case::appGroupUnavailable); }
    static MigrationStateError replacementJournalUnavailable() {
        return MigrationStateError(Case::replacementJournalUnavailable);
    }
    static MigrationStateError invalidControlState() { return MigrationStateError(Case::invalidControlState); }
    static MigrationStateError invalidRuntimeIdentity() { return MigrationStateError(Case::invalidRuntimeIdentity); }
    static MigrationStateError bootSessionUnavailable() { return MigrationStateError(Case::bootSessionUnavailable); }
    static MigrationStateError legacyUpgradeRequiresReboot() {
        return MigrationStateError(Case::legacyUpgradeRequiresReboot);
    }

    Case errorCase() const noexcept { return case_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }
    std::string description() const { return what(); }

    friend bool operator==(const MigrationStateError& a, const MigrationStateError& b) {
        return a.case_ == b.case_ && a.path_ == b.path_ && a.reason_ == b.reason_;
    }

private:
    explicit MigrationStateError(Case c, std::string path = {}, std::string reason = {});
    static std::string describe(Case c, const std::string& path, const std::string& reason);

    Case case_;
    std::string path_;
    std::string reason_;
};

}  // namespace orvel::sync_model
