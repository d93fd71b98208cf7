/*
 * Crashes a file provider domain change at chosen points, relaunches the application until one
 * launch completes, and checks what is left on the machine. Each run builds a CrashMachine that
 * outlives every launch and a new CrashApplication per launch, so whatever passes from one launch
 * to the next does so through files, host, clock and random source. Registrar failpoints and host
 * calls are numbered together by one recorder per launch, and a crash is chosen by such a number.
 * The machine watches host calls and receipt writes meanwhile, collecting faults that the end
 * check joins to its own. The exploration repeats runs, turning each point the last launch reached
 * into a further crash, up to a given depth.
 */
#include "TestSupport/DomainChangeCrashHarness.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "OrvelSyncModel/FileProviderDomain/DomainChangeFailpoints.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderControlState.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLease.hpp"
#include "OrvelSyncModel/FileProviderDomain/LegacyUpgradeReceipt.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationRecoveryReceipt.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/System/BootSessionSource.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::test_support {
namespace {

using platform::file_provider::DomainRemovalMode;
using platform::file_provider::FakeFileProviderCall;
using platform::file_provider::FakeFileProviderSystem;
using sync_model::DomainRegistrar;
using sync_model::DomainReplacementPhase;
using sync_model::FileProviderIdentityMigration;

// Whether the lock file can be locked exclusively right now (by a fresh
// open file description, so a holder in this process counts as well).
bool lockFileIsFree(const std::filesystem::path& file) {
    // The lock of flock belongs to the open file description, so a new open conflicts with a
    // holder in this very process, and closing it gives back a lock the probe itself took.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // never created: nobody holds it
    // LOCK_NB makes a held lock show as a failure at once instead of blocking the harness.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The points one launch reaches, and the crash it is to have.
class CrashLaunchRecorder final : public sync_model::DomainChangeFailpoints {
public:
    // Without an index the launch just lists its points and is not crashed.
    explicit CrashLaunchRecorder(std::optional<std::size_t> crashIndex) : crashIndex_(crashIndex) {}

    // A registrar failpoint: noted, and crashed at when it is the chosen one.
    void reached(std::string_view point) const override {
        // The exception unwinds through the registrar up to the launch loop, standing in for the
        // death of the process.
        if (note(point)) throw DomainChangeCrash{std::string(point)};
    }
    // Notes a point; true when the launch is to crash there.
    bool note(std::string_view point) const {
        std::lock_guard guard(mutex_);
        points_.emplace_back(point);
        // The point just added has index size - 1, so index 0 is the first point of the launch.
        // The list only grows, hence one index matches at most once per launch.
        return crashIndex_ && points_.size() - 1 == *crashIndex_;
    }
    // The index the next noted point will get, read by the machine before it notes a host removal.
    std::size_t nextIndex() const {
        std::lock_guard guard(mutex_);
        return points_.size();
    }
    std::vector<std::string> points() const {
        std::lock_guard guard(mutex_);
        return points_;
    }

private:
    std::optional<std::size_t> crashIndex_;
    // Mutable because failpoints are reached through a const interface while noting a point still
    // has to extend the list.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> points_;
};

// One removal whose data the host preserved, and what became of its place.
struct PreservedByHost {
    std::string path;
    std::size_t launch = 0;
    std::size_t hostPointIndex = 0;  // index of the host removal point in that launch
    // Set once a receipt naming this path was written. A place that ends up neither recorded nor
    // lost in the window is a fault of the sequence.
    bool recorded = false;
    bool lostInWindow = false;
};

// What outlives the application: the files, the host and the machine's clock
// and random source, plus what the harness observes across launches.
struct CrashMachine {
    // Declared first because the folders below derive from it; being destroyed last, it also
    // outlives the host and the log.
    sync_model::testing::TempDirectory temp;
    std::filesystem::path control = temp / "control";
    std::filesystem::path group = temp / "group";
    std::filesystem::path support = temp / "home/Library/Application Support/Quillbank";
    std::shared_ptr<FakeFileProviderSystem> host = std::make_shared<FakeFileProviderSystem>();
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    std::shared_ptr<platform::system::FixedBootSessionSource> boot =
        std::make_shared<platform::system::FixedBootSessionSource>("6F3A1C2E-90AB-4CDE-8F01-23456789ABCD");
    // One seeded source serves all launches of a run, so a later launch continues the sequence
    // rather than repeating the values of the first. A new run starts from the same seed, which
    // helps equal crash indexes meet the same points.
    std::shared_ptr<platform::crypto::RandomSource> random =
        std::make_shared<platform::crypto::SeededRandomSource>(16);
    std::shared_ptr<platform::log::CapturingSink> log = std::make_shared<platform::log::CapturingSink>();

    // Guards the removal counter, the preserved places and the faults. It is not recursive, so
    // code already holding it must add to the faults directly instead of calling fault().
    std::mutex mutex;
    // The launch being observed (null while preparing).
    const CrashLaunchRecorder* recorder = nullptr;
    std::size_t launch = 0;
    std::size_t removals = 0;
    bool reportsPreservedLocation = true;
    std::vector<PreservedByHost> preserved;
    std::vector<std::string> faults;

    CrashMachine() {
        std::filesystem::create_directories(control);
        std::filesystem::create_directories(group);
        host->setCallObserver([this](const FakeFileProviderCall& call) { observe(call); });
    }
    ~CrashMachine() {
        // The observer captures this machine, and the host is shared, so it is detached before the
        // members go.
        host->setCallObserver(nullptr);
        host->abandonHeldListings();
    }

    void fault(std::string text) {
        std::lock_guard guard(mutex);
        faults.push_back(std::move(text));
    }

    bool isRegistered(const std::string& identifier) const {
        for (const auto& domain : host->registeredDomains()) {
            if (domain.identifier == identifier) return true;
        }
        return false;
    }

    // Called by the host before it acts on an addition or a removal.
    void observe(const FakeFileProviderCall& call) {
        if (call.kind != FakeFileProviderCall::Kind::addDomain && call.kind != FakeFileProviderCall::Kind::removeDomain) {
            return;
        }
        const bool registered = isRegistered(call.domain.identifier);
        if (call.kind == FakeFileProviderCall::Kind::addDomain && registered) {
            fault("launch " + std::to_string(launch) + " added " + call.domain.identifier +
                  " while it was registered");
        }
        // A removal that names no mode counts as removeAll, the mode that would discard the user's
        // data.
        if (call.kind == FakeFileProviderCall::Kind::removeDomain &&
            call.mode.value_or(DomainRemovalMode::removeAll) == DomainRemovalMode::removeAll) {
            fault("launch " + std::to_string(launch) + " removed " + call.domain.identifier + " with removeAll");
        }
        const bool isAdd = call.kind == FakeFileProviderCall::Kind::addDomain;
        // The two checks above also apply during preparation, but with no recorder nothing past
        // here happens: preparation adds no points and no preserved places that would need a
        // receipt.
        if (!recorder || (!isAdd && !registered)) return;  // an unregistered removal fails: no point
        const std::string_view point = isAdd ? hostAddCompletionLostPoint : hostRemoveCompletionLostPoint;
        const std::size_t index = recorder->nextIndex();
        // A host that reports no location leaves no entry behind, so no receipt is expected for
        // such a removal.
        if (!isAdd && !reportsPreservedLocation) {
            host->setPreservedLocation(std::nullopt);
        } else if (!isAdd) {
            // A place of its own for every removal, to tell the receipts apart.
            std::lock_guard guard(mutex);
            // The first removal gets "preserved-1", the second "preserved-2". This exact string is
            // later compared with the path in the receipt, so both must be spelled alike.
            const std::string path = (temp.path() / ("preserved-" + std::to_string(++removals))).string();
            host->setPreservedLocation(std::filesystem::path(path));
            preserved.push_back(PreservedByHost{path, launch, index, false, false});
        }
        if (recorder->note(point)) {
            // The crash is handed to the host instead of being thrown here, because the observer
            // runs before the host acts: throwing now would model a crash before the change, not a
            // lost answer after it. The name is copied since the closure outlives this call.
            auto crash = [name = std::string(point)] { throw DomainChangeCrash{name}; };
            if (isAdd) {
                host->loseNextAddCompletion(crash);
            } else {
                host->loseNextRemoveCompletion(crash);
            }
        }
    }

    // Called after every durable replacement of a file.
    void fileReplaced(const std::filesystem::path& subject) {
        // Other files go through the same hook; just the receipt tells which preserved place was
        // written down.
        if (subject.filename() != sync_model::MigrationRecoveryReceipt::fileName) return;
        std::ifstream in(subject, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::string path;
        try {
            const auto document = platform::json::parseStrict(bytes.str());
            path = platform::json::JsonView(document).string("preservedPath");
        } catch (const std::exception& error) {
            // Called before the mutex is taken below, since fault() locks it itself.
            fault(std::string("unreadable migration-recovery receipt: ") + error.what());
            return;
        }
        std::lock_guard guard(mutex);
        for (auto& entry : preserved) {
            // The mark stays even if a later receipt replaces this one; the end check finds that
            // case by comparing paths.
            if (entry.path == path) entry.recorded = true;
        }
    }

    // Every call builds a new environment around the same shared sources and folders. The step
    // hook captures this machine, so an environment must not outlive it.
    sync_model::IdentityMigrationEnvironment identity() {
        return sync_model::IdentityMigrationEnvironment{
            random,
            clock,
            boot,
            support,
            group,
            // A crash of the application leaves what it wrote in the file
            // system's cache: the barrier has nothing to add and is skipped.
            sync_model::DurableFileManager(
                trusted_durability::TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; }),
                [this](sync_model::DurableFileStep step, sync_model::DurableStepMoment moment,
                       const std::filesystem::path& subject) {
                    // Before the replacement the path still holds the former receipt or none, so
                    // it is read only once the new one is in place.
                    if (step == sync_model::DurableFileStep::replaceTarget &&
                        moment == sync_model::DurableStepMoment::after) {
                        fileReplaced(subject);
                    }
                })};
    }

    // A crash at `crashIndex` of the current launch: every preserved place
    // not yet in a receipt is lost, which is sound only in the window
    // between the host's answer and the receipt write.
    void crashed(std::size_t crashIndex, DomainChangeCrashSequence& sequence) {
        std::lock_guard guard(mutex);
        for (auto& entry : preserved) {
            // Places already in a receipt survive a crash, and those lost in an earlier window
            // were reported then.
            if (entry.recorded || entry.lostInWindow) continue;
            // Indexes restart with each launch, so the launch must match too. For a removal noted
            // as point 3, a crash at 3 loses the host's answer and one at 4 strikes at the next
            // point, before which no receipt was seen; a crash at 5 with the place still
            // unrecorded is a fault.
            const bool inWindow = entry.launch == launch &&
                                  (crashIndex == entry.hostPointIndex || crashIndex == entry.hostPointIndex + 1);
            if (inWindow) {
                entry.lostInWindow = true;
                sequence.lostPreservedLocations.push_back(entry.path);
            } else {
                // Added directly because the mutex is already held. It goes to the machine's
                // faults, so the run carries on to its end check instead of stopping here.
                faults.push_back("preserved location " + entry.path + " lost at a crash outside the window");
            }
        }
    }
};

// One launch of the application. The member order matters: the registrar's environment is built
// from the identity and the recorder, so both must be initialised before it, and they are
// destroyed after it.
struct CrashApplication {
    sync_model::IdentityMigrationEnvironment identity;
    std::shared_ptr<const CrashLaunchRecorder> recorder;
    DomainRegistrar registrar;

