/*
 * Models a project's timeline of milestones, of which only a part may be loaded, and moves a
 * selection through it by fraction, by step or by a coasting motion. The reducers return new
 * windows instead of changing the given one, and the constructor and selecting hold the selection
 * within the loaded range, so callers may pass any index. A drag sets the position, startMomentum
 * turns it into a coast or a snap, and repeated calls of advance slow the coast until it settles
 * on a milestone. Windows are cached per project, and comparing fingerprints tells which projects
 * have gone stale.
 */
#include "OrvelSyncModel/Presentation/MilestoneWindow.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace orvel::sync_model {
namespace {

// A bar position in 0 ... 1; a position that is not a number is 0.
double clampFraction(double fraction) noexcept {
    // A negated test because comparisons with NaN are false: fraction <= 0 would let NaN through.
    if (!(fraction > 0)) return 0;
    return fraction > 1 ? 1 : fraction;
}

// Adds without wrapping. An overflow needs two operands of the same sign, so the sign of b alone
// tells which end was passed.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

MilestoneWindow withSelection(const MilestoneWindow& window, std::int64_t selectedIndex) {
    return window.selecting(selectedIndex);
}

}  // namespace

// The total is raised to the number of loaded milestones if it is lower: a total of 3 with 5
// loaded becomes 5. That step calls count(), so loaded_ has to be initialized before total_.
MilestoneWindow::MilestoneWindow(std::string repoID, std::string repoName, std::vector<TimelineMilestone> loaded,
                                 std::int64_t total, std::optional<std::string> nextPage,
                                 std::optional<std::int64_t> selectedIndex)
    : repoID_(std::move(repoID)),
      repoName_(std::move(repoName)),
      loaded_(std::make_shared<const std::vector<TimelineMilestone>>(std::move(loaded))),
      total_(std::max(total, count())),
      nextPage_(std::move(nextPage)) {
    const std::int64_t here = hereIndex();
    // Without an index the last loaded milestone is selected. With 5 loaded, 9 becomes 4 and -2
    // becomes 0; with none loaded the result is 0.
    selectedIndex_ = std::min(here, std::max<std::int64_t>(selectedIndex.value_or(here), 0));
}

MilestoneWindow MilestoneWindow::selecting(std::int64_t selectedIndex) const {
    // The copy shares the list of milestones instead of duplicating it, which keeps frequent moves
    // during a drag cheap. Going through the constructor would build a new list.
    MilestoneWindow moved = *this;
    const std::int64_t here = hereIndex();
    moved.selectedIndex_ = std::min(here, std::max<std::int64_t>(selectedIndex, 0));
    return moved;
}

bool MilestoneWindow::operator==(const MilestoneWindow& other) const {
    // The costly comparison of the lists comes last and is skipped when both windows share one
    // list, as they do after selecting.
    return repoID_ == other.repoID_ && repoName_ == other.repoName_ && total_ == other.total_ &&
           nextPage_ == other.nextPage_ && selectedIndex_ == other.selectedIndex_ &&
           (loaded_ == other.loaded_ || loaded() == other.loaded());
}

const std::vector<TimelineMilestone>& MilestoneWindow::noMilestones() noexcept {
    static const std::vector<TimelineMilestone> none;
    return none;
}

// The result is 0 both for one milestone and for none, so it does not prove that a milestone
// exists; selected() checks that.
std::int64_t MilestoneWindow::hereIndex() const noexcept { return loaded().empty() ? 0 : count() - 1; }

// Both tests are needed: the last page may have arrived while the total still names more
// milestones, or the count may be reached while another page is announced.
bool MilestoneWindow::fullyLoaded() const noexcept { return !nextPage_.has_value() && count() >= total_; }

bool MilestoneWindow::isAtPresent() const noexcept { return fullyLoaded() && selectedIndex_ == hereIndex(); }

const TimelineMilestone* MilestoneWindow::selected() const noexcept {
    if (selectedIndex_ < 0 || selectedIndex_ >= count()) return nullptr;
    return &loaded()[static_cast<std::size_t>(selectedIndex_)];
}

// Measured against the total, not the loaded part: index 50 of 101 is 50 / 100 = 0.5, however many
// are loaded. Fewer than two milestones give 0, which avoids dividing by zero.
double MilestoneWindow::selectedFraction() const noexcept {
    if (total_ < 2) return 0;
    return static_cast<double>(selectedIndex_) / static_cast<double>(total_ - 1);
}

// Maps a bar position to the nearest index, limited to what is loaded. With a total of 101 and 41
// loaded, 0.25 gives 25, while 0.9 gives 90 and is held at 40.
std::int64_t MilestoneWindow::indexForFraction(double fraction) const noexcept {
    if (total_ <= 1 || loaded().empty()) return 0;
    // Rounded in floating point and clamped there, so that no position, not
    // even one past the last representable index, is converted out of range.
    const double rounded = std::round(static_cast<double>(total_ - 1) * clampFraction(fraction));
    const std::int64_t last = count() - 1;
    if (!(rounded < static_cast<double>(last))) return last;
    if (!(rounded > 0)) return 0;
    return static_cast<std::int64_t>(rounded);
}

