#pragma once

// What the drive domain lifecycle's tests share: the trail of everything the
// lifecycle did, a scripted registrar, the process it runs in, the events
// every operation opens and closes with, the rows of registrar decisions,
// and a machine with the real registrar over a fake drive host.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationRecoveryReceipt.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/FileProvider/FakeFileProviderSystem.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/System/BootSessionSource.hpp"
#include "Platform/System/Clock.hpp"
#include "Quillbank/DriveDomainLifecycle.hpp"
#include "QuillbankTests/AgentsLockProbe.hpp"

namespace drive_lifecycle_tests {

using namespace orvel::quillbank;
using orvel::sync_model::DomainConfig;
using orvel::sync_model::DomainRegistrationDecision;
using orvel::sync_model::DomainRegistrationJournal;
using orvel::sync_model::DomainReplacementPhase;
using orvel::sync_model::DomainReregisterResult;
using orvel::sync_model::LegacyUpgradeReadiness;
using orvel::quillbank::agent_testing::agentsLockHeldElsewhere;

inline const std::string driveID = "com.vorne.orvel.drive";
inline const std::string group = "5RVD8K2LQT.com.vorne.orvel";
inline const std::string preserved = "/home/u/Library/Preserved/Quillbank 1";

inline DomainConfig driveConfig() { return DomainConfig{driveID, "Quillbank", group, false}; }

// Everything the lifecycle did, in order, from every thread.
class Trail {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events strictly between the first `from` and the next `to`.
    std::vector<std::string> between(const std::string& from, const std::string& to) const {
        const auto all = events();
        std::vector<std::string> inside;
        bool open = false;
        for (const auto& event : all) {
            if (!open && event == from) {
                open = true;
            } else if (open && event == to) {
                return inside;
            } else if (open) {
                inside.push_back(event);
            }
        }
        return open ? inside : std::vector<std::string>{"<no " + from + ">"};
    }
    bool has(const std::string& event) const {
        const auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

inline std::string phaseText(DomainReplacementPhase phase) { return std::string(orvel::sync_model::rawValue(phase)); }

// A registrar that answers as scripted and runs the closures it is handed
// in the order the real one does (prepare, quiesce, after availability).
class ScriptedHost final : public DriveDomainHost {
public:
    explicit ScriptedHost(std::shared_ptr<Trail> trail) : trail_(std::move(trail)) {}

    bool present = false;
    std::optional<DomainReplacementPhase> phase;
    std::optional<std::string> runtimeIdentity = "epoch-1";
    bool laterBootRetirement = false;
    LegacyUpgradeReadiness readiness = LegacyUpgradeReadiness::ready;
    std::optional<std::filesystem::path> preservedLocation;
    DomainRegistrationDecision launchDecision = DomainRegistrationDecision::alreadyRegistered(driveConfig());
    DomainRegistrationDecision replacementDecision =
        DomainRegistrationDecision::reregister(driveConfig(), "Orvel Drive");
    bool failReservation = false;
    bool failRemoval = false;
    // The domain goes away between the retained check and the launch call.
    bool goneBeforeLaunchCall = false;

    // Runs just before the reservation is released.
    std::function<void()> beforeRelease;

    void withTransitionReservation(const std::function<void(const Reservation&)>& operation) override {
        if (failReservation) throw std::runtime_error("transition lock unavailable");
        trail_->add("reservation");
        try {
            operation(nullptr);
        } catch (...) {
            if (beforeRelease) beforeRelease();
            trail_->add("reservation released");
            throw;
        }
        if (beforeRelease) beforeRelease();
        trail_->add("reservation released");
    }
    std::set<std::string> registeredIdentifiers() override {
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
        if (!present || goneBeforeLaunchCall) {
            run(quiesce, after);
            return DomainRegistrationDecision::register_(driveConfig());
        }
        if (launchDecision.decisionCase() == DomainRegistrationDecision::Case::alreadyRegistered) return launchDecision;
        run(quiesce, after);
        return launchDecision;
    }
    DomainRegistrationDecision registerKnownAbsent(const Config&, const Reservation&, const Callback& quiesce,
                                                   const Callback& after) override {
        trail_->add("registerKnownAbsent");
        run(quiesce, after);
        return DomainRegistrationDecision::register_(driveConfig());
    }
    DomainReregisterResult forceReregister(const Config&, const std::optional<std::string>& expected, bool skip,
                                           const Reservation&, const Callback& prepare, const Callback& quiesce,
                                           const Callback& after) override {
        trail_->add("forceReregister expected=" + expected.value_or("none") + " skip=" + (skip ? "1" : "0") +
                    " prepare=" + (prepare ? "yes" : "no"));
        if (prepare) prepare();
        run(quiesce, after);
        return {replacementDecision, preservedLocation};
    }
    DomainReregisterResult resumeReplacement(const Config&, DomainReplacementPhase resumed, const Reservation&,
                                             const Callback& quiesce, const Callback& after) override {
        trail_->add("resumeReplacement " + phaseText(resumed));
        run(quiesce, after);
        return {replacementDecision, preservedLocation};
    }
    void removeOnUninstall(const Config&, const Reservation&, const Callback& quiesce) override {
        trail_->add("removeOnUninstall");
        if (failRemoval) throw std::runtime_error("removal refused");
        if (quiesce) quiesce();
    }
    void signalEnumerators(const Config&, std::function<void(bool)> completion) override {
        trail_->add("signal working set");
        completion(false);
    }
    void signalRootEnumeratorAfterActivation(const Config&) override { trail_->add("signal root"); }
    std::optional<DomainReplacementPhase> replacementPhase() override { return phase; }
    bool requiresLaterBootRetirement(bool domainPresent) override {
        trail_->add(std::string("later-boot check retained=") + (domainPresent ? "1" : "0"));
        return laterBootRetirement;
    }
    LegacyUpgradeReadiness legacyUpgradeReadiness(bool) override { return readiness; }

private:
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
    void cancel() override { trail_->add(gate_->isClosed() ? "refresh cancelled (gate closed)" : "refresh cancelled"); }

private:
    std::shared_ptr<Trail> trail_;
    std::shared_ptr<orvel::sync_model::DaemonRuntimeAccessGate> gate_;
};

// The process the lifecycle runs in: a scripted registrar, recording agents
// and worker waits, a real access gate with one admitted request in flight,
// a main thread of its own and a live refresh running.
struct LifecycleWorld {
    std::shared_ptr<Trail> trail = std::make_shared<Trail>();
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>(trail);
    std::shared_ptr<RecordingDiagnosticSink> sink = std::make_shared<RecordingDiagnosticSink>();
    std::shared_ptr<orvel::sync_model::DaemonRuntimeAccessGate> gate =
        orvel::sync_model::DaemonRuntimeAccessGate::make();
    RefreshDriverSlot liveRefresh;
    DomainRegistrationJournal journal;
    std::shared_ptr<orvel::sync_model::SerialThreadExecutor> main =
        std::make_shared<orvel::sync_model::SerialThreadExecutor>();
    std::unique_ptr<orvel::sync_model::DaemonRuntimeAccessLease> request;
    std::thread requestFinisher;

    bool needsRepair = false;
    RetainedHelperVerdict verdict = RetainedHelperVerdict::compatible;
    std::string failingStep;  // the recorded step that throws, if any
    bool signedIn = true;
    orvel::platform::system::Environment environment;

    LifecycleWorld() {
        liveRefresh.store(std::make_shared<RecordingDriver>(trail, gate));
        request = gate->acquire();
    }
    ~LifecycleWorld() {
        if (requestFinisher.joinable()) requestFinisher.join();
    }

    static std::string lockWarning() { return agentsLockHeldElsewhere() ? " under the agents lock" : ""; }

    void step(const std::string& event) {
        trail->add(event);
        if (event == failingStep) throw std::runtime_error(event + " failed");
    }

    // The registrar the lifecycle talks to; the scripted one unless set.
    std::shared_ptr<DriveDomainHost> registrarHost;

    DriveDomainLifecycleEnvironment environmentForLifecycle() {
        DriveDomainLifecycleEnvironment env;
        env.host = registrarHost ? registrarHost : std::shared_ptr<DriveDomainHost>(host);
        env.standardError = sink;
        env.productName = "Quillbank";
        env.environment = environment;
        env.accessGate = gate;
        env.liveRefreshDriver = &liveRefresh;
        env.journal = &journal;
        env.mainExecutor = main;
        env.suspendSharedSubscription = [this] {
            trail->add(std::string("subscription suspended") + (gate->isClosed() ? " (gate closed)" : " (gate open)") +
                       (main->isExecutorThread() ? " on main" : " off main"));
            // The request admitted before the gate closed ends a little
            // later; the drain must wait for it.
            if (requestFinisher.joinable()) requestFinisher.join();
            if (!request) return;
            requestFinisher = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                trail->add("admitted request finished");
                request.reset();
            });
        };
        env.resumeSharedSubscription = [this] {
            trail->add(std::string("subscription resumed") + (gate->isClosed() ? " (gate closed)" : " (gate open)") +
                       (main->isExecutorThread() ? " on main" : " off main"));
        };
        env.ensureAgentsLocked = [this] {
            step(std::string("ensure agents") + (agentsLockHeldElsewhere() ? "" : " without the agents lock"));
        };
        // These take the agents lock themselves: called with it held they
        // would never return.
        env.adoptLoadedAgentsForCrashRecovery = [this] { step("adopt agents" + lockWarning()); };
        env.stageAgentsForReboot = [this] { step("stage agents for reboot" + lockWarning()); };
        env.quiesceWorkerForDomainReplacement = [this] { step("quiesce worker" + lockWarning()); };
        env.identityMigrationPreflight = [this](bool requireRuntime, double timeout) {
            step("preflight runtime=" + std::string(requireRuntime ? "1" : "0") + " " +
                 std::to_string(static_cast<int>(timeout)) + "s");
        };
        env.waitForCompatibleDaemon = [this](double timeout) {
            step("wait compatible " + std::to_string(static_cast<int>(timeout)) + "s");
        };
        env.checkRetainedHelper = [this](const DomainConfig&) {
            step("check retained helper");
            return verdict;
        };
        env.prepareRetainedHelper = [this](bool afterReboot) {
            step(std::string("prepare retained helper afterReboot=") + (afterReboot ? "1" : "0") + lockWarning());
        };
        env.domainNeedsRepair = [this](const std::optional<std::string>& identity) {
            trail->add("needs repair? " + identity.value_or("none"));
            return needsRepair;
        };
        env.writeGenerationMarker = [this] { trail->add("marker written"); };
        env.startLiveDriveRefresh = [this](const DomainConfig& config) {
            trail->add("live refresh started " + config.identifier);
        };
        env.isSignedIn = [this] {
            trail->add("credentials read");
            return signedIn;
        };
        return env;
    }

