/*
 * Exercises the activation and invalidation of the protected service runtime against scripted
 * listeners, a manual scheduler and clock, and, for the governed tests, a real resource ledger on
 * a small volume. A rig composes the runtime; activation then stages the sync-agent gate, the peer
 * requirement bundle, the connection registry, the listener set and the reaper timer, and commits
 * them to the ledger when the backend has one. The tests watch this from three sides: the
 * runtime's accessors, the factory's log of makes, pins, activations and cancellations, and the
 * ledger's snapshot. A failure part way must unwind what was staged and leave the runtime
 * composed, so it may be tried again, while invalidation is final.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "BoundedXPCTestSupport.hpp"
#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedProtectedServiceRuntime.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"

namespace orvel::trusted_core_service::protected_service_runtime_tests {

using namespace bounded_xpc_test_support;
using native_authority_test_support::NativeAuthorityOptions;
using native_authority_test_support::NativeAuthorityVolume;
using platform::system::ManualClock;
using platform::system::ManualScheduler;
using ActivationError = TrustedProtectedServiceActivationError;
using ActivationCase = TrustedProtectedServiceActivationError::Case;
using Identity = TrustedGovernedProductIdentity;
using Row = TrustedGovernedResourceRow;
using Runtime = TrustedProtectedServiceRuntime;
using State = TrustedProtectedServiceRuntimeState;

const std::string kMountService = "com.vorne.orvel.trusted-core.mount";
const std::string kControlService = "com.vorne.orvel.trusted-core.control";
const std::string kSyncService = "com.vorne.orvel.trusted-core.sync-agent";
// The order mount, control, sync-agent is the index order of the per-service count vectors below,
// so {1, 1, 0} reads as mount once, control once, sync-agent none. It is also the order in which
// the listeners are expected to be made and activated. The three names are defined above it
// because globals of one source file are initialized top to bottom.
const std::vector<std::string> kServices{kMountService, kControlService, kSyncService};

// A scheduler that cannot arm anything, so the reaper is left without a timer.
class RefusingScheduler final : public platform::system::Scheduler {
public:
    // Throwing here, instead of returning a token, drives the reaper's failure path. The message
    // is the scheduler's own, which lets a test see that the runtime reports a different error in
    // its place.
    Token schedule(std::chrono::nanoseconds, std::function<void()>) override {
        throw std::runtime_error("no timer can be armed");
    }
    bool cancel(Token) override { return false; }
};

// The runtime's surroundings: scripted listeners, a manual scheduler and
// clock for the reaper, and a validated activation authority.
struct RuntimeRig {
    std::shared_ptr<ScriptedFactory> factory = std::make_shared<ScriptedFactory>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    // This starts as the same object as the manual scheduler, which must be declared first because
    // members are initialized in declaration order. A test can swap in another scheduler before
    // calling make, while the manual one remains available for counting pending timers.
    std::shared_ptr<platform::system::Scheduler> reaperScheduler = scheduler;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
    std::optional<TrustedProductionPeerRequirementBundle::ProfileSource> profileSource;
    // The rig keeps its own reference so that a test can compare the gate row's handle with this
    // object's address. A test about lifetimes has to drop this reference before it can expect the
    // authority to expire.
    std::shared_ptr<const TrustedValidatedSyncAgentActivationAuthority> authority = mintedAuthority();

    // Options are built anew on each call from the rig's current fields, so a change to the
    // factory, profile source or reaper scheduler counts only if it is made before this call. With
    // validatedGate false the authority is left out and the runtime gets the unavailable gate.
    std::shared_ptr<Runtime> make(std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
                                  bool validatedGate = true, const std::string& build = kBoundedBuild) const {
        Runtime::Options options;
        options.listenerFactory = factory;
        options.profileSource = profileSource;
        options.reaperEnvironment = {reaperScheduler, clock};
        options.reaperFailureHandler = [](const TrustedXPCReaperFailureEvent&) {};
        return Runtime::make(build, std::move(backend),
                             validatedGate ? TrustedSyncAgentRuntimeActivationGate{authority}
                                           : TrustedSyncAgentRuntimeActivationGate::unavailable(),
                             std::move(options));
    }
    std::shared_ptr<Runtime> make(bool validatedGate = true, const std::string& build = kBoundedBuild) const {
        return make(std::make_shared<RecordingCoreBackend>(), validatedGate, build);
    }

    // Listeners made, activated and cancelled, each counted per service.
    std::vector<int> activations() const { return counts("activate"); }
    std::vector<int> cancellations() const { return counts("cancel"); }

private:
    // Counts come from the factory by verb and service name, one entry per service in the order of
    // kServices. A listener that was not made still has its entry, as 0, so the vector has three
    // elements after a partial failure too.
    std::vector<int> counts(std::string_view what) const {
        std::vector<int> result;
        for (const auto& service : kServices) result.push_back(factory->count(what, service));
        return result;
    }
};

// Returns the refusal's case, or an empty optional when activation succeeded. Another exception
// also gives an empty optional, but it marks the test as failed first, so it can't pass for a
// success.
std::optional<ActivationCase> activationRefusal(Runtime& runtime) {
    try {
        runtime.activate();
    } catch (const ActivationError& error) {
        return error.errorCase();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "other failure: " << error.what();
    }
    return std::nullopt;
}

// The counterpart for activations that begin staging and then fail. It expects a failure, so a
// successful activation is itself recorded as a test failure, and callers assert that the optional
// is filled before they read the row, text and unwound rows from it.
std::optional<TrustedGovernedAcquisitionFailure> acquisitionFailure(Runtime& runtime) {
    try {
        runtime.activate();
        ADD_FAILURE() << "activated";
    } catch (const TrustedGovernedAcquisitionFailure& failure) {
        return failure;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "other failure: " << error.what();
    }
    return std::nullopt;
}

// Expectations are written as row numbers to keep the order of unwinding readable. As the tests
// below use them: 14 is the runtime itself, 15 the sync-agent gate, 16 the reaper timer, 17 the
// listener set, 18 the connection registry and 19 the requirement bundle.
std::vector<int> rawRows(const std::vector<Row>& rows) {
    std::vector<int> raw;
    for (const Row row : rows) raw.push_back(rawValue(row));
    return raw;
}
std::vector<int> rawRows(const std::vector<Identity>& identities) {
    std::vector<int> raw;
    for (const Identity& identity : identities) raw.push_back(rawValue(identity.row));
    return raw;
}

// Ledger identities carry a plain number as their handle, and for single objects the tests expect
// it to be the object's address. The listener set is the exception: three listeners are folded
// into one fingerprint.
template <typename T>
std::uintptr_t addressOf(const T* object) {
    return reinterpret_cast<std::uintptr_t>(static_cast<const void*>(object));
}

// Composed, with no registry, listener set, custody or reaper timer.
void expectComposedWithNothingStored(const Runtime& runtime, const RuntimeRig& rig) {
    EXPECT_EQ(runtime.state(), State::composed);
    EXPECT_EQ(runtime.governedConnectionRegistry(), nullptr);
    EXPECT_EQ(runtime.boundedRuntime(), nullptr);
    EXPECT_EQ(runtime.retainedRequirementBundle(), nullptr);
    EXPECT_EQ(runtime.provisionalReaper()->governedTimerHandle(), nullptr);
    // The manual scheduler is checked as well as the reaper's handle, because a timer could stay
    // armed in the scheduler after the reaper had let go of its handle.
    EXPECT_EQ(rig.scheduler->pendingCount(), 0u);
}

// The native authority over a small volume, composed with a governed
// lifecycle of its own (holding none of rows 1 to 13).
struct GovernedVolume {
    std::shared_ptr<TrustedGovernedResourceLifecycle> lifecycle = std::make_shared<TrustedGovernedResourceLifecycle>();
    // The lambda reads the lifecycle through this while the volume is being constructed, so the
    // lifecycle has to be declared above it. With the two members swapped, the lambda would copy a
    // shared pointer that has not been constructed yet.
    NativeAuthorityVolume volume{[this] {
        NativeAuthorityOptions options;
        options.governedLifecycle = lifecycle;
        return options;
    }()};

    std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend() const { return volume.authorityPointer(); }
    std::vector<Identity> acquired() const { return lifecycle->snapshot().acquired; }
};

// A stand-in resource held in `row`, counting its releases.
struct HeldStandIn {
    std::shared_ptr<int> releases = std::make_shared<int>(0);

    void acquireInto(TrustedGovernedResourceLifecycle& lifecycle, Row row) const {
        lifecycle.acquire(row, Identity{row, "StandIn", 1},
                          [releases = releases](const TrustedGovernedStateLockWitness&) { ++*releases; });
    }
};

// The text is the identity of an error in each form it takes: the what() string, the parsed case,
// equality and the hash. Adding a case means adding a row here and raising the distinct count.
TEST(TrustedProtectedServiceActivationError, EachCaseHasItsTextAndOnlyThoseTextsParse) {
    struct Case {
        ActivationCase errorCase;
        std::string text;
    };
    const std::vector<Case> cases{
        {ActivationCase::syncAgentAuthorityUnavailable, "sync-agent-authority-unavailable-before-listeners"},
        {ActivationCase::runtimeInvalidated, "runtime-invalidated-reactivation-refused"},
        {ActivationCase::governedCompositionUnavailable, "governed-composition-unavailable-before-listeners"},
    };
    std::unordered_set<ActivationError> distinct;
    for (const auto& c : cases) {
        const ActivationError error(c.errorCase);
        EXPECT_EQ(ActivationError::text(c.errorCase), c.text);
        EXPECT_EQ(error.text(), c.text);
        EXPECT_EQ(std::string(error.what()), c.text);
        EXPECT_EQ(ActivationError::parse(c.text), c.errorCase);
        EXPECT_EQ(error, ActivationError(c.errorCase));
        // Equal hashes of the error and of its text tie hashing to the text and not to the
        // enumerator's number, so reordering the enumerators would not alter the hash.
        EXPECT_EQ(std::hash<ActivationError>{}(error), std::hash<std::string_view>{}(c.text));
        distinct.insert(error);
    }
    EXPECT_EQ(distinct.size(), 3u);
    EXPECT_NE(ActivationError(ActivationCase::runtimeInvalidated),
              ActivationError(ActivationCase::syncAgentAuthorityUnavailable));
    // Parsing is an exact match. An empty string, the enumerator's name, a capital letter, a
    // trailing space, a prefix and texts that are not activation errors each give no value and no
    // exception.
    for (std::string_view other : {"", "syncAgentAuthorityUnavailable", "Runtime-invalidated-reactivation-refused",
                                   "runtime-invalidated-reactivation-refused ", "runtime-invalidated",
                                   "governed-lifecycle-teardown-begun", "runtime-composed"}) {
        EXPECT_EQ(ActivationError::parse(other), std::nullopt) << other;
    }
}

TEST(TrustedProtectedServiceRuntime, TheListenerFingerprintFoldsTheHandlesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> handles;
        std::uint64_t expected;
    };
    const std::uint64_t all = ~std::uint64_t{0};
    // The expected values fit a fold that starts at 0x9E3779B9 and, for each handle, multiplies by
    // 31 and then xors the handle in, modulo 2^64. For {1, 2}: times 31 is 0x1328B7BD67, xor 1 is
    // 0x1328B7BD66, times 31 is 0x251EE3FEF5A, xor 2 is 0x251EE3FEF58. Swapping the handles gives
    // another value, so the listeners' order matters, and an empty list gives the start value.
    const std::vector<Case> cases{
        {"no handles", {}, 0x9E3779B9u},
        {"one zero handle", {0}, 0x1328B7BD67u},
        {"one then two", {1, 2}, 0x251EE3FEF58u},
        {"two then one", {2, 1}, 0x251EE3FEF3Au},
        {"wrapping", std::vector<std::uint64_t>(13, all), 0x77A84900983536CCu},
    };
    for (const auto& c : cases) EXPECT_EQ(trustedListenerFingerprint(c.handles), c.expected) << c.name;
}

// A refusal of the backend's own, told apart from the policy's TrustedXPCError.
struct BackendRefusal : std::runtime_error {
    // A type of its own lets the catch clauses below tell which side refused. If mint wrapped or
    // translated the backend's exception, it would miss the first clause and the outcome would
    // differ.
    BackendRefusal() : std::runtime_error("sync-agent backend not serving") {}
};

TEST(TrustedValidatedSyncAgentActivationAuthority, MintAsksTheBackendThenThePolicyAndPassesTheirErrorsOnUnchanged) {
    enum class Outcome { minted, backendRefusal, policyUnavailable };
    struct Case {
        const char* name;
        bool backendRefuses;
        bool policyHasSigners;
        Outcome expected;
    };
    // The third row is the one that fixes the order: both sides would refuse, and the backend's
    // error has to be the one that comes out. The second and fourth rows show each refusal alone.
    const std::vector<Case> cases{
        {"both pass", false, true, Outcome::minted},
        {"the backend refuses", true, true, Outcome::backendRefusal},
        {"the backend is asked first", true, false, Outcome::backendRefusal},
        {"the policy lacks a signer", false, false, Outcome::policyUnavailable},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<RecordingSyncBackend>();
        if (c.backendRefuses) backend->activationError = std::make_exception_ptr(BackendRefusal());
        // An empty key list is what makes the policy refuse; the remaining arguments are the same
        // for each case, so the signers are the only difference between the two policies.
        const auto policy = std::make_shared<const trusted_ipc::TrustedPinnedSyncAgentTrustPolicy>(
            c.policyHasSigners ? trusted_ipc::testing::standardKeys()
                               : std::vector<trusted_ipc::TrustedSyncVerificationKey>{},
            std::set<std::string>{}, 1);
        const auto ledger = std::make_shared<trusted_ipc::TrustedSyncAgentReplayLedger>();
        std::optional<Outcome> outcome;
        try {
            const auto authority = TrustedValidatedSyncAgentActivationAuthority::mint(backend, policy, ledger);
            outcome = Outcome::minted;
            ASSERT_NE(authority, nullptr) << c.name;
            // The authority must hand back the very objects it was minted from, compared by
            // pointer and not by content.
            EXPECT_EQ(authority->backend(), backend) << c.name;
            EXPECT_EQ(authority->trustPolicy(), policy) << c.name;
            EXPECT_EQ(authority->replayLedger(), ledger) << c.name;
        } catch (const BackendRefusal&) {
            outcome = Outcome::backendRefusal;
        } catch (const trusted_ipc::TrustedXPCError& error) {
            EXPECT_EQ(error.errorCase(), trusted_ipc::TrustedXPCError::Case::unavailable) << c.name;
            outcome = Outcome::policyUnavailable;
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
        // One validation is expected in the refused cases too, which shows that the backend was
        // consulted once and that mint neither skipped it nor tried again.
        EXPECT_EQ(backend->validations, 1) << c.name;
    }
}

// No options are passed here, unlike in the tests that use the rig, so the runtime is composed
// from its own defaults. The unavailable gate stops activation before a registry, listener set or
// timer is stored, and the refusal leaves the state composed, not invalidated.
TEST(TrustedProtectedServiceRuntime, TheDaemonDefaultsComposeAndTheProductionGateRefuses) {
    const auto runtime = Runtime::make(kBoundedBuild, std::make_shared<RecordingCoreBackend>(),
                                       TrustedSyncAgentRuntimeActivationGate::unavailable());
    EXPECT_EQ(runtime->state(), State::composed);
    EXPECT_EQ(runtime->syncAgentActivation().validatedAuthority, nullptr);
    EXPECT_EQ(activationRefusal(*runtime), ActivationCase::syncAgentAuthorityUnavailable);
    EXPECT_EQ(runtime->state(), State::composed);
    EXPECT_EQ(runtime->governedConnectionRegistry(), nullptr);
    EXPECT_EQ(runtime->boundedRuntime(), nullptr);
    EXPECT_EQ(runtime->provisionalReaper()->governedTimerHandle(), nullptr);
}

TEST(TrustedProtectedServiceRuntime, TheProductionGateRefusesBeforeAnythingIsCreated) {
    RuntimeRig rig;
    const auto runtime = rig.make(/*validatedGate=*/false);
    // The second attempt shows that a refusal leaves no mark: the same case comes back, and the
    // runtime does not count as invalidated.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(activationRefusal(*runtime), ActivationCase::syncAgentAuthorityUnavailable) << attempt;
    }
    EXPECT_TRUE(rig.factory->log->empty());
    expectComposedWithNothingStored(*runtime, rig);
}