// Compares the loaded milestones after the selection with the threshold: with 40 loaded and index
// 35 selected, 4 remain, so a threshold of 5 asks for the next page.
bool MilestoneWindow::shouldPrefetch(std::int64_t threshold) const noexcept {
    return nextPage_.has_value() && count() - 1 - selectedIndex_ <= threshold;
}

MilestoneWindow MilestoneWindowReducer::initial(const std::string& repoID, const std::string& repoName,
                                                const MilestonePage& page) {
    return MilestoneWindow(repoID, repoName, page.items, page.total, page.nextPage);
}

// The window is rebuilt from this page alone, so milestones appended earlier are gone and the
// preserved index is limited again: 70 on a page of 50 becomes 49.
MilestoneWindow MilestoneWindowReducer::revalidate(const std::string& repoID, const std::string& repoName,
                                                   const MilestonePage& page, std::optional<std::int64_t> preserving) {
    return MilestoneWindow(repoID, repoName, page.items, page.total, page.nextPage, preserving);
}

MilestoneWindow MilestoneWindowReducer::appendPage(const MilestoneWindow& window, const MilestonePage& page) {
    // Milestones already in the window are skipped, so an overlapping page does not repeat them.
    // New ones go to the end, which leaves existing indexes, and with them the selection, on the
    // same milestones. The total and the next page come from the new page.
    std::unordered_set<std::string> known;
    for (const auto& milestone : window.loaded()) known.insert(milestone.snapshotID());
    std::vector<TimelineMilestone> loaded = window.loaded();
    for (const auto& milestone : page.items) {
        if (known.count(milestone.snapshotID()) == 0) loaded.push_back(milestone);
    }
    return MilestoneWindow(window.repoID(), window.repoName(), std::move(loaded), page.total, page.nextPage,
                           window.selectedIndex());
}

MilestoneWindow MilestoneWindowReducer::scrub(const MilestoneWindow& window, double fraction) {
    return withSelection(window, window.indexForFraction(fraction));
}

// A huge step saturates instead of wrapping to the other sign, and selecting then limits it to the
// first or last loaded milestone.
MilestoneWindow MilestoneWindowReducer::step(const MilestoneWindow& window, std::int64_t steps) {
    return withSelection(window, saturatingSum(window.selectedIndex(), steps));
}

std::optional<RestoreIntent> MilestoneWindowReducer::restoreIntent(
    const MilestoneWindow& window, const TimelineReducer::CheckpointClock& checkpointClock,
    const TimelineReducer::CheckpointNameFormatter& nameFormatter) {
    // The present needs no restore. While pages are still to come, the last loaded milestone does
    // not count as the present and can yield an intent.
    if (window.isAtPresent()) return std::nullopt;
    const TimelineMilestone* target = window.selected();
    if (target == nullptr) return std::nullopt;
    return TimelineReducer::projectRestoreIntent(window.repoID(), *target, checkpointClock, nameFormatter);
}

TimelineScrubMotion TimelineScrubMotion::dragging(double at) noexcept {
    return TimelineScrubMotion{clampFraction(at), 0, Phase::dragging};
}

TimelineScrubMotion TimelineScrubMotionReducer::idle(const MilestoneWindow& window) noexcept {
    return TimelineScrubMotion{clampFraction(window.selectedFraction()), 0, TimelineScrubMotion::Phase::idle};
}

// The motion keeps the exact position under the pointer, while the window selects the nearest
// milestone, so the two may differ until a snap.
TimelineScrubUpdate TimelineScrubMotionReducer::drag(const MilestoneWindow& window, double fraction) {
    const double x = clampFraction(fraction);
    return TimelineScrubUpdate{MilestoneWindowReducer::scrub(window, x), TimelineScrubMotion::dragging(x)};
}

TimelineScrubUpdate TimelineScrubMotionReducer::startMomentum(const MilestoneWindow& window,
                                                              const TimelineScrubMotion& motion, double velocity) {
    MilestoneWindow scrubbed = MilestoneWindowReducer::scrub(window, motion.fraction);
    const double x = clampFraction(motion.fraction);
    // A velocity that is not a number fails this test and snaps.
    if (std::fabs(velocity) >= stopSpeed) {
        // The limit applies in both directions, and an infinite velocity is cut to it as well.
        return TimelineScrubUpdate{
            std::move(scrubbed),
            TimelineScrubMotion{x, std::clamp(velocity, -velocityLimit, velocityLimit),
                                TimelineScrubMotion::Phase::coasting}};
    }
    return snap(TimelineScrubUpdate{std::move(scrubbed), TimelineScrubMotion{x, 0, TimelineScrubMotion::Phase::idle}});
}