    static sync_model::DomainRegistrarTiming timing() {
        sync_model::DomainRegistrarTiming quick;
        quick.listingDeadlineSeconds = 5.0;
        return quick;
    }

    CrashApplication(CrashMachine& machine, std::shared_ptr<const CrashLaunchRecorder> launchRecorder)
        : identity(machine.identity()),
          recorder(std::move(launchRecorder)),
          registrar(sync_model::DomainRegistrarEnvironment{machine.host, machine.control, identity, machine.log,
                                                           machine.log, timing(), recorder}) {}
};

// Judges the machine after the completing launch, once its application is destroyed. Signed out
// means no drive, a journal at signedOutDomainAbsent and an inactive control state; otherwise the
// drive is the sole domain and the journal and upgrade receipt are gone.
void checkEndState(CrashMachine& machine, bool signedOut, DomainChangeCrashSequence& sequence) {
    auto& faults = sequence.faults;
    const auto& config = DomainChangeCrashHarness::driveConfig();
    const auto identity = machine.identity();
    const auto domains = machine.host->registeredDomains();
    const auto phase = FileProviderIdentityMigration::replacementPhase(identity);
    const auto state = sync_model::FileProviderControlState::read(machine.control);
    if (signedOut) {
        if (machine.isRegistered(config.identifier)) faults.push_back("the drive is still registered");
        if (phase != DomainReplacementPhase::signedOutDomainAbsent) {
            faults.push_back("journal " + (phase ? std::string(rawValue(*phase)) : std::string("none")) +
                             ", expected signedOutDomainAbsent");
        }
        if (!state || state->active) faults.push_back("the control state is not an inactive one");
    } else {
        // The count is tested first, so front() is not read from an empty list.
        if (domains.size() != 1 || domains.front().identifier != config.identifier) {
            faults.push_back(std::to_string(domains.size()) + " registered domains, expected the drive alone");
        } else {
            std::optional<std::string> epoch;
            const auto& info = domains.front().userInfo;
            if (info) {
                if (auto it = info->find(std::string(FileProviderIdentityMigration::domainEpochUserInfoKey));
                    it != info->end()) {
                    epoch = it->second;
                }
            }
            const auto active = FileProviderIdentityMigration::activeRuntimeIdentity(machine.control);
            // A missing value on either side is a fault as well, so two absent identities do not
            // pass as equal.
            if (!epoch || !active || *epoch != *active) {
                faults.push_back("domain epoch " + epoch.value_or("none") + " is not the active runtime identity " +
                                 active.value_or("none"));
            }
        }
        if (phase) faults.push_back("journal left at " + std::string(rawValue(*phase)));
        if (std::filesystem::exists(machine.support / sync_model::LegacyUpgradeReceipt::fileName)) {
            faults.push_back("upgrade receipt left behind");
        }
        if (!sync_model::FileProviderCallbackAliasStore::isHealthy(machine.group)) {
            faults.push_back("callback alias store not healthy");
        }
    }
    using Lease = sync_model::FileProviderLifecycleLease;
    // The application is gone by now, so a lock still held was leaked by one of the launches,
    // crashed ones included.
    if (!lockFileIsFree(machine.control / Lease::lifecycleLockName)) faults.push_back("lifecycle lock held");
    if (!lockFileIsFree(machine.control / Lease::transitionLockName)) faults.push_back("transition lock held");

    // The receipt is one file: what it names now is all that is left.
    std::optional<std::string> receiptNames;
    // Without a receipt file the name stays empty, which differs from every recorded path in the
    // comparison below.
    if (std::ifstream in(machine.support / sync_model::MigrationRecoveryReceipt::fileName, std::ios::binary); in) {
        std::stringstream bytes;
        bytes << in.rdbuf();
        try {
            const auto document = platform::json::parseStrict(bytes.str());
            receiptNames = platform::json::JsonView(document).string("preservedPath");
        } catch (const std::exception& error) {
            faults.push_back(std::string("unreadable migration-recovery receipt: ") + error.what());
        }
    }
    std::lock_guard guard(machine.mutex);
    for (const auto& entry : machine.preserved) {
        if (!entry.recorded && !entry.lostInWindow) {
            faults.push_back("no migration-recovery receipt for " + entry.path);
        } else if (entry.recorded && receiptNames != entry.path) {
            faults.push_back("the migration-recovery receipt for " + entry.path + " was replaced by one for " +
                             receiptNames.value_or("nothing"));
        }
    }
    faults.insert(faults.end(), machine.faults.begin(), machine.faults.end());
}

}  // namespace