TEST(TrustedProtectedServiceRuntime, StateFollowsActivationAndInvalidation) {
    enum class Step { activate, invalidate };
    struct Case {
        const char* name;
        bool validatedGate;
        // Each step carries the refusal expected from it; an empty optional means the step
        // succeeds. The value is ignored for an invalidate step, which reports nothing.
        std::vector<std::pair<Step, std::optional<ActivationCase>>> steps;
        State expected;
    };
    const auto ok = std::optional<ActivationCase>{};
    // The last three rows show that invalidation is final and is checked before the gate: with an
    // unavailable gate, an invalidated runtime still answers runtimeInvalidated and not
    // syncAgentAuthorityUnavailable.
    const std::vector<Case> cases{
        {"fresh", true, {}, State::composed},
        {"activated", true, {{Step::activate, ok}}, State::active},
        {"refused activation", false, {{Step::activate, ActivationCase::syncAgentAuthorityUnavailable}},
         State::composed},
        {"activated twice", true, {{Step::activate, ok}, {Step::activate, ok}}, State::active},
        {"invalidated while composed", true, {{Step::invalidate, ok}}, State::invalidated},
        {"invalidated while active", true, {{Step::activate, ok}, {Step::invalidate, ok}}, State::invalidated},
        {"invalidated twice", true, {{Step::activate, ok}, {Step::invalidate, ok}, {Step::invalidate, ok}},
         State::invalidated},
        {"activated after invalidation", true,
         {{Step::invalidate, ok}, {Step::activate, ActivationCase::runtimeInvalidated}}, State::invalidated},
        {"reactivated after invalidation", true,
         {{Step::activate, ok}, {Step::invalidate, ok}, {Step::activate, ActivationCase::runtimeInvalidated}},
         State::invalidated},
        {"unavailable gate after invalidation", false,
         {{Step::invalidate, ok}, {Step::activate, ActivationCase::runtimeInvalidated}}, State::invalidated},
    };
    for (const auto& c : cases) {
        RuntimeRig rig;
        const auto runtime = rig.make(c.validatedGate);
        bool everActive = false;
        for (const auto& [step, refusal] : c.steps) {
            if (step == Step::invalidate) {
                runtime->invalidate();
                continue;
            }
            EXPECT_EQ(activationRefusal(*runtime), refusal) << c.name;
            // One success is enough to expect a listener set, even if a later step refuses. The
            // counts below depend on this history, while the accessors depend on the final state
            // alone.
            everActive = everActive || !refusal;
        }
        EXPECT_EQ(runtime->state(), c.expected) << c.name;
        const bool active = c.expected == State::active;
        EXPECT_EQ(runtime->governedConnectionRegistry() != nullptr, active) << c.name;
        EXPECT_EQ(runtime->boundedRuntime() != nullptr, active) << c.name;
        EXPECT_EQ(runtime->retainedRequirementBundle() != nullptr, active) << c.name;
        EXPECT_EQ(runtime->provisionalReaper()->governedTimerHandle() != nullptr, active) << c.name;
        EXPECT_EQ(rig.scheduler->pendingCount(), active ? 1u : 0u) << c.name;
        // One listener set at most, however often activation ran.
        EXPECT_EQ(rig.factory->made.size(), everActive ? 3u : 0u) << c.name;
        EXPECT_EQ(rig.activations(), std::vector<int>(3, everActive ? 1 : 0)) << c.name;
        // Cancellation is expected just where the runtime was active and no longer is.
        // Invalidating twice still gives one cancellation per service, and invalidating a composed
        // runtime gives none, since it had made no listeners.
        EXPECT_EQ(rig.cancellations(), std::vector<int>(3, everActive && !active ? 1 : 0)) << c.name;
    }
}

