/*
 * Turns a restore selection into a display name and worker paths, and keeps a timeline position
 * valid. The scrubber's constructor settles both indices once, and scrubbing builds a new state
 * through it, so every move is clamped alike.
 */
#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"

#include <algorithm>

namespace orvel::sync_model {

std::string RestoreSelection::name() const {
    if (case_ == Case::project) return {};
    std::string_view p = path_;
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string_view last;
    std::size_t start = 0;
    // Empty components are skipped, so "docs//" still gives "docs"; "//" has none and falls back
    // to "/".
    while (start <= p.size()) {
        const std::size_t end = std::min(p.find('/', start), p.size());
        if (end > start) last = p.substr(start, end - start);
        start = end + 1;
    }
    return std::string(last.empty() ? p : last);
}

std::optional<std::vector<std::string>> RestoreSelection::paths() const {
    switch (case_) {
        case Case::file:
        case Case::deletedFile: return std::vector<std::string>{path_};
        case Case::folder:
            // The slash is added only when missing: "docs" and "docs/" both become "docs/", while
            // an empty path becomes "/".
            return std::vector<std::string>{!path_.empty() && path_.back() == '/' ? path_ : path_ + "/"};
        case Case::project: return std::nullopt;
    }
    return std::nullopt;
}

TimelineScrubberState::TimelineScrubberState(std::string repoID, std::string repoName,
                                             std::vector<TimelineMilestone> milestones,
                                             std::optional<std::ptrdiff_t> selectedIndex)
    : repoID_(std::move(repoID)), repoName_(std::move(repoName)), milestones_(std::move(milestones)) {
    hereIndex_ = milestones_.empty() ? 0 : static_cast<std::ptrdiff_t>(milestones_.size()) - 1;
    // With five milestones, -2 selects 0 and 9 selects 4. An empty list leaves both indices at 0,
    // which is no valid element, so the accessors return null.
    selectedIndex_ = std::min(hereIndex_, std::max<std::ptrdiff_t>(selectedIndex.value_or(hereIndex_), 0));
}

// The pointer refers into this state's own list and must not outlive it.
const TimelineMilestone* TimelineScrubberState::selected() const noexcept {
    if (selectedIndex_ < 0 || selectedIndex_ >= static_cast<std::ptrdiff_t>(milestones_.size())) return nullptr;
    return &milestones_[static_cast<std::size_t>(selectedIndex_)];
}

const TimelineMilestone* TimelineScrubberState::here() const noexcept {
    return milestones_.empty() ? nullptr : &milestones_[static_cast<std::size_t>(hereIndex_)];
}

TimelineScrubberState TimelineScrubberState::scrubbed(std::ptrdiff_t index) const {
    return TimelineScrubberState(repoID_, repoName_, milestones_, index);
}

}  // namespace orvel::sync_model