// Walks the two parallel lists together: a crash at point P with index 2 gives "[crash P (#2)]",
// and a run without crashes gives "[]".
std::string DomainChangeCrashSequence::describe() const {
    std::string text = "[";
    for (std::size_t i = 0; i < crashes.size(); ++i) {
        if (i) text += ", ";
        text += "crash " + crashes[i] + " (#" + std::to_string(crashIndexes[i]) + ")";
    }
    return text + "]";
}

DomainChangeCrashHarness::DomainChangeCrashHarness(DomainChangeCrashScenario scenario,
                                                   DomainChangeNextLaunch nextLaunch)
    : scenario_(std::move(scenario)), nextLaunch_(std::move(nextLaunch)) {}

const sync_model::DomainConfig& DomainChangeCrashHarness::driveConfig() {
    // Static, because callers keep references to it across launches.
    static const sync_model::DomainConfig config{std::string(sync_model::DomainConfig::driveIdentifier), "Quillbank",
                                                 "TEAM.com.vorne.orvel", false};
    return config;
}

// Signing out is tested first, since a finished sign-out leaves a phase in the journal too, which
// the second branch would take for a replacement to resume. With neither, the launch registers as
// usual.
void DomainChangeCrashHarness::applicationNextLaunch(const DomainChangeLaunch& launch, bool signedOut) {
    const DomainRegistrar::Callback quiesce = [] {};
    const DomainRegistrar::Callback available = [] {};
    if (signedOut) {
        launch.registrar.removeOnUninstall(launch.config, nullptr, quiesce);
    } else if (const auto phase = FileProviderIdentityMigration::replacementPhase(launch.identity)) {
        launch.registrar.resumeReplacement(launch.config, *phase, nullptr, quiesce, available);
    } else {
        launch.registrar.registerOnLaunch(launch.config, nullptr, quiesce, available);
    }
}