TEST(TrustedProtectedServiceRuntime, ABackendThatIsNotTheNativeAuthorityServesWithoutALedger) {
    RuntimeRig rig;
    const auto runtime = rig.make();
    runtime->activate();
    // The three listeners are made and pinned before the first is activated. A requirement that
    // can't be pinned is thus found while no listener is receiving connections yet.
    EXPECT_EQ(*rig.factory->log,
              (std::vector<std::string>{"make " + kMountService, "pin " + kMountService, "make " + kControlService,
                                        "pin " + kControlService, "make " + kSyncService, "pin " + kSyncService,
                                        "activate " + kMountService, "activate " + kControlService,
                                        "activate " + kSyncService}));
    EXPECT_EQ(runtime->state(), State::active);
    const auto listenerSet = runtime->boundedRuntime();
    ASSERT_NE(listenerSet, nullptr);
    ASSERT_EQ(listenerSet->listeners().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listenerSet->listeners()[i].connection, rig.factory->made[i]);
        EXPECT_TRUE(rig.factory->made[i]->isActive());
    }
    const auto registry = runtime->governedConnectionRegistry();
    ASSERT_NE(registry, nullptr);
    EXPECT_FALSE(registry->isInvalidated());
    const auto bundle = runtime->retainedRequirementBundle();
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->serviceBuild(), kBoundedBuild);
    EXPECT_EQ(rig.scheduler->pendingCount(), 1u);
    EXPECT_NE(runtime->provisionalReaper()->governedTimerHandle(), nullptr);

    // Activating again changes nothing.
    runtime->activate();
    // The pointers are compared with those of the first activation, so a set rebuilt with equal
    // contents would fail here. The scheduler count shows that no second timer was armed next to
    // the first.
    EXPECT_EQ(runtime->boundedRuntime(), listenerSet);
    EXPECT_EQ(runtime->governedConnectionRegistry(), registry);
    EXPECT_EQ(rig.factory->made.size(), 3u);
    EXPECT_EQ(rig.scheduler->pendingCount(), 1u);
}

