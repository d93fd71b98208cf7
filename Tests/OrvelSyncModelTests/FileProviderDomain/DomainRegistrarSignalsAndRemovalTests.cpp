/*
 * Runs a DomainRegistrar against a fake File Provider host and compares the host calls, log
 * records, standard error lines and files on disk that result. The first fixture covers signalling
 * and eviction, where a failure ends in a completion value or a message. The second builds on it
 * for uninstall, where a failure is thrown and the order of steps matters, so host calls and the
 * caller's quiesce hook write into one event list. Uninstall tests also read back the control
 * state, the replacement journal and the recovery receipt, since these are what a later launch
 * finds.
 */
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationRecoveryReceipt.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DomainRegistrarTesting.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::domain_registrar_signals_and_removal_tests {
namespace {

using platform::file_provider::FakeFileProviderCall;
using platform::file_provider::FakeFileProviderSystem;
using platform::file_provider::FileProviderDomain;
using platform::file_provider::FileProviderError;
using platform::log::Level;
using testing::DomainRegistrarFixture;
using testing::isLocked;
using Migration = FileProviderIdentityMigration;
using Phase = DomainReplacementPhase;
using Kind = FakeFileProviderCall::Kind;
using Availability = FakeFileProviderSystem::ManagerAvailability;

// Expected host call texts below spell this identifier out, so changing it here alone makes them
// disagree.
constexpr const char* kDrive = "com.vorne.orvel.drive";

// A file that cannot be opened yields an empty string, not an error, so a search in the result
// then finds nothing and the calling check fails.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Inherits the registrar fixture as protected, so test bodies reach its host, log, registrar and
// paths directly. Members are initialised in declaration order: the scoped bundle, which supplies
// the display name Quillbank, is in place before the configuration is built and goes away after
// it.
class RegistrarSignals : public ::testing::Test, protected DomainRegistrarFixture {
protected:
    platform::bundle::ScopedMainBundle bundle{
        platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
    DomainConfig config = DomainConfig::quillbankWithTeamID("TEAM");

    // Returns the messages of one level in the order they were logged. The subsystem and category
    // are checked for all records before the level filter, so a record of another level with a
    // wrong category fails the test too.
    std::vector<std::string> logLines(Level level) const {
        std::vector<std::string> lines;
        for (const auto& record : log->records()) {
            EXPECT_EQ(record.subsystem, "com.vorne.orvel.app");
            EXPECT_EQ(record.category, "signal");
            if (record.level == level) lines.push_back(record.message);
        }
        return lines;
    }
};

// Signalling the working set reports its outcome through a bool: false both when no manager exists
// and when the host returns an error. The two differ in the log, where a missing manager is a
// notice and a host error is an error that is repeated on standard error with an "orvel: " prefix.
TEST_F(RegistrarSignals, SignalEnumeratorsCases) {
    struct Case {
        const char* name;
        Availability managers;
        std::optional<FileProviderError> error;
        // The value handed to the completion, not whether the completion ran; it runs in all three
        // rows.
        bool completed;
        std::vector<std::string> defaultLines;
        std::vector<std::string> errorLines;
        std::vector<std::string> standardErrorLines;
    };
    const std::vector<Case> cases = {
        {"no manager",
         Availability::never,
         std::nullopt,
         false,
         {"signalEnumerators: NO NSFileProviderManager for domain (unsigned/dev or unregistered)"},
         {},
         {}},
        {"signalled", Availability::always, std::nullopt, true, {"signalEnumerators: signaling workingSet"}, {}, {}},
        {"host error",
         Availability::always,
         FileProviderError::operationFailed("no enumerator"),
         false,
         {"signalEnumerators: signaling workingSet"},
         {"signalEnumerator(workingSet) error: the drive host reported a failure: no enumerator"},
         {"orvel: signalEnumerator(workingSet) error: the drive host reported a failure: no enumerator"}},
    };
    for (const auto& c : cases) {
        // The rows share one fixture. Without clearing, the host error row would find two
        // "signaling workingSet" notices, its own and the one from the row before.
        log->clear();
        standardError->clear();
        host->clearCalls();
        host->setManagerAvailability(c.managers);
        host->setSignalError(c.error);
        std::vector<bool> completions;
        registrar->signalEnumerators(config, [&](bool ok) { completions.push_back(ok); });
        // Comparing with a one-element vector checks the count as well as the value: a completion
        // that has not run by the time the call returns, or that runs twice, fails here.
        EXPECT_EQ(completions, std::vector<bool>{c.completed}) << c.name;
        EXPECT_EQ(logLines(Level::notice), c.defaultLines) << c.name;
        EXPECT_EQ(logLines(Level::error), c.errorLines) << c.name;
        EXPECT_EQ(standardError->messages(), c.standardErrorLines) << c.name;
        // The manager has to be obtained before anything can be signalled, so the exact call pair
        // is expected just for the rows that have one.
        if (c.managers == Availability::always) {
            const std::vector<std::string> expected = {"manager com.vorne.orvel.drive",
                                                       "signalEnumerator com.vorne.orvel.drive NSFileProviderWorkingSetContainerItemIdentifier"};
            EXPECT_EQ(host->callTexts(), expected) << c.name;
        }
    }
}

TEST_F(RegistrarSignals, TheRootIsSignalledOnlyAfterActivation) {
    // With a manager on offer, the refusal below can come from nothing but the control state not
    // being activated.
    host->setManagerAvailability(Availability::always);
    registrar->signalRootEnumeratorAfterActivation(config);
    EXPECT_EQ(logLines(Level::error),
              std::vector<std::string>{"signalRootEnumeratorAfterActivation refused before lifecycle activation"});
    EXPECT_EQ(host->callCount(Kind::signalEnumerator), 0u) << "no signal although the manager exists";

    // Deactivating hands out the epoch that activation then takes, so these two calls in this
    // order are how a test reaches the activated state.
    const auto epoch = Migration::deactivate(control, environment);
    Migration::activate(epoch, control, environment);
    // Drops the refusal logged above. The error check further down expects exactly one line and
    // would otherwise see the refusal as its first.
    log->clear();
    registrar->signalRootEnumeratorAfterActivation(config);
    EXPECT_EQ(logLines(Level::notice),
              std::vector<std::string>{"signalRootEnumeratorAfterActivation: signaling rootContainer"});
    // The call list has not been cleared since the start of the test, so just its last entry is
    // compared.
    EXPECT_EQ(host->callTexts().back(), "signalEnumerator com.vorne.orvel.drive NSFileProviderRootContainerItemIdentifier");
    EXPECT_TRUE(standardError->messages().empty()) << "success is silent";

    // The log is deliberately kept here: the successful signal added a notice but no error, so the
    // next error found must come from this failure.
    host->setSignalError(FileProviderError::operationFailed("gone"));
    registrar->signalRootEnumeratorAfterActivation(config);
    EXPECT_EQ(logLines(Level::error), std::vector<std::string>{"signalEnumerator(rootContainer) error: the drive host "
                                                               "reported a failure: gone"});
    EXPECT_EQ(standardError->messages(), std::vector<std::string>{"orvel: signalEnumerator(rootContainer) error: the "
                                                                  "drive host reported a failure: gone"});

    log->clear();
    host->setManagerAvailability(Availability::never);
    registrar->signalRootEnumeratorAfterActivation(config);
    EXPECT_EQ(logLines(Level::notice),
              std::vector<std::string>{"signalRootEnumeratorAfterActivation: NO NSFileProviderManager"});
}

// Eviction passes the host's error itself to the completion instead of a bool. A missing manager
// gives the completion no error, the same as a successful eviction, and leaves standard error
// empty.
TEST_F(RegistrarSignals, EvictionCases) {
    struct Case {
        const char* name;
        Availability managers;
        std::optional<FileProviderError> error;
        std::vector<std::string> standardErrorLines;
    };
    const std::vector<Case> cases = {
        {"no manager", Availability::never, std::nullopt, {}},
        {"evicted", Availability::always, std::nullopt, {}},
        {"host error",
         Availability::always,
         FileProviderError::operationFailed("in use"),
         {"orvel: evictItem(rootContainer) error: the drive host reported a failure: in use"}},
    };
    for (const auto& c : cases) {
        standardError->clear();
        host->setManagerAvailability(c.managers);
        host->setEvictError(c.error);
        std::vector<std::optional<FileProviderError>> completions;
        registrar->evictDriveContent(config, [&](std::optional<FileProviderError> e) { completions.push_back(e); });
        // The outer vector counts the completions and the inner optional holds the result, so a
        // single empty optional means one call without an error, which differs from no call at
        // all.
        EXPECT_EQ(completions, std::vector<std::optional<FileProviderError>>{c.error}) << c.name;
        EXPECT_EQ(standardError->messages(), c.standardErrorLines) << c.name;
        // Shows that the completion may be left out. It comes after the checks of this row, and a
        // line it puts on standard error is cleared at the start of the next one.
        registrar->evictDriveContent(config);  // without a completion
    }
    EXPECT_TRUE(log->records().empty()) << "eviction does not log";
}

TEST_F(RegistrarSignals, EachCallReachesTheManagerOfAFreshDomainAndItsContainer) {
    // The registered domain carries an epoch and another display name: the
    // manager is still asked for with the configuration's identifier and
    // display name and no user information.
    host->setRegisteredDomains({{kDrive, "Orvel", FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "e"}}}});
    // The root signal is refused while the control state is inactive, so without this activation
    // its row would produce no signal call.
    const auto epoch = Migration::deactivate(control, environment);
    Migration::activate(epoch, control, environment);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string hostCall;
    };
    // The lambdas refer to the fixture and run later in the loop, after the call list has been
    // cleared, so that each row sees its own calls alone.
    const std::vector<Case> cases = {
        {"signalEnumerators", [&] { registrar->signalEnumerators(config, [](bool) {}); },
         "signalEnumerator com.vorne.orvel.drive NSFileProviderWorkingSetContainerItemIdentifier"},
        {"signalRootEnumeratorAfterActivation", [&] { registrar->signalRootEnumeratorAfterActivation(config); },
         "signalEnumerator com.vorne.orvel.drive NSFileProviderRootContainerItemIdentifier"},
        {"evictDriveContent", [&] { registrar->evictDriveContent(config); },
         "evictItem com.vorne.orvel.drive NSFileProviderRootContainerItemIdentifier"},
    };
    for (const auto& c : cases) {
        host->clearCalls();
        c.call();
        const auto calls = host->calls();
        // A fatal check, because the lines below index the first two calls and would read past the
        // end of a shorter list.
        ASSERT_EQ(calls.size(), 2u) << c.name;
        EXPECT_EQ(calls[0].kind, Kind::manager) << c.name;
        // The registered domain is named Orvel and has user information; the one asked for here
        // has the bundle's name Quillbank and none. A registrar that passed on the listed domain
        // would fail this comparison.
        EXPECT_EQ(calls[0].domain, (FileProviderDomain{kDrive, "Quillbank", std::nullopt})) << c.name;
        EXPECT_EQ(calls[1].text(), c.hostCall) << c.name;
    }
}

