/*
 * Maps sync states and colour hints to the tags, ranks and texts used to show and compare them.
 * The mappings are plain switches over an enum, and only the presentation of a state also uses its
 * count and machine. Colour names convert both ways, with the reverse lookup built on the forward
 * one.
 */
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"

namespace orvel::sync_model {

std::string_view rawValue(StatusColorHint hint) noexcept {
    switch (hint) {
        case StatusColorHint::neutral: return "neutral";
        case StatusColorHint::info: return "info";
        case StatusColorHint::warning: return "warning";
        case StatusColorHint::critical: return "critical";
        case StatusColorHint::muted: return "muted";
    }
    return "";
}

// Tries each listed hint against its rawValue. A new hint must be added to this list too, or its
// name is not recognised.
std::optional<StatusColorHint> statusColorHintFromRaw(std::string_view raw) noexcept {
    for (auto hint : {StatusColorHint::neutral, StatusColorHint::info, StatusColorHint::warning,
                      StatusColorHint::critical, StatusColorHint::muted}) {
        if (rawValue(hint) == raw) return hint;
    }
    return std::nullopt;
}

std::string_view RepoSyncState::tag() const noexcept {
    switch (case_) {
        case Case::behind: return "behind";
        case Case::conflict: return "conflict";
        case Case::live: return "live";
        case Case::syncing: return "syncing";
        // The one tag that differs from its enumerator's name.
        case Case::localOnly: return "local";
        case Case::offline: return "offline";
    }
    return "";
}

// The rank is separate from the enumerators' declaration order, so compare states by this number
// and not by Case.
int RepoSyncState::severity() const noexcept {
    switch (case_) {
        case Case::live: return 0;
        case Case::syncing: return 1;
        case Case::behind: return 2;
        case Case::localOnly: return 3;
        case Case::offline: return 4;
        case Case::conflict: return 5;
    }
    return 0;
}

StatusPresentation RepoSyncState::presentation() const {
    // Counts below 2 read as the singular "1".
    const bool singular = count_ < 2;
    // A count of 0 or below also reads as "1": behind with 0 shows "1 behind", with 5 "5 behind".
    const std::string n = singular ? std::string("1") : std::to_string(count_);
    switch (case_) {
        case Case::behind:
            return {"arrow.down.circle", n + " behind \u00B7 " + fromMachine_,
                    "Behind by " + n + " " + (singular ? "commit" : "commits") + " from " + fromMachine_ +
                        ". Click to sync.",
                    StatusColorHint::warning};
        case Case::conflict:
            // A single conflict drops the number from the short text, while the spoken label keeps
            // it: 1 shows "Conflict", 3 shows "3 conflicts".
            return {"exclamationmark.triangle.fill", singular ? std::string("Conflict") : n + " conflicts",
                    n + " " + (singular ? "conflict" : "conflicts") + " need resolution. Open the resolver.",
                    StatusColorHint::critical};
        case Case::live:
            return {"checkmark.circle.fill", "Live", "In sync. Up to date with all machines.", StatusColorHint::neutral};
        case Case::syncing:
            return {"arrow.triangle.2.circlepath", "Syncing\u2026", "Syncing. Transferring changes now.",
                    StatusColorHint::info};
        case Case::localOnly:
            return {"tray.and.arrow.up", "Queued locally",
                    "Saved locally and queued for sync. No coordinator is available right now.",
                    StatusColorHint::info};
        case Case::offline:
            return {"bolt.horizontal.circle", "Offline",
                    "Offline. Showing last known state; the daemon or coordinator is unreachable.",
                    StatusColorHint::muted};
    }
    return {};
}

}  // namespace orvel::sync_model