TEST(TrustedProtectedServiceRuntime, InvalidationRevokesTheRegistryCancelsTheListenersAndStopsTheTimer) {
    struct Case {
        const char* name;
        // The runtime is passed by reference so that a case can reset the test's own pointer.
        // Passing a copy would keep the runtime alive during the call, and its destructor would
        // not run there.
        std::function<void(std::shared_ptr<Runtime>&)> invalidate;
    };
    const std::vector<Case> cases{
        {"invalidate", [](std::shared_ptr<Runtime>& runtime) { runtime->invalidate(); }},
        {"invalidate twice",
         [](std::shared_ptr<Runtime>& runtime) {
             runtime->invalidate();
             runtime->invalidate();
         }},
        {"the last reference dropped", [](std::shared_ptr<Runtime>& runtime) { runtime.reset(); }},
        {"invalidated, then dropped",
         [](std::shared_ptr<Runtime>& runtime) {
             runtime->invalidate();
             runtime.reset();
         }},
    };
    for (const auto& c : cases) {
        RuntimeRig rig;
        auto runtime = rig.make();
        runtime->activate();
        // The registry is held strongly because it must be asked about its invalidation after the
        // runtime may be gone. The listener set and the reaper are held weakly, since a strong
        // reference would itself keep them from expiring.
        const auto registry = runtime->governedConnectionRegistry();
        const std::weak_ptr<TrustedBoundedXPCServiceRuntime> listenerSet = runtime->boundedRuntime();
        const std::weak_ptr<TrustedXPCProvisionalMountReaper> reaper = runtime->provisionalReaper();
        ASSERT_NE(registry, nullptr) << c.name;

        c.invalidate(runtime);
        EXPECT_TRUE(registry->isInvalidated()) << c.name;
        EXPECT_EQ(rig.cancellations(), std::vector<int>(3, 1)) << c.name;
        EXPECT_EQ(rig.scheduler->pendingCount(), 0u) << c.name;
        // The listener set must be freed in the plain invalidate case as well, where the runtime
        // lives on. The reaper behaves differently: it stays reachable on an invalidated runtime,
        // without a timer, and goes with the runtime.
        EXPECT_TRUE(listenerSet.expired()) << c.name;
        if (runtime) {
            EXPECT_EQ(runtime->state(), State::invalidated) << c.name;
            EXPECT_EQ(runtime->governedConnectionRegistry(), nullptr) << c.name;
            EXPECT_EQ(runtime->boundedRuntime(), nullptr) << c.name;
            EXPECT_EQ(runtime->retainedRequirementBundle(), nullptr) << c.name;
            EXPECT_EQ(runtime->provisionalReaper()->governedTimerHandle(), nullptr) << c.name;
        } else {
            EXPECT_TRUE(reaper.expired()) << c.name;
        }
    }
}

