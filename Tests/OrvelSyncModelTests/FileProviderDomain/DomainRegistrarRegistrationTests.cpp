/*
 * Tests the registrar's listing of domains and its registration of a drive the caller believes to
 * be absent, against a fake host and a test clock. The listing tests cover retries, expiry and the
 * sharing of one host read between callers. The registration tests follow one sequence: list the
 * domains, deactivate the control state, run the quiesce hook, add the domain, run the
 * availability hook, then admit the new runtime. Failures are injected along that sequence, and
 * the tests check which journal phase remains, that the control state stays inactive and that both
 * locks are free again.
 */
#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DomainRegistrarTesting.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::domain_registrar_registration_tests {
namespace {

using platform::file_provider::FakeFileProviderCall;
using platform::file_provider::FileProviderDomain;
using platform::file_provider::FileProviderError;
using testing::DomainRegistrarFixture;
using testing::isLocked;
using Migration = FileProviderIdentityMigration;
using Phase = DomainReplacementPhase;
using Kind = FakeFileProviderCall::Kind;

constexpr const char* kDrive = "com.vorne.orvel.drive";

// Builds a domain as the host would list it. Without an epoch userInfo stays null, which stands
// for a drive whose runtime identity cannot be read.
FileProviderDomain driveDomain(std::optional<std::string> epoch, std::string name = "Quillbank") {
    FileProviderDomain domain{kDrive, std::move(name), std::nullopt};
    if (epoch) domain.userInfo = FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", *epoch}};
    return domain;
}

// The error `body` throws, as a DomainRegistrationError; fails the test otherwise.
template <class Body>
std::optional<DomainRegistrationError> registrationErrorOf(Body&& body) {
    try {
        body();
    } catch (const DomainRegistrationError& error) {
        return error;
    } catch (const std::exception& other) {
        // Any other standard exception is recorded as a test failure and also ends in an empty
        // result, so a null return alone does not prove that the body finished normally.
        ADD_FAILURE() << "unexpected exception: " << other.what();
    }
    return std::nullopt;
}

class Registrar : public ::testing::Test, protected DomainRegistrarFixture {
protected:
    // Declared before config, so the bundle's display name is in place while config is built and
    // until after it is destroyed.
    platform::bundle::ScopedMainBundle bundle{
        platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
    DomainConfig config = DomainConfig::quillbankWithTeamID("TEAM");

    // An active control state, as a healthy registration leaves it; returns its identity.
    std::string activateControlState() {
        // deactivate returns the new pending epoch and activate admits that same epoch, so the two
        // calls cannot be swapped.
        const auto epoch = Migration::deactivate(control, environment);
        Migration::activate(epoch, control, environment);
        return epoch;
    }
    void breakAliasStore() {
        // Text that does not parse as JSON. The check after it makes sure that the test really
        // starts from an unhealthy store.
        std::ofstream(group / FileProviderCallbackAliasStoreFile::fileName) << "{not json";
        ASSERT_FALSE(FileProviderCallbackAliasStore::isHealthy(group));
    }
    // Null when no replacement is recorded, which is also the state after a completed
    // registration.
    std::optional<Phase> journal() const { return Migration::replacementPhase(environment); }
};

TEST_F(Registrar, AListingThatNeverAnswersFailsExpiredAfterTheThirdAttempt) {
    host->setRegisteredDomains({driveDomain("e")});
    host->holdListings(true);
    // Only the pauses between attempts move this clock. Waiting for the held read does not, so the
    // difference below is exactly 2 * 250 = 500.
    const auto before = clock->monotonicMillis();
    const auto error = registrationErrorOf([&] { registrar->registeredDomains(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, DomainRegistrationError::queryFailed("expired"));
    EXPECT_EQ(error->description(),
              "Could not read the registered File Provider domains: expired. Drive registration aborted (not faked) "
              "\xE2\x80\x94 docs/32 M3.");
    EXPECT_EQ(clock->monotonicMillis() - before, 500) << "two pauses of 250 ms between three attempts";
    EXPECT_EQ(host->callCount(Kind::getDomains), 1u) << "the later attempts wait on the unanswered read";

    // While that read stays unanswered every later listing ends the same way.
    EXPECT_EQ(registrationErrorOf([&] { registrar->registeredIdentifiers(); }),
              DomainRegistrationError::queryFailed("expired"));
    // The count is still one because this listing also joined the outstanding read instead of
    // starting another.
    EXPECT_EQ(host->callCount(Kind::getDomains), 1u);

    // Once it answers, the next listing starts a new read.
    host->holdListings(false);
    // The hold is lifted first, so that the next read is answered at once. The loop below then
    // waits until the probe has taken in the late answer; without it the next listing could join
    // the old read and the call count would stay at one.
    host->answerHeldListings();
    while (!registrar->domainListProbe().isIdle()) std::this_thread::yield();
    EXPECT_EQ(registrar->registeredIdentifiers(), std::set<std::string>{kDrive});
    EXPECT_EQ(host->callCount(Kind::getDomains), 2u);
}

TEST_F(Registrar, ListingRetriesHostErrors) {
    struct Case {
        int failures;
        bool succeeds;
        std::int64_t paused;
    };
    // With one failure the first attempt fails, 250 ms pass and the second succeeds. With three,
    // there are pauses after the first and second failures but none after the last, so the total
    // is 500 and not 750.
    for (const Case c : {Case{1, true, 250}, Case{2, true, 500}, Case{3, false, 500}}) {
        // The host is shared by the rows, so its recorded calls are dropped to let each row count
        // from zero.
        host->clearCalls();
        host->setRegisteredDomains({driveDomain("e")});
        host->failNextListings(FileProviderError::operationFailed("host busy"), c.failures);
        const auto before = clock->monotonicMillis();
        const auto error = registrationErrorOf([&] { registrar->registeredDomains(); });
        if (c.succeeds) {
            EXPECT_FALSE(error) << c.failures;
        } else {
            EXPECT_EQ(error, DomainRegistrationError::queryFailed("the drive host reported a failure: host busy"));
        }
        EXPECT_EQ(clock->monotonicMillis() - before, c.paused) << c.failures;
        // One failure gives two calls, two give three, and three also give three because the
        // attempts run out. A failed read counts as answered, so each retry makes a new host call,
        // unlike a read that stays open.
        EXPECT_EQ(host->callCount(Kind::getDomains), static_cast<std::size_t>(std::min(c.failures + 1, 3)));
    }
}

TEST_F(Registrar, TwoConcurrentListingsMakeOneHostCall) {
    auto timing = quickTiming();
    // Both threads wait in real time until the held read is answered. A short deadline could
    // expire on a slow machine before the second caller has joined.
    timing.listingDeadlineSeconds = 60;
    const DomainRegistrar patient(registrarEnvironment(timing));
    host->setRegisteredDomains({driveDomain("e"), {"other", "Other", std::nullopt}});
    host->holdListings(true);
    auto first = std::async(std::launch::async, [&] { return patient.registeredDomains(); });
    auto second = std::async(std::launch::async, [&] { return patient.registeredDomains(); });
    // The answer may go out only when both callers are waiting and the read has reached the host.
    // Answered earlier, the second caller could arrive late and start a read of its own.
    while (patient.domainListProbe().waitingCallers() < 2 || host->heldListingCount() < 1) {
        std::this_thread::yield();
    }
    host->answerHeldListings();
    const std::map<std::string, std::string> expected = {{kDrive, "Quillbank"}, {"other", "Other"}};
    EXPECT_EQ(first.get(), expected);
    EXPECT_EQ(second.get(), expected);
    EXPECT_EQ(host->callCount(Kind::getDomains), 1u);
}

TEST_F(Registrar, SnapshotsKeepTheFirstDuplicateAndReadTheEpoch) {
    // Two entries share one identifier. The first wins for the name and for the epoch alike, so
    // the two lookups cannot describe different entries.
    host->setRegisteredDomains({driveDomain("e1", "First"), driveDomain("e2", "Second")});
    EXPECT_EQ(registrar->registeredDomains(), (std::map<std::string, std::string>{{kDrive, "First"}}));
    EXPECT_EQ(registrar->registeredRuntimeIdentity(kDrive), "e1");
    EXPECT_EQ(registrar->registeredRuntimeIdentity("absent"), std::nullopt);
    // The domain stays registered but loses its epoch, and the result is the same null as for an
    // identifier that is not registered.
    host->loseUserInfo(kDrive);
    EXPECT_EQ(registrar->registeredRuntimeIdentity(kDrive), std::nullopt);

    // Where the host keeps no user information, every domain carries the
    // control state's active identity.
    host->setSupportsDomainUserInfo(false);
    // No runtime has been activated yet, so there is no control identity to fall back on.
    EXPECT_EQ(registrar->registeredRuntimeIdentity(kDrive), std::nullopt);
    const auto active = activateControlState();
    EXPECT_EQ(registrar->registeredRuntimeIdentity(kDrive), active);
}

TEST_F(Registrar, RegistersAnAbsentDomainAndAdmitsItsRuntime) {
    // A store that cannot be read must not stop the registration; it has to be emptied and
    // replaced by a healthy one along the way.
    breakAliasStore();
    std::vector<std::string> hooks;
    const auto decision = registrar->registerKnownAbsent(
        config, nullptr,
        [&] {
            hooks.push_back("quiesce");
            // The quiesce hook runs inside the domain change: both locks are held, the journal is
            // written and the old runtime is no longer active, but the host has not been asked to
            // add anything.
            EXPECT_TRUE(isLocked(transitionLock()));
            EXPECT_TRUE(isLocked(lifecycleLock()));
            EXPECT_EQ(journal(), Phase::domainAbsent);
            EXPECT_FALSE(Migration::isActivated(std::nullopt, control));
            // An extension callback that starts now is refused at once.
            try {
                // Even the epoch that is now current gets no shared lease, because it is pending
                // and not yet activated. The call throws instead of waiting for the lifecycle
                // lock, which this registration holds until it ends.
                FileProviderLifecycleLease::acquireShared(*Migration::currentEpoch(control), control);
                ADD_FAILURE() << "a callback got in during the domain change";
            } catch (const FileProviderLifecycleLease::LeaseError& error) {
                EXPECT_EQ(error, FileProviderLifecycleLease::LeaseError::migrationPending());
            }
        },
        [&] {
            hooks.push_back("available");
            // By now the host has the domain, but its runtime is not admitted yet. A failure in
            // this hook therefore leaves the journal at this phase.
            EXPECT_EQ(journal(), Phase::domainAddedAwaitingRuntime);
            EXPECT_TRUE(FileProviderCallbackAliasStore::isHealthy(group)) << "the store was reset";
        });
    EXPECT_EQ(decision, DomainRegistrationDecision::register_(config));
    EXPECT_EQ(hooks, (std::vector<std::string>{"quiesce", "available"}));
    const auto epoch = Migration::currentEpoch(control);
    ASSERT_TRUE(epoch);
    // The epoch created by the deactivation is the one admitted in the end; no second one is
    // generated in between.
    EXPECT_EQ(Migration::activeRuntimeIdentity(control), epoch);
    // The first listing confirms that the drive is absent. The second reads the added domain back,
    // and its epoch must match before the runtime is admitted.
    EXPECT_EQ(host->callTexts(), (std::vector<std::string>{
                                     "getDomains",
                                     "addDomain com.vorne.orvel.drive 'Quillbank' quillbankGenerationEpoch=" + *epoch,
                                     "getDomains",
                                 }));
    EXPECT_EQ(journal(), std::nullopt);
    EXPECT_FALSE(isLocked(transitionLock()));
    EXPECT_FALSE(isLocked(lifecycleLock()));
    // The broken store was emptied, not silently: what it held is kept
    // beside it and the log says where.
    const auto kept = group / (std::string(FileProviderCallbackAliasStoreFile::fileName) + ".previous");
    std::ifstream keptFile(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keptFile), {}), "{not json");
    // The order follows the sequence: the emptied store is logged during the change, and the
    // admission comes last.
    const auto records = log->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, platform::log::Level::error);
    EXPECT_EQ(records[0].message,
              "callback alias store emptied for the domain change (it was malformed); what it held is kept at " +
                  kept.string());
    EXPECT_EQ(records[1].subsystem, "com.vorne.orvel.app");
    EXPECT_EQ(records[1].category, "file-provider-lifecycle");
    // The log carries a digest of the epoch, not the epoch itself.
    EXPECT_EQ(records[1].message, "replacement runtime admitted source=userInfo identity=" +
                                      Migration::diagnosticDigest(epoch) + " controlGroup=true");
}

TEST_F(Registrar, WithoutUserInformationTheControlEpochIsAdmittedWithoutAnotherListing) {
    // Such a host cannot hand the epoch back, so reading the domain again would prove nothing. The
    // control state's own epoch is admitted, and the second getDomains call drops out.
    host->setSupportsDomainUserInfo(false);
    EXPECT_EQ(registrar->registerKnownAbsent(config, nullptr), DomainRegistrationDecision::register_(config));
    const auto epoch = Migration::currentEpoch(control);
    EXPECT_EQ(Migration::activeRuntimeIdentity(control), epoch);
    EXPECT_EQ(host->callTexts(),
              (std::vector<std::string>{"getDomains", "addDomain com.vorne.orvel.drive 'Quillbank'"}));
    EXPECT_TRUE(log->contains("replacement runtime admitted source=controlEpoch identity=" +
                              Migration::diagnosticDigest(epoch) + " controlGroup=true"));
}

TEST_F(Registrar, ADomainThatLosesItsEpochIsReadTwentyTimesThenRefused) {
    // The host accepts the domain but drops its user information, so each admission read finds a
    // drive without an epoch.
    host->setAddKeepsUserInfo(false);
    const auto before = clock->monotonicMillis();
    const auto error = registrationErrorOf([&] { registrar->registerKnownAbsent(config, nullptr); });
    EXPECT_EQ(error, DomainRegistrationError::addFailed(kDrive, "registered domain did not preserve the exact "
                                                                "control-plane epoch"));
    EXPECT_EQ(host->callCount(Kind::getDomains), 21u) << "one listing, then twenty admission reads";
    // Twenty reads have nineteen pauses of 100 ms between them, 1900 ms in all; there is none
    // after the last read.
    EXPECT_EQ(clock->monotonicMillis() - before, 19 * 100);
    // The phase stays in the journal together with the added domain, and resumeReplacement accepts
    // this phase as a starting point.
    EXPECT_EQ(journal(), Phase::domainAddedAwaitingRuntime);
    EXPECT_FALSE(Migration::isActivated(std::nullopt, control));
    EXPECT_EQ(host->registeredDomains().size(), 1u) << "nothing is undone";
    EXPECT_FALSE(isLocked(lifecycleLock()));
    EXPECT_FALSE(isLocked(transitionLock()));
    EXPECT_TRUE(log->records().empty()) << "the registrar logs nothing on failure";
}

// The caller takes the drive for absent, but the first listing finds it. It is accepted only if
// the domain's epoch, the active control state and the alias store all agree; each failing row
// breaks exactly one of these.
TEST_F(Registrar, ADomainThatAppearedIsAcceptedOnlyWhenHealthy) {
    enum class DomainEpoch { active, none, other };
    struct Case {
        const char* name;
        DomainEpoch domainEpoch;
        bool controlActive;
        bool brokenStore;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"healthy", DomainEpoch::active, true, false, true},
        {"no epoch on the domain", DomainEpoch::none, true, false, false},
        {"control state names another runtime", DomainEpoch::other, true, false, false},
        {"control state inactive", DomainEpoch::active, false, false, false},
        {"alias store malformed", DomainEpoch::active, true, true, false},
    };
    for (const auto& c : cases) {
        DomainRegistrarFixture fresh;
        // Each row deactivates first, because that is where the epoch comes from. Leaving out the
        // activation gives the row whose domain carries the right epoch while the control state is
        // still inactive.
        const auto epoch = Migration::deactivate(fresh.control, fresh.environment);
        if (c.controlActive) Migration::activate(epoch, fresh.control, fresh.environment);
        const std::optional<std::string> domainEpoch =
            c.domainEpoch == DomainEpoch::active  ? std::optional<std::string>(epoch)
            : c.domainEpoch == DomainEpoch::other ? std::optional<std::string>("4a1b8c2d-0000-4000-8000-000000000000")
                                                  : std::nullopt;
        fresh.host->setRegisteredDomains({driveDomain(domainEpoch)});
        // This is valid JSON but not a form the store accepts, so parsing alone is not enough for
        // a healthy store.
        if (c.brokenStore) std::ofstream(fresh.group / FileProviderCallbackAliasStoreFile::fileName) << "[]";
        // A released reservation does not stand in the way: nothing changes.
        auto released = fresh.registrar->openTransitionReservation();
        released->release();
        try {
            EXPECT_EQ(fresh.registrar->registerKnownAbsent(config, released),
                      DomainRegistrationDecision::alreadyRegistered(config))
                << c.name;
            EXPECT_TRUE(c.accepted) << c.name;
        } catch (const DomainRegistrationError& error) {
            EXPECT_FALSE(c.accepted) << c.name;
            EXPECT_EQ(error, DomainRegistrationError::addFailed(kDrive, "domain appeared during registration but its "
                                                                        "control-plane identity is not healthy"))
                << c.name;
        }
        // Accepted or refused, the registration leaves things alone: no domain is added, the epoch
        // and its activation stay the same, and no journal is started.
        EXPECT_EQ(fresh.host->callCount(Kind::addDomain), 0u) << c.name;
        EXPECT_EQ(Migration::currentEpoch(fresh.control), epoch) << c.name;
        EXPECT_EQ(Migration::isActivated(std::nullopt, fresh.control), c.controlActive) << c.name;
        EXPECT_EQ(Migration::replacementPhase(fresh.environment), std::nullopt) << c.name;
    }
}

