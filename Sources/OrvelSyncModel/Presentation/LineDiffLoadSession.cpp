/*
 * Decides, without waiting or doing any I/O, which line diff to present and what the caller must
 * do next. select() runs the reducer over the cache, the remembered failure and the flights, and a
 * fetch decision becomes a schedule command. wake() turns a delay that is still wanted into a
 * flight and a start command, and receive() files the outcome and selects again if that project is
 * still selected. Generations and debounce tokens travel through the commands and come back as
 * arguments, so an outdated wake or reply is recognised by comparison.
 */
#include "OrvelSyncModel/Presentation/LineDiffLoadSession.hpp"

#include <algorithm>

namespace orvel::sync_model {

namespace {

// One step up, wrapping at the 64-bit maximum instead of overflowing.
std::int64_t nextCounter(std::int64_t value) noexcept {
    // Adding in unsigned arithmetic matters because signed overflow is undefined; the maximum
    // steps to the minimum here.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) + 1U);
}

TimelineLineDiffPresentation presentationFor(const TimelineLineDiffDecision& decision) {
    using C = TimelineLineDiffDecision::Case;
    switch (decision.decisionCase) {
        // The dereference relies on show() being the factory that fills in the diff.
        case C::show: return TimelineLineDiffPresentation::ready(*decision.diff);
        case C::legacyWholeFile: return TimelineLineDiffPresentation::legacy();
        case C::wait: return TimelineLineDiffPresentation::waiting();
        // A fetch shows as loading at once, although the request starts only after the debounce
        // delay.
        case C::loading:
        case C::fetch: return TimelineLineDiffPresentation::loading();
        case C::failed: return TimelineLineDiffPresentation::failed();
    }
    return TimelineLineDiffPresentation::failed();
}

}  // namespace

LineDiffFetchDebounce::Step LineDiffFetchDebounce::consider(const std::string& fetchSnapshotID) {
    // A repeated request for the waiting snapshot must not restart its delay. From token 0, "a"
    // schedules with token 1, "a" again keeps it, and "b" schedules with token 2, so the wake for
    // "a" with token 1 no longer matches.
    if (snapshotID == fetchSnapshotID) return Step::keep();
    token = nextCounter(token);
    snapshotID = fetchSnapshotID;
    return Step::schedule(fetchSnapshotID, token);
}

void LineDiffFetchDebounce::cancel() {
    // With nothing waiting the token stays put, so a fetch that has already started can still
    // report its failure under it.
    if (!snapshotID) return;
    snapshotID.reset();
    token = nextCounter(token);
}

// Keeps the token: receive() compares it with the reply's token to tell whether a newer wait has
// begun since.
void LineDiffFetchDebounce::started() { snapshotID.reset(); }

bool LineDiffFetchDebounce::isCurrent(const std::string& candidateSnapshotID, std::int64_t candidateToken) const {
    // Both parts must match. After started() the token is unchanged but the snapshot is empty, so
    // a second wake with the same values is refused.
    return snapshotID == candidateSnapshotID && token == candidateToken;
}

bool LineDiffFetchDebounce::accepts(std::int64_t candidateToken) const { return token == candidateToken; }

TimelineLineDiffDecision TimelineLineDiffReducer::decide(bool capability, const std::optional<std::string>& snapshotID,
                                                         const std::optional<MilestoneLineDiff>& cached, bool settled,
                                                         const std::optional<std::string>& failedSnapshotID,
                                                         const std::optional<std::string>& inFlightSnapshotID) {
    if (!capability) return TimelineLineDiffDecision::legacyWholeFile();
    // The later rules dereference snapshotID or compare optionals with it, so the empty case must
    // leave here; otherwise two empty optionals would count as a match.
    if (!snapshotID) return TimelineLineDiffDecision::failed();
    if (cached && cached->snapshotID == *snapshotID) return TimelineLineDiffDecision::show(*cached);
    if (failedSnapshotID == snapshotID) return TimelineLineDiffDecision::failed();
    // Ranks above the flight check, so an unsettled selection shows waiting even while its own
    // fetch is running.
    if (!settled) return TimelineLineDiffDecision::wait();
    if (inFlightSnapshotID == snapshotID) return TimelineLineDiffDecision::loading();
    return TimelineLineDiffDecision::fetch(*snapshotID);
}

LineDiffFetchDebounce LineDiffLoadSession::debounce() const {
    if (!pendingRepoID) return {};
    auto it = debounces.find(*pendingRepoID);
    return it == debounces.end() ? LineDiffFetchDebounce{} : it->second;
}

std::optional<MilestoneLineDiff> LineDiffLoadSession::diff(const std::string& repoID, const std::string& snapshotID) {
    return cache.diff(repoID, snapshotID);
}

std::int64_t LineDiffLoadSession::generationOf(const std::string& repoID) const {
    auto it = generations.find(repoID);
    return it == generations.end() ? 0 : it->second;
}

std::optional<LineDiffCommand> LineDiffLoadSession::cancelPendingStep() {
    if (!pendingRepoID) return std::nullopt;
    std::optional<LineDiffCommand> command;
    // The entry may have no waiting snapshot, and then there is no delay to cancel and no command;
    // pendingRepoID is cleared either way.
    if (auto it = debounces.find(*pendingRepoID); it != debounces.end() && it->second.snapshotID) {
        it->second.cancel();
        command = LineDiffCommand::cancelPending();
    }
    pendingRepoID.reset();
    return command;
}

std::optional<LineDiffCommand> LineDiffLoadSession::select(const std::string& repoID,
                                                           const std::optional<std::string>& snapshotID,
                                                           bool capability, bool settled) {
    presentedRepoID = repoID;
    // The command can be dropped because the cancelled entry no longer matches, so a late wake for
    // it does nothing.
    if (pendingRepoID && *pendingRepoID != repoID) (void)cancelPendingStep();
    // A failure lasts while its snapshot stays selected. Moving to another snapshot of the same
    // project forgets it, so coming back can fetch again; selecting another project leaves it
    // alone.
    if (failed && failed->repoID == repoID && (!snapshotID || *snapshotID != failed->snapshotID)) failed.reset();

    std::optional<std::string> failedSnapshot;
    if (failed && snapshotID && failed->repoID == repoID && failed->snapshotID == *snapshotID)
        failedSnapshot = snapshotID;
    const std::int64_t generation = generationOf(repoID);

    std::optional<std::string> inFlight;
    std::optional<MilestoneLineDiff> cached;
    if (snapshotID) {
        const bool flying = std::any_of(flights.begin(), flights.end(), [&](const Flight& f) {
            return f.repoID == repoID && f.snapshotID == *snapshotID && f.generation == generation;
        });
        if (flying) inFlight = snapshotID;
        cached = cache.diff(repoID, *snapshotID);
    }

    TimelineLineDiffDecision decision =
        TimelineLineDiffReducer::decide(capability, snapshotID, cached, settled, failedSnapshot, inFlight);
    presentation = presentationFor(decision);

    // Any other decision ends a running wait, since its snapshot no longer needs fetching.
    if (decision.decisionCase != TimelineLineDiffDecision::Case::fetch) return cancelPendingStep();

    // Creates the entry at token 0 on first use; later selections continue from its last token.
    LineDiffFetchDebounce& entry = debounces[repoID];
    const LineDiffFetchDebounce::Step step = entry.consider(decision.snapshotID);
    pendingRepoID = repoID;
    if (step.stepCase == LineDiffFetchDebounce::Step::Case::keep) return std::nullopt;
    return LineDiffCommand::schedule(repoID, step.snapshotID, generation, step.token);
}

std::optional<LineDiffCommand> LineDiffLoadSession::wake(const std::string& repoID, const std::string& snapshotID,
                                                         std::int64_t generation, std::int64_t token,
                                                         const std::optional<std::string>& selectedRepoID,
                                                         const std::optional<std::string>& selectedSnapshotID,
                                                         bool cancelled) {
    auto it = debounces.find(repoID);
    if (it == debounces.end() || !it->second.isCurrent(snapshotID, token)) return std::nullopt;
    LineDiffFetchDebounce& entry = it->second;

    const bool stillWanted = !cancelled && generationOf(repoID) == generation && selectedRepoID == repoID &&
                             selectedSnapshotID == snapshotID;
    // The wait is over whether or not the fetch goes ahead.
    if (pendingRepoID == repoID) pendingRepoID.reset();
    if (stillWanted) {
        entry.started();
        // Recorded before the command is returned, so a select() during the request finds the
        // flight and does not fetch twice.
        flights.push_back(Flight{repoID, snapshotID, generation, token});
        return LineDiffCommand::start(repoID, snapshotID, generation, token);
    }
    entry.snapshotID.reset();
    // Retires the token of the abandoned wait, so nothing carrying it matches again.
    entry.token = nextCounter(token);
    return LineDiffCommand::cancelPending();
}

std::optional<LineDiffCommand> LineDiffLoadSession::receive(const std::string& repoID, const std::string& snapshotID,
                                                            std::int64_t generation, std::int64_t token,
                                                            const LineDiffArrival& arrival,
                                                            const std::optional<std::string>& selectedRepoID,
                                                            const std::optional<std::string>& selectedSnapshotID,
                                                            bool capability, bool settled) {
    // Must precede select() below, which would otherwise see the finished fetch as still running
    // and stay on loading.
    std::erase_if(flights, [&](const Flight& f) {
        return f.repoID == repoID && f.snapshotID == snapshotID && f.generation == generation;
    });
    // The project was dropped after this fetch began: a reply from generation 0 arriving at
    // generation 1 is neither cached nor counted as a failure.
    if (generationOf(repoID) != generation) return std::nullopt;

    // A diff for a different snapshot than the one requested is handled as a failure.
    if (arrival.arrivalCase == LineDiffArrival::Case::diff && arrival.value &&
        arrival.value->snapshotID == snapshotID) {
        // Stored even if the selection has moved on, so returning to this snapshot can show it
        // without a fetch.
        cache.store(repoID, *arrival.value);
        if (failed && failed->repoID == repoID && failed->snapshotID == snapshotID) failed.reset();
    } else {
        auto it = debounces.find(repoID);
        const std::int64_t current = it == debounces.end() ? 0 : it->second.token;
        // Only the latest fetch may leave a failure. If a newer wait has raised the token from 1
        // to 2, a failure carrying 1 is ignored.
        if (current == token) failed = Failure{repoID, snapshotID};
    }

    // Recomputes the presentation for the current selection, which may be another snapshot and may
    // need its own fetch.
    if (selectedRepoID && *selectedRepoID == repoID) return select(repoID, selectedSnapshotID, capability, settled);
    return std::nullopt;
}

bool LineDiffLoadSession::drop(const std::string& repoID) {
    cache.drop(repoID);
    // Replies and wakes that carry the old generation now fail their comparison; a project without
    // an entry goes from 0 to 1.
    generations[repoID] = nextCounter(generationOf(repoID));
    std::erase_if(flights, [&](const Flight& f) { return f.repoID == repoID; });
    if (pendingRepoID == repoID) (void)cancelPendingStep();
    if (failed && failed->repoID == repoID) failed.reset();
    return presentedRepoID == repoID;
}

void LineDiffLoadSession::reset() {
    // Flights and generations stay, so a fetch still running can deliver its diff to the cache
    // after the reset.
    presentation = TimelineLineDiffPresentation::legacy();
    presentedRepoID.reset();
    (void)cancelPendingStep();
}

}  // namespace orvel::sync_model