TEST(TrustedProtectedServiceRuntime, AFailedPeerRequirementValidationReleasesTheGateRowAndNamesTheBundleRow) {
    using Profiles = std::vector<trusted_ipc::TrustedCodeRequirementProfile>;
    struct Case {
        const char* name;
        std::string build;
        std::optional<TrustedProductionPeerRequirementBundle::ProfileSource> source;
        std::string primary;
    };
    // The three causes stop at the same step. A build string that is not a release build is
    // reported as an invalid request naming serviceBuild, while missing or mismatched profiles are
    // reported as activation being unavailable.
    const std::vector<Case> cases{
        {"not a release build", "2026.1.0 beta", std::nullopt, "invalid-request: serviceBuild"},
        {"no profiles", kBoundedBuild, [](std::string_view) { return Profiles{}; }, "trusted-activation-unavailable"},
        {"a profile of another build", kBoundedBuild,
         [](std::string_view) { return Profiles{roleProfile(trusted_ipc::TrustedXPCRole::mountAdapter, "2026.1.1")}; },
         "trusted-activation-unavailable"},
    };
    for (const auto& c : cases) {
        RuntimeRig rig;
        rig.profileSource = c.source;
        const auto runtime = rig.make(/*validatedGate=*/true, c.build);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto failure = acquisitionFailure(*runtime);
            ASSERT_TRUE(failure.has_value()) << c.name;
            EXPECT_EQ(failure->failedRow(), Row::productionPeerIdentityRequirementBundle) << c.name;
            EXPECT_EQ(failure->primaryDescription(), c.primary) << c.name;
            // The gate's row is staged before the bundle is validated, so it is the one row to
            // unwind. The row that failed is named by failedRow and does not appear among the
            // unwound rows.
            EXPECT_EQ(rawRows(failure->unwoundRows()), std::vector<int>{15}) << c.name;
            EXPECT_TRUE(failure->cleanupFailures().empty()) << c.name;
        }
        EXPECT_TRUE(rig.factory->log->empty()) << c.name;
        expectComposedWithNothingStored(*runtime, rig);
    }
}