// Plays the operation as launch 0 and the next launch after each crash. With indexes {2, 0},
// launch 0 crashes at its third point, launch 1 at its first, and launch 2 runs uncrashed and is
// followed by the end check.
DomainChangeCrashSequence DomainChangeCrashHarness::run(const std::vector<std::size_t>& crashIndexes) const {
    DomainChangeCrashSequence sequence;
    CrashMachine machine;
    machine.reportsPreservedLocation = scenario_.hostReportsPreservedLocation;
    const auto& config = driveConfig();
    if (scenario_.prepare) {
        // A null recorder means that the setup is neither numbered nor crashed, so index 0 belongs
        // to the operation itself.
        CrashApplication setup(machine, nullptr);
        try {
            scenario_.prepare(DomainChangeLaunch{setup.registrar, config, setup.identity, machine.control, *machine.host});
        } catch (const std::exception& error) {
            sequence.faults.push_back(std::string("preparation failed: ") + error.what());
            return sequence;
        }
        machine.host->clearCalls();
    }
    // Needs no bound: the launch past the last index has no crash to take, so it either completes
    // and leaves the loop or fails and returns.
    for (std::size_t launch = 0;; ++launch) {
        std::optional<std::size_t> crashIndex;
        if (launch < crashIndexes.size()) crashIndex = crashIndexes[launch];
        auto recorder = std::make_shared<const CrashLaunchRecorder>(crashIndex);
        bool completed = false;
        {
            // Set before the application is built, so host calls made while it is being
            // constructed are already attributed to this launch.
            machine.launch = launch;
            machine.recorder = recorder.get();
            // The application side lives exactly as long as this scope.
            CrashApplication application(machine, recorder);
            const DomainChangeLaunch view{application.registrar, config, application.identity, machine.control,
                                          *machine.host};
            try {
                if (launch == 0) {
                    scenario_.operation(view);
                } else {
                    nextLaunch_(view, scenario_.signedOut);
                }
                completed = true;
            } catch (const DomainChangeCrash& crash) {
                sequence.crashes.push_back(crash.point);
                // A crash is raised only at a chosen point, so the index is present here.
                sequence.crashIndexes.push_back(*crashIndex);
            } catch (const std::exception& error) {
                sequence.faults.push_back("launch " + std::to_string(launch) + " failed: " + error.what());
            }
            // Cleared inside the scope, so host calls during the application's teardown add no
            // points and the pointer does not outlast the recorder.
            machine.recorder = nullptr;
        }
        sequence.points.push_back(recorder->points());
        // A loss armed for a call that did not complete in this launch would otherwise strike in
        // the next one or in a launch meant to be uncrashed.
        machine.host->loseNextAddCompletion(nullptr);
        machine.host->loseNextRemoveCompletion(nullptr);
        if (!sequence.faults.empty()) return sequence;
        if (completed) {
            // The launch ended by itself although a crash was chosen: with five points, 0 to 4,
            // index 5 is such a case. It is a fault, since the sequence asked for was not the one
            // tested.
            if (crashIndex) {
                sequence.faults.push_back("launch " + std::to_string(launch) + " has no point #" +
                                          std::to_string(*crashIndex));
                return sequence;
            }
            break;
        }
        machine.crashed(*crashIndex, sequence);
    }
    checkEndState(machine, scenario_.signedOut, sequence);
    return sequence;
}

