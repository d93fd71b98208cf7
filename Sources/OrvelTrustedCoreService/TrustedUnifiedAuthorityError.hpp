#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::trusted_core_service {

// The crash-injection points of the unified authority store, in ordinal
// order. Each travels as its name.
enum class TrustedUnifiedAuthorityFailpoint {
    afterCapacityReserved,
    afterDecisionFileSynced,
    afterDecisionRenamed,
    afterJournalSynced,
    afterHeadFileSynced,
    afterHeadRenamed,
    afterRootSynced,
    afterCheckpointPruneUnlink,
    afterCheckpointPruneDirectorySynced,
    beforeProjectionRepair,
    afterProjectionRepair,
    beforeAuthorityLockAcquire,
    beforeScopedUnlock,
    beforeRootDescriptorClose,
    beforeJournalDescriptorClose,
    beforeLockDescriptorClose,
};

inline constexpr std::array<TrustedUnifiedAuthorityFailpoint, 16> allTrustedUnifiedAuthorityFailpoints{
    TrustedUnifiedAuthorityFailpoint::afterCapacityReserved,
    TrustedUnifiedAuthorityFailpoint::afterDecisionFileSynced,
    TrustedUnifiedAuthorityFailpoint::afterDecisionRenamed,
    TrustedUnifiedAuthorityFailpoint::afterJournalSynced,
    TrustedUnifiedAuthorityFailpoint::afterHeadFileSynced,
    TrustedUnifiedAuthorityFailpoint::afterHeadRenamed,
    TrustedUnifiedAuthorityFailpoint::afterRootSynced,
    TrustedUnifiedAuthorityFailpoint::afterCheckpointPruneUnlink,
    TrustedUnifiedAuthorityFailpoint::afterCheckpointPruneDirectorySynced,
    TrustedUnifiedAuthorityFailpoint::beforeProjectionRepair,
    TrustedUnifiedAuthorityFailpoint::afterProjectionRepair,
    TrustedUnifiedAuthorityFailpoint::beforeAuthorityLockAcquire,
    TrustedUnifiedAuthorityFailpoint::beforeScopedUnlock,
    TrustedUnifiedAuthorityFailpoint::beforeRootDescriptorClose,
    TrustedUnifiedAuthorityFailpoint::beforeJournalDescriptorClose,
    TrustedUnifiedAuthorityFailpoint::beforeLockDescriptorClose,
};

// The failpoints' `allCases`: all sixteen in ordinal order, spelled as the
// other enumerations with fixed case lists spell it (`allCases<E>()`).
template <typename E>
    requires std::same_as<E, TrustedUnifiedAuthorityFailpoint>
constexpr const std::array<TrustedUnifiedAuthorityFailpoint, 16>& allCases() noexcept {
    return allTrustedUnifiedAuthorityFailpoints;
}

std::string_view text(TrustedUnifiedAuthorityFailpoint failpoint) noexcept;
// Exactly one of the sixteen names, letter case included; nothing otherwise.
std::optional<TrustedUnifiedAuthorityFailpoint> parseTrustedUnifiedAuthorityFailpoint(std::string_view text) noexcept;

// Hashes an enumeration of the store by its raw text, as its JSON form and
// its equality name it; `text(E)` gives the text.
template <typename E>
struct TrustedUnifiedRawTextHash {
    std::size_t operator()(E value) const noexcept { return std::hash<std::string_view>{}(text(value)); }
};

// The one error of the unified authority: six cases with a payload (five a
// short detail text, one the failpoint whose injector fired), nine without.
class TrustedUnifiedAuthorityError : public std::runtime_error {
public:
    enum class Case {
        corruptStore,
        insecureLayout,
        invalidDecision,
        limitExceeded,
        cleanupFailed,
        injectedFailure,
        unprovisioned,
        unsupportedSchema,
        legacyLiveAuthorityRequiresMigration,
        invalidMigrationReceipt,
        conflict,
        readOnly,
        replayConflict,
        invalidReplayCursor,
        capacityUnavailable,
    };

    static TrustedUnifiedAuthorityError corruptStore(std::string detail) {
        return {Case::corruptStore, std::move(detail)};
    }
    static TrustedUnifiedAuthorityError insecureLayout(std::string detail) {
        return {Case::insecureLayout, std::move(detail)};
    }
    static TrustedUnifiedAuthorityError invalidDecision(std::string detail) {
        return {Case::invalidDecision, std::move(detail)};
    }
    static TrustedUnifiedAuthorityError limitExceeded(std::string detail) {
        return {Case::limitExceeded, std::move(detail)};
    }
    static TrustedUnifiedAuthorityError cleanupFailed(std::string detail) {
        return {Case::cleanupFailed, std::move(detail)};
    }
    static TrustedUnifiedAuthorityError injectedFailure(TrustedUnifiedAuthorityFailpoint failpoint);
    // A case without payload; a case with one is refused with std::invalid_argument.
    static TrustedUnifiedAuthorityError of(Case c);

    Case errorCase() const noexcept { return case_; }
    // The detail text; empty for the injected failure and the cases without payload.
    const std::string& detail() const noexcept { return detail_; }
    // The failpoint of `injectedFailure`; nothing for every other case.
    std::optional<TrustedUnifiedAuthorityFailpoint> failpoint() const noexcept { return failpoint_; }

    // `corruptStore("poisoned")`, `injectedFailure(afterRootSynced)`, `conflict`.
    std::string rendered() const;
    static const char* caseName(Case c) noexcept;
    static bool hasDetail(Case c) noexcept;

    friend bool operator==(const TrustedUnifiedAuthorityError& a, const TrustedUnifiedAuthorityError& b) noexcept {
        return a.case_ == b.case_ && a.detail_ == b.detail_ && a.failpoint_ == b.failpoint_;
    }

private:
    TrustedUnifiedAuthorityError(Case c, std::string detail,
                                 std::optional<TrustedUnifiedAuthorityFailpoint> failpoint = std::nullopt);
    Case case_;
    std::string detail_;
    std::optional<TrustedUnifiedAuthorityFailpoint> failpoint_;
};

}  // namespace orvel::trusted_core_service

template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedAuthorityFailpoint>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<orvel::trusted_core_service::TrustedUnifiedAuthorityFailpoint> {
};
