/*
 * Tests the checks that guard a service replacement: whether two intents are the same, whether the
 * prior peer is gone, and whether a new peer has won. The checks work on values alone, an intent
 * holding the baseline and an observation made later, so the larger tests are tables of such
 * pairs. Small helpers turn a thrown replacement error into its case, which lets a row state
 * either a value or an error. Many rows differ from a passing one in a single respect, so the
 * expected error shows which rule refused it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementChecks.hpp"
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementError.hpp"
#include "OrvelSyncModelServiceReplacementTests/ServiceReplacementFixtures.hpp"

namespace orvel::sync_model {
namespace {

using namespace replacement_fixtures;
namespace checks = trusted_service_replacement_checks;
using State = TrustedServicePeerProcessState;
using Phase = TrustedServiceReplacementIntentPhase;
using Operation = TrustedServiceRegistrationOperation;
using ErrorCase = TrustedServiceReplacementError::Case;

// The outcome of one check: its value, or the case it threw.
template <typename Value>
struct CheckOutcome {
    // One of the two is set after a run. When Value is itself optional, an empty outer value means
    // the check threw, while an empty inner one means it returned nothing.
    std::optional<Value> value;
    std::optional<ErrorCase> error;
};

// Callers name Value explicitly, because a lambda does not let the compiler deduce it through
// std::function. Exceptions of other types are not caught and fail the test.
template <typename Value>
CheckOutcome<Value> run(const std::function<Value()>& check) {
    try {
        return {check(), std::nullopt};
    } catch (const TrustedServiceReplacementError& error) {
        return {std::nullopt, error.errorCase()};
    }
}

std::optional<ErrorCase> thrownBy(const std::function<void()>& check) {
    try {
        check();
        return std::nullopt;
    } catch (const TrustedServiceReplacementError& error) {
        return error.errorCase();
    }
}

// A baseline with two live peers cannot reach the check: the intent refuses
// it when built or read, with a prior peer or without one.
TEST(ServiceReplacementChecks, PriorPeerMustBeTheBaselinesPeer) {
    EXPECT_EQ(thrownBy([] { checks::requirePriorPeerMatchesBaseline(replacement()); }), std::nullopt);
    EXPECT_EQ(thrownBy([] { checks::requirePriorPeerMatchesBaseline(initial()); }), std::nullopt);
    // Latest generation 5, retired through 3, so generations 4 and 5 are both still active. Naming
    // peer 5 as the prior does not help: the constructor throws either way.
    const auto twoPeers = observation(5, 3, {observed(4), observed(5)});
    for (const auto& prior : {std::optional(observed(5).peer()), std::optional<TrustedServicePeerIncarnation>()}) {
        EXPECT_EQ(thrownBy([&] {
                      TrustedServiceReplacementIntent("intent-1", Phase::prepared, Operation::replaceExisting,
                                                      identity(), twoPeers, prior);
                  }),
                  ErrorCase::invalidAuthorityReply);
    }
}

TEST(ServiceReplacementChecks, IdentityIgnoresOnlyThePhase) {
    const auto held = replacement(Phase::prepared);
    const auto armed = replacement(Phase::registerArmed);
    // The phase may differ between the two intents here, while requireEcho also demands that the
    // reply carry the phase passed as its third argument.
    EXPECT_EQ(thrownBy([&] { checks::requireSameIntent(armed, held); }), std::nullopt);
    EXPECT_EQ(thrownBy([&] { checks::requireEcho(armed, held, Phase::registerArmed); }), std::nullopt);
    EXPECT_EQ(thrownBy([&] { checks::requireEcho(armed, held, Phase::prepared); }), ErrorCase::invalidAuthorityReply);

    // Differences in any identity field, down to one baseline record's process state.
    const auto other = [&](std::string id, TrustedServiceSignedBuildIdentity build,
                           TrustedServiceReplacementObservation baseline) {
        // The prior peer is copied out of the baseline before the baseline is moved from. Deriving
        // it this way keeps the two in agreement, so the row gets past construction and reaches
        // requireSameIntent.
        auto prior = baseline.activePeer();
        return TrustedServiceReplacementIntent(std::move(id), Phase::prepared, Operation::replaceExisting,
                                               std::move(build), std::move(baseline), prior);
    };
    const std::vector<std::pair<const char*, TrustedServiceReplacementIntent>> differing = {
        {"identifier", other("intent-2", identity("2.0.0", 'f'), held.baseline())},
        {"expected build", other("intent-1", identity("2.0.1", 'f'), held.baseline())},
        {"baseline process state",
         other("intent-1", identity("2.0.0", 'f'), observation(5, 4, {observed(5, State::ambiguous)}))},
        {"baseline prior state",
         other("intent-1", identity("2.0.0", 'f'), observation(5, 4, {observed(5)}, State::aliveExact))},
        {"baseline incarnation",
         other("intent-1", identity("2.0.0", 'f'), observation(5, 4, {observed(5)}, std::nullopt, '2'))},
        {"operation", initial()},
    };
    for (const auto& [name, intent] : differing) {
        EXPECT_EQ(thrownBy([&] { checks::requireSameIntent(intent, held); }), ErrorCase::invalidAuthorityReply) << name;
    }
}

// Each row sets either gone or goneError, never both and never neither.
struct ProofCase {
    const char* name;
    TrustedServiceReplacementIntent intent;
    TrustedServiceReplacementObservation observation;
    std::optional<bool> gone;  // priorPeerGone, unless it throws
    std::optional<ErrorCase> goneError;
};

// The held replacement: prior peer of generation 5, baseline latest 5,
// retired through 4, incarnation '1'.
TEST(ServiceReplacementChecks, PriorPeerGone) {
    const auto held = replacement();
    // False means the prior peer may still go away and the caller can look again; an error means
    // the observation cannot be accepted. The first row would give true but for its incarnation
    // '2', as "none, prior gone" shows with the baseline's '1'. A record still listed for the
    // prior peer gives false even when its state is gone: true needs the record to have left the
    // list. An unclear state, such as ambiguous, throws instead of counting as alive or gone.
    const std::vector<ProofCase> cases = {
        {"service restarted", held, observation(5, 5, {}, State::gone, '2'), std::nullopt,
         ErrorCase::protectedServiceRestarted},
        {"generation went back", held, observation(4, 4, {}, State::gone), std::nullopt,
         ErrorCase::invalidAuthorityReply},
        {"two active", held, observation(6, 4, {observed(5), observed(6)}), std::nullopt,
         ErrorCase::multipleActivePeers},
        {"single newer than baseline", held, observation(6, 5, {observed(6)}), std::nullopt,
         ErrorCase::staleMachServiceGeneration},
        {"single is not the prior peer", held, observation(5, 4, {observed(5, State::aliveExact, 'b')}), std::nullopt,
         ErrorCase::priorPeerIdentityMismatch},
        {"single prior peer ambiguous", held, observation(5, 4, {observed(5, State::ambiguous)}), std::nullopt,
         ErrorCase::priorPeerIdentityMismatch},
        {"single prior peer, prior state mismatch", held, observation(5, 4, {observed(5)}, State::identityMismatch),
         std::nullopt, ErrorCase::priorPeerIdentityMismatch},
        {"single prior peer in state gone", held, observation(5, 4, {observed(5, State::gone)}, State::gone), false,
         std::nullopt},
        // With no record the latest generation is the retired-through one, so
        // one retired below the baseline's latest is a generation going back.
        {"none, retired one below baseline latest", held, observation(4, 4, {}, State::gone), std::nullopt,
         ErrorCase::invalidAuthorityReply},
        {"none, prior alive", held, observation(5, 5, {}, State::aliveExact), false, std::nullopt},
        {"none, prior gone", held, observation(5, 5, {}, State::gone), true, std::nullopt},
        {"none, prior ambiguous", held, observation(5, 5, {}, State::ambiguous), std::nullopt,
         ErrorCase::priorPeerIdentityMismatch},
        {"none, no prior state, prior named", held, observation(5, 5), std::nullopt,
         ErrorCase::priorPeerIdentityMismatch},
        {"none, no prior state, none named", initial(), observation(5, 5), true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto outcome = run<bool>([&] { return checks::priorPeerGone(c.intent, c.observation); });
        // Both halves are compared, so a row that expects an error also fails if a value comes
        // back, and the reverse.
        EXPECT_EQ(outcome.value, c.gone) << c.name;
        EXPECT_EQ(outcome.error, c.goneError) << c.name;
    }
}

// With no error, wins set to false means no winner yet. In rows with an error, wins is not read.
struct WinnerCase {
    const char* name;
    TrustedServiceReplacementIntent intent;
    TrustedServiceReplacementObservation observation;
    bool wins;
    std::optional<ErrorCase> error;
};

TEST(ServiceReplacementChecks, ReplacementWinner) {
    const auto armed = replacement(Phase::registerArmed);
    const auto newBuild = identity("2.0.0", 'f');
    // Generation 6 is one above the baseline's latest, 5. The default audit 'n' differs from the
    // prior peer's 'a', which the reused token row passes in to provoke the refusal.
    const auto fresh = [&](State state = State::aliveExact, char audit = 'n') {
        return observed(6, state, audit, newBuild);
    };
    // The "winner" row meets every condition: generation 6 is above 5, retirement through 5 covers
    // the baseline's latest, the prior is gone, the build is the expected one and the audit token
    // is new. Retiring only through 4 makes it stale, and a prior in aliveExact makes it
    // priorPeerStillAlive. An initial intent names no prior peer, so that state is ignored. A new
    // peer that is gone or ambiguous gives no winner without an error, but an identity mismatch
    // throws.
    const std::vector<WinnerCase> cases = {
        {"restarted", armed, observation(6, 5, {fresh()}, State::gone, '2'), false,
         ErrorCase::protectedServiceRestarted},
        {"went back", armed, observation(4, 4, {}, State::gone), false, ErrorCase::invalidAuthorityReply},
        {"two active", armed, observation(6, 4, {observed(5), fresh()}, State::gone), false,
         ErrorCase::multipleActivePeers},
        {"none yet", armed, observation(5, 5, {}, State::gone), false, std::nullopt},
        {"new record at baseline latest", armed,
         observation(5, 4, {observed(5, State::aliveExact, 'n', newBuild)}, State::gone), false,
         ErrorCase::staleMachServiceGeneration},
        {"one above, retired below baseline latest", armed, observation(6, 4, {fresh()}, State::gone), false,
         ErrorCase::staleMachServiceGeneration},
        {"prior alive", armed, observation(6, 5, {fresh()}, State::aliveExact), false, ErrorCase::priorPeerStillAlive},
        {"prior state absent", armed, observation(6, 5, {fresh()}), false, ErrorCase::priorPeerIdentityMismatch},
        {"prior ambiguous", armed, observation(6, 5, {fresh()}, State::ambiguous), false,
         ErrorCase::priorPeerIdentityMismatch},
        {"initial ignores a live prior", initial(Phase::registerArmed), observation(6, 5, {fresh()}, State::aliveExact),
         true, std::nullopt},
        {"another build", armed, observation(6, 5, {observed(6, State::aliveExact, 'n')}, State::gone), false,
         ErrorCase::replacementBuildMismatch},
        {"reused audit token", armed, observation(6, 5, {fresh(State::aliveExact, 'a')}, State::gone), false,
         ErrorCase::replacementAuditTokenReused},
        {"winner", armed, observation(6, 5, {fresh()}, State::gone), true, std::nullopt},
        {"gone", armed, observation(6, 5, {fresh(State::gone)}, State::gone), false, std::nullopt},
        {"ambiguous", armed, observation(6, 5, {fresh(State::ambiguous)}, State::gone), false, std::nullopt},
        {"identity mismatch", armed, observation(6, 5, {fresh(State::identityMismatch)}, State::gone), false,
         ErrorCase::peerProcessIdentityMismatch},
    };
    for (const auto& c : cases) {
        // The check returns an optional, so the outcome's value is an optional within an optional.
        const auto outcome = run<std::optional<TrustedServicePeerIncarnation>>(
            [&] { return checks::replacementWinner(c.intent, c.observation); });
        EXPECT_EQ(outcome.error, c.error) << c.name;
        if (!c.error) {
            // Must hold before the value is dereferenced below; a failure here ends the test and
            // leaves the remaining rows unrun.
            ASSERT_TRUE(outcome.value) << c.name;
            EXPECT_EQ(outcome.value->has_value(), c.wins) << c.name;
            if (c.wins) {
                // The first star opens the outcome, the second the winner. It must be the peer of
                // the observation's active record, not merely some peer.
                EXPECT_EQ(**outcome.value, c.observation.activePeerRecord()->peer()) << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace orvel::sync_model
