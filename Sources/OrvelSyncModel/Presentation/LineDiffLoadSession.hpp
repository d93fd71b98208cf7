#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Presentation/MilestoneLineDiff.hpp"

namespace orvel::sync_model {

// The debounce of one project's line-diff fetch: which snapshot waits for its
// delay, and a token that names the current waiting (or just started) fetch.
// Tokens only grow; past the 64-bit maximum they wrap (one step per user
// action, so a wrapped token never meets a live one).
struct LineDiffFetchDebounce {
    static constexpr double delay = 0.2;
    static constexpr std::uint64_t delayNanoseconds = 200'000'000;

    // What `consider(fetch:)` decided: schedule a new wait, or keep the one running.
    struct Step {
        enum class Case { schedule, keep };
        Case stepCase = Case::keep;
        std::string snapshotID;  // schedule only
        std::int64_t token = 0;  // schedule only

        static Step schedule(std::string snapshotID, std::int64_t token) {
            return Step{Case::schedule, std::move(snapshotID), token};
        }
        static Step keep() { return Step{}; }
        bool operator==(const Step&) const = default;
    };

    std::optional<std::string> snapshotID;
    std::int64_t token = 0;

    Step consider(const std::string& fetchSnapshotID);
    void cancel();
    void started();
    bool isCurrent(const std::string& candidateSnapshotID, std::int64_t candidateToken) const;
    bool accepts(std::int64_t candidateToken) const;

    bool operator==(const LineDiffFetchDebounce&) const = default;
};

// What the store must do next for the line-diff pane.
//  - schedule: sleep `LineDiffFetchDebounce::delayNanoseconds` (replacing an earlier
//    wait), then call `wake` with these four values;
//  - start: request "timeline.lineDiff", then call `receive` with these four values;
//  - cancelPending: cancel the waiting delay without calling `wake`.
struct LineDiffCommand {
    enum class Case { schedule, start, cancelPending };
    Case commandCase = Case::cancelPending;
    std::string repoID;
    std::string snapshotID;
    std::int64_t generation = 0;
    std::int64_t token = 0;

    static LineDiffCommand schedule(std::string repoID, std::string snapshotID, std::int64_t generation,
                                    std::int64_t token) {
        return LineDiffCommand{Case::schedule, std::move(repoID), std::move(snapshotID), generation, token};
    }
    static LineDiffCommand start(std::string repoID, std::string snapshotID, std::int64_t generation,
                                 std::int64_t token) {
        return LineDiffCommand{Case::start, std::move(repoID), std::move(snapshotID), generation, token};
    }
    static LineDiffCommand cancelPending() { return LineDiffCommand{}; }
    bool operator==(const LineDiffCommand&) const = default;
};

// The outcome of one fetch: the diff, or any failure of the request.
struct LineDiffArrival {
    enum class Case { diff, failed };
    Case arrivalCase = Case::failed;
    std::optional<MilestoneLineDiff> value;  // diff only

    static LineDiffArrival diff(MilestoneLineDiff d) { return LineDiffArrival{Case::diff, std::move(d)}; }
    static LineDiffArrival failed() { return LineDiffArrival{}; }
    bool operator==(const LineDiffArrival&) const = default;
};

struct TimelineLineDiffDecision {
    enum class Case { show, fetch, legacyWholeFile, wait, loading, failed };
    Case decisionCase = Case::failed;
    std::optional<MilestoneLineDiff> diff;  // show only
    std::string snapshotID;                 // fetch only

    static TimelineLineDiffDecision show(MilestoneLineDiff d) { return {Case::show, std::move(d), {}}; }
    static TimelineLineDiffDecision fetch(std::string s) { return {Case::fetch, std::nullopt, std::move(s)}; }
    static TimelineLineDiffDecision legacyWholeFile() { return {Case::legacyWholeFile, std::nullopt, {}}; }
    static TimelineLineDiffDecision wait() { return {Case::wait, std::nullopt, {}}; }
    static TimelineLineDiffDecision loading() { return {Case::loading, std::nullopt, {}}; }
    static TimelineLineDiffDecision failed() { return {Case::failed, std::nullopt, {}}; }
    bool operator==(const TimelineLineDiffDecision&) const = default;
};

// What the line-diff pane shows. `legacy`: no line diff applies (the worker
// gives none, or nothing was selected yet); the pane shows the milestone's
// whole-file content diff instead.
struct TimelineLineDiffPresentation {
    enum class Case { ready, legacy, waiting, loading, failed };
    Case presentationCase = Case::legacy;
    std::optional<MilestoneLineDiff> diff;  // ready only

