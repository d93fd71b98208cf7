/*
 * Exercises the forced replacement of a drive domain against a fake host and checks what is left
 * in the durable state and in the host as the steps go by. A test prepares the control state, the
 * registered domain and possibly a fault, calls the registrar, then compares the returned
 * decision, the failpoint trace, the recorded hook calls and the host's call list. A trace line
 * joins journal phase, control state, domain epoch, alias store and receipts, so a changed order
 * of writes shows up as a different line. Tests that loop build a new fixture per case, because
 * armed faults, counters and recorded calls live in it and would otherwise carry over.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DomainReplacementTesting.hpp"

namespace orvel::sync_model {
namespace {

// The fixture is a base class, so simple tests use its members directly, while the Fixture alias
// lets looping tests create independent instances. Such loops must go through their own instance
// for host, failpoints and hooks; the inherited ones belong to a different, untouched setup.
class ForcedReregistration : public ::testing::Test, protected testing::DomainReplacementFixture {
protected:
    using Phase = DomainReplacementPhase;
    using Kind = platform::file_provider::FakeFileProviderCall::Kind;
    using Decision = DomainRegistrationDecision;
    using Fixture = testing::DomainReplacementFixture;
    using HostError = platform::file_provider::FileProviderError;

    // Every removal the host saw kept the user's unsynchronised data.
    static void expectOnlyKeepingRemovals(const Fixture& fixture, const std::string& name = "") {
        // The loop passes when the host saw no removal at all, so a test that requires one has to
        // check the call count separately.
        for (const auto& call : fixture.host->calls()) {
            if (call.kind != Kind::removeDomain) continue;
            EXPECT_EQ(call.mode, platform::file_provider::DomainRemovalMode::preserveDirtyUserData) << name;
        }
    }
};

// The reference run for a registered domain: a broken alias store, an upgrade receipt and a
// preserved location are all present, so each of the optional effects leaves a visible change in
// the trace.
TEST_F(ForcedReregistration, ARegisteredDomainPassesEveryDurableStateInOrder) {
    const auto old = activeControlState();
    EXPECT_EQ(epochName(old), "E0");
    // The registered name differs from the \"Quillbank\" that new domains get, which lets the
    // decision and the removal call be tied to the old registration.
    host->setRegisteredDomains({driveDomain(old, "Orvel")});
    host->setPreservedLocation(std::filesystem::path("/home/u/Drive (Preserved)"));
    breakAliasStore();
    writeUpgradeReceipt();

    // The skip flag is false, so passing the identity that is registered does not influence the
    // outcome here.
    const auto result = replacing->forceReregister(driveConfig, old, false, nullptr, hookNoting("prepareRetainedRuntime"),
                                                   hookNoting("quiesceRuntime"), hookNoting("afterDomainAvailable"));

    EXPECT_EQ(result.decision, Decision::reregister(driveConfig, "Orvel"));
    EXPECT_EQ(result.preservedLocation, std::filesystem::path("/home/u/Drive (Preserved)"));
    // The journal trails the host: at point 12 the domain is gone while the journal still says
    // prepared, and domainAbsent follows at 14, after the receipt at 13. An interruption therefore
    // leaves a phase that claims no step which has not happened. The epoch changes twice, E0 to E1
    // on deactivation and E1 to E2 at 15, before the addition at 16 hands E2 to the new domain.
    // Activation waits until 32, and the journal is cleared last, at 34.
    EXPECT_EQ(failpoints->trace(),
              (std::vector<std::string>{
                  "forceReregister.7 journal=none control=inactive:E1 domain=E0 aliases=bad receipt=no upgrade=yes",
                  "forceReregister.8 journal=none control=inactive:E1 domain=E0 aliases=ok receipt=no upgrade=yes",
                  "forceReregister.9 journal=prepared control=inactive:E1 domain=E0 aliases=ok receipt=no upgrade=yes",
                  "forceReregister.12 journal=prepared control=inactive:E1 domain=absent aliases=ok receipt=no "
                  "upgrade=yes",
                  "forceReregister.13 journal=prepared control=inactive:E1 domain=absent aliases=ok receipt=yes "
                  "upgrade=yes",
                  "forceReregister.14 journal=domainAbsent control=inactive:E1 domain=absent aliases=ok receipt=yes "
                  "upgrade=yes",
                  "forceReregister.15 journal=domainAbsent control=inactive:E2 domain=absent aliases=ok receipt=yes "
                  "upgrade=yes",
                  "forceReregister.16 journal=domainAbsent control=inactive:E2 domain=E2 aliases=ok receipt=yes "
                  "upgrade=yes",
                  "forceReregister.17 journal=domainAddedAwaitingRuntime control=inactive:E2 domain=E2 aliases=ok "
                  "receipt=yes upgrade=yes",
                  "forceReregister.32 journal=domainAddedAwaitingRuntime control=active:E2 domain=E2 aliases=ok "
                  "receipt=yes upgrade=yes",
                  "forceReregister.33 journal=domainAddedAwaitingRuntime control=active:E2 domain=E2 aliases=ok "
                  "receipt=yes upgrade=no",
                  "forceReregister.34 journal=none control=active:E2 domain=E2 aliases=ok receipt=yes upgrade=no",
              }));
    // hookNoting appends a name when the hook runs, so this compares the order of the calls as
    // well as their presence.
    EXPECT_EQ(hookEvents,
              (std::vector<std::string>{"prepareRetainedRuntime", "quiesceRuntime", "afterDomainAvailable"}));
    // The active control state and the added domain must carry the same epoch. The lookup uses
    // at(), so a missing key throws and fails the test instead of comparing with an empty value.
    EXPECT_EQ(FileProviderIdentityMigration::activeRuntimeIdentity(control),
              host->registeredDomains().front().userInfo->at("quillbankGenerationEpoch"));
    // Three listings come before the removal: the first listing, the identity read and the one
    // just before removing. That is why the removal is looked up at index 3 of the recorded calls.
    EXPECT_EQ(host->callCount(Kind::removeDomain), 1u);
    EXPECT_EQ(host->callCount(Kind::addDomain), 1u);
    // The old domain is removed under the display name it is registered with.
    EXPECT_EQ(host->calls()[3].text(), "removeDomain com.vorne.orvel.drive 'Orvel' preserveDirtyUserData");
    EXPECT_TRUE(locksFree());
}

// Without a registered domain the sequence is shorter: no prepared phase, no removal and no second
// epoch.
TEST_F(ForcedReregistration, AnAbsentDomainIsAddedWithTheDeactivationEpochAndTheAliasesResetAfterwards) {
    breakAliasStore();
    host->setPreservedLocation(std::filesystem::path("/never/used"));
    // The skip flag is set and no identity is expected, yet the call goes ahead, because there is
    // no registered domain that could be kept.
    const auto result = replacing->forceReregister(driveConfig, std::nullopt, true, nullptr,
                                                   hookNoting("prepareRetainedRuntime"), hookNoting("quiesceRuntime"),
                                                   hookNoting("afterDomainAvailable"));
    // The stale display name is empty because the first listing held no domain to take a name
    // from.
    EXPECT_EQ(result.decision, Decision::reregister(driveConfig, ""));
    // A location is configured in the host, but it is reported by a removal and none takes place
    // on this path.
    EXPECT_EQ(result.preservedLocation, std::nullopt);
    // The journal starts directly at domainAbsent, as there is nothing to remove. In contrast to a
    // registered domain, the aliases stay bad through the addition and turn ok at 27, still before
    // activation at 32. Points 33 and 34 are passed even though there was no upgrade receipt to
    // clear.
    EXPECT_EQ(failpoints->trace(),
              (std::vector<std::string>{
                  "forceReregister.21 journal=none control=inactive:E0 domain=absent aliases=bad receipt=no upgrade=no",
                  "forceReregister.22 journal=domainAbsent control=inactive:E0 domain=absent aliases=bad receipt=no "
                  "upgrade=no",
                  "forceReregister.24 journal=domainAbsent control=inactive:E0 domain=absent aliases=bad receipt=no "
                  "upgrade=no",
                  // No rotation: the domain carries the epoch of the deactivation.
                  "forceReregister.25 journal=domainAbsent control=inactive:E0 domain=E0 aliases=bad receipt=no "
                  "upgrade=no",
                  "forceReregister.26 journal=domainAddedAwaitingRuntime control=inactive:E0 domain=E0 aliases=bad "
                  "receipt=no upgrade=no",
                  "forceReregister.27 journal=domainAddedAwaitingRuntime control=inactive:E0 domain=E0 aliases=ok "
                  "receipt=no upgrade=no",
                  "forceReregister.32 journal=domainAddedAwaitingRuntime control=active:E0 domain=E0 aliases=ok "
                  "receipt=no upgrade=no",
                  "forceReregister.33 journal=domainAddedAwaitingRuntime control=active:E0 domain=E0 aliases=ok "
                  "receipt=no upgrade=no",
                  "forceReregister.34 journal=none control=active:E0 domain=E0 aliases=ok receipt=no upgrade=no",
              }));
    EXPECT_EQ(hookEvents, (std::vector<std::string>{"quiesceRuntime", "afterDomainAvailable"}))
        << "prepareRetainedRuntime belongs to a retained domain";
    EXPECT_EQ(host->callCount(Kind::removeDomain), 0u);
    EXPECT_TRUE(locksFree());
}

// A call is skipped when five things hold together: the flag is set, the registered domain carries
// an identity, that identity differs from the expected one, the control state is active and the
// alias store is healthy. After the two skipped rows, each row breaks one of these and must lead
// to a full replacement.
TEST_F(ForcedReregistration, SkipRule) {
    struct Case {
        const char* name;
        bool skipFlag;
        // "registered": the registered identity; "other": another one; none: nil.
        std::optional<std::string> expected;
        // False registers the domain with no epoch, so there is no identity to compare with the
        // caller's.
        bool domainCarriesEpoch;
        bool controlActive;
        bool aliasesHealthy;
        bool skipped;
    };
    // Expecting nothing counts as a difference: with nullopt expected and an epoch registered,
    // someone else has registered the domain since, and the first row is skipped. In the third row
    // both sides are the same epoch, so the domain the caller wanted replaced is still there and
    // is replaced.
    const std::vector<Case> cases = {
        {"replaced by someone else, caller saw nothing", true, std::nullopt, true, true, true, true},
        {"replaced by someone else since the caller looked", true, "other", true, true, true, true},
        {"the identity the caller saw is still registered", true, "registered", true, true, true, false},
        {"unhealthy alias store", true, std::nullopt, true, true, false, false},
        {"inactive control state", true, std::nullopt, true, false, true, false},
        {"registered domain without an identity", true, std::nullopt, false, true, true, false},
        {"skip not asked for", false, std::nullopt, true, true, true, false},
    };
    for (const auto& c : cases) {
        Fixture fresh;
        const auto epoch = c.controlActive ? fresh.activeControlState() : fresh.inactiveControlState();
        fresh.host->setRegisteredDomains({fresh.driveDomain(c.domainCarriesEpoch ? std::optional(epoch) : std::nullopt)});
        if (!c.aliasesHealthy) fresh.breakAliasStore();
        std::optional<std::string> expected = c.expected;
        // The real epoch exists only after the setup above, so the table holds a placeholder that
        // is swapped here. \"other\" stays as literal text and so differs from the epoch; an empty
        // optional does not match the placeholder and stays empty.
        if (expected == "registered") expected = epoch;
        // Taken after the alias store may have been broken, so the comparison below covers the
        // call and not the setup.
        const auto before = fresh.durableState();

        const auto result = fresh.replacing->forceReregister(
            driveConfig, expected, c.skipFlag, nullptr, fresh.hookNoting("prepareRetainedRuntime"),
            fresh.hookNoting("quiesceRuntime"), fresh.hookNoting("afterDomainAvailable"));

        if (c.skipped) {
            EXPECT_EQ(result.decision, Decision::alreadyRegistered(driveConfig)) << c.name;
            EXPECT_TRUE(fresh.hookEvents.empty()) << c.name;
            EXPECT_TRUE(fresh.failpoints->points().empty()) << c.name;
            EXPECT_EQ(fresh.durableState(), before) << c.name << ": nothing changed";
            // The skip is decided from the first listing and the identity read alone; a third
            // listing would belong to the removal step.
            EXPECT_EQ(fresh.host->callTexts(), (std::vector<std::string>{"getDomains", "getDomains"})) << c.name;
        } else {
            EXPECT_EQ(result.decision, Decision::reregister(driveConfig, "Quillbank")) << c.name;
            EXPECT_EQ(fresh.host->callCount(Kind::removeDomain), 1u) << c.name;
            EXPECT_EQ(fresh.host->callCount(Kind::addDomain), 1u) << c.name;
            EXPECT_TRUE(fresh.controlActive()) << c.name;
            // An inactive control state has no runtime identity and would also differ from the old
            // epoch, so this check needs the one above it to prove that a new epoch is active.
            EXPECT_NE(FileProviderIdentityMigration::activeRuntimeIdentity(fresh.control), epoch) << c.name;
            EXPECT_EQ(fresh.journalPhase(), std::nullopt) << c.name;
        }
        EXPECT_EQ(result.preservedLocation, std::nullopt) << c.name;
        EXPECT_TRUE(fresh.locksFree()) << c.name;
    }
}

// The identity read comes before the retained runtime is prepared and before deactivation, so its
// failure must leave no hook call, no failpoint and no changed state.
TEST_F(ForcedReregistration, AFailingIdentityReadFailsBeforeAnyChange) {
    // Both flag values are run because the identity is read whether or not the caller allows a
    // skip.
    for (const bool skipFlag : {false, true}) {
        Fixture fresh;
        const auto epoch = fresh.activeControlState();
        fresh.host->setRegisteredDomains({fresh.driveDomain(epoch)});
        // The first listing answers; the identity read's listings fail.
        auto listings = std::make_shared<std::atomic<int>>(0);
        // The observer is stored in the host it refers to, so it holds a plain pointer, which
        // stays valid for as long as the observer can be called.
        auto* host = fresh.host.get();
        // The shared counter keeps the lambda copyable and lets its copies count together. The
        // comparison with 2 arms the fault once; the three failures also cover repeated listings
        // within the same read, whose counts of 3 and 4 do not arm it again.
        fresh.host->setCallObserver([listings, host](const platform::file_provider::FakeFileProviderCall& call) {
            if (call.kind == Kind::getDomains && ++*listings == 2) {
                host->failNextListings(HostError::operationFailed("busy"), 3);
            }
        });
        const auto before = fresh.durableState();
        try {
            fresh.replacing->forceReregister(driveConfig, std::nullopt, skipFlag, nullptr,
                                             fresh.hookNoting("prepareRetainedRuntime"));
            ADD_FAILURE() << skipFlag;
        } catch (const DomainRegistrationError& error) {
            EXPECT_EQ(error, DomainRegistrationError::queryFailed("the drive host reported a failure: busy"));
        }
        EXPECT_TRUE(fresh.hookEvents.empty());
        EXPECT_EQ(fresh.durableState(), before);
        EXPECT_TRUE(fresh.failpoints->points().empty());
        EXPECT_TRUE(fresh.locksFree());
    }
}

// The route is chosen by the first listing. A domain that has disappeared by the third listing
// stays on the registered route, so it still gets a rotated epoch, but there is no removal.
TEST_F(ForcedReregistration, ADomainThatVanishesBetweenTheListingsIsAddedWithARotatedEpoch) {
    const auto old = activeControlState();
    // The result is dropped because the call is made for its effect: it names the old epoch E0, so
    // the deactivation and the rotation show up as E1 and E2 in the final state.
    epochName(old);
    host->setRegisteredDomains({driveDomain(old, "Orvel")});
    host->setPreservedLocation(std::filesystem::path("/never/reported"));
    // Gone after the first listing and the identity read.
    host->removeAfterListings(driveIdentifier, 2);
    const auto result = replacing->forceReregister(driveConfig, std::nullopt, false, nullptr);
    // The decision still names \"Orvel\", since the first listing saw the domain.
    EXPECT_EQ(result.decision, Decision::reregister(driveConfig, "Orvel"));
    EXPECT_EQ(result.preservedLocation, std::nullopt);
    EXPECT_EQ(host->callCount(Kind::removeDomain), 0u);
    // Points 12 and 13 are absent because they belong to the removal and its receipt; the journal
    // goes from prepared at 9 straight to domainAbsent at 14.
    EXPECT_EQ(failpoints->points(),
              (std::vector<std::string>{"forceReregister.7", "forceReregister.8", "forceReregister.9",
                                        "forceReregister.14", "forceReregister.15", "forceReregister.16",
                                        "forceReregister.17", "forceReregister.32", "forceReregister.33",
                                        "forceReregister.34"}));
    EXPECT_EQ(durableState(), "journal=none control=active:E2 domain=E2 aliases=ok receipt=no upgrade=no");
}

// The fake host is given no preserved location, so the removal succeeds without naming one. Point
// 12 after the removal must be passed, while 13, which follows the writing of the receipt, must
// not.
TEST_F(ForcedReregistration, ARemovalThatReportsNoPlaceRecordsNothing) {
    const auto old = activeControlState();
    host->setRegisteredDomains({driveDomain(old)});
    const auto result = replacing->forceReregister(driveConfig, std::nullopt, false, nullptr);
    EXPECT_EQ(result.decision, Decision::reregister(driveConfig, "Quillbank"));
    EXPECT_EQ(result.preservedLocation, std::nullopt);
    const auto points = failpoints->points();
    EXPECT_EQ(std::count(points.begin(), points.end(), "forceReregister.12"), 1);
    EXPECT_EQ(std::count(points.begin(), points.end(), "forceReregister.13"), 0);
    // Both directories are checked, so a receipt written to either of them fails the test.
    EXPECT_FALSE(std::filesystem::exists(support / MigrationRecoveryReceipt::fileName));
    EXPECT_FALSE(std::filesystem::exists(group / MigrationRecoveryReceipt::fileName));
    expectOnlyKeepingRemovals(*this);
}

// A reservation handed in by the caller is checked after the reads but before deactivation. Work
// done up to then may include the prepare hook, yet the control state, journal and domain have to
// be as before.
TEST_F(ForcedReregistration, AReleasedReservationFailsAfterTheReadsWithoutAControlPlaneChange) {
    for (const bool registered : {true, false}) {
        Fixture fresh;
        const auto epoch = fresh.activeControlState();
        if (registered) fresh.host->setRegisteredDomains({fresh.driveDomain(epoch, "Orvel")});
        const auto before = fresh.durableState();
        try {
            fresh.replacing->forceReregister(driveConfig, std::nullopt, false, fresh.releasedReservation(),
                                             fresh.hookNoting("prepareRetainedRuntime"),
                                             fresh.hookNoting("quiesceRuntime"));
            ADD_FAILURE() << registered;
        } catch (const DomainRegistrationError& error) {
            EXPECT_EQ(error, DomainRegistrationError::invalidTransitionReservation()) << registered;
        }
        // The registered path reads twice and prepares the retained runtime first.
        EXPECT_EQ(fresh.hookEvents, registered ? std::vector<std::string>{"prepareRetainedRuntime"}
                                               : std::vector<std::string>{})
            << registered;
        // The identity read is the second listing, and it is skipped when the first one finds no
        // domain.
        EXPECT_EQ(fresh.host->callCount(Kind::getDomains), registered ? 2u : 1u) << registered;
        EXPECT_EQ(fresh.durableState(), before) << registered;
        EXPECT_TRUE(fresh.failpoints->points().empty()) << registered;
    }
}

// The old domain is removed under the display name of the listing just
// before the removal; the result names the one of the first listing (for
// the launch registration: of its own listing).
TEST_F(ForcedReregistration, TheRemovalUsesTheLatestNameAndTheResultTheFirst) {
    struct Case {
        const char* name;
        const char* operation;
        // The point after which the drive shows its last name.
        const char* renamePoint;
        std::string staleDisplayName;
    };
    // Each operation shows \"Orvel\" at first and \"Orvel Legacy\" by the time of the removal. The
    // rename point lies just before the listing that precedes the removal, and its name differs
    // for a resumed replacement, which goes through its own points.
    const std::vector<Case> cases = {
        {"forced re-registration", "force", "forceReregister.9", "Orvel"},
        {"resumed replacement, case C", "resume", "resumeReplacement.C.6c", "Orvel"},
        {"launch registration", "launch", "forceReregister.9", "Orvel"},
    };
    for (const auto& c : cases) {
        Fixture fresh;
        const auto epoch = fresh.activeControlState();
        fresh.host->setRegisteredDomains({fresh.driveDomain(epoch, "Orvel")});
        // The epoch is kept, so the host appears to hold the same domain under another name and
        // not a replaced one. The lambda refers to the fixture that stores its copies, which is
        // why it has to stay within one loop pass.
        const auto rename = [&fresh, epoch](const std::string& displayName) {
            fresh.host->setRegisteredDomains({fresh.driveDomain(epoch, displayName)});
        };
        // The middle name tells two candidates apart: had the launch returned the name from the
        // replacement's first listing, the decision would say \"Orvel Beta\" instead of \"Orvel\".
        if (std::string(c.operation) == "launch") {
            // Renamed between the launch's own listing and the replacement's.
            auto listings = std::make_shared<std::atomic<int>>(0);
            fresh.host->setCallObserver([listings, rename](const platform::file_provider::FakeFileProviderCall& call) {
                if (call.kind == Kind::getDomains && ++*listings == 2) rename("Orvel Beta");
            });
        }
        fresh.failpoints->onPoint(c.renamePoint, [rename] { rename("Orvel Legacy"); });
        fresh.host->setPreservedLocation(std::filesystem::path("/home/u/Drive (Preserved)"));

        std::optional<Decision> decision;
        if (std::string(c.operation) == "force") {
            decision = fresh.replacing->forceReregister(driveConfig, std::nullopt, false, nullptr).decision;
        } else if (std::string(c.operation) == "resume") {
            // An inactive control state together with a prepared journal is what an interruption
            // before the removal leaves behind, so the resumed call has something to continue.
            fresh.inactiveControlState();
            FileProviderIdentityMigration::recordReplacementPhase(Phase::prepared, fresh.environment);
            decision = fresh.replacing->resumeReplacement(driveConfig, Phase::prepared, nullptr).decision;
        } else {
            decision = fresh.replacing->registerOnLaunch(driveConfig, nullptr);
        }

        ASSERT_TRUE(decision) << c.name;
        EXPECT_EQ(decision->staleDisplayName(), c.staleDisplayName) << c.name;
        EXPECT_EQ(*decision, Decision::reregister(driveConfig, c.staleDisplayName)) << c.name;
        std::vector<std::string> removals;
        for (const auto& call : fresh.host->calls()) {
            if (call.kind == Kind::removeDomain) removals.push_back(call.text());
        }
        // Comparing the whole list proves both the name and that there was a single removal.
        EXPECT_EQ(removals,
                  (std::vector<std::string>{"removeDomain com.vorne.orvel.drive 'Orvel Legacy' preserveDirtyUserData"}))
            << c.name;
        // This has to be an assertion that ends the test, because front() on an empty list below
        // would be undefined.
        ASSERT_EQ(fresh.driveCount(), 1u) << c.name;
        EXPECT_EQ(fresh.host->registeredDomains().front().displayName, "Quillbank") << c.name;
    }
}

// prepareRetainedRuntime runs before anything changes, with only the
// transition reservation held; the runtime is stopped and restarted while
// the exclusive lifecycle lease keeps the extension's callbacks out.
TEST_F(ForcedReregistration, TheHooksRunUnderTheLeasesOfTheirSteps) {
    for (const bool registered : {true, false}) {
        Fixture fresh;
        const auto epoch = fresh.activeControlState();
        if (registered) fresh.host->setRegisteredDomains({fresh.driveDomain(epoch, "Orvel")});
        // The locks are probed inside the returned function, so the text describes the moment the
        // hook runs and not the moment it is created.
        const auto noting = [&fresh](const char* name) {
            return [&fresh, name] {
                const auto held = [](const std::filesystem::path& lock) {
                    return testing::isLocked(lock) ? "held" : "free";
                };
                fresh.hookEvents.push_back(std::string(name) + " transition=" + held(fresh.transitionLock()) +
                                           " lifecycle=" + held(fresh.lifecycleLock()));
            };
        };
        fresh.replacing->forceReregister(driveConfig, std::nullopt, false, nullptr, noting("prepareRetainedRuntime"),
                                         noting("quiesceRuntime"), noting("afterDomainAvailable"));
        // The free lifecycle lock in the first entry shows that the exclusive lease is taken after
        // the retained runtime is prepared. An absent domain has no such entry, but its other two
        // hooks run under the same locks.
        std::vector<std::string> expected;
        if (registered) expected.push_back("prepareRetainedRuntime transition=held lifecycle=free");
        expected.push_back("quiesceRuntime transition=held lifecycle=held");
        expected.push_back("afterDomainAvailable transition=held lifecycle=held");
        EXPECT_EQ(fresh.hookEvents, expected) << registered;
        EXPECT_TRUE(fresh.locksFree()) << registered;
    }
}

// Each failing step ends the call with its error and leaves the durable
// state the next launch resumes from.
TEST_F(ForcedReregistration, FailingStepsLeaveTheirState) {
    // A failure in the removal step is reported with this prefix in front of the host's text,
    // which also applies to the listing made just before the removal.
    const std::string keepRemove = "force re-register remove of 'com.vorne.orvel.drive': ";
    const std::string journalFile(DomainReplacementJournal::fileName);
    const std::string controlFile(FileProviderControlState::fileName);
    struct Case {
        const char* name;
        bool registered;
        // Rows that fail through a hook or a missing app group leave this empty, so it has to be
        // tested before the call.
        std::function<void(Fixture&)> setup;
        const char* failingHook;  // "" for none
        bool noAppGroup;
        std::string error;
        // The phase left behind is the last one written successfully, so a failed journal write
        // shows the phase before it.
        std::optional<Phase> journal;
        std::size_t drives;
        // False means the old epoch must still be active, true that the control state must be
        // inactive. It turns true once deactivation has gone through.
        bool controlChanged;
    };
    // The registered rows follow the order of the steps, so the journal column moves from none
    // through prepared and domainAbsent to domainAddedAwaitingRuntime, and the drive count drops
    // to 0 at the removal and returns to 1 after the addition. In the admission row the host
    // accepts the domain but loses its epoch, so the call fails although one drive exists.
    const std::vector<Case> cases = {
        {"first listing", true, [](Fixture& f) { f.host->failNextListings(HostError::operationFailed("busy"), 3); },
         "", false, DomainRegistrationError::queryFailed("the drive host reported a failure: busy").what(),
         std::nullopt, 1, false},
        {"prepareRetainedRuntime", true, {}, "prepareRetainedRuntime", false, "prepareRetainedRuntime failed",
         std::nullopt, 1, false},
        {"deactivation", true, [=](Fixture& f) { f.failingWriteName = controlFile; }, "", false,
         "write of .quillbank-file-provider-identity-generation failed", std::nullopt, 1, false},
        {"absent: deactivation", false, [=](Fixture& f) { f.failingWriteName = controlFile; }, "", false,
         "write of .quillbank-file-provider-identity-generation failed", std::nullopt, 0, false},
        {"alias store reset", true, {}, "", true, FileProviderCallbackAliasError::appGroupUnavailable().what(),
         std::nullopt, 1, true},
        {"journal prepared",
         true,
         [=](Fixture& f) { f.failingWriteName = journalFile; },
         "",
         false,
         "write of .quillbank-file-provider-domain-replacement.json failed",
         std::nullopt,
         1,
         true},
        {"quiesceRuntime", true, {}, "quiesceRuntime", false, "quiesceRuntime failed", Phase::prepared, 1, true},
        {"second listing",
         true,
         [](Fixture& f) {
             // The fault is armed at point 9, after the first listing and the identity read have
             // succeeded. Arming it in the setup would make the first listing fail instead.
             f.failpoints->onPoint("forceReregister.9",
                                   [&f] { f.host->failNextListings(HostError::operationFailed("busy"), 3); });
         },
         "",
         false,
         DomainRegistrationError::removeFailed(
             keepRemove + DomainRegistrationError::queryFailed("the drive host reported a failure: busy").what())
             .what(),
         Phase::prepared,
         1,
         true},
        {"removal", true, [](Fixture& f) { f.host->failNextRemove(HostError::operationFailed("denied")); }, "", false,
         DomainRegistrationError::removeFailed(keepRemove + "the drive host reported a failure: denied").what(),
         Phase::prepared, 1, true},
        {"preserved-location receipt",
         true,
         [](Fixture& f) {
             f.host->setPreservedLocation(std::filesystem::path("/preserved/drive"));
             // A directory under the receipt's file name makes the write of the receipt fail. The
             // removal has already happened, so no drive is left, but the journal stays at
             // prepared.
             std::filesystem::create_directories(f.support / MigrationRecoveryReceipt::fileName);
         },
         "",
         false,
         "recovery receipt for /preserved/drive",
         Phase::prepared,
         0,
         true},
        {"journal domainAbsent",
         true,
         [=](Fixture& f) {
             f.failingWriteName = journalFile;
             // One matching write is let through before the failure: prepared is written,
             // domainAbsent fails.
             f.failingWriteSkips = 1;
         },
         "",
         false,
         "write of .quillbank-file-provider-domain-replacement.json failed",
         Phase::prepared,
         0,
         true},
        {"rotation",
         true,
         [=](Fixture& f) {
             f.failingWriteName = controlFile;
             // The control file is written for deactivation, rotation and activation in that
             // order, so skipping one write hits the rotation.
             f.failingWriteSkips = 1;
         },
         "",
         false,
         "write of .quillbank-file-provider-identity-generation failed",
         Phase::domainAbsent,
         0,
         true},
        {"addition", true, [](Fixture& f) { f.host->failNextAdd(HostError::operationFailed("full")); }, "", false,
         DomainRegistrationError::addFailed("com.vorne.orvel.drive", "the drive host reported a failure: full").what(),
         Phase::domainAbsent, 0, true},
        {"journal domainAddedAwaitingRuntime",
         true,
         [=](Fixture& f) {
             f.failingWriteName = journalFile;
             // Skipping prepared and domainAbsent makes the third journal write fail, by which
             // time the domain has been added.
             f.failingWriteSkips = 2;
         },
         "",
         false,
         "write of .quillbank-file-provider-domain-replacement.json failed",
         Phase::domainAbsent,
         1,
         true},
        {"afterDomainAvailable", true, {}, "afterDomainAvailable", false, "afterDomainAvailable failed",
         Phase::domainAddedAwaitingRuntime, 1, true},
        {"admission", true, [](Fixture& f) { f.host->setAddKeepsUserInfo(false); }, "", false,
         DomainRegistrationError::addFailed("com.vorne.orvel.drive",
                                            std::string(DomainRegistrar::notPreservedEpochReason))
             .what(),
         Phase::domainAddedAwaitingRuntime, 1, true},
        {"activation",
         true,
         [=](Fixture& f) {
             f.failingWriteName = controlFile;
             // Deactivation and rotation pass, so the failure falls on the activation and the
             // added domain stays inactive.
             f.failingWriteSkips = 2;
         },
         "",
         false,
         "write of .quillbank-file-provider-identity-generation failed",
         Phase::domainAddedAwaitingRuntime,
         1,
         true},
        {"absent: addition", false, [](Fixture& f) { f.host->failNextAdd(HostError::operationFailed("full")); }, "",
         false,
         DomainRegistrationError::addFailed("com.vorne.orvel.drive", "the drive host reported a failure: full").what(),
         Phase::domainAbsent, 0, true},
        {"absent: journal domainAddedAwaitingRuntime",
         false,
         [=](Fixture& f) {
             f.failingWriteName = journalFile;
             // Two journal writes come before the addition on the absent route as well, although
             // both leave domainAbsent, so the same skip count reaches the write after it.
             f.failingWriteSkips = 2;
         },
         "",
         false,
         "write of .quillbank-file-provider-domain-replacement.json failed",
         Phase::domainAbsent,
         1,
         true},
        {"absent: alias store reset", false, {}, "", true, FileProviderCallbackAliasError::appGroupUnavailable().what(),
         Phase::domainAddedAwaitingRuntime, 1, true},
        {"absent: afterDomainAvailable", false, {}, "afterDomainAvailable", false, "afterDomainAvailable failed",
         Phase::domainAddedAwaitingRuntime, 1, true},
    };
    for (const auto& c : cases) {
        Fixture fresh;
        const auto epoch = fresh.activeControlState();
        if (c.registered) fresh.host->setRegisteredDomains({fresh.driveDomain(epoch)});
        if (c.setup) c.setup(fresh);
        // The app group has to be taken out before the registrar is built, so these cases use
        // their own registrar in place of the fixture's.
        auto registrarEnvironment = fresh.replacementEnvironment();
        if (c.noAppGroup) registrarEnvironment.identity.appGroupContainer = std::nullopt;
        const DomainRegistrar registrar(registrarEnvironment);
        const auto hook = [&](const char* name) {
            // An empty failingHook matches none of the three names, so all hooks then just record
            // their call.
            return std::string(c.failingHook) == name ? fresh.hookFailing(name) : fresh.hookNoting(name);
        };
        try {
            registrar.forceReregister(driveConfig, std::nullopt, false, nullptr, hook("prepareRetainedRuntime"),
                                      hook("quiesceRuntime"), hook("afterDomainAvailable"));
            ADD_FAILURE() << c.name;
        } catch (const MigrationStateError& error) {
            EXPECT_EQ(error.errorCase(), MigrationStateError::Case::recoveryReceiptUnavailable) << c.name;
            EXPECT_EQ("recovery receipt for " + error.path(), c.error) << c.name;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.name;
        }
        EXPECT_EQ(fresh.journalPhase(), c.journal) << c.name;
        EXPECT_EQ(fresh.driveCount(), c.drives) << c.name;
        // Every failure leaves the control state as it was or inactive.
        EXPECT_EQ(FileProviderIdentityMigration::activeRuntimeIdentity(fresh.control),
                  c.controlChanged ? std::nullopt : std::optional(epoch))
            << c.name;
        expectOnlyKeepingRemovals(fresh, c.name);
        // The call ended by an exception in all of these rows, so this shows that the leases are
        // released on the error route too, and a later attempt can take them.
        EXPECT_TRUE(fresh.locksFree()) << c.name;
    }
}

}  // namespace
}  // namespace orvel::sync_model
