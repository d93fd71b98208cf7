/*
 * Drives launch registration, repair and hiding of the drive domain on a simulated machine, then
 * compares what was done, in order, with expected event lists. LifecycleWorld supplies an
 * environment whose closures, like ScriptedHost and RecordingDriver, append text events to one
 * shared Trail; tests check that trail, the written lines, the journal and the access gate.
 * Decision tables list the events expected inside the reservation, and join adds what surrounds
 * them. Several tests attach RegistrarMachine, which puts the real registrar over a fake file
 * provider. Set the world's fields before asking it for an environment, which reads them while
 * being built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/CredentialsFileReadError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationRecoveryReceipt.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationStateError.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/FileProvider/FakeFileProviderSystem.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/System/BootSessionSource.hpp"
#include "Platform/System/Clock.hpp"
#include "Quillbank/DaemonService.hpp"
#include "QuillbankTests/AgentsLockProbe.hpp"
#include "Quillbank/DriveDomainLifecycle.hpp"
#include "Quillbank/DriveGenerationMarker.hpp"

using namespace orvel::quillbank;
using orvel::sync_model::DomainConfig;
using orvel::sync_model::DomainRegistrationDecision;
using orvel::sync_model::DomainRegistrationJournal;
using orvel::sync_model::DomainReplacementPhase;
using orvel::sync_model::DomainReregisterResult;
using orvel::sync_model::LegacyUpgradeReadiness;
using orvel::quillbank::agent_testing::agentsLockHeldElsewhere;

namespace drive_lifecycle_tests {

// The expected lines further down spell this identifier out literally, so changing it here means
// changing them too.
const std::string driveID = "com.vorne.orvel.drive";
const std::string group = "5RVD8K2LQT.com.vorne.orvel";
// Holds a space, so the report of preserved data is compared with a path that would show any
// quoting or escaping.
const std::string preserved = "/home/u/Library/Preserved/Quillbank 1";

// Makes a fresh value for each call; ScriptedHost also uses it for the decisions it returns.
DomainConfig driveConfig() { return DomainConfig{driveID, "Quillbank", group, false}; }

// Everything the lifecycle did, in order, from every thread.
class Trail {
public:
    // Events arrive from the lifecycle's thread, the main executor's thread and the thread that
    // finishes the admitted request, so the list is changed only under the mutex.
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so callers can search or compare it while other threads
    // keep adding.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events strictly between the first `from` and the next `to`.
    std::vector<std::string> between(const std::string& from, const std::string& to) const {
        // Works on one snapshot. For the trail a, x, y, b, asking between a and b gives x, y. If
        // the closing event never comes, everything after the opening one is returned.
        const auto all = events();
        std::vector<std::string> inside;
        bool open = false;
        for (const auto& event : all) {
            // Only the first match opens the range; a later repeat of the same text is collected
            // like any other event.
            if (!open && event == from) {
                open = true;
            } else if (open && event == to) {
                return inside;
            } else if (open) {
                inside.push_back(event);
            }
        }
        // A missing opening event gives a single entry naming it. An empty list could be mistaken
        // for "nothing happened in between".
        return open ? inside : std::vector<std::string>{"<no " + from + ">"};
    }
    // Compares whole texts, so an event with an added note, such as one about the agents lock,
    // does not count as the plain one.
    bool has(const std::string& event) const {
        const auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

std::string phaseText(DomainReplacementPhase phase) { return std::string(orvel::sync_model::rawValue(phase)); }

// A registrar that answers as scripted and runs the closures it is handed
// in the order the real one does (prepare, quiesce, after availability).
class ScriptedHost final : public DriveDomainHost {
public:
    // Shares the world's trail, so the registrar's calls and the world's own steps end up in one
    // ordered list.
    explicit ScriptedHost(std::shared_ptr<Trail> trail) : trail_(std::move(trail)) {}

    // None of the calls below changes this, so a second run in the same world finds the domain in
    // the same state as the first.
    bool present = false;
    // The unfinished replacement the registrar reports; none means there is nothing to resume.
    std::optional<DomainReplacementPhase> phase;
    // Turns up in the repair question and, when repair is needed, as the expected identity of the
    // forced replacement.
    std::optional<std::string> runtimeIdentity = "epoch-1";
    // The trail shows that the question was asked, not this answer; a true answer shows up as the
    // agents being staged for a reboot.
    bool laterBootRetirement = false;
    LegacyUpgradeReadiness readiness = LegacyUpgradeReadiness::ready;
    // Handed back by the forced and the resumed replacement only, so a plain registration has no
    // preserved data to report.
    std::optional<std::filesystem::path> preservedLocation;
    // With this default, registerOnLaunch keeps a present domain and runs neither closure.
    DomainRegistrationDecision launchDecision = DomainRegistrationDecision::alreadyRegistered(driveConfig());
    // The old name given here is the one the re-registration line quotes, so the two texts belong
    // together.
    DomainRegistrationDecision replacementDecision =
        DomainRegistrationDecision::reregister(driveConfig(), "Orvel Drive");
    // Throws before the reservation is recorded, so such a trail has neither the taking nor the
    // release.
    bool failReservation = false;
    bool failRemoval = false;
    // The domain goes away between the retained check and the launch call.
    bool goneBeforeLaunchCall = false;

    // Runs just before the reservation is released.
    std::function<void()> beforeRelease;

    void withTransitionReservation(const std::function<void(const Reservation&)>& operation) override {
        // The refusal comes ahead of the operation, so nothing that belongs inside the reservation
        // runs.
        if (failReservation) throw std::runtime_error("transition lock unavailable");
        trail_->add("reservation");
        try {
            // The reservation handed on is null; the scripted calls ignore that argument.
            operation(nullptr);
        } catch (...) {
            // The release is recorded on failure as well, in the same order as on success. The
            // exception is then passed on so that the lifecycle can journal it.
            if (beforeRelease) beforeRelease();
            trail_->add("reservation released");
            throw;
        }
        if (beforeRelease) beforeRelease();
        trail_->add("reservation released");
    }
    std::set<std::string> registeredIdentifiers() override {
        // When the drive's domain is absent, another identifier is still listed. A lifecycle that
        // only asked whether the set was empty would take the domain for present.
        if (present) return {driveID};
        return {"com.example.other"};
    }
    std::optional<std::string> registeredRuntimeIdentity(std::string_view identifier) override {
        trail_->add("read identity " + std::string(identifier));
        return runtimeIdentity;
    }
    // As the real registrar: a healthy domain is kept as it is, nothing run;
    // one that went away since the caller looked is registered (quiesce,
    // addition, after availability); one under another name is replaced.
    DomainRegistrationDecision registerOnLaunch(const Config&, const Reservation&, const Callback& quiesce,
                                                const Callback& after) override {
        trail_->add("registerOnLaunch");
        // Checked before the scripted decision, so a domain that went away is registered even
        // though launchDecision still says it is already registered.
        if (!present || goneBeforeLaunchCall) {
            run(quiesce, after);
            return DomainRegistrationDecision::register_(driveConfig());
        }
        // The kept domain leaves here without quiescing the worker or running the caller's
        // follow-up.
        if (launchDecision.decisionCase() == DomainRegistrationDecision::Case::alreadyRegistered) return launchDecision;
        run(quiesce, after);
        return launchDecision;
    }
    DomainRegistrationDecision registerKnownAbsent(const Config&, const Reservation&, const Callback& quiesce,
                                                   const Callback& after) override {
        trail_->add("registerKnownAbsent");
        // Quiescing comes after the call is recorded, which is why "quiesce worker" follows
        // "registerKnownAbsent" in the expected lists.
        run(quiesce, after);
        return DomainRegistrationDecision::register_(driveConfig());
    }
    DomainReregisterResult forceReregister(const Config&, const std::optional<std::string>& expected, bool skip,
                                           const Reservation&, const Callback& prepare, const Callback& quiesce,
                                           const Callback& after) override {
        // Records the arguments, so a row can tell a repair (expected=epoch-1 skip=1 prepare=yes)
        // from a plain rebuild (expected=none skip=0 prepare=no).
        trail_->add("forceReregister expected=" + expected.value_or("none") + " skip=" + (skip ? "1" : "0") +
                    " prepare=" + (prepare ? "yes" : "no"));
        // The retained helper is prepared before the worker is quiesced. If preparing throws,
        // neither of the later closures runs.
        if (prepare) prepare();
        run(quiesce, after);
        return {replacementDecision, preservedLocation};
    }
    DomainReregisterResult resumeReplacement(const Config&, DomainReplacementPhase resumed, const Reservation&,
                                             const Callback& quiesce, const Callback& after) override {
        // The phase is part of the event, so the rows can check that the one the registrar
        // reported is the one resumed.
        trail_->add("resumeReplacement " + phaseText(resumed));
        run(quiesce, after);
        return {replacementDecision, preservedLocation};
    }
    void removeOnUninstall(const Config&, const Reservation&, const Callback& quiesce) override {
        trail_->add("removeOnUninstall");
        // The refusal comes after the call is recorded and before the worker is quiesced.
        if (failRemoval) throw std::runtime_error("removal refused");
        if (quiesce) quiesce();
    }
    void signalEnumerators(const Config&, std::function<void(bool)> completion) override {
        trail_->add("signal working set");
        // Calls back at once, on the caller's thread, with false. The success rows still expect
        // the root signal and the live refresh after it, so that answer must not stop the tail.
        completion(false);
    }
    void signalRootEnumeratorAfterActivation(const Config&) override { trail_->add("signal root"); }
    // Not recorded, so the expected lists cannot show when or how often the phase is asked for.
    // The readiness question below leaves no event either.
    std::optional<DomainReplacementPhase> replacementPhase() override { return phase; }
    bool requiresLaterBootRetirement(bool domainPresent) override {
        // The argument is worth recording because it need not match presence: after
        // domainAddedAwaitingRuntime the domain is present, yet the rows expect retained=0.
        trail_->add(std::string("later-boot check retained=") + (domainPresent ? "1" : "0"));
        return laterBootRetirement;
    }
    LegacyUpgradeReadiness legacyUpgradeReadiness(bool) override { return readiness; }

private:
    // Keeps the registrar's order: the worker is quiet before the follow-up that brings the agents
    // back. A throw from the first closure skips the second. Empty closures are passed over, since
    // calling an empty std::function throws.
    void run(const Callback& quiesce, const Callback& after) {
        if (quiesce) quiesce();
        if (after) after();
    }
    std::shared_ptr<Trail> trail_;
};

// A live refresh whose cancellation is an event, noting the gate's state.
class RecordingDriver final : public RefreshDriver {
public:
    RecordingDriver(std::shared_ptr<Trail> trail, std::shared_ptr<orvel::sync_model::DaemonRuntimeAccessGate> gate)
        : trail_(std::move(trail)), gate_(std::move(gate)) {}
    // The gate is read at the moment of cancelling, so the event itself proves whether the gate
    // was closed first.
    void cancel() override { trail_->add(gate_->isClosed() ? "refresh cancelled (gate closed)" : "refresh cancelled"); }

private:
    std::shared_ptr<Trail> trail_;
    std::shared_ptr<orvel::sync_model::DaemonRuntimeAccessGate> gate_;
};

// The process the lifecycle runs in: a scripted registrar, recording agents
// and worker waits, a real access gate with one admitted request in flight,
// a main thread of its own and a live refresh running.
struct LifecycleWorld {
    // Members are built in the order they are declared: the host takes the trail, so the trail has
    // to stand above it.
    std::shared_ptr<Trail> trail = std::make_shared<Trail>();
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>(trail);
    std::shared_ptr<RecordingDiagnosticSink> sink = std::make_shared<RecordingDiagnosticSink>();
    std::shared_ptr<orvel::sync_model::DaemonRuntimeAccessGate> gate =
        orvel::sync_model::DaemonRuntimeAccessGate::make();
    // Starts with a live refresh in it, which the lifecycle is expected to cancel and take out of
    // the slot.
    RefreshDriverSlot liveRefresh;
    DomainRegistrationJournal journal;
    // An executor with its own thread stands in for the main thread, so running on it can be told
    // apart from running on the test's thread.
    std::shared_ptr<orvel::sync_model::SerialThreadExecutor> main =
        std::make_shared<orvel::sync_model::SerialThreadExecutor>();
    // The lease of a request let in before the gate closes. The drain cannot end while it is held.
    std::unique_ptr<orvel::sync_model::DaemonRuntimeAccessLease> request;
    std::thread requestFinisher;

    bool needsRepair = false;
    // Consulted for a healthy domain at launch; the repair rows show that the repair does not ask
    // for it.
    RetainedHelperVerdict verdict = RetainedHelperVerdict::compatible;
    std::string failingStep;  // the recorded step that throws, if any
    bool signedIn = true;
    // Empty by default, so the flag that forces a new registration is absent unless a row sets it.
    orvel::platform::system::Environment environment;

    LifecycleWorld() {
        liveRefresh.store(std::make_shared<RecordingDriver>(trail, gate));
        // The lease is taken while the gate is still open; once the gate is closed, acquire would
        // throw.
        request = gate->acquire();
    }
    ~LifecycleWorld() {
        // Destroying a thread that is still joinable ends the process. Joining in the destructor's
        // body also comes before the trail and the lease, which the thread uses, are destroyed.
        if (requestFinisher.joinable()) requestFinisher.join();
    }

    // Adds nothing when the lock is free, so a step run under the lock by mistake no longer
    // matches its expected text.
    static std::string lockWarning() { return agentsLockHeldElsewhere() ? " under the agents lock" : ""; }

    void step(const std::string& event) {
        // Recorded before the throw, so the failing step itself is in the trail. With failingStep
        // "quiesce worker", the error text becomes "quiesce worker failed".
        trail->add(event);
        // The match is on the whole text: a step that picked up a lock note would not be the one
        // made to fail.
        if (event == failingStep) throw std::runtime_error(event + " failed");
    }

    // The registrar the lifecycle talks to; the scripted one unless set.
    std::shared_ptr<DriveDomainHost> registrarHost;

    // The closures capture this world and the slots are passed as plain pointers, so the world has
    // to outlive any lifecycle made from the result. Tests may replace single closures before
    // constructing the lifecycle.
    DriveDomainLifecycleEnvironment environmentForLifecycle() {
        DriveDomainLifecycleEnvironment env;
        // Decided when the environment is built, so another registrar has to be attached before
        // that.
        env.host = registrarHost ? registrarHost : std::shared_ptr<DriveDomainHost>(host);
        env.standardError = sink;
        env.productName = "Quillbank";
        env.environment = environment;
        env.accessGate = gate;
        env.liveRefreshDriver = &liveRefresh;
        env.journal = &journal;
        env.mainExecutor = main;
        env.suspendSharedSubscription = [this] {
            // Puts the gate state and the thread into the text, so one comparison checks both
            // along with the order.
            trail->add(std::string("subscription suspended") + (gate->isClosed() ? " (gate closed)" : " (gate open)") +
                       (main->isExecutorThread() ? " on main" : " off main"));
            // The request admitted before the gate closed ends a little
            // later; the drain must wait for it.
            if (requestFinisher.joinable()) requestFinisher.join();
            // The request is admitted once per world; a second run finds it gone and has no
            // request to wait for.
            if (!request) return;
            requestFinisher = std::thread([this] {
                // The delay lets the lifecycle get to its drain while the lease is still held. A
                // drain that did not wait would record the reservation ahead of the finished
                // request.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Recorded before the lease is let go, because the drain may carry on as soon as
                // the lease is gone.
                trail->add("admitted request finished");
                request.reset();
            });
        };
        env.resumeSharedSubscription = [this] {
            trail->add(std::string("subscription resumed") + (gate->isClosed() ? " (gate closed)" : " (gate open)") +
                       (main->isExecutorThread() ? " on main" : " off main"));
        };
        env.ensureAgentsLocked = [this] {
            // Here the lock is expected to be held, the opposite of the three steps below, so the
            // note appears when it is missing.
            step(std::string("ensure agents") + (agentsLockHeldElsewhere() ? "" : " without the agents lock"));
        };
        // These take the agents lock themselves: called with it held they
        // would never return.
        env.adoptLoadedAgentsForCrashRecovery = [this] { step("adopt agents" + lockWarning()); };
        env.stageAgentsForReboot = [this] { step("stage agents for reboot" + lockWarning()); };
        env.quiesceWorkerForDomainReplacement = [this] { step("quiesce worker" + lockWarning()); };
        // The timeout is cut to whole seconds for the text: 165.0 becomes "165s", where
        // std::to_string on the double would give "165.000000".
        env.identityMigrationPreflight = [this](bool requireRuntime, double timeout) {
            step("preflight runtime=" + std::string(requireRuntime ? "1" : "0") + " " +
                 std::to_string(static_cast<int>(timeout)) + "s");
        };
        env.waitForCompatibleDaemon = [this](double timeout) {
            step("wait compatible " + std::to_string(static_cast<int>(timeout)) + "s");
        };
        // Recorded before the verdict is returned, so a row can show that a forced registration
        // does not ask at all.
        env.checkRetainedHelper = [this](const DomainConfig&) {
            step("check retained helper");
            return verdict;
        };
        env.prepareRetainedHelper = [this](bool afterReboot) {
            step(std::string("prepare retained helper afterReboot=") + (afterReboot ? "1" : "0") + lockWarning());
        };
        env.domainNeedsRepair = [this](const std::optional<std::string>& identity) {
            // Added directly and not as a step, so failingStep cannot make this question fail.
            trail->add("needs repair? " + identity.value_or("none"));
            return needsRepair;
        };
        env.writeGenerationMarker = [this] { trail->add("marker written"); };
        // Records the start without putting a driver in the slot, which is why the slot is empty
        // after a successful run.
        env.startLiveDriveRefresh = [this](const DomainConfig& config) {
            trail->add("live refresh started " + config.identifier);
        };
        env.isSignedIn = [this] {
            // Shows how the sign-in question is placed; the launch rows expect no such event.
            trail->add("credentials read");
            return signedIn;
        };
        return env;
    }

    // Each call makes a new lifecycle, while the gate, the journal and the trail stay in the
    // world. A closed gate therefore carries over from one operation to the next.
    DriveDomainLifecycle lifecycle() { return DriveDomainLifecycle(environmentForLifecycle()); }

    // The repair as the restart action runs it: the agent step with the lock
    // held, then the compatibility wait.
    void restartRepair() {
        // lockedAgentStep takes the agents lock around the closure. Run without it, the event
        // would read "caller ensures agents without the agents lock" and match no row.
        lifecycle().repairDriveDomain(driveConfig(), DriveDomainLifecycle::lockedAgentStep([this] {
                                          step(std::string("caller ensures agents") +
                                               (agentsLockHeldElsewhere() ? "" : " without the agents lock"));
                                      }),
                                      [this] { step("caller awaits runtime"); });
    }

    // Tries the gate as a worker would: acquire throws while it is closed. A lease that is granted
    // is dropped at the end of the statement, so asking does not hold up a later drain.
    bool workerAccessOpen() const {
        try {
            gate->acquire();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
};

// What every operation does before the domain changes: the gate closes
// before the refresh is cancelled, the store is suspended on the main thread
// while the gate is closed, and the request admitted before the close
// finishes before the reservation is taken.
const std::vector<std::string> envelopeOpening = {
    "refresh cancelled (gate closed)",
    "subscription suspended (gate closed) on main",
    "admitted request finished",
    "reservation",
};

// Takes whole lists, so named lists and lists written in place can be mixed in one call, and their
// order is kept.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The success tail after the domain call, still under the reservation.
std::vector<std::string> successTail(bool marker) {
    std::vector<std::string> events;
    // The marker is the one part of the tail that varies: rows that end in a preflight expect it,
    // while kept domains and those that end in a compatibility wait do not.
    if (marker) events.push_back("marker written");
    events.insert(events.end(), {"signal working set", "signal root", "live refresh started " + driveID});
    return events;
}

// The gate opens after the release and before the subscription resumes, so a resumed subscriber
// never meets a closed gate.
const std::vector<std::string> reopened = {"reservation released", "subscription resumed (gate open) on main"};

// Built from constants defined above in this file, which are initialised first because of that
// order; keep it below them.
const std::string registeredLine = "registered Quillbank drive domain 'com.vorne.orvel.drive' (group " + group + ")";
const std::string reregisteredLine =
    "re-registered Quillbank drive domain 'com.vorne.orvel.drive' to update its name (was 'Orvel Drive')";
const std::string alreadyLine = "Quillbank drive domain 'com.vorne.orvel.drive' already registered";

// An aggregate filled by position in the tables below, so moving or inserting a field means
// changing every row.
struct DecisionRow {
    std::string name;
    // Whether the drive's domain is among the registered ones when the run starts.
    bool present;
    std::optional<DomainReplacementPhase> phase;
    bool needsRepair;
    std::optional<std::string> force;  // ORVEL_FORCE_REREGISTER; none when absent
    // The value domainAbsent also makes the scripted registrar treat the domain as gone at the
    // launch call.
    RetainedHelperVerdict verdict;
    // Inside the reservation, before the success tail.
    std::vector<std::string> calls;
    // True where the generation marker is expected after the domain call.
    bool marker;
    // The launch registration's decision line; the repair writes none.
    std::string decisionLine;
};

// Must match the text ScriptedHost records. The preflight text below must likewise match the one
// the world builds, and it also serves as the name of a failing step.
const std::string readIdentity = "read identity " + driveID;
const std::string preflight = "preflight runtime=1 165s";

// How many events in `events` only a settled domain may cause: the
// subscription resumed, a live refresh, the marker written, a signal.
std::ptrdiff_t followUpsOfSuccess(const std::vector<std::string>& events) {
    // "subscription suspended" is not counted, since it belongs to the opening that failed runs go
    // through too. The prefix "signal" covers both the working set and the root.
    return std::count_if(events.begin(), events.end(), [](const std::string& e) {
        return e.starts_with("subscription resumed") || e.starts_with("live refresh") || e == "marker written" ||
               e.starts_with("signal");
    });
}

// Each row pairs one starting state with the calls expected inside the reservation. Unlike the
// repair, no row has a credentials read, and the agent step is the lifecycle's own.
std::vector<DecisionRow> launchRows() {
    const std::vector<std::string> healthy = {"later-boot check retained=1", readIdentity, "needs repair? epoch-1"};
    // A kept domain runs nothing after the registrar's call: the worker
    // serving it was just checked.
    const auto kept = join({healthy, {"check retained helper", "registerOnLaunch"}});
    // The registrar registers a domain that went away during the check.
    const auto goneDuringCheck = join({healthy, {"check retained helper", "registerOnLaunch", "quiesce worker",
                                                 "ensure agents", "wait compatible 165s"}});
    // Has no "check retained helper": a forced registration is settled before the helper is asked.
    // The list below has the same replacement after that check, for a worker that cannot be kept.
    const auto forced = join({healthy,
                              {"forceReregister expected=none skip=0 prepare=no", "quiesce worker", "ensure agents",
                               "wait compatible 165s"}});
    const auto unsafe = join({healthy,
                              {"check retained helper", "forceReregister expected=none skip=0 prepare=no",
                               "quiesce worker", "ensure agents", "wait compatible 165s"}});
    using P = DomainReplacementPhase;
    using V = RetainedHelperVerdict;
    // With no domain present, "ensure agents" is expected before the registrar's call, and the
    // agents are ensured or adopted again in its follow-up. Resuming at domainAddedAwaitingRuntime
    // or domainAbsent adopts the agents already loaded; resuming at prepared or
    // signedOutDomainAbsent installs them again. The rows for "0" and the empty value expect the
    // domain to be kept, just like the row without the flag.
    return {
        {"present, repair needed", true, std::nullopt, true, std::nullopt, V::compatible,
         join({healthy,
               {"forceReregister expected=epoch-1 skip=1 prepare=yes", "prepare retained helper afterReboot=0",
                "quiesce worker", "ensure agents", preflight}}),
         true, reregisteredLine},
        {"present, healthy, compatible worker", true, std::nullopt, false, std::nullopt, V::compatible, kept, false,
         alreadyLine},
        {"present, healthy, domain gone during the check", true, std::nullopt, false, std::nullopt, V::domainAbsent,
         goneDuringCheck, false, registeredLine},
        {"present, healthy, worker needs a safe replacement", true, std::nullopt, false, std::nullopt,
         V::requiresSafeReplacement, unsafe, false, reregisteredLine},
        {"present, healthy, forced by 1", true, std::nullopt, false, "1", V::compatible, forced, false,
         reregisteredLine},
        {"present, healthy, forced by false", true, std::nullopt, false, "false", V::compatible, forced, false,
         reregisteredLine},
        {"present, healthy, 0 does not force", true, std::nullopt, false, "0", V::compatible, kept, false, alreadyLine},
        {"present, healthy, empty does not force", true, std::nullopt, false, "", V::compatible, kept, false,
         alreadyLine},
        {"present, resumed after the new domain was added: adopts",
         true,
         P::domainAddedAwaitingRuntime,
         false,
         std::nullopt,
         V::compatible,
         {"later-boot check retained=0", readIdentity, "resumeReplacement domainAddedAwaitingRuntime", "quiesce worker",
          "adopt agents", preflight},
         true,
         reregisteredLine},
        {"present, resumed after prepare: reinstalls",
         true,
         P::prepared,
         false,
         std::nullopt,
         V::compatible,
         {"later-boot check retained=1", readIdentity, "resumeReplacement prepared", "quiesce worker", "ensure agents",
          preflight},
         true,
         reregisteredLine},
        {"absent, no replacement: agents before the domain",
         false,
         std::nullopt,
         false,
         std::nullopt,
         V::compatible,
         {"later-boot check retained=0", "ensure agents", "registerKnownAbsent", "quiesce worker", "ensure agents",
          preflight},
         true,
         registeredLine},
        {"absent, resumed after removal: adopts",
         false,
         P::domainAbsent,
         false,
         std::nullopt,
         V::compatible,
         {"later-boot check retained=0", "ensure agents", "resumeReplacement domainAbsent", "quiesce worker",
          "adopt agents", preflight},
         true,
         reregisteredLine},
        {"absent, resumed after sign-out: reinstalls",
         false,
         P::signedOutDomainAbsent,
         false,
         std::nullopt,
         V::compatible,
         {"later-boot check retained=0", "ensure agents", "resumeReplacement signedOutDomainAbsent", "quiesce worker",
          "ensure agents", preflight},
         true,
         reregisteredLine},
    };
}

// Turns a row into the world's starting state. Run it before the lifecycle is made, since the
// environment is read at that point.
void script(LifecycleWorld& world, const DecisionRow& row) {
    world.host->present = row.present;
    world.host->phase = row.phase;
    world.needsRepair = row.needsRepair;
    world.verdict = row.verdict;
    // Keeps the two answers in step: if the helper check finds the domain gone, the launch call
    // has to find it gone too.
    world.host->goneBeforeLaunchCall = row.verdict == RetainedHelperVerdict::domainAbsent;
    // An empty value still sets the variable, which keeps "set but empty" apart from "absent".
    if (row.force) world.environment = orvel::platform::system::Environment{{"ORVEL_FORCE_REREGISTER", *row.force}};
}

TEST(DriveDomainRegistration, EveryDecisionRowRunsItsCallInsideTheEnvelopeAndReopensAccess) {
    for (const auto& row : launchRows()) {
        SCOPED_TRACE(row.name);
        LifecycleWorld world;
        script(world, row);

        world.lifecycle().registerDriveDomain(driveConfig());

        // For the kept domain this is 4 opening events, 5 calls, 3 tail events without the marker,
        // and 2 reopening events: 14 in all.
        EXPECT_EQ(world.trail->events(), join({envelopeOpening, row.calls, successTail(row.marker), reopened}));
        // Exactly one line per launch, also when nothing was changed.
        EXPECT_EQ(world.sink->texts(), std::vector<std::string>{row.decisionLine});
        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
        EXPECT_TRUE(world.workerAccessOpen());
        // The old driver was taken out when it was cancelled, and the scripted start puts none
        // back.
        EXPECT_EQ(world.liveRefresh.current(), nullptr);
    }
}

TEST(DriveDomainRegistration, WritesItsLinesAsSingleOrvelLines) {
    LifecycleWorld world;
    world.lifecycle().registerDriveDomain(driveConfig());
    // Looks at the raw write, where the other tests look at the text: the prefix, the line and its
    // newline arrive as a single write.
    EXPECT_EQ(world.sink->writes(),
              std::vector<std::string>{"orvel: registered Quillbank drive domain 'com.vorne.orvel.drive' (group " +
                                       group + ")\n"});
}

TEST(DriveDomainRegistration, ReportsPreservedDataBeforeTheDecisionLine) {
    LifecycleWorld world;
    world.host->present = true;
    // Sends the launch through the forced replacement, which is a call that can hand back a
    // preserved location; a kept domain would report none.
    world.needsRepair = true;
    world.host->preservedLocation = preserved;

    world.lifecycle().registerDriveDomain(driveConfig());

    EXPECT_EQ(world.sink->texts(),
              (std::vector<std::string>{"preserved dirty File Provider data at " + preserved, reregisteredLine}));
}

TEST(DriveDomainRegistration, LegacyUpgradeStagesForRebootAndPreparesTheRetainedWorkerAfterIt) {
    LifecycleWorld world;
    world.host->present = true;
    world.needsRepair = true;
    // Asks for the agents to be staged, while the readiness below lets the upgrade go on and has
    // the helper prepared with afterReboot=1. The ordinary repair row gets afterReboot=0.
    world.host->laterBootRetirement = true;
    world.host->readiness = LegacyUpgradeReadiness::readyAfterReboot;

    world.lifecycle().registerDriveDomain(driveConfig());

    // Staging comes before the identity is read and before the replacement is asked for.
    EXPECT_EQ(world.trail->between("reservation", "forceReregister expected=epoch-1 skip=1 prepare=yes"),
              (std::vector<std::string>{"later-boot check retained=1", "stage agents for reboot", readIdentity,
                                        "needs repair? epoch-1"}));
    EXPECT_TRUE(world.trail->has("prepare retained helper afterReboot=1"));
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
}

// A failure to arrange and the text that the journal and the written line must carry for it.
struct FailureRow {
    std::string name;
    std::function<void(LifecycleWorld&)> arrange;
    std::string errorText;
};

TEST(DriveDomainRegistration, EveryFailureIsJournalledAndLeavesWorkerAccessClosed) {
    const std::string rebootText = orvel::sync_model::MigrationStateError::legacyUpgradeRequiresReboot().what();
    // The world starts with no domain present, which leads to the preflight; rows that need
    // another path set the domain first. The texts follow from the world's step helper, except for
    // the reboot error and the refused reservation, which bring their own.
    const std::vector<FailureRow> rows = {
        {"reboot required", [](LifecycleWorld& w) { w.host->readiness = LegacyUpgradeReadiness::rebootRequired; },
         rebootText},
        {"preflight times out", [](LifecycleWorld& w) { w.failingStep = preflight; }, preflight + " failed"},
        {"compatibility wait times out",
         [](LifecycleWorld& w) {
             // A kept domain waits for nothing: this one is replaced.
             w.host->present = true;
             // This verdict makes the launch replace the domain, which ends in the compatibility
             // wait.
             w.verdict = RetainedHelperVerdict::requiresSafeReplacement;
             w.failingStep = "wait compatible 165s";
         },
         "wait compatible 165s failed"},
        {"worker quiescence refused",
         [](LifecycleWorld& w) {
             w.host->present = true;
             // Repair leads to a forced replacement, and the registrar quiesces the worker within
             // that call.
             w.needsRepair = true;
             w.failingStep = "quiesce worker";
         },
         "quiesce worker failed"},
        {"reboot staging fails",
         [](LifecycleWorld& w) {
             w.host->present = true;
             // Makes the lifecycle stage the agents, which happens before the domain is changed.
             w.host->laterBootRetirement = true;
             w.failingStep = "stage agents for reboot";
         },
         "stage agents for reboot failed"},
        {"reservation cannot be taken", [](LifecycleWorld& w) { w.host->failReservation = true; },
         "transition lock unavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LifecycleWorld world;
        row.arrange(world);

        world.lifecycle().registerDriveDomain(driveConfig());

        // The same error text appears in the journal and in the written line; the line only adds a
        // prefix.
        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::failed(row.errorText));
        EXPECT_EQ(world.sink->texts(),
                  std::vector<std::string>{"Quillbank drive registration FAILED \xE2\x80\x94 " + row.errorText});
        EXPECT_FALSE(world.workerAccessOpen());
        const auto events = world.trail->events();
        EXPECT_EQ(followUpsOfSuccess(events), 0);
        // Holds for both kinds of failure: a reservation that was taken has been released, and one
        // that was refused left neither event.
        EXPECT_EQ(world.trail->has("reservation"), world.trail->has("reservation released"));
    }
}

// The tables for launch and repair differ in three ways: a credentials read comes first, the agent
// step is the caller's, and no decision line is expected.
std::vector<DecisionRow> repairRows() {
    using P = DomainReplacementPhase;
    using V = RetainedHelperVerdict;
    // Adds the credentials read to the prefix the launch rows use for a present domain.
    const std::vector<std::string> healthy = {"credentials read", "later-boot check retained=1", readIdentity,
                                              "needs repair? epoch-1"};
    // The second row sets the flag to "0" and a verdict that would matter at launch, and still
    // expects a plain rebuild with no helper check. It ends in the caller's wait, so no marker is
    // expected; the other four end in the preflight and expect one.
    return {
        {"present, repair needed", true, std::nullopt, true, std::nullopt, V::compatible,
         join({healthy,
               {"forceReregister expected=epoch-1 skip=1 prepare=yes", "prepare retained helper afterReboot=0",
                "quiesce worker", "caller ensures agents", preflight}}),
         true, ""},
        // A healthy domain is rebuilt all the same; force and the retained
        // check play no part.
        {"present, healthy: rebuilt with the caller's wait", true, std::nullopt, false, "0", V::requiresSafeReplacement,
         join({healthy,
               {"forceReregister expected=none skip=0 prepare=no", "quiesce worker", "caller ensures agents",
                "caller awaits runtime"}}),
         false, ""},
        {"present, resumed after the new domain was added: adopts",
         true,
         P::domainAddedAwaitingRuntime,
         false,
         std::nullopt,
         V::compatible,
         {"credentials read", "later-boot check retained=0", readIdentity,
          "resumeReplacement domainAddedAwaitingRuntime", "quiesce worker", "adopt agents", preflight},
         true,
         ""},
        {"absent, no replacement",
         false,
         std::nullopt,
         false,
         std::nullopt,
         V::compatible,
         {"credentials read", "later-boot check retained=0", "caller ensures agents", "registerKnownAbsent",
          "quiesce worker", "caller ensures agents", preflight},
         true,
         ""},
        {"absent, resumed after prepare: reinstalls",
         false,
         P::prepared,
         false,
         std::nullopt,
         V::compatible,
         {"credentials read", "later-boot check retained=0", "caller ensures agents", "resumeReplacement prepared",
          "quiesce worker", "caller ensures agents", preflight},
         true,
         ""},
    };
}

TEST(DriveDomainRepair, EveryDecisionRowRebuildsInsideTheEnvelopeWithoutADecisionLine) {
    for (const auto& row : repairRows()) {
        SCOPED_TRACE(row.name);
        LifecycleWorld world;
        script(world, row);

        // Passes the caller's own agent step and wait, recorded under names of their own, so the
        // trail shows where the lifecycle uses them and where it uses its own.
        world.restartRepair();

        // The rebuilt healthy domain gives 4 opening events, 8 calls, 3 tail events and 2
        // reopening events, 17 in all. The domain that needs repair trades the caller's wait for
        // the preflight and gains the helper preparation and the marker.
        EXPECT_EQ(world.trail->events(), join({envelopeOpening, row.calls, successTail(row.marker), reopened}));
        EXPECT_EQ(world.sink->texts(), std::vector<std::string>{});
        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
        EXPECT_TRUE(world.workerAccessOpen());
    }
}

TEST(DriveDomainRepair, SignedOutTouchesNoDomainAndReopensWorkerAccess) {
    LifecycleWorld world;
    world.host->present = true;
    // Read while the repair runs, because the closure looks at the world's field on each call.
    world.signedIn = false;

    world.restartRepair();

    // The opening runs in full even though nothing is to be done, because sign-in is read inside
    // the reservation.
    EXPECT_EQ(world.trail->events(), join({envelopeOpening, {"credentials read"}, reopened}));
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
    EXPECT_TRUE(world.sink->texts().empty());
    // Access has to come back after a skip: the gate was closed before the sign-in state was
    // known.
    EXPECT_TRUE(world.workerAccessOpen());
}

TEST(DriveDomainRepair, ACredentialsFileThatCannotBeTrustedOrAThrowingReadIsSignedOut) {
    using ReadError = orvel::sync_model::CredentialsFileReadError;
    using orvel::sync_model::CoordinatorEnvFile;
    const std::string signedInText = "ORVEL_COORDINATOR_URL=https://coordinator.example\nORVEL_COORDINATOR_TOKEN=t\n";
    struct Case {
        std::string name;
        // Lays out the credentials file at `file`; `beside` is a folder next to it.
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& beside)> arrange;
        // One of the reasons a checked read can give; the value also decides which outcome the
        // repair must journal.
        std::optional<ReadError::Case> readError;  // none: the file reads signed in
    };
    // The control case comes first and has to end in success, which shows that the refusals are
    // not caused by the setup.
    const std::vector<Case> cases = {
        {"a signed-in file (the control case)",
         [&](const auto& file, const auto&) { std::ofstream(file) << signedInText; }, std::nullopt},
        {"a link to a signed-in file",
         [&](const auto& file, const auto& beside) {
             std::ofstream(beside / "real.env") << signedInText;
             // Only the last path component is the link; the folders leading to it are real ones.
             std::filesystem::create_symlink(beside / "real.env", file);
         },
         ReadError::Case::symbolicLink},
        {"a signed-in file one byte over the limit",
         [&](const auto& file, const auto&) {
             std::ofstream(file) << signedInText << std::string(CoordinatorEnvFile::maxTextBytes, '#');
         },
         ReadError::Case::tooLarge},
        {"invalid UTF-8",
         [&](const auto& file, const auto&) { std::ofstream(file) << signedInText << "# \xC3\x28\n"; },
         ReadError::Case::invalidUtf8},
        {"a folder", [&](const auto& file, const auto&) { std::filesystem::create_directories(file); },
         ReadError::Case::notRegularFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so no file or link from the case before is left at the
        // credentials path.
        orvel::test_support::TempTree tree;
        const orvel::platform::system::SystemRoots roots(tree / "home", tree / "system");
        // Asks the same class for the default path that later reads it, so the arranged file sits
        // where the lifecycle will look.
        const auto file = CoordinatorEnvFile::defaultFile(roots);
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::create_directories(tree / "beside");
        c.arrange(file, tree / "beside");

        if (c.readError) {
            try {
                CoordinatorEnvFile::readTextChecked(file);
                // Reports a read that came back without throwing, which the handler below would
                // never see.
                ADD_FAILURE() << "read without an error";
            } catch (const ReadError& error) {
                EXPECT_EQ(error.errorCase(), *c.readError);
            }
            EXPECT_EQ(CoordinatorEnvFile::readText(file), std::nullopt);
        }

        LifecycleWorld world;
        world.host->present = true;
        auto env = world.environmentForLifecycle();
        // From here on the answer comes from the file under these roots, not from the world's
        // signedIn, which stays true.
        env.useCredentialsFile(roots);
        DriveDomainLifecycle(env).repairDriveDomain(
            driveConfig(), [] {}, [] {});

        EXPECT_EQ(world.journal.last(), c.readError ? DomainRegistrationJournal::Outcome::skippedSignedOut()
                                                    : DomainRegistrationJournal::Outcome::succeeded());
        // Ties the domain call to the file: asked for when the file was accepted and absent when
        // it was refused.
        EXPECT_EQ(world.trail->has("registerOnLaunch") || world.trail->has("forceReregister expected=none skip=0 prepare=no"),
                  !c.readError);
        EXPECT_TRUE(world.workerAccessOpen());
    }
    // A reader that throws, an exception or anything else, reads as signed out.
    const std::vector<std::pair<std::string, std::function<bool()>>> throwing = {
        {"runtime error", []() -> bool { throw std::runtime_error("disk gone"); }},
        {"not an exception", []() -> bool { throw 24; }},
    };
    for (const auto& [name, read] : throwing) {
        SCOPED_TRACE(name);
        LifecycleWorld world;
        world.host->present = true;
        auto env = world.environmentForLifecycle();
        // Replaces the recording reader, so these trails hold no "credentials read".
        env.isSignedIn = read;
        DriveDomainLifecycle(env).repairDriveDomain(
            driveConfig(), [] {}, [] {});
        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
        EXPECT_TRUE(world.sink->texts().empty());
        EXPECT_TRUE(world.workerAccessOpen());
    }
}

TEST(DriveDomainRepair, AFailedRepairKeepsAccessClosedUntilTheNextRepairSucceeds) {
    // One world for three repairs, so the gate left by each is the one the next starts from.
    LifecycleWorld world;
    const std::string timedOut = "timedOut(\"connection refused\")";
    world.lifecycle().repairDriveDomain(
        driveConfig(), [] {}, [] {});
    ASSERT_TRUE(world.workerAccessOpen());

    // The preflight after sign-in times out.
    auto env = world.environmentForLifecycle();
    env.identityMigrationPreflight = [&](bool, double) {
        throw IdentityMigrationPreflightError::timedOut("connection refused");
    };
    // Pins the error's own text first, so a change of wording is reported here and not as a wrong
    // line or journal entry.
    ASSERT_EQ(std::string(IdentityMigrationPreflightError::timedOut("connection refused").what()), timedOut);
    DriveDomainLifecycle(env).repairDriveDomain(
        driveConfig(), [] {}, [] {});

    EXPECT_EQ(world.sink->texts(), std::vector<std::string>{"Quillbank drive repair FAILED \xE2\x80\x94 " + timedOut});
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::failed(timedOut));
    // The failure happens after the gate was closed, and nothing reopens it until a later run
    // succeeds.
    EXPECT_FALSE(world.workerAccessOpen());

    // Starts with the gate already closed, so an operation must be able to run its opening again
    // from that state.
    world.lifecycle().repairDriveDomain(
        driveConfig(), [] {}, [] {});
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
    EXPECT_TRUE(world.workerAccessOpen());
}

TEST(DriveDomainRepair, EveryFailureIsJournalledAndLeavesWorkerAccessClosed) {
    const std::string rebootText = orvel::sync_model::MigrationStateError::legacyUpgradeRequiresReboot().what();
    struct Row {
        std::string name;
        std::function<void(LifecycleWorld&)> arrange;
        std::string errorText;
        // Whether the registrar is asked to change the domain before the failure.
        bool reachesRegistrar;
    };
    // The two reboot rows have the same outcome whether the domain is present or not, because
    // readiness is settled before the paths part.
    const std::vector<Row> rows = {
        {"worker quiescence refused",
         [](LifecycleWorld& w) {
             w.host->present = true;
             w.needsRepair = true;
             w.failingStep = "quiesce worker";
         },
         "quiesce worker failed", true},
        {"reboot staging fails",
         [](LifecycleWorld& w) {
             w.host->present = true;
             w.host->laterBootRetirement = true;
             w.failingStep = "stage agents for reboot";
         },
         "stage agents for reboot failed", false},
        {"reboot required, domain present",
         [](LifecycleWorld& w) {
             w.host->present = true;
             w.host->readiness = LegacyUpgradeReadiness::rebootRequired;
         },
         rebootText, false},
        {"reboot required, domain absent",
         [](LifecycleWorld& w) { w.host->readiness = LegacyUpgradeReadiness::rebootRequired; }, rebootText, false},
        {"the caller's wait times out",
         [](LifecycleWorld& w) {
             w.host->present = true;
             // The wait is part of the rebuild of a healthy domain, so the registrar has already
             // been called when it fails.
             w.failingStep = "caller awaits runtime";
         },
         "caller awaits runtime failed", true},
    };
    // Counts the five calls that may change the domain, by prefix, since two of them carry
    // arguments.
    const auto registrarCall = [](const std::string& e) {
        return e.starts_with("registerOnLaunch") || e.starts_with("registerKnownAbsent") ||
               e.starts_with("forceReregister") || e.starts_with("resumeReplacement") ||
               e.starts_with("removeOnUninstall");
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LifecycleWorld world;
        row.arrange(world);

        world.restartRepair();

        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::failed(row.errorText));
        EXPECT_EQ(world.sink->texts(),
                  std::vector<std::string>{"Quillbank drive repair FAILED \xE2\x80\x94 " + row.errorText});
        EXPECT_FALSE(world.workerAccessOpen());
        const auto events = world.trail->events();
        EXPECT_EQ(followUpsOfSuccess(events), 0);
        // On a mismatch the whole trail is printed, which shows how far the repair came.
        EXPECT_EQ(std::any_of(events.begin(), events.end(), registrarCall), row.reachesRegistrar)
            << ::testing::PrintToString(events);
        // A failed repair still gives the reservation back, so a later repair can take it.
        EXPECT_TRUE(world.trail->has("reservation released"));
    }
}

TEST(DriveDomainRegistration, ARebootRequiredLaunchAsksNothingOfTheRegistrarNorTheAgents) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "domain present" : "domain absent");
        LifecycleWorld world;
        world.host->present = present;
        world.host->readiness = LegacyUpgradeReadiness::rebootRequired;

        world.lifecycle().registerDriveDomain(driveConfig());

        // Compares the whole trail: after the later-boot check comes the release. No identity is
        // read, no agent is ensured for the absent domain, and no subscription is resumed.
        EXPECT_EQ(world.trail->events(),
                  join({envelopeOpening,
                        {std::string("later-boot check retained=") + (present ? "1" : "0"), "reservation released"}}));
        EXPECT_FALSE(world.workerAccessOpen());
    }
}

TEST(DriveDomainLifecycleEnvelope, WorkerAccessStaysClosedThroughTheSuccessTailUntilTheReservationIsReleased) {
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "repair" : "launch registration");
        LifecycleWorld world;
        // Reads the gate when the event happens, so the state in the text belongs to that moment
        // and not to the end of the run.
        const auto state = [&world](const std::string& what) {
            world.trail->add(what + (world.gate->isClosed() ? " (gate closed)" : " (gate open)"));
        };
        // Runs between the operation's end and the release, the last moment at which the gate must
        // still be closed.
        world.host->beforeRelease = [&] { state("releasing"); };
        auto env = world.environmentForLifecycle();
        // This closure and the next replace the recording ones, so the trail has "marker" and
        // "live refresh" with a gate state in place of the usual texts.
        env.writeGenerationMarker = [&] { state("marker"); };
        env.startLiveDriveRefresh = [&](const DomainConfig&) { state("live refresh"); };
        if (repair) {
            DriveDomainLifecycle(env).repairDriveDomain(driveConfig(), [] {}, [] {});
        } else {
            DriveDomainLifecycle(env).registerDriveDomain(driveConfig());
        }

        // The repair's agent step is the caller's, which records nothing here.
        std::vector<std::string> domainAdded = {"quiesce worker"};
        // The launch has an agent step of its own inside the registrar's follow-up; the repair's
        // empty closure leaves no trace there.
        if (!repair) domainAdded.push_back("ensure agents");
        domainAdded.push_back(preflight);
        // The range ends at a resumption with the gate open. If the gate were still closed at that
        // point, the text would differ, the range would run to the end of the trail, and the
        // comparison would fail.
        EXPECT_EQ(world.trail->between("registerKnownAbsent", "subscription resumed (gate open) on main"),
                  join({domainAdded,
                        {"marker (gate closed)", "signal working set", "signal root", "live refresh (gate closed)",
                         "releasing (gate closed)", "reservation released"}}));
        EXPECT_TRUE(world.workerAccessOpen());
    }
}

TEST(DriveDomainHiding, RemovesTheDomainKeepingAccessClosedAndJournalsBeforeRemoving) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "domain present" : "domain already absent");
        LifecycleWorld world;
        world.host->present = present;

        world.lifecycle().hideSignedOutDrive(driveConfig());

        // The registrar is asked to remove the domain whether or not it is present. The list ends
        // with the release, because hiding leaves the subscription suspended and the gate closed.
        EXPECT_EQ(world.trail->events(),
                  join({envelopeOpening, {"removeOnUninstall", "quiesce worker", "reservation released"}}));
        // Hiding is journalled as the signed-out skip, the same outcome a signed-out repair gives.
        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
        EXPECT_EQ(world.sink->texts(),
                  std::vector<std::string>{"Quillbank drive domain is hidden until sign-in completes"});
        // Differs from the signed-out repair, which reopens access.
        EXPECT_FALSE(world.workerAccessOpen());
    }
}

TEST(DriveDomainHiding, AFailedRemovalIsReportedAndStillJournalledSignedOut) {
    LifecycleWorld world;
    world.host->present = true;
    // The scripted removal throws before it quiesces the worker.
    world.host->failRemoval = true;

    world.lifecycle().hideSignedOutDrive(driveConfig());

    // The journal keeps the signed-out outcome and not a failure; the reason is given in the
    // written line alone.
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
    EXPECT_EQ(
        world.sink->texts(),
        std::vector<std::string>{"could not hide signed-out Quillbank drive domain \xE2\x80\x94 removal refused"});
    EXPECT_FALSE(world.workerAccessOpen());
    EXPECT_FALSE(world.trail->has("subscription resumed (gate open) on main"));
}

TEST(DriveDomainRegistration, ForceFlagReadsTheEnvironment) {
    // Absent, empty and exactly "0" do not force, and the other values do. Nothing is trimmed or
    // read as a number or a word: "00", " 0" and "false" all force.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"false", true}, {"00", true}, {" 0", true},
    };
    for (const auto& [value, forced] : cases) {
        SCOPED_TRACE(value.value_or("<absent>"));
        orvel::platform::system::Environment environment;
        // with gives back a changed environment, so the result has to be assigned.
        if (value) environment = environment.with("ORVEL_FORCE_REREGISTER", *value);
        EXPECT_EQ(DriveDomainLifecycle::forceReregister(environment), forced);
    }
}

// The real registrar over a fake drive host and a temporary machine
// (control container, main app-group container, support directory), its
// host calls recorded in the world's trail.
struct RegistrarMachine {
    // Comes first because the paths below are derived from it; for the same reason it is destroyed
    // last, after the members that use them.
    orvel::test_support::TempTree temp;
    std::filesystem::path control = temp / "control";
    std::filesystem::path mainGroup = temp / "group";
    // Shared with the identity environment below, which is why it is declared ahead of it.
    std::shared_ptr<orvel::platform::system::ManualClock> clock =
        std::make_shared<orvel::platform::system::ManualClock>();
    // Built from the clock, the tree and the group path above, so it has to follow them. The
    // seeded random source and the fixed boot session keep runs repeatable.
    orvel::sync_model::IdentityMigrationEnvironment identity{
        std::make_shared<orvel::platform::crypto::SeededRandomSource>(24),
        clock,
        std::make_shared<orvel::platform::system::FixedBootSessionSource>("5D1E7A30-2B4C-4E8F-9A01-3C5D7E9F1A2B"),
        temp / "home/Library/Application Support/Quillbank",
        mainGroup,
        orvel::sync_model::DurableFileManager()};
    std::shared_ptr<orvel::platform::file_provider::FakeFileProviderSystem> fileProvider =
        std::make_shared<orvel::platform::file_provider::FakeFileProviderSystem>();
    std::shared_ptr<orvel::platform::log::CapturingSink> log = std::make_shared<orvel::platform::log::CapturingSink>();

    // Create it after the world and before asking for a lifecycle: it sets the world's registrar,
    // and an environment built earlier would keep the scripted one.
    explicit RegistrarMachine(LifecycleWorld& world) {
        // The two containers exist from the start; the support directory is not created here.
        std::filesystem::create_directories(control);
        std::filesystem::create_directories(mainGroup);
        orvel::sync_model::DomainRegistrarTiming timing;
        timing.listingDeadlineSeconds = 1.0;
        const auto registrar = std::make_shared<orvel::sync_model::DomainRegistrar>(
            orvel::sync_model::DomainRegistrarEnvironment{fileProvider, control, identity, log, log, timing, nullptr});
        // From now on the scripted host's fields have no effect in this world, while the recording
        // agent and worker steps still apply.
        world.registrarHost = std::make_shared<RegistrarDriveDomainHost>(registrar);
        fileProvider->setCallObserver(
            [trail = world.trail](const orvel::platform::file_provider::FakeFileProviderCall& call) {
                using Kind = orvel::platform::file_provider::FakeFileProviderCall::Kind;
                // Only additions and removals are recorded. The "host " prefix lets a test ask
                // whether the domain was changed at all.
                if (call.kind == Kind::addDomain || call.kind == Kind::removeDomain) trail->add("host " + call.text());
            });
    }
    // Runs before the members are destroyed, so the fake is still there to let go of its held
    // listings.
    ~RegistrarMachine() { fileProvider->abandonHeldListings(); }

    bool driveRegistered() const {
        for (const auto& domain : fileProvider->registeredDomains()) {
            // Goes by identifier alone, so a domain under another display name would count as
            // well.
            if (domain.identifier == driveID) return true;
        }
        return false;
    }
    // The migration-recovery receipt a signed-out removal leaves in the
    // support directory.
    std::string recoveryReceipt() const {
        // A file that cannot be opened gives an empty string, so a missing receipt fails the
        // search for the path and does not raise an error here.
        std::ifstream in(*identity.supportDirectory /
                         std::string(orvel::sync_model::MigrationRecoveryReceipt::fileName));
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// The index of the first event that starts with `prefix`; the trail's size when none does.
std::size_t firstIndex(const std::vector<std::string>& events, const std::string& prefix) {
    // Since a missing event gets the size of the trail, it ranks after every real one. A check
    // that one event comes before another therefore fails when the earlier one is missing.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].starts_with(prefix)) return i;
    }
    return events.size();
}

TEST(DriveDomainHiding, KeepsTheUsersUnsentDataAndRecordsWhereItWent) {
    LifecycleWorld world;
    RegistrarMachine machine(world);
    const auto preservedPlace = machine.temp / "Preserved/Quillbank";
    // The drive is registered beforehand, with an epoch in its user info, so there is something to
    // remove.
    machine.fileProvider->setRegisteredDomains(
        {{driveID, "Quillbank",
          orvel::platform::file_provider::FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "epoch-1"}}}});
    machine.fileProvider->setPreservedLocation(preservedPlace);

    world.lifecycle().hideSignedOutDrive(driveConfig());

    EXPECT_FALSE(machine.driveRegistered());
    const auto events = world.trail->events();
    const auto removal = firstIndex(events, "host removeDomain");
    // Has to stop the test on failure, because the index is used on the next line.
    ASSERT_LT(removal, events.size());
    // The text names the removal mode, which is what keeps the user's unsent data.
    EXPECT_EQ(events[removal], "host removeDomain com.vorne.orvel.drive 'Quillbank' preserveDirtyUserData");
    // The worker is quiet before the domain goes away.
    EXPECT_LT(firstIndex(events, "quiesce worker"), removal);
    // The receipt has to name the place the fake reported for the preserved data; if it does not,
    // its content is printed.
    EXPECT_NE(machine.recoveryReceipt().find(preservedPlace.string()), std::string::npos) << machine.recoveryReceipt();
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
    EXPECT_EQ(world.sink->texts(),
              std::vector<std::string>{"Quillbank drive domain is hidden until sign-in completes"});
    EXPECT_FALSE(world.workerAccessOpen());
}

// Puts the real registrar through the path ScriptedHost only imitates: agents first, then the
// domain, then the check of the worker behind it.
TEST(DriveDomainRegistration, FirstLaunchInstallsAgentsBeforeAddingTheDomainThenVerifiesTheWorker) {
    LifecycleWorld world;
    RegistrarMachine machine(world);

    world.lifecycle().registerDriveDomain(driveConfig());

    EXPECT_TRUE(machine.driveRegistered());
    const auto events = world.trail->events();
    const auto added = firstIndex(events, "host addDomain com.vorne.orvel.drive 'Quillbank'");
    ASSERT_LT(added, events.size()) << ::testing::PrintToString(events);
    // Finds the first of the agent steps, the one run before the registrar is asked to add the
    // domain.
    EXPECT_LT(firstIndex(events, "ensure agents"), added);
    // The preflight belongs to the registrar's follow-up, once the domain has been added.
    EXPECT_GT(firstIndex(events, preflight), added);
    EXPECT_LT(firstIndex(events, "marker written"), firstIndex(events, "live refresh started"));
    EXPECT_EQ(world.sink->texts(), std::vector<std::string>{registeredLine});
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
    EXPECT_TRUE(world.workerAccessOpen());
}

TEST(DriveDomainRegistration, AHealthyDomainIsKeptByTheRegistrarWithoutAgentOrWorkerSteps) {
    LifecycleWorld world;
    RegistrarMachine machine(world);
    world.lifecycle().registerDriveDomain(driveConfig());
    // The second launch means little unless the first one worked, so a failure stops here and
    // prints the journalled message.
    ASSERT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded()) << world.journal.last()->message();
    ASSERT_TRUE(machine.driveRegistered());
    // The trail covers the whole world, so the first launch's events are counted now and cut off
    // later.
    const auto before = world.trail->events().size();

    // The next launch finds the domain it registered, healthy.
    world.lifecycle().registerDriveDomain(driveConfig());

    auto events = world.trail->events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
    EXPECT_TRUE(machine.driveRegistered());
    for (const auto& event : events) {
        // No addition or removal reached the fake, so the domain is the very one the first launch
        // registered.
        EXPECT_FALSE(event.starts_with("host ")) << event;
        EXPECT_FALSE(event.starts_with("ensure agents")) << event;
        EXPECT_FALSE(event.starts_with("wait compatible")) << event;
        EXPECT_FALSE(event.starts_with("quiesce worker")) << event;
        EXPECT_NE(event, "marker written");
    }
    // The helper is checked before the refresh starts. The next line makes sure that the refresh
    // is really in the trail.
    EXPECT_LT(firstIndex(events, "check retained helper"), firstIndex(events, "live refresh started"));
    EXPECT_LT(firstIndex(events, "live refresh started"), events.size());
    // The sink also holds the first launch's line, so only the last one is compared.
    EXPECT_EQ(world.sink->texts().back(), alreadyLine);
    EXPECT_TRUE(world.workerAccessOpen());
}

TEST(DriveDomainRegistration, AStaleDomainIsReplacedKeepingItsUnsentData) {
    LifecycleWorld world;
    RegistrarMachine machine(world);
    const auto preservedPlace = machine.temp / "Preserved/Quillbank";
    machine.fileProvider->setRegisteredDomains(
        {{driveID, "Quillbank",
          orvel::platform::file_provider::FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "epoch-stale"}}}});
    machine.fileProvider->setPreservedLocation(preservedPlace);
    // The control plane already runs this generation, under another epoch.
    using orvel::sync_model::FileProviderIdentityMigration;
    // Deactivating and activating gives the control plane an active state of its own, so the epoch
    // recorded in the registered domain is out of date.
    const auto active = FileProviderIdentityMigration::deactivate(machine.control, machine.identity);
    FileProviderIdentityMigration::activate(active, machine.control, machine.identity);
    // The repair question is still answered by the world and not worked out from the epochs, so it
    // has to be set by hand.
    world.needsRepair = true;

    world.lifecycle().registerDriveDomain(driveConfig());

    ASSERT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded()) << world.journal.last()->message();
    EXPECT_TRUE(machine.driveRegistered());
    // The identity now comes from the registered domain's user info through the real registrar,
    // not from the scripted epoch-1.
    EXPECT_TRUE(world.trail->has("needs repair? epoch-stale"));
    EXPECT_TRUE(world.trail->has("host removeDomain com.vorne.orvel.drive 'Quillbank' preserveDirtyUserData"));
    ASSERT_FALSE(world.sink->texts().empty());
    // The preserved place is reported first, ahead of any decision line.
    EXPECT_EQ(world.sink->texts().front(), "preserved dirty File Provider data at " + preservedPlace.string());
    EXPECT_TRUE(world.trail->has("marker written"));
}

TEST(DriveDomainRegistration, TheGenerationMarkerIsWrittenAfterAnAdditionAndAFailedWriteOnlyLogs) {
    struct Case {
        std::string name;
        bool folderBlocked;  // a file stands where the marker's folder belongs
    };
    for (const auto& [name, folderBlocked] : std::vector<Case>{{"writable home", false}, {"folder blocked", true}}) {
        SCOPED_TRACE(name);
        orvel::test_support::TempTree home;
        if (folderBlocked) {
            std::filesystem::create_directories(home / "Library/Application Support");
            // A plain file at the folder's path blocks it whatever rights the user has, which a
            // test based on permissions could not promise.
            std::ofstream(home / "Library/Application Support/Quillbank") << "not a folder";
        }
        LifecycleWorld world;
        DriveWorkerChecksEnvironment checks;
        checks.home = home.root();
        // Uses the world's sink, so the marker's warning and the decision line can be compared in
        // the order they were written.
        checks.standardError = world.sink;
        auto env = world.environmentForLifecycle();
        // Kept before useWorkerChecks, which replaces the scripted preflight; it is put back right
        // after.
        const auto scriptedPreflight = env.identityMigrationPreflight;
        env.useWorkerChecks(std::make_shared<DriveWorkerChecks>(checks));
        // The worker waits stay scripted; the marker is the real one.
        env.identityMigrationPreflight = scriptedPreflight;

        DriveDomainLifecycle(env).registerDriveDomain(driveConfig());

        // A marker that cannot be written fails neither the registration nor the reopening of
        // access.
        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
        EXPECT_TRUE(world.workerAccessOpen());
        const auto texts = world.sink->texts();
        ASSERT_FALSE(texts.empty());
        // The decision line is the last one, so a warning about the marker comes before it.
        EXPECT_EQ(texts.back(), registeredLine);
        const auto marker = DriveGenerationMarker::read(home.root());
        if (folderBlocked) {
            EXPECT_EQ(marker, std::nullopt);
            // Exactly the warning and the decision line. The prefix alone is compared, since the
            // rest of the warning is free to vary.
            ASSERT_EQ(texts.size(), 2u);
            EXPECT_TRUE(texts.front().starts_with("could not write drive-domain generation marker: ")) << texts.front();
        } else {
            // The marker read back from the home folder holds the current generation, and the
            // decision line is then the only one written.
            EXPECT_EQ(marker, std::string(orvel::sync_model::FileProviderIdentityMigration::currentGeneration));
            EXPECT_EQ(texts.size(), 1u);
        }
    }
}

}  // namespace drive_lifecycle_tests
