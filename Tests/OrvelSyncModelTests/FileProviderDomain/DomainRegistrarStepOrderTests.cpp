/*
 * Pins the order in which a DomainRegistrar changes durable state, calls the host and runs the
 * caller's hooks, for registration and for removal. A file manager with an observer and a host
 * observer both feed one event list, and a test compares the whole list, so an added, missing or
 * moved step fails. Further tests cover an alias store that cannot be reset, the default wait
 * times, and a host that never answers a listing.
 */
#include <dirent.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainReplacementJournal.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderControlState.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/LegacyUpgradeReceipt.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationRecoveryReceipt.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DomainRegistrarTesting.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::domain_registrar_step_order_tests {
namespace {

using platform::file_provider::FakeFileProviderCall;
using platform::file_provider::FileProviderDomain;
using testing::DomainRegistrarFixture;
using testing::isLocked;
using Migration = FileProviderIdentityMigration;
using Phase = DomainReplacementPhase;
using Kind = FakeFileProviderCall::Kind;

constexpr const char* kDrive = "com.vorne.orvel.drive";

// The registrar with every durable change of the control plane (control
// state, journal, receipts) and every host call noted in one sequence, with
// the caller's hooks noting themselves in it too.
class RegistrarStepOrder : public ::testing::Test, protected DomainRegistrarFixture {
protected:
    platform::bundle::ScopedMainBundle bundle{
        platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
    DomainConfig config = DomainConfig::quillbankWithTeamID("TEAM");
    // Guards events, because a listing can run on a read thread of its own while the test thread
    // notes other steps.
    std::mutex mutex;
    std::vector<std::string> events;

    void note(std::string event) {
        std::lock_guard guard(mutex);
        events.push_back(std::move(event));
    }

    // Takes the environment by value and swaps in the observing file manager, leaving the
    // fixture's own environment untouched. The observers refer to this fixture, so the returned
    // registrar must not outlive it.
    std::unique_ptr<DomainRegistrar> tracingRegistrar(DomainRegistrarEnvironment tracedEnvironment) {
        tracedEnvironment.identity.fileManager = DurableFileManager(
            DurableFileManager::standard().barrier(),
            [this](DurableFileStep step, DurableStepMoment moment, const std::filesystem::path& subject) {
                // Steps are reported at more than one moment. Waiting for the one after the step
                // avoids double entries and means the state read back below is already the new
                // one.
                if (moment != DurableStepMoment::after) return;
                const auto name = subject.filename().string();
                if (step == DurableFileStep::replaceTarget && name == DomainReplacementJournal::fileName) {
                    // The new phase is read back from disk, so the trace shows what was stored and
                    // not what the registrar meant to store. The name of the replaced file alone
                    // would not tell two journal writes apart.
                    const auto phase = Migration::replacementPhase(environment);
                    note("journal " + (phase ? std::string(rawValue(*phase)) : std::string("unreadable")));
                } else if (step == DurableFileStep::replaceTarget && name == FileProviderControlState::fileName) {
                    note(std::string("control ") + (Migration::isActivated(std::nullopt, control) ? "active" : "inactive"));
                } else if (step == DurableFileStep::replaceTarget) {
                    note("write " + name);
                } else if (step == DurableFileStep::remove) {
                    note("remove " + name);
                }
            });
        host->setCallObserver([this](const FakeFileProviderCall& call) {
            // Noted by kind alone, which keeps the arguments of the added domain out of the
            // expected trace.
            if (call.kind == Kind::addDomain) {
                note("addDomain");
            } else {
                note(call.text());
            }
        });
        return std::make_unique<DomainRegistrar>(std::move(tracedEnvironment));
    }
    // The name is copied into the callback, since the parameter is gone by the time the registrar
    // runs it.
    DomainRegistrar::Callback hook(std::string name) {
        return [this, name] { note(name); };
    }
    // Returns a copy made under the lock, so the comparison works on a list that no longer
    // changes.
    std::vector<std::string> trace() {
        std::lock_guard guard(mutex);
        return events;
    }
};

TEST_F(RegistrarStepOrder, RegistrationCoreSteps) {
    // An output stream does not create missing folders, so without this the receipt below would
    // not be written and there would be nothing to remove.
    std::filesystem::create_directories(support);
    std::ofstream(support / LegacyUpgradeReceipt::fileName) << "{}";
    const auto traced = tracingRegistrar(registrarEnvironment());
    EXPECT_EQ(traced->registerKnownAbsent(config, nullptr, hook("quiesceRuntime"), hook("afterDomainAvailable")),
              DomainRegistrationDecision::register_(config));
    // The control state goes inactive before the journal or the host is touched and becomes active
    // after the domain has been listed again. The journal is deleted last, so a run that stops
    // after the first journal entry and before that deletion leaves a phase behind that tells how
    // far it got.
    EXPECT_EQ(trace(), (std::vector<std::string>{
                           "getDomains",
                           "control inactive",
                           "journal domainAbsent",
                           "quiesceRuntime",
                           "addDomain",
                           "journal domainAddedAwaitingRuntime",
                           "afterDomainAvailable",
                           "getDomains",
                           "control active",
                           "remove .quillbank-file-provider-control-upgrade.json",
                           "remove .quillbank-file-provider-domain-replacement.json",
                       }));
}

TEST_F(RegistrarStepOrder, RemovalOfARegisteredDriveSteps) {
    host->setRegisteredDomains({{kDrive, "Quillbank", std::nullopt}});
    host->setPreservedLocation(std::filesystem::path("/home/u/Drive (Preserved)"));
    const auto traced = tracingRegistrar(registrarEnvironment());
    traced->removeOnUninstall(config, nullptr, hook("quiesceRuntime"));
    // The recovery receipt is written between the host's removal and the final phase. If the run
    // stops at the receipt, the journal still says prepared, so the removal does not look finished
    // while the preserved location is unrecorded.
    EXPECT_EQ(trace(), (std::vector<std::string>{
                           "getDomains",
                           "control inactive",
                           "journal prepared",
                           "quiesceRuntime",
                           "getDomains",
                           "removeDomain com.vorne.orvel.drive 'Quillbank' preserveDirtyUserData",
                           "write .quillbank-file-provider-migration-recovery.json",
                           "journal signedOutDomainAbsent",
                       }));
}

TEST_F(RegistrarStepOrder, RemovalOfAnAbsentDriveSteps) {
    const auto traced = tracingRegistrar(registrarEnvironment());
    traced->removeOnUninstall(config, nullptr, hook("quiesceRuntime"));
    // The final phase is journalled before the hook here, the reverse of the registered case,
    // where the hook runs at prepared and the final phase comes last.
    EXPECT_EQ(trace(), (std::vector<std::string>{
                           "getDomains",
                           "control inactive",
                           "journal signedOutDomainAbsent",
                           "quiesceRuntime",
                       }));
}

// Without the main app-group container the callback alias store cannot be
// reset: the registration stops after adding the domain, the removal before
// journalling anything, each with the store's error and its locks free.
TEST_F(RegistrarStepOrder, AnAliasStoreThatCannotBeResetStopsAtItsStep) {
    struct Case {
        const char* name;
        bool removal;
        std::optional<Phase> phase;
        // One in both rows for different reasons: registration has just added the domain, while
        // removal has not yet touched the one set up beforehand.
        std::size_t domains;
        // Registration gets past quiescing but stops before announcing the domain as available;
        // removal stops before its first hook.
        std::vector<std::string> hooks;
    };
    const std::vector<Case> cases = {
        {"registration", false, Phase::domainAddedAwaitingRuntime, 1, {"quiesceRuntime"}},
        {"removal", true, std::nullopt, 1, {}},
    };
    for (const auto& c : cases) {
        DomainRegistrarFixture fresh;
        if (c.removal) fresh.host->setRegisteredDomains({{kDrive, "Quillbank", std::nullopt}});
        auto noGroup = fresh.registrarEnvironment();
        // Just the group container is taken away. The control state can still be written, which is
        // why both rows end with an epoch present and not activated.
        noGroup.identity.appGroupContainer = std::nullopt;
        const DomainRegistrar registrar(noGroup);
        std::vector<std::string> hooks;
        const auto quiesce = [&] { hooks.push_back("quiesceRuntime"); };
        const auto available = [&] { hooks.push_back("afterDomainAvailable"); };
        try {
            if (c.removal) {
                registrar.removeOnUninstall(config, nullptr, quiesce);
            } else {
                registrar.registerKnownAbsent(config, nullptr, quiesce, available);
            }
            ADD_FAILURE() << c.name;
        } catch (const FileProviderCallbackAliasError& error) {
            EXPECT_EQ(error, FileProviderCallbackAliasError::appGroupUnavailable()) << c.name;
        }
        EXPECT_EQ(hooks, c.hooks) << c.name;
        EXPECT_EQ(Migration::replacementPhase(fresh.environment), c.phase) << c.name;
        EXPECT_EQ(fresh.host->registeredDomains().size(), c.domains) << c.name;
        EXPECT_TRUE(Migration::currentEpoch(fresh.control)) << c.name;
        EXPECT_FALSE(Migration::isActivated(std::nullopt, fresh.control)) << c.name;
        EXPECT_FALSE(isLocked(fresh.lifecycleLock())) << c.name;
        EXPECT_FALSE(isLocked(fresh.transitionLock())) << c.name;
    }
}

// A default-constructed timing holds the production values. Twenty admission reads 100 ms apart,
// for example, spread over about two seconds, so a change to either number shifts how long a
// caller may wait.
TEST_F(RegistrarStepOrder, ProductionWaitsAreThoseOfTheDriveHost) {
    const DomainRegistrarTiming production;
    EXPECT_EQ(production.listingAttempts, 3);
    EXPECT_EQ(production.listingDeadlineSeconds, 5.0);
    EXPECT_EQ(production.listingPause, std::chrono::milliseconds(250));
    EXPECT_EQ(production.admissionReads, 20);
    EXPECT_EQ(production.admissionPause, std::chrono::milliseconds(100));
}

// Linux lists one entry per thread of the process in this directory; names starting with a dot are
// the directory links and are skipped. The result is 0 if the directory cannot be opened.
std::size_t threadCount() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(tasks);
    }
    return count;
}