    static TimelineLineDiffPresentation ready(MilestoneLineDiff d) { return {Case::ready, std::move(d)}; }
    static TimelineLineDiffPresentation legacy() { return {Case::legacy, std::nullopt}; }
    static TimelineLineDiffPresentation waiting() { return {Case::waiting, std::nullopt}; }
    static TimelineLineDiffPresentation loading() { return {Case::loading, std::nullopt}; }
    static TimelineLineDiffPresentation failed() { return {Case::failed, std::nullopt}; }
    // By case, and for `ready` by the whole diff; a diff carried by another
    // case plays no part.
    bool operator==(const TimelineLineDiffPresentation& other) const {
        if (presentationCase != other.presentationCase) return false;
        return presentationCase != Case::ready || diff == other.diff;
    }
};

namespace TimelineLineDiffReducer {

// The first rule that applies: no capability shows the whole-file diff; no
// selection fails; a cached diff of the selection shows; a remembered failure
// fails; an unsettled scrub waits; a fetch in flight loads; else fetch.
TimelineLineDiffDecision decide(bool capability, const std::optional<std::string>& snapshotID,
                                const std::optional<MilestoneLineDiff>& cached, bool settled,
                                const std::optional<std::string>& failedSnapshotID,
                                const std::optional<std::string>& inFlightSnapshotID);

}  // namespace TimelineLineDiffReducer

// The pure state machine behind the line-diff pane. It never waits or talks
// to the worker: each operation returns at most one command for the store,
// which reports the command's outcome back. Generations (bumped when a
// project's timeline is invalidated) and debounce tokens make late wakes and
// replies harmless.
struct LineDiffLoadSession {
    struct Failure {
        std::string repoID;
        std::string snapshotID;
        bool operator==(const Failure&) const = default;
    };
    struct Flight {
        std::string repoID;
        std::string snapshotID;
        std::int64_t generation = 0;
        std::int64_t token = 0;
        bool operator==(const Flight&) const = default;
    };

    TimelineLineDiffPresentation presentation = TimelineLineDiffPresentation::legacy();
    std::optional<std::string> presentedRepoID;
    std::optional<std::string> pendingRepoID;
    std::map<std::string, std::int64_t> generations;
    std::map<std::string, LineDiffFetchDebounce> debounces;
    MilestoneLineDiffCache cache;
    std::optional<Failure> failed;
    std::vector<Flight> flights;

    // The debounce of the pending project; an empty record when none is pending.
    LineDiffFetchDebounce debounce() const;

    // A cache lookup that also refreshes the entry's recency.
    std::optional<MilestoneLineDiff> diff(const std::string& repoID, const std::string& snapshotID);

    // The selection or the settling of the scrub changed.
    std::optional<LineDiffCommand> select(const std::string& repoID, const std::optional<std::string>& snapshotID,
                                          bool capability, bool settled);

    // A scheduled delay ended (or was cancelled: `cancelled`).
    std::optional<LineDiffCommand> wake(const std::string& repoID, const std::string& snapshotID,
                                        std::int64_t generation, std::int64_t token,
                                        const std::optional<std::string>& selectedRepoID,
                                        const std::optional<std::string>& selectedSnapshotID, bool cancelled);

    // A started fetch ended.
    std::optional<LineDiffCommand> receive(const std::string& repoID, const std::string& snapshotID,
                                           std::int64_t generation, std::int64_t token,
                                           const LineDiffArrival& arrival,
                                           const std::optional<std::string>& selectedRepoID,
                                           const std::optional<std::string>& selectedSnapshotID, bool capability,
                                           bool settled);

    // The project's timeline was invalidated: its cached diffs go, its earlier
    // fetches become stale. True when it is the presented project, so the
    // caller selects again.
    bool drop(const std::string& repoID);

    // The pane closes or reloads its timeline. Cached diffs are kept.
    void reset();

    bool operator==(const LineDiffLoadSession&) const = default;

private:
    std::int64_t generationOf(const std::string& repoID) const;
    std::optional<LineDiffCommand> cancelPendingStep();
};

}  // namespace orvel::sync_model