TEST(TrustedProtectedServiceRuntime, AListenerSetThatFailsUnwindsWhatWasStagedBeforeIt) {
    struct Case {
        const char* name;
        int failPinAt;
        int failActivationAt;
        std::string primary;
        std::vector<int> activations;
        std::vector<int> cancellations;
    };
    // The positions count in the order mount, control, sync-agent, and -1 turns a failure off.
    // With the pin failing at 1, mount and control have been made and sync-agent has not, hence
    // cancellations {1, 1, 0}. With activation failing at 0, the failed attempt itself is counted,
    // hence activations {1, 0, 0}, and the three listeners already made are each cancelled.
    const std::vector<Case> cases{
        // The listener set cancels its own listeners when one cannot be pinned.
        {"the control requirement cannot be pinned", 1, -1, "trusted-activation-unavailable", {0, 0, 0}, {1, 1, 0}},
        {"the mount requirement cannot be pinned", 0, -1, "trusted-activation-unavailable", {0, 0, 0}, {1, 0, 0}},
        // The listeners activated so far, and the others, are cancelled once.
        {"the sync-agent listener cannot be activated", -1, 2, "listener socket busy", {1, 1, 1}, {1, 1, 1}},
        {"the mount listener cannot be activated", -1, 0, "listener socket busy", {1, 0, 0}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        RuntimeRig rig;
        rig.factory->failPinAt = c.failPinAt;
        rig.factory->failActivationAt = c.failActivationAt;
        const auto runtime = rig.make();
        const auto failure = acquisitionFailure(*runtime);
        ASSERT_TRUE(failure.has_value()) << c.name;
        EXPECT_EQ(failure->failedRow(), Row::boundedXPCListenerSet) << c.name;
        EXPECT_EQ(failure->primaryDescription(), c.primary) << c.name;
        // The order shows how staging ran: gate 15, bundle 19, registry 18, and then the listener
        // set, which failed. Unwinding goes backwards through that staging order and not by row
        // number.
        EXPECT_EQ(rawRows(failure->unwoundRows()), (std::vector<int>{18, 19, 15})) << c.name;
        EXPECT_TRUE(failure->cleanupFailures().empty()) << c.name;
        EXPECT_EQ(rig.activations(), c.activations) << c.name;
        EXPECT_EQ(rig.cancellations(), c.cancellations) << c.name;
        expectComposedWithNothingStored(*runtime, rig);
    }
}

TEST(TrustedProtectedServiceRuntime, AReaperLeftWithoutATimerUnwindsTheActivatedListeners) {
    RuntimeRig rig;
    rig.reaperScheduler = std::make_shared<RefusingScheduler>();
    const auto runtime = rig.make();
    const auto failure = acquisitionFailure(*runtime);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->failedRow(), Row::provisionalMountReaperTimer);
    // The scheduler's own text does not reach the caller. The timer step reports the general
    // unavailable error, so the expected text is taken from that error and not from the refusing
    // scheduler.
    EXPECT_EQ(failure->primaryDescription(),
              trusted_ipc::TrustedXPCError(trusted_ipc::TrustedXPCError::Case::unavailable).what());
    // By this step the listener set had been staged and its listeners activated, so row 17 leads
    // the list and each listener shows one activation and one cancellation.
    EXPECT_EQ(rawRows(failure->unwoundRows()), (std::vector<int>{17, 18, 19, 15}));
    EXPECT_EQ(rig.activations(), std::vector<int>(3, 1));
    EXPECT_EQ(rig.cancellations(), std::vector<int>(3, 1));
    expectComposedWithNothingStored(*runtime, rig);
}

// --- Governed rows: the native authority's ledger.

TEST(TrustedProtectedServiceRuntime, TheRuntimeRowIsHeldFromConstructionAndTheProductionGateAddsNone) {
    GovernedVolume governed;
    RuntimeRig rig;
    const auto runtime = rig.make(governed.backend(), /*validatedGate=*/false);
    // The runtime's row is there before activate is called, with the runtime's address as its
    // handle. Comparing the whole list again after the refusal shows that no gate row was added
    // and that the runtime's row was not given back.
    const std::vector<Identity> own{
        {Row::retainedProtectedServiceRuntime, "TrustedProtectedServiceRuntime", addressOf(runtime.get())}};
    EXPECT_EQ(governed.acquired(), own);
    EXPECT_EQ(activationRefusal(*runtime), ActivationCase::syncAgentAuthorityUnavailable);
    EXPECT_EQ(governed.acquired(), own);
    EXPECT_TRUE(rig.factory->log->empty());
    expectComposedWithNothingStored(*runtime, rig);
}