// Adds an ordered record of what happens during an uninstall. Tests that build a separate fixture
// named fresh use that fixture's host, which has no observer here, so their calls do not land in
// events.
class RegistrarRemoval : public RegistrarSignals {
protected:
    // Host calls and hook notes share this vector; their relative order is what the tests compare.
    std::vector<std::string> events;

    void SetUp() override {
        host->setCallObserver([this](const FakeFileProviderCall& call) { events.push_back(call.text()); });
    }
    std::optional<Phase> journal() const { return Migration::replacementPhase(environment); }
    // The caller's quiesce hook: notes the state of the control plane it meets.
    DomainRegistrar::Callback quiesce() {
        // The state is sampled when the registrar runs the hook, not when the hook is made, so the
        // note tells which steps were already finished by then. A journal without a phase is
        // written as "none".
        return [this] {
            const auto phase = journal();
            events.push_back(std::string("quiesce journal=") + (phase ? std::string(rawValue(*phase)) : "none") +
                             " active=" + (Migration::isActivated(std::nullopt, control) ? "yes" : "no") +
                             " lifecycle=" + (isLocked(lifecycleLock()) ? "locked" : "free") +
                             " aliasStore=" + (FileProviderCallbackAliasStore::isHealthy(group) ? "healthy" : "bad"));
        };
    }
    // The receipt's place in the support directory, as opposed to the one of the same name in the
    // group folder, which the first removal test expects to stay absent.
    std::filesystem::path fallbackReceipt() const { return support / MigrationRecoveryReceipt::fileName; }
};

