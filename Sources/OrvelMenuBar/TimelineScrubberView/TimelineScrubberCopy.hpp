#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelSyncModel/Presentation/TimelineScrubberViewModel.hpp"

namespace orvel::orvel_menu_bar {

// The timeline's own texts and the spoken labels it builds from the
// presentation values. Pure; numbers are written in decimal digits without
// grouping.
struct TimelineScrubberCopy {
    TimelineScrubberCopy() = delete;

    // Header.
    static constexpr std::string_view backTitle = "Back";
    static constexpr std::string_view backSpoken = "Back to repo list";
    static constexpr std::string_view loadingMore = "loading\u2026";
    static constexpr std::string_view loadingMoreSpoken = "Loading more milestones";
    static std::string title(std::string_view projectName);
    static std::string titleSpoken(std::string_view projectName);

    // Content states.
    static constexpr std::string_view loadingHistory = "Loading history\u2026";
    static constexpr std::string_view noHistory = "No history yet for this project.";

    // Milestone rows and the summary.
    static constexpr std::string_view presentTitle = "You are here";
    // The spoken label of a row (and of the summary of the selected one).
    static std::string rowSpoken(const sync_model::TimelineMilestoneRow& row);
    // The row's title: "You are here" for the present, else its label.
    static std::string rowTitle(const sync_model::TimelineMilestoneRow& row);
    // "40 of 120 loaded".
    static std::string loadedOfTotal(std::int64_t loaded, std::int64_t total);
    // "· recall: exact" or "· recall: near".
    static std::string recall(sync_model::RecallFidelity fidelity);
    // "· " + the count text.
    static std::string dotted(std::string_view text);

    // The scrubber row.
    static constexpr std::string_view now = "Now";
    // "Now" for a fully loaded window, else "40/120".
    static std::string trackEnd(bool fullyLoaded, std::int64_t loaded, std::int64_t total);
    static std::string trackSpoken(std::string_view repoName);
    // The track's own label, never shown: for assistive technologies only.
    static constexpr std::string_view trackLabel = "Timeline position";

    // Milestone markers.
    static constexpr std::string_view presentSymbol = "location.fill";
    static constexpr std::string_view exactSymbol = "circle.fill";
    static constexpr std::string_view nearSymbol = "circle.dotted";
    static constexpr std::string_view selectedSymbol = "chevron.right";
    static constexpr std::string_view moreSymbol = "ellipsis";
    static constexpr std::string_view clockSymbol = orvel_design::OrvelSymbols::clock;
};

}  // namespace orvel::orvel_menu_bar
