/*
 * Compares what the authority replies with the intent the caller holds and turns a mismatch into
 * an error case. Some checks compare two intents; the two proofs, priorPeerGone and
 * replacementWinner, weigh an observation against the intent's baseline after the same
 * comparability step. The baseline's latest generation is the dividing line in both proofs: the
 * prior peer lies at or below it, a replacement above it. Nothing is kept between calls, so a
 * proof can be repeated with each fresh observation.
 */
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementChecks.hpp"

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementError.hpp"

namespace orvel::sync_model::trusted_service_replacement_checks {

namespace {

using Error = TrustedServiceReplacementError;
using State = TrustedServicePeerProcessState;

[[noreturn]] void fail(Error::Case c) { throw Error(c); }

// Steps shared by both proofs: the same answering service, no generation
// going back, at most one active peer.
void requireComparable(const TrustedServiceReplacementIntent& intent,
                       const TrustedServiceReplacementObservation& observation) {
    // The incarnation hash is compared first because generation numbers only have a common meaning
    // within one incarnation of the answering service.
    const auto& baseline = intent.baseline();
    if (observation.protectedServiceIncarnationHash() != baseline.protectedServiceIncarnationHash())
        fail(Error::Case::protectedServiceRestarted);
    // An equal generation passes: nothing has registered since the baseline was taken.
    if (observation.latestMachServiceGeneration() < baseline.latestMachServiceGeneration())
        fail(Error::Case::invalidAuthorityReply);
    // Past this line activePeerRecord() is empty only when no peer is active at all, which both
    // proofs rely on.
    if (observation.activePeerRecords().size() >= 2) fail(Error::Case::multipleActivePeers);
}

bool isUncertain(State state) { return state == State::identityMismatch || state == State::ambiguous; }

}  // namespace

bool sameIdentity(const TrustedServiceReplacementIntent& a, const TrustedServiceReplacementIntent& b) {
    // The phase is left out because it moves on while the intent stays the same one.
    return a.intentID() == b.intentID() && a.operation() == b.operation() &&
           a.expectedReplacement() == b.expectedReplacement() && a.baseline() == b.baseline() &&
           a.priorPeer() == b.priorPeer();
}

void requirePriorPeerMatchesBaseline(const TrustedServiceReplacementIntent& intent) {
    // The optionals are compared whole, so both being absent, as in an initial registration,
    // counts as a match.
    if (intent.priorPeer() != intent.baseline().activePeer()) fail(Error::Case::invalidAuthorityReply);
}

void requireSameIntent(const TrustedServiceReplacementIntent& returned, const TrustedServiceReplacementIntent& held) {
    if (!sameIdentity(returned, held)) fail(Error::Case::invalidAuthorityReply);
}

void requireEcho(const TrustedServiceReplacementIntent& returned, const TrustedServiceReplacementIntent& held,
                 TrustedServiceReplacementIntentPhase phase) {
    requireSameIntent(returned, held);
    if (returned.phase() != phase) fail(Error::Case::invalidAuthorityReply);
}

bool priorPeerGone(const TrustedServiceReplacementIntent& intent,
                   const TrustedServiceReplacementObservation& observation) {
    requireComparable(intent, observation);
    const auto baselineLatest = intent.baseline().latestMachServiceGeneration();
    const auto& priorState = observation.priorPeerProcessState();
    // While a peer is still active the answer is false at best. The steps only decide whether
    // waiting makes sense or the observation already contradicts the intent.
    if (const auto record = observation.activePeerRecord()) {
        // With 7 as the baseline's latest generation, an active peer at 8 is not the prior one, so
        // waiting for it to go would prove nothing.
        if (record->peer().machServiceGeneration() > baselineLatest) fail(Error::Case::staleMachServiceGeneration);
        if (!intent.priorPeer() || !(record->peer() == *intent.priorPeer()))
            fail(Error::Case::priorPeerIdentityMismatch);
        if (isUncertain(record->processState())) fail(Error::Case::priorPeerIdentityMismatch);
        if (priorState && isUncertain(*priorState)) fail(Error::Case::priorPeerIdentityMismatch);
        return false;
    }
    if (observation.retiredThroughMachServiceGeneration() < baselineLatest) return false;
    // A missing state is fine only when the intent names no prior peer, since then there is no
    // process to wait for. With a prior peer, silence about its process is not taken as proof.
    if (!priorState) {
        if (intent.priorPeer()) fail(Error::Case::priorPeerIdentityMismatch);
        return true;
    }
    switch (*priorState) {
        // The peer is no longer active but its process still runs, so the caller has to observe
        // again.
        case State::aliveExact: return false;
        case State::gone: return true;
        case State::identityMismatch:
        case State::ambiguous: break;
    }
    fail(Error::Case::priorPeerIdentityMismatch);
}

std::optional<TrustedServicePeerIncarnation> replacementWinner(
    const TrustedServiceReplacementIntent& intent, const TrustedServiceReplacementObservation& observation) {
    requireComparable(intent, observation);
    const auto record = observation.activePeerRecord();
    if (!record) return std::nullopt;
    const auto baselineLatest = intent.baseline().latestMachServiceGeneration();
    // With 7 as the baseline's latest, a peer at 8 with generations retired through 7 goes on. A
    // peer at 7, or one at 8 with retirement only through 6, throws.
    if (!(record->peer().machServiceGeneration() > baselineLatest &&
          observation.retiredThroughMachServiceGeneration() >= baselineLatest))
        fail(Error::Case::staleMachServiceGeneration);
    if (intent.operation() == TrustedServiceRegistrationOperation::replaceExisting) {
        const auto& priorState = observation.priorPeerProcessState();
        // Comparing the optional with a plain value makes an absent state differ from both, so it
        // ends in the identity mismatch of the next line.
        if (priorState == State::aliveExact) fail(Error::Case::priorPeerStillAlive);
        if (priorState != State::gone) fail(Error::Case::priorPeerIdentityMismatch);
    }
    if (!(record->peer().signedBuild() == intent.expectedReplacement())) fail(Error::Case::replacementBuildMismatch);
    // A higher generation alone does not make a new process: the audit token binding has to differ
    // from the prior peer's as well.
    if (intent.priorPeer() && intent.priorPeer()->auditTokenBindingHash() == record->peer().auditTokenBindingHash())
        fail(Error::Case::replacementAuditTokenReused);
    switch (record->processState()) {
        case State::aliveExact: return record->peer();
        // Gone or ambiguous yields no winner yet, unlike in priorPeerGone, where an ambiguous
        // prior process throws.
        case State::gone:
        case State::ambiguous: return std::nullopt;
        case State::identityMismatch: break;
    }
    fail(Error::Case::peerProcessIdentityMismatch);
}

}  // namespace orvel::sync_model::trusted_service_replacement_checks