// The full removal, starting from an activated drive with a damaged alias store. Before the hook
// runs, the control state is deactivated, the alias store is reset and the journal says prepared;
// the host is asked to remove the domain after that.
TEST_F(RegistrarRemoval, RemovesARegisteredDriveKeepingUnsynchronisedData) {
    const auto epoch = Migration::deactivate(control, environment);
    Migration::activate(epoch, control, environment);
    // The temporary stream closes at the end of this statement, so the malformed content is on
    // disk before the removal starts. The hook's later "aliasStore=healthy" therefore shows that
    // the store was reset first.
    std::ofstream(group / FileProviderCallbackAliasStoreFile::fileName) << "{broken";
    host->setRegisteredDomains({{kDrive, "Orvel", FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", epoch}}}});
    host->setPreservedLocation(std::filesystem::path("/home/u/Drive (Preserved)"));

    registrar->removeOnUninstall(config, nullptr, quiesce());

    // The domains are listed a second time after the hook, because the registration may have
    // changed while the caller was quiescing. The lifecycle lock is held while the hook runs and
    // is free again once the removal returns.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "getDomains",
                          "quiesce journal=prepared active=no lifecycle=locked aliasStore=healthy",
                          "getDomains",
                          // The stale registered display name is used, and the user's changes are kept.
                          "removeDomain com.vorne.orvel.drive 'Orvel' preserveDirtyUserData",
                      }));
    EXPECT_TRUE(host->registeredDomains().empty());
    EXPECT_EQ(journal(), Phase::signedOutDomainAbsent);
    EXPECT_NE(Migration::currentEpoch(control), epoch) << "a fresh epoch that belongs to no domain";
    EXPECT_FALSE(Migration::isActivated(std::nullopt, control));
    // The file is searched as plain text, so the path has to appear in it with its slashes
    // unescaped.
    EXPECT_NE(readFile(fallbackReceipt()).find("/home/u/Drive (Preserved)"), std::string::npos)
        << "the preserved location is recorded in the support directory";
    EXPECT_FALSE(std::filesystem::exists(group / MigrationRecoveryReceipt::fileName));
    EXPECT_FALSE(isLocked(lifecycleLock()));
    EXPECT_FALSE(isLocked(transitionLock()));
}