TEST(TrustedProtectedServiceRuntime, ActivationCommitsRowsFifteenToNineteenAndTheLedgersReleaseInvalidates) {
    GovernedVolume governed;
    RuntimeRig rig;
    const auto runtime = rig.make(governed.backend());
    runtime->activate();

    const auto listenerSet = runtime->boundedRuntime();
    const auto registry = runtime->governedConnectionRegistry();
    // The bundle is watched through a weak pointer because the test later expects the ledger's
    // release to free it. The listener set and the registry are held strongly, as they are
    // compared or queried after that.
    std::weak_ptr<const TrustedProductionPeerRequirementBundle> bundle = runtime->retainedRequirementBundle();
    ASSERT_TRUE(listenerSet && registry && !bundle.expired());
    std::vector<std::uint64_t> handles;
    // The factory keeps the listeners in the order they were made, and the fingerprint depends on
    // order, so the handles have to be collected in that same order to match the listener set's
    // row.
    for (const auto& listener : rig.factory->made) handles.push_back(addressOf(listener.get()));
    // Rows are committed in ascending order, 14 to 19, although staging took the bundle and the
    // registry before the listener set and the timer. The snapshot lists rows in the order they
    // were acquired, so this list has to follow the commit.
    const std::vector<Identity> expected{
        {Row::retainedProtectedServiceRuntime, "TrustedProtectedServiceRuntime", addressOf(runtime.get())},
        {Row::syncAgentActivationAuthorityGate, "TrustedValidatedSyncAgentActivationAuthority",
         addressOf(rig.authority.get())},
        {Row::provisionalMountReaperTimer, "DispatchSourceTimer",
         addressOf(runtime->provisionalReaper()->governedTimerHandle())},
        {Row::boundedXPCListenerSet, "TrustedBoundedXPCListenerSet", trustedListenerFingerprint(handles)},
        {Row::sessionAuthorizationState, "TrustedGovernedConnectionRegistry", addressOf(registry.get())},
        {Row::productionPeerIdentityRequirementBundle, "TrustedProductionPeerRequirementBundle",
         addressOf(bundle.lock().get())},
    };
    EXPECT_EQ(governed.acquired(), expected);

    // A second activation commits nothing more and builds nothing new.
    runtime->activate();
    EXPECT_EQ(governed.acquired(), expected);
    EXPECT_EQ(runtime->boundedRuntime(), listenerSet);
    EXPECT_EQ(rig.factory->made.size(), 3u);

    // Releasing the ledger walks rows 19 to 14; the runtime's own row leads
    // back into its invalidation.
    governed.volume.authority().invalidateGovernedComposition();
    const auto snapshot = governed.lifecycle->snapshot();
    // Release is the reverse of the commit. The runtime's row was acquired first and so comes
    // last, after the rows for the parts it uses.
    EXPECT_EQ(rawRows(snapshot.released), (std::vector<int>{19, 18, 17, 16, 15, 14}));
    EXPECT_TRUE(snapshot.cleanupFailures.empty());
    EXPECT_EQ(runtime->state(), State::invalidated);
    EXPECT_TRUE(registry->isInvalidated());
    for (const auto& listener : rig.factory->made) EXPECT_TRUE(listener->isCancelled());
    EXPECT_EQ(rig.scheduler->pendingCount(), 0u);
    EXPECT_EQ(runtime->boundedRuntime(), nullptr);
    EXPECT_TRUE(bundle.expired());
    // Teardown through the ledger has the same end as a direct invalidate: the runtime refuses for
    // its own invalidation, and not because the ledger is closed.
    EXPECT_EQ(activationRefusal(*runtime), ActivationCase::runtimeInvalidated);
}

TEST(TrustedProtectedServiceRuntime, GovernedRowsNeverKeepTheirObjectsAlive) {
    GovernedVolume governed;
    RuntimeRig rig;
    auto runtime = rig.make(governed.backend());
    runtime->activate();
    const std::weak_ptr<Runtime> weakRuntime = runtime;
    const std::weak_ptr<TrustedBoundedXPCServiceRuntime> listenerSet = runtime->boundedRuntime();
    const std::weak_ptr<TrustedGovernedConnectionRegistry> registry = runtime->governedConnectionRegistry();
    const std::weak_ptr<TrustedXPCProvisionalMountReaper> reaper = runtime->provisionalReaper();
    const std::weak_ptr<const TrustedProductionPeerRequirementBundle> bundle = runtime->retainedRequirementBundle();
    const std::weak_ptr<const TrustedValidatedSyncAgentActivationAuthority> authority = rig.authority;
    // The listeners (whose handlers hold the registry) live in the listener set only.
    rig.factory->made.clear();
    rig.authority.reset();

    runtime.reset();
    EXPECT_TRUE(weakRuntime.expired());
    // The gate's row holds nothing of the authority.
    EXPECT_TRUE(authority.expired());
    EXPECT_TRUE(listenerSet.expired());
    EXPECT_TRUE(registry.expired());
    EXPECT_TRUE(reaper.expired());
    EXPECT_EQ(rig.cancellations(), std::vector<int>(3, 1));
    // The custody is the one row that holds its object until it is released.
    EXPECT_FALSE(bundle.expired());
    // Destroying the runtime does not release its rows: the six of them, 14 to 19, stay in the
    // ledger until its teardown. Their release actions therefore have to cope with objects that no
    // longer exist.
    EXPECT_EQ(governed.acquired().size(), 6u);
    EXPECT_TRUE(governed.lifecycle->snapshot().released.empty());

    EXPECT_TRUE(governed.lifecycle->releaseAll().empty());
    EXPECT_TRUE(bundle.expired());
    // The destructor had already cancelled the listeners, so the later release of their row must
    // find nothing left to cancel. A count of 2 here would mean that the row had kept them alive
    // or cancelled them again.
    EXPECT_EQ(rig.cancellations(), std::vector<int>(3, 1));
}