// The reference is carried out of the callback, but the reservation itself ends when
// withTransitionReservation returns. Holding on to the object does not keep the right to change
// the domain.
TEST_F(Registrar, AReleasedReservationChangesNothing) {
    const auto kept = registrar->withTransitionReservation(
        [](const DomainTransitionReservationRef& reservation) { return reservation; });
    bool quiesced = false;
    const auto error =
        registrationErrorOf([&] { registrar->registerKnownAbsent(config, kept, [&] { quiesced = true; }); });
    EXPECT_EQ(error, DomainRegistrationError::invalidTransitionReservation());
    EXPECT_FALSE(quiesced);
    // The listing comes before the reservation is checked, and the check comes before the first
    // change. So there is one host call, but no epoch, no journal and not even a lifecycle lock
    // file.
    EXPECT_EQ(host->callTexts(), std::vector<std::string>{"getDomains"});
    EXPECT_EQ(Migration::currentEpoch(control), std::nullopt);
    EXPECT_EQ(journal(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(lifecycleLock()));
}

TEST_F(Registrar, FailuresLeaveTheirJournalPhaseAndFreeTheLocks) {
    struct Case {
        const char* name;
        bool failQuiesce;
        bool failAdd;
        bool failAvailable;
        std::optional<Phase> phase;
        std::size_t domains;
    };
    // Before the addition succeeds the journal says domainAbsent and the host has no domain. Once
    // the domain is in, a failure leaves domainAddedAwaitingRuntime and one domain, so phase and
    // host agree in each row.
    const std::vector<Case> cases = {
        {"quiesce throws", true, false, false, Phase::domainAbsent, 0},
        {"add fails", false, true, false, Phase::domainAbsent, 0},
        {"afterDomainAvailable throws", false, false, true, Phase::domainAddedAwaitingRuntime, 1},
    };
    for (const auto& c : cases) {
        DomainRegistrarFixture fresh;
        if (c.failAdd) fresh.host->failNextAdd(FileProviderError::operationFailed("quota"));
        // Builds a callback that either throws the given text or does nothing, so the rows share a
        // single call.
        const auto hook = [](bool fail, const char* what) -> DomainRegistrar::Callback {
            return [fail, what] {
                if (fail) throw std::runtime_error(what);
            };
        };
        try {
            fresh.registrar->registerKnownAbsent(config, nullptr, hook(c.failQuiesce, "quiesce failed"),
                                                 hook(c.failAvailable, "restart failed"));
            ADD_FAILURE() << c.name;
        } catch (const DomainRegistrationError& error) {
            // Only the host's failure is turned into a DomainRegistrationError. What a hook throws
            // reaches the caller with its own type and text, which the next handler checks.
            EXPECT_TRUE(c.failAdd) << c.name;
            EXPECT_EQ(error,
                      DomainRegistrationError::addFailed(kDrive, "the drive host reported a failure: quota"));
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.failQuiesce ? "quiesce failed" : "restart failed") << c.name;
        }
        EXPECT_EQ(Migration::replacementPhase(fresh.environment), c.phase) << c.name;
        EXPECT_EQ(fresh.host->registeredDomains().size(), c.domains) << c.name;
        // Admission comes after the last hook, so none of these failures may leave an active
        // runtime behind.
        EXPECT_FALSE(Migration::isActivated(std::nullopt, fresh.control)) << c.name;
        EXPECT_FALSE(isLocked(fresh.lifecycleLock())) << c.name;
        EXPECT_FALSE(isLocked(fresh.transitionLock())) << c.name;
    }
}

TEST_F(Registrar, WithoutAReservationItWaitsForTheOpenOne) {
    // Atomic because the waiting thread sets it while this thread reads it.
    std::atomic<bool> registered{false};
    std::thread waiting;
    registrar->withTransitionReservation([&](const DomainTransitionReservationRef&) {
        waiting = std::thread([&] {
            registrar->registerKnownAbsent(config, nullptr);
            registered = true;
        });
        // Gives the other thread time to start and to run into the open reservation. The zero
        // listing count then shows that it waits before its first host call, so it cannot decide
        // on a list that is out of date by the time its turn comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(registered) << "the private reservation waits for the open one";
        EXPECT_EQ(host->callCount(Kind::getDomains), 0u);
    });
    // Joined only after the reservation has closed. Inside the callback the join would never
    // return, since the thread needs that reservation to end before it can go on.
    waiting.join();
    EXPECT_TRUE(registered);
    EXPECT_FALSE(isLocked(transitionLock()));
}

}  // namespace
}  // namespace orvel::sync_model::domain_registrar_registration_tests