// The removal reaches its final phase without a receipt when the host reports no preserved
// location. The quiesce hook is left out here, so it is optional.
TEST_F(RegistrarRemoval, NothingIsRecordedWhenTheHostPreservedNothing) {
    host->setRegisteredDomains({{kDrive, "Quillbank", std::nullopt}});
    registrar->removeOnUninstall(config, nullptr);
    EXPECT_FALSE(std::filesystem::exists(fallbackReceipt()));
    EXPECT_EQ(journal(), Phase::signedOutDomainAbsent);
}

// With no drive to remove, the journal goes straight to signedOutDomainAbsent before the hook,
// instead of prepared. There is no second listing and no removal call, yet the epoch is still
// replaced.
TEST_F(RegistrarRemoval, AnAbsentDriveIsStillDeactivatedJournalledAndQuiescedInThatOrder) {
    const auto epoch = Migration::deactivate(control, environment);
    Migration::activate(epoch, control, environment);
    host->setRegisteredDomains({{"other", "Other", std::nullopt}});
    registrar->removeOnUninstall(config, nullptr, quiesce());
    EXPECT_EQ(events, (std::vector<std::string>{
                          "getDomains",
                          "quiesce journal=signedOutDomainAbsent active=no lifecycle=locked aliasStore=healthy",
                      }));
    EXPECT_NE(Migration::currentEpoch(control), epoch);
    EXPECT_EQ(host->registeredDomains().size(), 1u) << "other domains are never removed";
    EXPECT_FALSE(isLocked(lifecycleLock()));
}