    DriveDomainLifecycle lifecycle() { return DriveDomainLifecycle(environmentForLifecycle()); }

    // The repair as the restart action runs it: the agent step with the lock
    // held, then the compatibility wait.
    void restartRepair() {
        lifecycle().repairDriveDomain(driveConfig(), DriveDomainLifecycle::lockedAgentStep([this] {
                                          step(std::string("caller ensures agents") +
                                               (agentsLockHeldElsewhere() ? "" : " without the agents lock"));
                                      }),
                                      [this] { step("caller awaits runtime"); });
    }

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
inline const std::vector<std::string> envelopeOpening = {
    "refresh cancelled (gate closed)",
    "subscription suspended (gate closed) on main",
    "admitted request finished",
    "reservation",
};

inline std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The success tail after the domain call, still under the reservation.
inline std::vector<std::string> successTail(bool marker) {
    std::vector<std::string> events;
    if (marker) events.push_back("marker written");
    events.insert(events.end(), {"signal working set", "signal root", "live refresh started " + driveID});
    return events;
}

inline const std::vector<std::string> reopened = {"reservation released", "subscription resumed (gate open) on main"};

inline const std::string registeredLine = "registered Quillbank drive domain 'com.vorne.orvel.drive' (group " + group + ")";
inline const std::string reregisteredLine =
    "re-registered Quillbank drive domain 'com.vorne.orvel.drive' to update its name (was 'Orvel Drive')";
inline const std::string alreadyLine = "Quillbank drive domain 'com.vorne.orvel.drive' already registered";

struct DecisionRow {
    std::string name;
    bool present;
    std::optional<DomainReplacementPhase> phase;
    bool needsRepair;
    std::optional<std::string> force;  // ORVEL_FORCE_REREGISTER; none when absent
    RetainedHelperVerdict verdict;
    // Inside the reservation, before the success tail.
    std::vector<std::string> calls;
    bool marker;
    // The launch registration's decision line; the repair writes none.
    std::string decisionLine;
};

inline const std::string readIdentity = "read identity " + driveID;
inline const std::string preflight = "preflight runtime=1 165s";

// How many events in `events` only a settled domain may cause: the
// subscription resumed, a live refresh, the marker written, a signal.
inline std::ptrdiff_t followUpsOfSuccess(const std::vector<std::string>& events) {
    return std::count_if(events.begin(), events.end(), [](const std::string& e) {
        return e.starts_with("subscription resumed") || e.starts_with("live refresh") || e == "marker written" ||
               e.starts_with("signal");
    });
}

inline void script(LifecycleWorld& world, const DecisionRow& row) {
    world.host->present = row.present;
    world.host->phase = row.phase;
    world.needsRepair = row.needsRepair;
    world.verdict = row.verdict;
    world.host->goneBeforeLaunchCall = row.verdict == RetainedHelperVerdict::domainAbsent;
    if (row.force) world.environment = orvel::platform::system::Environment{{"ORVEL_FORCE_REREGISTER", *row.force}};
}

// The real registrar over a fake drive host and a temporary machine
// (control container, main app-group container, support directory), its
// host calls recorded in the world's trail.
struct RegistrarMachine {
    orvel::test_support::TempTree temp;
    std::filesystem::path control = temp / "control";
    std::filesystem::path mainGroup = temp / "group";
    std::shared_ptr<orvel::platform::system::ManualClock> clock =
        std::make_shared<orvel::platform::system::ManualClock>();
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