// Searches depth first. If every launch reached three points, depth 2 would take 1 + 3 + 9 = 13
// runs, so the cost grows with the power of the depth.
std::vector<DomainChangeCrashSequence> DomainChangeCrashHarness::explore(std::size_t depth) const {
    std::vector<DomainChangeCrashSequence> sequences;
    // The inner braces are one empty crash list, the run without crashes that reveals the
    // operation's points; an empty outer list would explore nothing.
    std::vector<std::vector<std::size_t>> pending{{}};
    while (!pending.empty()) {
        const auto crashes = std::move(pending.back());
        pending.pop_back();
        auto sequence = run(crashes);
        // Equal to crashes + 1 when the run got to the launch after its last crash. A run that
        // stopped earlier, or failed in preparation, has no such launch to extend.
        if (crashes.size() < depth && sequence.points.size() == crashes.size() + 1) {
            const auto& completing = sequence.points.back();
            // Pushed from the highest index down, so that the lowest is taken from the back first
            // and sequences come out in ascending order.
            for (std::size_t index = completing.size(); index-- > 0;) {
                auto next = crashes;
                next.push_back(index);
                pending.push_back(std::move(next));
            }
        }
        sequences.push_back(std::move(sequence));
    }
    return sequences;
}

}  // namespace orvel::test_support