TEST_F(RegistrarRemoval, ADomainRemovedBySomeoneElseBetweenTheListingsIsNoError) {
    host->setRegisteredDomains({{kDrive, "Quillbank", std::nullopt}});
    // The first listing still contains the drive, so the removal takes the path for a registered
    // drive; the second listing, after the hook, no longer does.
    host->removeAfterListings(kDrive, 1);
    registrar->removeOnUninstall(config, nullptr, quiesce());
    EXPECT_EQ(host->callCount(Kind::removeDomain), 0u);
    EXPECT_EQ(journal(), Phase::signedOutDomainAbsent);
}

TEST_F(RegistrarRemoval, TheDomainIsRemovedUnderTheConfiguredIdentifier) {
    // The configured identifier in decomposed form, registered as configured:
    // the host is asked to remove exactly that identifier, not a normalised
    // spelling of it.
    auto decomposed = config;
    // An e followed by a combining acute accent, two bytes in UTF-8. The composed spelling would
    // be the bytes C3 A9 in place of the e and the accent, and a byte comparison tells the two
    // apart.
    decomposed.identifier = "cafe\xCC\x81";
    host->setRegisteredDomains({{"cafe\xCC\x81", "Orvel", std::nullopt}});
    registrar->removeOnUninstall(decomposed, nullptr);
    // The space after the last hex escape matters: a hex digit directly behind it would be read as
    // part of the escape.
    EXPECT_EQ(host->callTexts().back(), "removeDomain cafe\xCC\x81 'Orvel' preserveDirtyUserData");
    EXPECT_TRUE(host->registeredDomains().empty());
    EXPECT_EQ(journal(), Phase::signedOutDomainAbsent);
}

// Once the hook has run, a refused removal and a failed listing both surface as removeFailed with
// the underlying error's text inside. The journal stays at prepared and the domain stays
// registered.
TEST_F(RegistrarRemoval, FailuresInsideTheRemovalAreRemoveFailed) {
    struct Case {
        const char* name;
        bool failListing;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"host refuses the removal", false,
         "uninstall remove of 'com.vorne.orvel.drive': the drive host reported a failure: denied"},
        {"second listing fails", true,
         "uninstall remove of 'com.vorne.orvel.drive': Could not read the registered File Provider domains: the drive "
         "host reported a failure: busy. Drive registration aborted (not faked) \xE2\x80\x94 docs/32 M3."},
    };
    for (const auto& c : cases) {
        // A failed removal leaves a prepared journal and possibly an unused armed failure behind,
        // so each row gets its own fixture.
        DomainRegistrarFixture fresh;
        fresh.host->setRegisteredDomains({{kDrive, "Quillbank", std::nullopt}});
        // Armed in both rows. In the listing row the removal is never reached, which is why its
        // detail says busy and not denied.
        fresh.host->failNextRemove(FileProviderError::operationFailed("denied"));
        const auto quiesceHook = [&] {
            // Armed from inside the hook so that the first listing, which precedes it, succeeds.
            // Three failures in a row are used because a single one could be hidden by a retry.
            if (c.failListing) fresh.host->failNextListings(FileProviderError::operationFailed("busy"), 3);
        };
        try {
            fresh.registrar->removeOnUninstall(config, nullptr, quiesceHook);
            // Non-fatal, so the checks after the catch block still run and show what state the
            // removal left.
            ADD_FAILURE() << c.name;
        } catch (const DomainRegistrationError& error) {
            EXPECT_EQ(error, DomainRegistrationError::removeFailed(c.detail)) << c.name;
            EXPECT_EQ(error.description(),
                      "Failed to remove the Quillbank drive domain on uninstall: " + c.detail + " (docs/32 M3).");
        }
        EXPECT_EQ(Migration::replacementPhase(fresh.environment), Phase::prepared) << c.name;
        EXPECT_EQ(fresh.host->registeredDomains().size(), 1u) << c.name;
        EXPECT_FALSE(isLocked(fresh.lifecycleLock())) << c.name;
        EXPECT_FALSE(isLocked(fresh.transitionLock())) << c.name;
    }
}

