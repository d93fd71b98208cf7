/*
 * Runs the login item replacement coordinator against a scripted authority and a scripted login
 * item, and checks both the error it ends with and the exact order of the calls it made. Both
 * fakes share one World: they append their calls to its log, and the flags set by an
 * unregistration, a register claim or a registration decide what the next observation reports.
 * Time comes from a manual clock, so a 15-second wait costs no real time. The later tests leave
 * the full run aside and check the clock adapter, then the wait for an unregistration, where a
 * completion and a time-out on different threads must give a single outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedLoginItemReplacementCoordinator.hpp"
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementError.hpp"
#include "OrvelSyncModelServiceReplacementTests/ServiceReplacementFixtures.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"

namespace orvel::sync_model {
namespace {

using namespace replacement_fixtures;
using namespace std::chrono_literals;
using State = TrustedServicePeerProcessState;
using Phase = TrustedServiceReplacementIntentPhase;
using Operation = TrustedServiceRegistrationOperation;
using Effect = TrustedServiceExternalEffect;
using ErrorCase = TrustedServiceReplacementError::Case;
using Outcome = TrustedLoginItemUnregisterOutcome;

// What the authority and the login item see, shared by both fakes: the prior
// process ends when unregistered (unless told otherwise), the replacement
// runs once registered (unless told otherwise).
struct World {
    // Guards the log and the flags while a run is going on. It is not recursive, so record() and
    // entries(), which take it themselves, must be called before a fake locks it for the flags;
    // the other order would deadlock.
    std::mutex lock;
    std::vector<std::string> log;
    bool priorAlive = true;
    bool replacementRunning = false;
    // Set by the register claim. From then on an observation reports the registerArmed phase
    // instead of the phase of the held intent.
    bool armed = false;

    void record(std::string entry) {
        const std::lock_guard guard(lock);
        log.push_back(std::move(entry));
    }
    std::vector<std::string> entries() {
        const std::lock_guard guard(lock);
        return log;
    }
};

// An authority whose replies travel as JSON, as they would from a real one:
// each is encoded and read back through the records' decoders.
class ScriptedAuthority final : public TrustedServiceReplacementAuthority {
public:
    explicit ScriptedAuthority(std::shared_ptr<World> world) : world_(std::move(world)) {}

    // The intent behind each reply. A test that starts from another phase or from an initial
    // registration replaces it before the run.
    TrustedServiceReplacementIntent held = replacement();
    // The phases the next observations report, in turn; after them the
    // phase follows the world.
    std::vector<Phase> observedPhases;
    // When false, the claim is answered without an owner capability, which tells the coordinator
    // that another caller owns the effect.
    bool ownsUnregister = true;
    bool ownsRegister = true;
    // The register capability handed out, as JSON text; by default the
    // proper successor of the unregister capability.
    std::function<std::string()> registerCapability;
    // Once the login item has been unregistered, observations come from here
    // (when set), which returns one or throws.
    std::function<TrustedServiceReplacementObservation()> observedAfterUnregister;
    // The reply to the unregister claim, in place of the proper one (when set).
    std::function<TrustedServiceEffectClaim()> unregisterReply;

    TrustedServiceReplacementIntent prepareIntent() override {
        // Each method logs first, so a call that later throws or gives a malformed reply still
        // shows in the expected log.
        world_->record("prepare");
        return TrustedServiceReplacementIntent::decode(held.encoded());
    }

    TrustedServiceReplacementObserved observe(const std::string& intentID) override {
        world_->record("observe " + intentID);
        if (observedAfterUnregister) {
            // The search matches whole entries, so "claim unregister intent-1" does not count and
            // the script takes over only after the login item itself was called. The observation
            // before the claim therefore stays an ordinary one. This path reports the held phase
            // and leaves observedPhases alone.
            const auto log = world_->entries();
            if (std::find(log.begin(), log.end(), "unregister") != log.end()) {
                const auto observed = observedAfterUnregister();
                return {TrustedServiceReplacementIntent::decode(held.encoded()),
                        TrustedServiceReplacementObservation::decode(observed.encoded())};
            }
        }
        // Taken only now because record() and entries() above lock the same mutex.
        const std::lock_guard guard(world_->lock);
        auto phase = world_->armed ? Phase::registerArmed : held.phase();
        // A scripted phase wins over the world's and is used up by one observation, so {prepared,
        // completed} answers two observations and the third follows the world again.
        if (!observedPhases.empty()) {
            phase = observedPhases.front();
            observedPhases.erase(observedPhases.begin());
        }
        const auto initialRun = held.operation() == Operation::initialRegistration;
        // The order of the branches matters: a running replacement is reported even while
        // priorAlive is still true, which lets a test set replacementRunning alone. An initial
        // registration ignores priorAlive and reports no state for a prior process. The fixture
        // function is qualified because the variable declared here already hides its name.
        const auto observed =
            world_->replacementRunning
                ? observation(6, 5, {replacementPeer()}, initialRun ? std::nullopt : std::optional(State::gone))
            : world_->priorAlive && !initialRun
                ? observation(5, 4, {replacement_fixtures::observed(5)}, State::aliveExact)
                : observation(5, 5, {}, initialRun ? std::nullopt : std::optional(State::gone));
        return {TrustedServiceReplacementIntent::decode(withPhase(phase).encoded()),
                TrustedServiceReplacementObservation::decode(observed.encoded())};
    }

    TrustedServiceEffectClaim claimEffect(
        const std::string& intentID, Effect effect,
        const std::optional<TrustedServiceEffectOwnerCapability>& predecessor) override {
        // A predecessor whose hash is hashOf('u') is shortened to "u", giving "claim register
        // intent-1 after u"; any other hash is logged in full, so a wrong predecessor makes the
        // log comparison fail. Without a predecessor nothing is added.
        world_->record("claim " + std::string(textValue(effect)) + " " + intentID +
                       (predecessor
                            ? " after " + (predecessor->capabilityHash() == hashOf('u') ? std::string("u")
                                                                                        : predecessor->capabilityHash())
                            : ""));
        if (effect == Effect::unregister && unregisterReply) return unregisterReply();
        if (effect == Effect::unregister) {
            std::optional<TrustedServiceEffectOwnerCapability> owner;
            if (ownsUnregister) owner = unregisterCapability();
            return TrustedServiceEffectClaim::decode(
                TrustedServiceEffectClaim(withPhase(Phase::prepared), effect, owner).encoded());
        }
        {
            // The block releases the lock before the reply is built. The intent becomes armed even
            // when the claim goes to another owner, so the observation that follows sees
            // registerArmed.
            const std::lock_guard guard(world_->lock);
            world_->armed = true;
        }
        // Written as text, not built from a claim object, so that a test can put in a capability
        // that breaks the rules and have it refused by the decoder. Without ownsRegister the
        // ownerCapability member is left out altogether.
        std::string text = R"({"intent":)" + withPhase(Phase::registerArmed).encoded() + R"(,"effect":"register")";
        if (ownsRegister) {
            text += R"(,"ownerCapability":)";
            // The default reply has hash 'c'. For a replacement it names the unregister
            // capability's hash 'u' as its predecessor; for an initial registration, where nothing
            // was unregistered, it names none.
            text += registerCapability
                        ? registerCapability()
                        : capability(held.operation(), Effect::register_,
                                     held.operation() == Operation::replaceExisting ? std::optional(hashOf('u'))
                                                                                    : std::nullopt,
                                     'c')
                              .encoded();
        }
        return TrustedServiceEffectClaim::decode(text + "}");
    }

    void complete(const std::string& intentID, const TrustedServicePeerIncarnation& replacement) override {
        // Logs the generation of the peer the coordinator chose as the winner. With
        // replacementPeer() that is 6, hence "complete intent-1 6".
        world_->record("complete " + intentID + " " + std::to_string(replacement.machServiceGeneration()));
    }

    static TrustedServiceEffectOwnerCapability unregisterCapability() {
        return capability(Operation::replaceExisting, Effect::unregister, std::nullopt, 'u');
    }
    static TrustedServiceObservedPeer replacementPeer() {
        return replacement_fixtures::observed(6, State::aliveExact, 'n', identity("2.0.0", 'f'));
    }

private:
    // Changes the phase and copies the rest from the held intent, so that replies of one run
    // differ in phase alone.
    TrustedServiceReplacementIntent withPhase(Phase phase) const {
        return TrustedServiceReplacementIntent(held.intentID(), phase, held.operation(), held.expectedReplacement(),
                                               held.baseline(), held.priorPeer());
    }

    std::shared_ptr<World> world_;
};

// How the unregistration is answered and whether the prior process ends are set separately,
// because the coordinator has to judge them separately: a refused unregistration may still have
// ended the process, and a successful one may not have.
class ScriptedLoginItem final : public TrustedLoginItemServiceControlling {
public:
    enum class Unregister { succeed, fail, never };

    explicit ScriptedLoginItem(std::shared_ptr<World> world) : world_(std::move(world)) {}

    Unregister unregisterMode = Unregister::succeed;
    bool unregisterEndsPrior = true;
    bool registerThrows = false;
    bool registerStartsReplacement = true;

    void unregister(UnregisterCompletion completion) override {
        world_->record("unregister");
        // The world changes before the completion runs, so whoever is resumed by it already
        // observes the prior process as gone. The lock is released first, as the completion is
        // foreign code called on this same thread.
        if (unregisterEndsPrior) {
            const std::lock_guard guard(world_->lock);
            world_->priorAlive = false;
        }
        switch (unregisterMode) {
            case Unregister::succeed: completion(nullptr); return;
            case Unregister::fail: completion(std::make_exception_ptr(std::runtime_error("refused"))); return;
            // Kept in a member so that the completion stays alive without being called, as with a
            // service that does not answer.
            case Unregister::never: held_ = std::move(completion); return;
        }
    }

    void register_() override {
        world_->record("register");
        // Done before the throw below, so that a registration can report an error and still have
        // started the replacement.
        if (registerStartsReplacement) {
            const std::lock_guard guard(world_->lock);
            world_->replacementRunning = true;
        }
        if (registerThrows) throw std::runtime_error("register refused");
    }

private:
    std::shared_ptr<World> world_;
    UnregisterCompletion held_;
};

// Time-outs that are due as soon as they are armed: each runs at once on a
// thread of its own. A replacement run under it sees its unregistration time
// out unless the completion came first, without anyone stepping time.
class FiringScheduler final : public platform::system::Scheduler {
public:
    // Destroying a thread that has not been joined ends the program, so each is joined here. The
    // lock is held meanwhile, which means that scheduled work must not call schedule() on this
    // object.
    ~FiringScheduler() override {
        const std::lock_guard guard(lock_);
        for (auto& thread : threads_) thread.join();
    }
    Token schedule(std::chrono::nanoseconds, std::function<void()> work) override {
        const std::lock_guard guard(lock_);
        threads_.emplace_back(std::move(work));
        // The size after the insertion, so the first token is 1 and later ones count up.
        return threads_.size();
    }
    // The work has already been handed to its thread, so there is nothing left to take back.
    // Callers must cope with a time-out that runs after they are done.
    bool cancel(Token) override { return false; }

private:
    std::mutex lock_;
    std::vector<std::thread> threads_;
};

// Holds the parts of one run. The world is declared first because members are initialised in order
// and both fakes take it. A coordinator's clock works on the harness's own manual clock, so the
// harness must outlive the coordinators it makes.
struct Harness {
    std::shared_ptr<World> world = std::make_shared<World>();
    std::shared_ptr<ScriptedAuthority> authority = std::make_shared<ScriptedAuthority>(world);
    ScriptedLoginItem loginItem{world};
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    // Stepped by the tests of the unregistration itself.
    std::shared_ptr<platform::system::ManualScheduler> timer = std::make_shared<platform::system::ManualScheduler>();
    std::shared_ptr<FiringScheduler> firing = std::make_shared<FiringScheduler>();

    // Null arguments select the scripted authority and the manual timer. The numbers are the
    // unregister time-out, the observation time-out and the poll interval in seconds, all inside
    // the limits that ClampsItsDurations checks.
    TrustedLoginItemReplacementCoordinator coordinator(
        std::shared_ptr<TrustedServiceReplacementAuthority> withAuthority = nullptr,
        std::shared_ptr<platform::system::Scheduler> withTimer = nullptr) {
        return TrustedLoginItemReplacementCoordinator(withAuthority ? withAuthority : authority,
                                                      std::make_shared<TrustedSystemServiceReplacementClock>(*clock),
                                                      withTimer ? withTimer : timer, 15, 15, 0.05);
    }

    // Runs a replacement whose unregistration times out at once unless its
    // completion came first.
    std::optional<ErrorCase> replace() {
        // Turns a replacement error into its case and a normal return into nullopt, so tests can
        // compare with one value. Any other exception passes through to the test.
        try {
            coordinator(nullptr, firing).replace(loginItem);
            return std::nullopt;
        } catch (const TrustedServiceReplacementError& error) {
            return error.errorCase();
        }
    }
};

// The three observations have different tasks: the first finds the prior process before anything
// is touched, the second finds it gone after the unregistration, and the third finds the
// replacement after the registration. Only then is the intent completed.
const std::vector<std::string> fullReplacement = {"prepare",    "observe intent-1", "claim unregister intent-1",
                                                  "unregister", "observe intent-1", "claim register intent-1 after u",
                                                  "register",   "observe intent-1", "complete intent-1 6"};

TEST(LoginItemReplacementCoordinator, ReplacesTheRunningGeneration) {
    Harness harness;
    EXPECT_EQ(harness.replace(), std::nullopt);
    EXPECT_EQ(harness.world->entries(), fullReplacement);
}

TEST(LoginItemReplacementCoordinator, UnavailableAuthorityTouchesNothing) {
    Harness harness;
    try {
        harness.coordinator(std::make_shared<UnavailableTrustedServiceReplacementAuthority>())
            .replace(harness.loginItem);
        ADD_FAILURE() << "replaced without an authority";
    } catch (const TrustedServiceReplacementError& error) {
        EXPECT_EQ(error.errorCase(), ErrorCase::authorityUnavailable);
        EXPECT_STREQ(error.what(), "privileged replacement authority unavailable");
    }
    // The login item writes to this log too, so an empty log also shows that it was neither
    // unregistered nor registered.
    EXPECT_TRUE(harness.world->entries().empty());
}

TEST(LoginItemReplacementCoordinator, ClampsItsDurations) {
    Harness harness;
    const auto make = [&](double u, double o, double p) {
        return TrustedLoginItemReplacementCoordinator(
            harness.authority, std::make_shared<TrustedSystemServiceReplacementClock>(*harness.clock), harness.timer, u,
            o, p);
    };
    struct Case {
        double given;
        double timeout;
        double poll;
    };
    // Time-outs are held between 0.001 and 30 seconds and the poll interval between 0.001 and
    // 0.25. So 60 becomes 30 and 0.25, while 0.1 lies inside both ranges and stays. NaN compares
    // false with every bound, so it needs its own row; it must end at the lower limit like a
    // negative value.
    for (const auto& c : std::vector<Case>{{0, 0.001, 0.001},
                                           {60, 30, 0.25},
                                           {1, 1, 0.25},
                                           {0.1, 0.1, 0.1},
                                           {-5, 0.001, 0.001},
                                           {std::nan(""), 0.001, 0.001}}) {
        const auto coordinator = make(c.given, c.given, c.given);
        EXPECT_EQ(coordinator.unregisterTimeoutSeconds(), c.timeout) << c.given;
        EXPECT_EQ(coordinator.observationTimeoutSeconds(), c.timeout) << c.given;
        EXPECT_EQ(coordinator.pollIntervalSeconds(), c.poll) << c.given;
    }
    // Three different arguments show that each reaches its own accessor: 0 is raised to 0.001, 60
    // is cut to 30 and 1 is cut to 0.25. The loop above passes equal values and would miss a swap.
    const auto named = make(0, 60, 1);
    EXPECT_EQ(named.unregisterTimeoutSeconds(), 0.001);
    EXPECT_EQ(named.observationTimeoutSeconds(), 30);
    EXPECT_EQ(named.pollIntervalSeconds(), 0.25);
}

// How the run ends by the phase and proof it finds at the start.
TEST(LoginItemReplacementCoordinator, ContinuesFromTheDurablePhase) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> setUp;
        std::optional<ErrorCase> expected;
        std::vector<std::string> log;
    };
    // The expected logs matter as much as the errors. An intent found armed is not claimed a
    // second time: the run either completes on the observed replacement or stops after one
    // observation. Only the initial registration claims register here, and it does so without a
    // first observation and without a predecessor.
    const std::vector<Case> cases = {
        {"completed", [](Harness& h) { h.authority->held = replacement(Phase::completed); }, std::nullopt, {"prepare"}},
        {"armed with a winner",
         [](Harness& h) {
             // priorAlive stays true, but the authority reports a running replacement ahead of it,
             // so the observation shows the replacement peer and the prior as gone.
             h.authority->held = replacement(Phase::registerArmed);
             h.world->replacementRunning = true;
         },
         std::nullopt,
         {"prepare", "observe intent-1", "complete intent-1 6"}},
        {"armed without a winner",
         [](Harness& h) {
             // With neither process running, the observation lists no peer. Nothing shows whether
             // the armed registration took place, so the run must stop instead of registering
             // again.
             h.authority->held = replacement(Phase::registerArmed);
             h.world->priorAlive = false;
         },
         ErrorCase::recoveredArmedIntentRequiresAuthority,
         {"prepare", "observe intent-1"}},
        {"armed with the prior peer still listed",
         [](Harness& h) { h.authority->held = replacement(Phase::registerArmed); },
         ErrorCase::staleMachServiceGeneration,
         {"prepare", "observe intent-1"}},
        {"prepared with the prior already gone",
         [](Harness& h) { h.world->priorAlive = false; },
         ErrorCase::recoveredPreparedIntentRequiresAuthority,
         {"prepare", "observe intent-1"}},
        {"prepared, observed in another phase",
         [](Harness& h) { h.authority->observedPhases = {Phase::completed}; },
         ErrorCase::invalidAuthorityReply,
         {"prepare", "observe intent-1"}},
        {"initial registration",
         [](Harness& h) { h.authority->held = initial(); },
         std::nullopt,
         {"prepare", "claim register intent-1", "register", "observe intent-1", "complete intent-1 6"}},
    };
    for (const auto& c : cases) {
        Harness harness;
        c.setUp(harness);
        EXPECT_EQ(harness.replace(), c.expected) << c.name;
        EXPECT_EQ(harness.world->entries(), c.log) << c.name;
    }
}

// The wait for the prior process times out: the unregistration's outcome
// names the failure.
TEST(LoginItemReplacementCoordinator, UnregistrationOutcomeNamesAPriorThatStays) {
    using Mode = ScriptedLoginItem::Unregister;
    const std::vector<std::pair<Mode, ErrorCase>> cases = {
        {Mode::succeed, ErrorCase::priorPeerStillAlive},
        {Mode::fail, ErrorCase::unregisterFailed},
        {Mode::never, ErrorCase::unregisterTimedOut},
    };
    for (const auto& [mode, expected] : cases) {
        Harness harness;
        harness.loginItem.unregisterMode = mode;
        // Keeps the prior process observable whatever the unregistration answers, so the wait can
        // only run out.
        harness.loginItem.unregisterEndsPrior = false;
        const auto start = harness.clock->monotonicMillis();
        EXPECT_EQ(harness.replace(), expected) << static_cast<int>(mode);
        // Observed until the 15-second deadline of the injected clock, then
        // never registered.
        EXPECT_GE(harness.clock->monotonicMillis() - start, 15'000);
        const auto log = harness.world->entries();
        EXPECT_EQ(std::count(log.begin(), log.end(), "register"), 0);
        // Polling every 0.05 seconds for 15 seconds makes about 300 observations. The bound of 100
        // proves repeated polling without fixing the exact number.
        EXPECT_GT(std::count(log.begin(), log.end(), "observe intent-1"), 100);
    }
}

// Only a wait that ran out is renamed after the unregistration's outcome:
// any other error of the wait, the authority's own included, passes as it is.
TEST(LoginItemReplacementCoordinator, OtherWaitErrorsPassUnchanged) {
    using Mode = ScriptedLoginItem::Unregister;
    struct Case {
        const char* name;
        std::function<TrustedServiceReplacementObservation()> observed;
        ErrorCase expected;
    };
    const std::vector<Case> cases = {
        {"prior peer of uncertain identity",
         [] { return observation(5, 4, {replacement_fixtures::observed(5, State::identityMismatch)}); },
         ErrorCase::priorPeerIdentityMismatch},
        {"protected service restarted",
         [] { return observation(5, 4, {replacement_fixtures::observed(5)}, State::aliveExact, '2'); },
         ErrorCase::protectedServiceRestarted},
        {"two active peers", [] { return observation(6, 4, {replacement_fixtures::observed(5), observed(6)}); },
         ErrorCase::multipleActivePeers},
    };
    // In these two modes a wait that ran out would be reported as unregisterFailed or
    // unregisterTimedOut. Getting the observation's own error instead shows that the renaming did
    // not touch it.
    for (const auto mode : {Mode::fail, Mode::never}) {
        for (const auto& c : cases) {
            Harness harness;
            harness.loginItem.unregisterMode = mode;
            harness.authority->observedAfterUnregister = c.observed;
            EXPECT_EQ(harness.replace(), c.expected) << c.name << " " << static_cast<int>(mode);
            const auto log = harness.world->entries();
            EXPECT_EQ(std::count(log.begin(), log.end(), "register"), 0) << c.name;
        }
        Harness harness;
        harness.loginItem.unregisterMode = mode;
        // Throws something other than a replacement error. It starts after the unregistration, so
        // the error arises inside the wait and not in the first observation.
        harness.authority->observedAfterUnregister = []() -> TrustedServiceReplacementObservation {
            throw std::runtime_error("authority connection lost");
        };
        try {
            harness.coordinator(nullptr, harness.firing).replace(harness.loginItem);
            ADD_FAILURE() << "replaced without an observation";
        } catch (const TrustedServiceReplacementError& error) {
            ADD_FAILURE() << "the authority's error became " << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "authority connection lost");
        }
    }
}

// The claim of the unregister effect must answer for that effect.
TEST(LoginItemReplacementCoordinator, UnregisterClaimAnsweredForRegisterIsMalformed) {
    Harness harness;
    harness.authority->unregisterReply = [] {
        return TrustedServiceEffectClaim(replacement(Phase::registerArmed), Effect::register_,
                                         capability(Operation::replaceExisting, Effect::register_, hashOf('u'), 'c'));
    };
    // The reply is well formed in itself but speaks of register. The log must end at the claim:
    // the login item may not be unregistered on an answer for another effect.
    EXPECT_EQ(harness.replace(), ErrorCase::invalidAuthorityReply);
    EXPECT_EQ(harness.world->entries(),
              (std::vector<std::string>{"prepare", "observe intent-1", "claim unregister intent-1"}));
}

// unregisterEndsPrior keeps its default, so the process is gone although the unregistration failed
// or did not answer. The observation decides, and the log is the same as that of a clean run.
TEST(LoginItemReplacementCoordinator, FailedUnregistrationStillProvenGoneGoesOn) {
    for (const auto mode : {ScriptedLoginItem::Unregister::fail, ScriptedLoginItem::Unregister::never}) {
        Harness harness;
        harness.loginItem.unregisterMode = mode;
        EXPECT_EQ(harness.replace(), std::nullopt);
        EXPECT_EQ(harness.world->entries(), fullReplacement);
    }
}

TEST(LoginItemReplacementCoordinator, RegisterErrorIsJudgedByObservation) {
    struct Case {
        bool registerThrows;
        bool replacementAppears;
        std::optional<ErrorCase> expected;
    };
    // The observation outweighs the exception: a registration that throws still succeeds if the
    // replacement appears. If it does not appear, the exception only chooses the error,
    // registrationAmbiguous with one and replacementNotProven without.
    for (const auto& c : std::vector<Case>{{true, true, std::nullopt},
                                           {true, false, ErrorCase::registrationAmbiguous},
                                           {false, false, ErrorCase::replacementNotProven}}) {
        Harness harness;
        harness.loginItem.registerThrows = c.registerThrows;
        harness.loginItem.registerStartsReplacement = c.replacementAppears;
        EXPECT_EQ(harness.replace(), c.expected) << c.registerThrows << c.replacementAppears;
        const auto log = harness.world->entries();
        EXPECT_EQ(std::count(log.begin(), log.end(), "complete intent-1 6"), c.expected ? 0 : 1);
    }
}

TEST(LoginItemReplacementCoordinator, RegisterCapabilityMustFollowTheUnregisterOne) {
    // Each capability differs from the default reply in one point: its own hash is 'u' instead of
    // 'c', its last argument is 't', or its predecessor is 'x' instead of 'u'. Each is refused
    // after the claim but before the login item is registered.
    const std::vector<std::pair<const char*, std::function<std::string()>>> cases = {
        {"repeats the unregister hash",
         [] { return capability(Operation::replaceExisting, Effect::register_, hashOf('u'), 'u').encoded(); }},
        {"another owner session",
         [] { return capability(Operation::replaceExisting, Effect::register_, hashOf('u'), 'c', 't').encoded(); }},
        {"names another predecessor",
         [] { return capability(Operation::replaceExisting, Effect::register_, hashOf('x'), 'c').encoded(); }},
    };
    for (const auto& [name, registerCapability] : cases) {
        Harness harness;
        harness.authority->registerCapability = registerCapability;
        EXPECT_EQ(harness.replace(), ErrorCase::invalidAuthorityReply) << name;
        const auto log = harness.world->entries();
        EXPECT_EQ(std::count(log.begin(), log.end(), "register"), 0) << name;
    }

    // In an initial registration a predecessor is refused as the reply is read.
    Harness initialRun;
    initialRun.authority->held = initial();
    initialRun.authority->registerCapability = [] {
        // Starts from a valid capability and inserts the extra member as text right after the
        // attemptID member. This relies on the encoder writing that member exactly as in the
        // search string, comma included, so that the result is still well-formed JSON.
        auto text = capability(Operation::initialRegistration, Effect::register_, std::nullopt, 'c').encoded();
        const std::string attempt = R"("attemptID":"attempt-1",)";
        text.insert(text.find(attempt) + attempt.size(), R"("predecessorCapabilityHash":")" + hashOf('u') + R"(",)");
        return text;
    };
    EXPECT_EQ(initialRun.replace(), ErrorCase::invalidAuthorityReply);
    EXPECT_EQ(initialRun.world->entries(), (std::vector<std::string>{"prepare", "claim register intent-1"}));
}

// Another caller owns the claimed effect: one observation settles the run.
TEST(LoginItemReplacementCoordinator, ForeignOwnerIsObservedOnce) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> setUp;
        std::optional<ErrorCase> expected;
        std::vector<std::string> log;
    };
    // The second observation is the single look taken after losing the claim. No "unregister"
    // follows, because the effect belongs to the other caller.
    const std::vector<std::string> unregisterOwnedElsewhere = {"prepare", "observe intent-1",
                                                               "claim unregister intent-1", "observe intent-1"};
    const std::vector<Case> cases = {
        {"unregister owner finished",
         [](Harness& h) {
             h.authority->ownsUnregister = false;
             // The first phase answers the observation before the claim, the second the one after
             // it. Completed there means that the other owner finished the work, so this run ends
             // without an error and without completing the intent itself.
             h.authority->observedPhases = {Phase::prepared, Phase::completed};
         },
         std::nullopt, unregisterOwnedElsewhere},
        {"unregister owner still working",
         [](Harness& h) {
             h.authority->ownsUnregister = false;
             h.authority->observedPhases = {Phase::prepared, Phase::prepared};
         },
         ErrorCase::effectOwnedByAnotherCaller, unregisterOwnedElsewhere},
        {"register owner's replacement runs",
         [](Harness& h) {
             h.authority->held = initial();
             h.authority->ownsRegister = false;
             // The replacement already runs when the claim is lost. Unlike the finished unregister
             // owner, the intent is still armed, so this run completes it although it did not
             // register.
             h.world->replacementRunning = true;
         },
         std::nullopt,
         {"prepare", "claim register intent-1", "observe intent-1", "complete intent-1 6"}},
        {"register owner's replacement not yet seen",
         [](Harness& h) {
             h.authority->held = initial();
             h.authority->ownsRegister = false;
         },
         ErrorCase::effectOwnedByAnotherCaller,
         {"prepare", "claim register intent-1", "observe intent-1"}},
    };
    for (const auto& c : cases) {
        Harness harness;
        c.setUp(harness);
        EXPECT_EQ(harness.replace(), c.expected) << c.name;
        EXPECT_EQ(harness.world->entries(), c.log) << c.name;
    }
}

TEST(ServiceReplacementClock, ReadsAndSleepsOnTheInjectedClock) {
    platform::system::ManualClock clock(0, 2'500);
    TrustedSystemServiceReplacementClock replacementClock(clock);
    EXPECT_EQ(replacementClock.monotonicNow(), 2.5);
    // Whole nanoseconds, slept in the platform clock's milliseconds (rounded
    // up, so a positive interval always sleeps); out-of-range intervals do not.
    const std::vector<std::pair<double, std::int64_t>> sleeps = {
        {0.05, 50}, {0.25, 250}, {0.001, 1},        {0.0005, 1},
        {0, 0},     {-1, 0},     {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), 0},
        {1e12, 0}};
    for (const auto& [seconds, millis] : sleeps) {
        const auto before = clock.monotonicMillis();
        replacementClock.sleep(seconds);
        EXPECT_EQ(clock.monotonicMillis() - before, millis) << seconds;
    }
}

// MARK: - Waiting for the unregistration

class HeldLoginItem final : public TrustedLoginItemServiceControlling {
public:
    void unregister(UnregisterCompletion completion) override {
        const std::lock_guard guard(lock_);
        completion_ = std::move(completion);
    }
    void register_() override {}
    // Moves the completion out, so it is meant to be taken once and after unregister() has stored
    // it. The caller runs it outside the lock.
    UnregisterCompletion take() {
        const std::lock_guard guard(lock_);
        return std::move(completion_);
    }

private:
    std::mutex lock_;
    UnregisterCompletion completion_;
};

TEST(LoginItemReplacementCoordinatorUnregister, CompletionBeforeTheWaitIsReturnedAtOnce) {
    Harness harness;
    harness.loginItem.unregisterMode = ScriptedLoginItem::Unregister::fail;
    // The completion runs inside unregister(), on this thread, so the result exists before the
    // wait begins. The coordinator is a temporary and is gone when the time-out fires below, so
    // the armed work must not depend on it.
    EXPECT_EQ(harness.coordinator().awaitUnregister(harness.loginItem), Outcome::failure);
    // The time-out is still armed and does nothing when it fires.
    EXPECT_EQ(harness.timer->pendingCount(), 1u);
    harness.timer->advance(15s);
}

TEST(LoginItemReplacementCoordinatorUnregister, LateCompletionAndLateTimeOutDoNothing) {
    Harness harness;
    HeldLoginItem item;
    const auto coordinator = harness.coordinator();
    auto waiting = std::async(std::launch::async, [&] { return coordinator.awaitUnregister(item); });
    // Time may be stepped only once the time-out is armed. Stepped earlier, the time-out would
    // still lie 15 seconds ahead with nobody to advance the timer, and get() below would block.
    ASSERT_TRUE(harness.timer->waitForPending(1, 10s));
    harness.timer->advance(15s);
    EXPECT_EQ(waiting.get(), Outcome::timedOut);
    // The outcome has already been returned, so this second delivery must find nobody to resume
    // and be dropped.
    item.take()(nullptr);

    HeldLoginItem second;
    auto completed = std::async(std::launch::async, [&] { return coordinator.awaitUnregister(second); });
    ASSERT_TRUE(harness.timer->waitForPending(1, 10s));
    // The reverse order: the completion wins while the time-out is still pending, and the step at
    // the end fires that time-out after the wait is over.
    second.take()(std::make_exception_ptr(std::runtime_error("refused")));
    EXPECT_EQ(completed.get(), Outcome::failure);
    harness.timer->advance(15s);
}

// The completion and the time-out race from two threads while the run waits
// (or before it does): the run gets exactly one of them, once.
TEST(LoginItemReplacementCoordinatorUnregister, RacingCompletionAndTimeOutDeliverOnce) {
    Harness harness;
    const auto coordinator = harness.coordinator();
    int completions = 0;
    int timeOuts = 0;
    for (int round = 0; round < 300; ++round) {
        HeldLoginItem item;
        auto waiting = std::async(std::launch::async, [&] { return coordinator.awaitUnregister(item); });
        ASSERT_TRUE(harness.timer->waitForPending(1, 10s));
        auto completion = item.take();
        // Holds the completing thread at the start line, so that the completion and the time-out
        // begin as close together as possible. The time-out runs on this thread from advance().
        std::atomic<bool> go{false};
        std::thread completer([&] {
            while (!go.load()) std::this_thread::yield();
            completion(nullptr);
        });
        go.store(true);
        harness.timer->advance(15s);
        // The thread uses the completion and the flag of this round by reference, so it must end
        // before they go out of scope.
        completer.join();
        const auto outcome = waiting.get();
        // Either winner is right, and which one it is varies between rounds. The check is that the
        // wait ends with one of the two; a lost delivery would leave get() blocked.
        ASSERT_TRUE(outcome == Outcome::success || outcome == Outcome::timedOut);
        (outcome == Outcome::success ? completions : timeOuts) += 1;
        // The next round waits for one pending time-out, so one left over from this round would
        // let it go on before its own was armed.
        ASSERT_EQ(harness.timer->pendingCount(), 0u);
    }
    EXPECT_EQ(completions + timeOuts, 300);

    // The waiter itself, with deliveries racing its installation.
    for (int round = 0; round < 1000; ++round) {
        TrustedLoginItemUnregisterWaiter waiter;
        TrustedLoginItemReplyOnce once;
        std::atomic<int> resumed{0};
        std::atomic<bool> go{false};
        const auto deliverer = [&](Outcome outcome) {
            // The outcome is copied because it is a parameter that ends when this function
            // returns, while the thread runs on. The other captures are locals of the round and
            // outlive the threads, which are joined below.
            return std::thread([&, outcome] {
                while (!go.load()) std::this_thread::yield();
                // Both threads try, but the claim lets one through, so the waiter gets a single
                // delivery.
                if (once.claim()) waiter.deliver(outcome);
            });
        };
        auto first = deliverer(Outcome::success);
        auto second = deliverer(Outcome::timedOut);
        go.store(true);
        // Installed while the deliveries are already running. A delivery that comes first must be
        // kept and handed over here; one that comes later must call the installed function itself.
        waiter.install([&](Outcome) { resumed.fetch_add(1); });
        first.join();
        second.join();
        // Read after both joins, so no delivery is still on its way. 0 would mean that an outcome
        // was lost between delivery and installation, 2 that it was passed on twice.
        ASSERT_EQ(resumed.load(), 1) << round;
    }
}

}  // namespace
}  // namespace orvel::sync_model