TEST(TrustedProtectedServiceRuntime, AFailedCommitRunsEachReleaseActionOnceAndStoresNothing) {
    // A stand-in already holds a row the commit needs, so the commit refuses
    // once the rows before it in row order would have been taken.
    for (const Row held : {Row::boundedXPCListenerSet, Row::productionPeerIdentityRequirementBundle}) {
        SCOPED_TRACE(caseName(held));
        GovernedVolume governed;
        RuntimeRig rig;
        const HeldStandIn standIn;
        standIn.acquireInto(*governed.lifecycle, held);
        const auto runtime = rig.make(governed.backend());

        const auto failure = acquisitionFailure(*runtime);
        ASSERT_TRUE(failure.has_value());
        // The failure is reported against the runtime's own row, 14, whichever row was in
        // conflict; the description carries the reason. The five staged rows are then unwound in
        // reverse staging order, each listed once.
        EXPECT_EQ(failure->failedRow(), Row::retainedProtectedServiceRuntime);
        EXPECT_EQ(failure->primaryDescription(), "governed-lifecycle-row-already-acquired");
        EXPECT_EQ(rawRows(failure->unwoundRows()), (std::vector<int>{16, 17, 18, 19, 15}));
        EXPECT_TRUE(failure->cleanupFailures().empty());
        EXPECT_EQ(rig.activations(), std::vector<int>(3, 1));
        EXPECT_EQ(rig.cancellations(), std::vector<int>(3, 1));
        expectComposedWithNothingStored(*runtime, rig);
        // Nothing of the staging was left in the ledger.
        EXPECT_EQ(rawRows(governed.acquired()), (std::vector<int>{rawValue(held), 14}));

        // Its teardown releases the stand-in and the runtime only: no
        // release action of the unwound rows runs a second time.
        EXPECT_TRUE(governed.lifecycle->releaseAll().empty());
        EXPECT_EQ(*standIn.releases, 1);
        EXPECT_EQ(rig.cancellations(), std::vector<int>(3, 1));
        EXPECT_EQ(runtime->state(), State::invalidated);
    }
}

TEST(TrustedProtectedServiceRuntime, ARefusedRuntimeRowMakesEveryActivationUnavailable) {
    struct Case {
        const char* name;
        std::function<void(TrustedGovernedResourceLifecycle&)> before;
    };
    // In both cases the ledger turns down row 14 while the runtime is being composed. Composition
    // itself doesn't throw; the refusal is kept and reported by each later activation. Calling
    // releaseAll on a ledger with no rows is enough to begin its teardown.
    const std::vector<Case> cases{
        {"the row is already held",
         [](TrustedGovernedResourceLifecycle& lifecycle) {
             HeldStandIn{}.acquireInto(lifecycle, Row::retainedProtectedServiceRuntime);
         }},
        {"the ledger has begun its teardown",
         [](TrustedGovernedResourceLifecycle& lifecycle) { (void)lifecycle.releaseAll(); }},
    };
    for (const auto& c : cases) {
        GovernedVolume governed;
        RuntimeRig rig;
        c.before(*governed.lifecycle);
        const auto acquiredBefore = governed.acquired();
        const auto runtime = rig.make(governed.backend());
        EXPECT_EQ(governed.acquired(), acquiredBefore) << c.name;
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(activationRefusal(*runtime), ActivationCase::governedCompositionUnavailable) << c.name;
        }
        EXPECT_TRUE(rig.factory->log->empty()) << c.name;
        expectComposedWithNothingStored(*runtime, rig);
        // An invalidated runtime says so first.
        runtime->invalidate();
        EXPECT_EQ(activationRefusal(*runtime), ActivationCase::runtimeInvalidated) << c.name;
    }
}

TEST(TrustedProtectedServiceRuntime, ALedgerInItsTeardownRefusesActivation) {
    GovernedVolume governed;
    RuntimeRig rig;
    const auto runtime = rig.make(governed.backend());
    // Acquired after the runtime's row, so released before it: the
    // runtime is still composed when this action runs, the ledger tearing down.
    std::optional<ActivationCase> refusal;
    std::optional<State> stateMeanwhile;
    const std::weak_ptr<Runtime> weak = runtime;
    // The action captures the runtime weakly so that the ledger does not own it, and the two
    // results by reference, which is sound because the teardown runs below while those locals are
    // alive. Activation is thus attempted from inside the ledger's release, where it has to refuse
    // and return.
    governed.lifecycle->acquire(Row::unifiedNativeBackendComposition,
                                Identity{Row::unifiedNativeBackendComposition, "StandIn", 1},
                                [&, weak](const TrustedGovernedStateLockWitness&) {
                                    const auto held = weak.lock();
                                    stateMeanwhile = held->state();
                                    refusal = activationRefusal(*held);
                                });
    governed.volume.authority().invalidateGovernedComposition();
    // The composed state shows that the refusal came from the ledger's teardown and not from an
    // invalidated runtime, which would have answered runtimeInvalidated. The runtime's own row is
    // released afterwards, which gives the final state checked below.
    EXPECT_EQ(stateMeanwhile, State::composed);
    EXPECT_EQ(refusal, ActivationCase::governedCompositionUnavailable);
    EXPECT_TRUE(rig.factory->log->empty());
    EXPECT_EQ(runtime->state(), State::invalidated);
}

}  // namespace orvel::trusted_core_service::protected_service_runtime_tests