// The host has already removed the domain when the receipt fails, so the order of receipt and
// final phase decides what a later launch sees.
TEST_F(RegistrarRemoval, AReceiptThatCannotBeWrittenStopsBeforeTheFinalPhase) {
    host->setRegisteredDomains({{kDrive, "Quillbank", std::nullopt}});
    host->setPreservedLocation(std::filesystem::path("/preserved/drive"));
    // The receipt's name is taken by a folder, so the receipt cannot be written.
    std::filesystem::create_directories(fallbackReceipt());
    try {
        registrar->removeOnUninstall(config, nullptr);
        ADD_FAILURE();
    } catch (const MigrationStateError& error) {
        // Unlike a host failure, this error is not wrapped in removeFailed. It carries the
        // preserved path, so the caller still learns where the data went although no receipt holds
        // it.
        EXPECT_EQ(error.errorCase(), MigrationStateError::Case::recoveryReceiptUnavailable);
        EXPECT_EQ(error.path(), "/preserved/drive");
    }
    EXPECT_EQ(host->callCount(Kind::removeDomain), 1u);
    EXPECT_EQ(journal(), Phase::prepared) << "the next launch still sees an unfinished removal";
    EXPECT_FALSE(isLocked(lifecycleLock()));
}

TEST_F(RegistrarRemoval, AReleasedReservationChangesNothing) {
    for (const bool registered : {true, false}) {
        DomainRegistrarFixture fresh;
        if (registered) fresh.host->setRegisteredDomains({{kDrive, "Quillbank", std::nullopt}});
        // Returning the reservation from the callback keeps the object beyond the call that
        // granted it. It is then no longer valid, even though the reference is not null.
        const auto kept = fresh.registrar->withTransitionReservation(
            [](const DomainTransitionReservationRef& reservation) { return reservation; });
        bool quiesced = false;
        try {
            fresh.registrar->removeOnUninstall(config, kept, [&] { quiesced = true; });
            ADD_FAILURE();
        } catch (const DomainRegistrationError& error) {
            EXPECT_EQ(error, DomainRegistrationError::invalidTransitionReservation());
        }
        EXPECT_FALSE(quiesced);
        // The reservation is rejected after the first listing and before the first change: no
        // hook, no epoch and no journal phase. Both the registered and the absent path have to
        // make that check.
        EXPECT_EQ(fresh.host->callTexts(), std::vector<std::string>{"getDomains"});
        EXPECT_EQ(fresh.host->registeredDomains().size(), registered ? 1u : 0u);
        EXPECT_EQ(Migration::currentEpoch(fresh.control), std::nullopt);
        EXPECT_EQ(Migration::replacementPhase(fresh.environment), std::nullopt);
    }
}

}  // namespace
}  // namespace orvel::sync_model::domain_registrar_signals_and_removal_tests