// A host that never answers keeps one read in flight; every later listing
// waits on it instead of starting a thread of its own.
TEST_F(RegistrarStepOrder, AHostThatNeverAnswersHoldsOneReadThreadAtMost) {
    host->holdListings(true);
    // Counted before the first listing, so the read thread that listing starts falls within the
    // allowance of one.
    const auto before = threadCount();
    for (int listing = 0; listing < 5; ++listing) {
        try {
            registrar->registeredIdentifiers();
            ADD_FAILURE() << listing;
        } catch (const DomainRegistrationError& error) {
            // All five callers give up with the same error. The first starts the read and the
            // other four join it, which is why the host sees a single getDomains call.
            EXPECT_EQ(error, DomainRegistrationError::queryFailed("expired")) << listing;
        }
    }
    EXPECT_LE(threadCount(), before + 1);
    EXPECT_EQ(host->callCount(Kind::getDomains), 1u);
    EXPECT_EQ(registrar->domainListProbe().waitingCallers(), 0u) << "expired callers leave no waiter behind";

    // Once the host lets go of the read, the thread ends and the next
    // listing reads afresh.
    host->abandonHeldListings();
    while (!registrar->domainListProbe().isIdle()) std::this_thread::yield();
    // Released after the probe has gone idle. A listing made earlier could join the abandoned read
    // instead of starting its own, and the count of two calls below would not hold.
    host->holdListings(false);
    EXPECT_TRUE(registrar->registeredIdentifiers().empty());
    EXPECT_EQ(host->callCount(Kind::getDomains), 2u);
}

}  // namespace
}  // namespace orvel::sync_model::domain_registrar_step_order_tests