TimelineScrubUpdate TimelineScrubMotionReducer::advance(const TimelineScrubUpdate& update, double elapsed) {
    // Only a coast moves on; an elapsed time that is zero, negative or not a number leaves the
    // update as it is.
    if (update.motion.phase != TimelineScrubMotion::Phase::coasting || !(elapsed > 0)) return update;
    // Velocity falls exponentially and the way covered follows from the same factor. With a decay
    // of 0.5, a velocity of 2 moves the position by 0.5 * 2 * travelFactor and drops to 1. Apart
    // from rounding and the stop test, two short advances therefore end where one long advance
    // would.
    const double decay = std::exp(-decayRate * elapsed);
    const double x = update.motion.fraction + (1 - decay) * update.motion.velocity * travelFactor;
    const double f = clampFraction(x);
    const double v = update.motion.velocity * decay;
    MilestoneWindow scrubbed = MilestoneWindowReducer::scrub(update.window, f);
    // The coast ends when clamping changed the position, meaning it ran past an end of the bar, or
    // when it has become too slow. NaN in either value also ends it, so a broken motion cannot go
    // on forever.
    if (f != x || !(std::fabs(v) >= stopSpeed)) {
        MilestoneWindow settled = MilestoneWindowReducer::scrub(scrubbed, f);
        TimelineScrubMotion motion = idle(settled);
        return TimelineScrubUpdate{std::move(settled), motion};
    }
    return TimelineScrubUpdate{std::move(scrubbed), TimelineScrubMotion{f, v, TimelineScrubMotion::Phase::coasting}};
}

// Moves the bar onto the selected milestone. With 5 milestones all loaded, 0.3 gives 1.2, selects
// index 1 and comes to rest at 1 / 4 = 0.25.
TimelineScrubUpdate TimelineScrubMotionReducer::snap(const TimelineScrubUpdate& update) {
    MilestoneWindow scrubbed = MilestoneWindowReducer::scrub(update.window, update.motion.fraction);
    TimelineScrubMotion motion = idle(scrubbed);
    return TimelineScrubUpdate{std::move(scrubbed), motion};
}

void MilestoneWindowCache::store(MilestoneWindow window) {
    // The id is copied out first because the window is moved away in the next statement.
    const std::string key = window.repoID();
    windowsByRepoID_.insert_or_assign(key, std::move(window));
}

void MilestoneWindowCache::drop(const std::string& repoID) { windowsByRepoID_.erase(repoID); }

std::optional<MilestoneWindow> MilestoneWindowCache::window(const std::string& repoID) const {
    const auto found = windowsByRepoID_.find(repoID);
    if (found == windowsByRepoID_.end()) return std::nullopt;
    return found->second;
}

MilestoneWindowCache::Lookup MilestoneWindowCache::lookup(const std::string& repoID) const {
    auto found = window(repoID);
    return found ? Lookup::cached(std::move(*found)) : Lookup::fetch();
}

// Reports the earlier projects that are gone or whose fingerprint changed. A project found only in
// the incoming list is not reported, having no earlier status to compare. If an id occurs twice
// there, emplace keeps the first.
std::set<std::string> TimelineCacheInvalidation::repoIDs(const std::vector<RepoStatus>& previous,
                                                         const std::vector<RepoStatus>& incoming) {
    std::unordered_map<std::string, const RepoStatus*> firstIncoming;
    for (const auto& status : incoming) firstIncoming.emplace(status.repoID, &status);
    std::set<std::string> stale;
    for (const auto& old : previous) {
        const auto found = firstIncoming.find(old.repoID);
        if (found == firstIncoming.end() || fingerprint(old) != fingerprint(*found->second)) stale.insert(old.repoID);
    }
    return stale;
}

// Joins the parts of a status whose change makes a cached timeline stale. Whatever is left out,
// such as the progress of a running transfer, can change without invalidating it.
std::string TimelineCacheInvalidation::fingerprint(const RepoStatus& status) {
    std::string key = status.name + "|" + status.localPath + "|";
    const RepoSyncState& state = status.state;
    switch (state.stateCase()) {
        case RepoSyncState::Case::behind:
            key += "behind:" + std::to_string(state.count()) + ":" + state.fromMachine();
            break;
        case RepoSyncState::Case::conflict: key += "conflict:" + std::to_string(state.count()); break;
        // Both states share one text, so a sync that merely starts or ends does not invalidate the
        // timeline; a new last event does.
        case RepoSyncState::Case::live:
        case RepoSyncState::Case::syncing: key += "in-flight-or-live"; break;
        case RepoSyncState::Case::localOnly: key += "local"; break;
        case RepoSyncState::Case::offline: key += "offline"; break;
    }
    key += "|";
    if (status.activity && status.activity->lastEvent) {
        const SyncActivityEvent& event = *status.activity->lastEvent;
        // Shortest text that reads back to the same double; the two zeros,
        // which compare equal, are written alike.
        const double seconds = event.at.secondsSince1970 == 0 ? 0.0 : event.at.secondsSince1970;
        char text[64];
        // std::to_chars writes no terminating NUL, so the returned end marks the text. The buffer
        // has ample room for the shortest form of a double.
        const auto written = std::to_chars(text, text + sizeof text, seconds);
        key.append(text, written.ptr);
        key += "|";
        key += rawValue(event.direction);
        key += "|";
        key += std::to_string(event.files);
    } else {
        key += "-";
    }
    return key;
}

}  // namespace orvel::sync_model
