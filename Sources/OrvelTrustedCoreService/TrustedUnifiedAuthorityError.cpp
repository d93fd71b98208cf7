/*
 * Turns the store's error cases and failpoints into text, and failpoint names back into values.
 * The constructor renders the message once and hands it to std::runtime_error, so `what()` and
 * `rendered()` agree; case, detail and failpoint are kept beside it for comparison. `hasDetail`
 * steers both how a message is rendered and which cases `of` refuses, and one name table serves
 * failpoints in both directions.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"

namespace orvel::trusted_core_service {

namespace {

// Must keep the enumerators' order, since `text` indexes by ordinal. A seventeenth name would not
// compile, but a missing one would leave an empty name at the end.
constexpr std::array<std::string_view, 16> kFailpointNames{
    "afterCapacityReserved",
    "afterDecisionFileSynced",
    "afterDecisionRenamed",
    "afterJournalSynced",
    "afterHeadFileSynced",
    "afterHeadRenamed",
    "afterRootSynced",
    "afterCheckpointPruneUnlink",
    "afterCheckpointPruneDirectorySynced",
    "beforeProjectionRepair",
    "afterProjectionRepair",
    "beforeAuthorityLockAcquire",
    "beforeScopedUnlock",
    "beforeRootDescriptorClose",
    "beforeJournalDescriptorClose",
    "beforeLockDescriptorClose",
};

// A failpoint takes precedence over a detail. A case with neither renders as its bare name, and a
// detail case keeps its parentheses even when the text is empty: `corruptStore("")`.
std::string renderedText(TrustedUnifiedAuthorityError::Case c, const std::string& detail,
                         std::optional<TrustedUnifiedAuthorityFailpoint> failpoint) {
    std::string out = TrustedUnifiedAuthorityError::caseName(c);
    if (failpoint) {
        out += "(";
        out += text(*failpoint);
        out += ")";
    } else if (TrustedUnifiedAuthorityError::hasDetail(c)) {
        out += "(\"" + detail + "\")";
    }
    return out;
}

}  // namespace

// The value must be a declared enumerator; the index is not range-checked.
std::string_view text(TrustedUnifiedAuthorityFailpoint failpoint) noexcept {
    return kFailpointNames[static_cast<std::size_t>(failpoint)];
}

std::optional<TrustedUnifiedAuthorityFailpoint> parseTrustedUnifiedAuthorityFailpoint(std::string_view name) noexcept {
    for (const auto failpoint : allTrustedUnifiedAuthorityFailpoints) {
        if (text(failpoint) == name) return failpoint;
    }
    return std::nullopt;
}

// The base is initialised before the members, so the message is rendered from `detail` before
// `detail_` moves it away.
TrustedUnifiedAuthorityError::TrustedUnifiedAuthorityError(Case c, std::string detail,
                                                           std::optional<TrustedUnifiedAuthorityFailpoint> failpoint)
    : std::runtime_error(renderedText(c, detail, failpoint)),
      case_(c),
      detail_(std::move(detail)),
      failpoint_(failpoint) {}

TrustedUnifiedAuthorityError TrustedUnifiedAuthorityError::injectedFailure(TrustedUnifiedAuthorityFailpoint failpoint) {
    return {Case::injectedFailure, std::string(), failpoint};
}

TrustedUnifiedAuthorityError TrustedUnifiedAuthorityError::of(Case c) {
    // `injectedFailure` is tested by itself because `hasDetail` is false for it: its payload is a
    // failpoint, not a text.
    if (hasDetail(c) || c == Case::injectedFailure) {
        throw std::invalid_argument(std::string("TrustedUnifiedAuthorityError.") + caseName(c) + " needs its payload");
    }
    return {c, std::string()};
}

std::string TrustedUnifiedAuthorityError::rendered() const { return what(); }

bool TrustedUnifiedAuthorityError::hasDetail(Case c) noexcept {
    switch (c) {
        case Case::corruptStore:
        case Case::insecureLayout:
        case Case::invalidDecision:
        case Case::limitExceeded:
        case Case::cleanupFailed: return true;
        default: return false;
    }
}

const char* TrustedUnifiedAuthorityError::caseName(Case c) noexcept {
    switch (c) {
        case Case::corruptStore: return "corruptStore";
        case Case::insecureLayout: return "insecureLayout";
        case Case::invalidDecision: return "invalidDecision";
        case Case::limitExceeded: return "limitExceeded";
        case Case::cleanupFailed: return "cleanupFailed";
        case Case::injectedFailure: return "injectedFailure";
        case Case::unprovisioned: return "unprovisioned";
        case Case::unsupportedSchema: return "unsupportedSchema";
        case Case::legacyLiveAuthorityRequiresMigration: return "legacyLiveAuthorityRequiresMigration";
        case Case::invalidMigrationReceipt: return "invalidMigrationReceipt";
        case Case::conflict: return "conflict";
        case Case::readOnly: return "readOnly";
        case Case::replayConflict: return "replayConflict";
        case Case::invalidReplayCursor: return "invalidReplayCursor";
        case Case::capacityUnavailable: return "capacityUnavailable";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

}  // namespace orvel::trusted_core_service