    explicit RegistrarMachine(LifecycleWorld& world) {
        std::filesystem::create_directories(control);
        std::filesystem::create_directories(mainGroup);
        orvel::sync_model::DomainRegistrarTiming timing;
        timing.listingDeadlineSeconds = 1.0;
        const auto registrar = std::make_shared<orvel::sync_model::DomainRegistrar>(
            orvel::sync_model::DomainRegistrarEnvironment{fileProvider, control, identity, log, log, timing, nullptr});
        world.registrarHost = std::make_shared<RegistrarDriveDomainHost>(registrar);
        fileProvider->setCallObserver(
            [trail = world.trail](const orvel::platform::file_provider::FakeFileProviderCall& call) {
                using Kind = orvel::platform::file_provider::FakeFileProviderCall::Kind;
                if (call.kind == Kind::addDomain || call.kind == Kind::removeDomain) trail->add("host " + call.text());
            });
    }
    ~RegistrarMachine() { fileProvider->abandonHeldListings(); }

    bool driveRegistered() const {
        for (const auto& domain : fileProvider->registeredDomains()) {
            if (domain.identifier == driveID) return true;
        }
        return false;
    }
    // The migration-recovery receipt a signed-out removal leaves in the
    // support directory.
    std::string recoveryReceipt() const {
        std::ifstream in(*identity.supportDirectory /
                         std::string(orvel::sync_model::MigrationRecoveryReceipt::fileName));
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// The index of the first event that starts with `prefix`; the trail's size when none does.
inline std::size_t firstIndex(const std::vector<std::string>& events, const std::string& prefix) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].starts_with(prefix)) return i;
    }
    return events.size();
}

}  // namespace drive_lifecycle_tests
