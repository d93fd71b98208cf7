/*
 * Puts together the timeline's visible and spoken texts from names, counts and milestone rows.
 * Each function works from its arguments and the header's constants alone, and returns a string of
 * its own.
 */
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberCopy.hpp"

#include "OrvelSyncModel/DirectionalIsolation.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;

std::string TimelineScrubberCopy::title(std::string_view projectName) {
    // Isolation keeps a project name written right to left from reordering the dash and the word
    // before it. The spoken title below needs no such marks and uses the plain name.
    return "Timeline \u2014 " + sync_model::DirectionalIsolation::isolated(projectName);
}

std::string TimelineScrubberCopy::titleSpoken(std::string_view projectName) {
    return "Timeline for " + std::string(projectName) +
           ". Inspect historical points, restore one file or folder, or restore the whole project to an earlier "
           "point.";
}

std::string TimelineScrubberCopy::rowSpoken(const sm::TimelineMilestoneRow& row) {
    // Carries its own leading comma, so a row without a count leaves no gap or stray punctuation.
    const std::string changed = row.fileCountText ? ", " + *row.fileCountText + " changed" : std::string();
    if (row.isPresent) {
        return "You are here \u2014 the present, " + row.relativeTime + changed + ". Your live working state.";
    }
    // Any fidelity other than exact is spoken as the nearest milestone.
    const std::string_view fidelity =
        row.fidelity == sm::RecallFidelity::exact ? "recalls exactly" : "recalls to the nearest milestone";
    // With label "Add login", time "2 hr ago" and count "3 files", an exact row reads "Add login,
    // 2 hr ago, 3 files changed; recalls exactly."
    return row.label + ", " + row.relativeTime + changed + "; " + std::string(fidelity) + ".";
}

std::string TimelineScrubberCopy::rowTitle(const sm::TimelineMilestoneRow& row) {
    return row.isPresent ? std::string(presentTitle) : row.label;
}

std::string TimelineScrubberCopy::loadedOfTotal(std::int64_t loaded, std::int64_t total) {
    return std::to_string(loaded) + " of " + std::to_string(total) + " loaded";
}

std::string TimelineScrubberCopy::recall(sm::RecallFidelity fidelity) {
    return fidelity == sm::RecallFidelity::exact ? "\u00b7 recall: exact" : "\u00b7 recall: near";
}

std::string TimelineScrubberCopy::dotted(std::string_view text) { return "\u00b7 " + std::string(text); }

std::string TimelineScrubberCopy::trackEnd(bool fullyLoaded, std::int64_t loaded, std::int64_t total) {
    if (fullyLoaded) return std::string(now);
    return std::to_string(loaded) + "/" + std::to_string(total);
}

std::string TimelineScrubberCopy::trackSpoken(std::string_view repoName) {
    return "Timeline scrubber for " + std::string(repoName) +
           ". Drag or use the trackpad to move through history; left and right arrows fine-step.";
}

}  // namespace orvel::orvel_menu_bar
