/*
 * Checks that a drive domain replacement cut short in an earlier process is carried to its end by
 * resumeReplacement. Every test is a table: a row gets its own fixture, seedResume puts control
 * state, registered domain and journal phase in place, the registrar runs, and the fixture reports
 * what is left. The journal phase, the control state and the registered epoch together pick one of
 * the cases A to E, or the forced re-registration. Two tests run a second registrar over the state
 * a first one left, as a next launch would. Epochs are compared by short names such as E0 and E1,
 * so the order in which a run meets them matters to the expected strings.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DomainReplacementTesting.hpp"

namespace orvel::sync_model {
namespace {

// Inside this namespace a plain testing:: finds the project's own test helpers, so the gtest base
// has to be written with leading colons. The shared fixture is a base class so that its names can
// be used in the test bodies, yet the tables never run on that base: they build a separate Fixture
// per row, and the static helpers take the one to work on as an argument. State left by one row
// therefore cannot reach the next.
class ResumedReplacement : public ::testing::Test, protected testing::DomainReplacementFixture {
protected:
    using Phase = DomainReplacementPhase;
    using Decision = DomainRegistrationDecision;
    using Kind = platform::file_provider::FakeFileProviderCall::Kind;
    using Fixture = testing::DomainReplacementFixture;
    using HostError = platform::file_provider::FileProviderError;

    // What an earlier process left behind. The control state was active with
    // E0; "inactive" deactivated it since, with the pending epoch E1. The
    // drive is registered as "Orvel" carrying E0, E1 or a foreign epoch, or
    // is absent ("none").
    struct ResumeSeed {
        // Only the text "inactive" changes anything; any other text leaves the control state
        // active with E0.
        const char* control;
        // Text that matches none of the comparisons in seedResume registers nothing, which is how
        // "none" works. "E1" makes sense only together with an inactive control state, because
        // there is no E1 otherwise and the domain would be built with an empty epoch.
        const char* domain;
        // Left unset, no phase is recorded, which stands for a journal that was finished or never
        // begun. Tests that pass *seed.journal to the registrar need it set in each row that gets
        // there.
        std::optional<Phase> journal;
    };
    // The control state is built first because the domain has to carry one of its epochs. Naming
    // e0 and then e1 at once fixes them as E0 and E1 before the run under test creates others; the
    // expected state strings rely on that. A new kind of seed that makes another epoch must be
    // named after these two, or the numbers in the tables shift.
    static void seedResume(Fixture& f, const ResumeSeed& seed) {
        const auto e0 = f.activeControlState();
        f.epochName(e0);
        std::string e1;
        // The fields are C strings, so they are turned into std::string to compare the text;
        // comparing the pointers would depend on how literals are stored.
        if (std::string(seed.control) == "inactive") {
            e1 = f.inactiveControlState();
            f.epochName(e1);
        }
        const std::string domain = seed.domain;
        if (domain == "E0") f.host->setRegisteredDomains({f.driveDomain(e0, "Orvel")});
        if (domain == "E1") f.host->setRegisteredDomains({f.driveDomain(e1, "Orvel")});
        if (domain == "foreign") {
            // This fixed epoch equals neither the active nor the pending one, so the registered
            // domain can never be taken for the one the control state describes.
            f.host->setRegisteredDomains({f.driveDomain("7d0c5e7a-0000-4000-8000-000000000000", "Orvel")});
        }
        // The phase goes through the same function family that the tests later read it back with,
        // so the seed has the form a real run would leave.
        if (seed.journal) FileProviderIdentityMigration::recordReplacementPhase(*seed.journal, f.environment);
        // Written for every seed, even without a journal. In the state strings "upgrade=yes" then
        // means that the closing bookkeeping has not run, and "upgrade=no" that it has.
        f.writeUpgradeReceipt();
    }
    // The end state every finished replacement reaches.
    static void expectFinished(const Fixture& f, const std::string& name) {
        // A failed ASSERT returns from this helper only; the calling test goes on with its next
        // row. Stopping here also keeps front() below from being called on an empty list.
        ASSERT_EQ(f.driveCount(), 1u) << name;
        const auto userInfo = f.host->registeredDomains().front().userInfo;
        ASSERT_TRUE(userInfo) << name;
        // The epoch the control state admits must be the one the registered domain carries. A run
        // that activated one epoch and registered another would look finished by its journal
        // alone, and this line is what tells them apart.
        EXPECT_EQ(FileProviderIdentityMigration::activeRuntimeIdentity(f.control), userInfo->at("quillbankGenerationEpoch"))
            << name;
        EXPECT_EQ(f.journalPhase(), std::nullopt) << name;
        EXPECT_FALSE(f.upgradeReceiptExists()) << name;
        EXPECT_TRUE(FileProviderCallbackAliasStore::isHealthy(f.group)) << name;
        EXPECT_TRUE(f.locksFree()) << name;
        // A finished replacement may have removed a domain or not (case D removes none), so the
        // loop does not ask for a removal. It only demands that whatever was removed kept the
        // user's unsynced changes.
        for (const auto& call : f.host->calls()) {
            if (call.kind == Kind::removeDomain) {
                EXPECT_EQ(call.mode, platform::file_provider::DomainRemovalMode::preserveDirtyUserData) << name;
            }
        }
    }
};

// Covers which case is chosen and what that case does, one row per combination. A row pins the
// returned decision or error, the hooks called, the failpoints passed in order, and the durable
// state at the end, so a run that reaches the right end by the wrong path still fails.
TEST_F(ResumedReplacement, DecisionTable) {
    // Expected when a transition starts while the control state is still active: it then holds no
    // pending epoch to rotate or admit. The text comes from the error factory, so rewording the
    // message does not break the table.
    const std::string noPendingEpoch = MigrationStateError::invalidControlState().what();
    const std::string released = DomainRegistrationError::invalidTransitionReservation().what();
    // The tail shared by C, D and E: activate the control state, drop the upgrade receipt, clear
    // the journal. The journal goes last because it is what makes a later launch look again; a
    // stop after 9c leaves an active control state with the journal at domainAddedAwaitingRuntime,
    // which is exactly the seed of case A.
    const std::vector<std::string> activation = {"resumeReplacement.9c", "resumeReplacement.9d-receipt",
                                                 "resumeReplacement.9d-journal"};
    // Takes the list by value, so appending the tail changes a copy and the shared activation list
    // stays as it is for the next case.
    const auto with = [&](std::vector<std::string> points) {
        points.insert(points.end(), activation.begin(), activation.end());
        return points;
    };
    const std::vector<std::string> caseC = with({"resumeReplacement.C.6b", "resumeReplacement.C.6c",
                                                 "resumeReplacement.C.6f", "resumeReplacement.C.6g",
                                                 "resumeReplacement.C.6h", "resumeReplacement.C.6i",
                                                 "resumeReplacement.C.6j", "resumeReplacement.C.6k"});
    // D has the shortest list because it neither removes, rotates nor adds: the domain is already
    // there with the pending epoch, and only the phase, the alias store and the activation remain.
    const std::vector<std::string> caseD =
        with({"resumeReplacement.D.7a", "resumeReplacement.D.7c", "resumeReplacement.D.7d"});
    const std::vector<std::string> caseE =
        with({"resumeReplacement.E.8b", "resumeReplacement.E.8d", "resumeReplacement.E.8e", "resumeReplacement.E.8f",
              "resumeReplacement.E.8g"});
    // From `prepared` the journal first says the old domain is gone.
    const std::vector<std::string> caseEFromPrepared =
        with({"resumeReplacement.E.8b", "resumeReplacement.E.8c-journal", "resumeReplacement.E.8d",
              "resumeReplacement.E.8e", "resumeReplacement.E.8f", "resumeReplacement.E.8g"});
    // Rows that expect this list leave the resume path altogether: no resumeReplacement point
    // shows up, not even D.7a. That is how the table proves that the check of the registered epoch
    // comes before the rewriting of the phase.
    const std::vector<std::string> forced = {
        "forceReregister.7",  "forceReregister.8",  "forceReregister.9",  "forceReregister.12",
        "forceReregister.13", "forceReregister.14", "forceReregister.15", "forceReregister.16",
        "forceReregister.17", "forceReregister.32", "forceReregister.33", "forceReregister.34"};
    // Hooks in call order. Case D expects the quiesce hook only from signedOutDomainAbsent; from
    // the other phases it expects the restart alone. Cases C and E and the forced path expect
    // both.
    const std::vector<std::string> quiesceAndRestart = {"quiesceRuntime", "afterDomainAvailable"};
    const std::vector<std::string> restart = {"afterDomainAvailable"};
    const std::filesystem::path preserved = "/home/u/Drive (Preserved)";

    struct Case {
        const char* name;
        ResumeSeed seed;
        // Applied after seeding. A replacement that finishes has to repair the store, as
        // expectFinished demands, while the row without a journal shows that a refused call leaves
        // it broken.
        bool aliasesBroken;
        // The phase the caller believes in, which can differ from the seeded journal. The rows
        // without a journal pass prepared or domainAbsent here, and the expected error quotes this
        // argument as the phase that changed during the wait.
        Phase phaseArgument;
        // Passes a reservation that has already been released instead of none. C, D, E and the
        // hand-over from D must refuse it, while A must finish in spite of it.
        bool releasedReservation;
        // Success: the decision ("alreadyRegistered" or the stale display
        // name of a reregister); failure: the error's text.
        std::optional<std::string> staleDisplayName;
        std::string error;
        // Does two jobs: it makes the host report a preserved location and it expects that
        // location in the result. It is set in rows where a registered domain gets removed, and
        // those are also the rows that end with "receipt=yes".
        bool preservedLocation;
        std::vector<std::string> hooks;
        std::vector<std::string> points;
        // The number after E in a final state counts the epochs met on the way. C goes from
        // inactive:E1 straight to a rotated E2. The forced path deactivates afresh first, so from
        // inactive:E1 it passes E2 and ends at E3. A foreign registered epoch takes a number as
        // well, which is why that row ends at E4.
        std::string finalState;
    };
    const std::vector<Case> cases = {
        // J none.
        {"J none, registered and healthy", {"active", "E0", std::nullopt}, false, Phase::prepared, false,
         std::nullopt, "", false, {}, {},
         "journal=none control=active:E0 domain=E0 aliases=ok receipt=no upgrade=yes"},
        {"J none, registered but unhealthy", {"active", "E0", std::nullopt}, true, Phase::prepared, false,
         std::nullopt,
         DomainRegistrationError::addFailed("com.vorne.orvel.drive", "replacement journal prepared changed while "
                                                                     "waiting for the lifecycle reservation")
             .what(),
         false, {}, {}, "journal=none control=active:E0 domain=E0 aliases=bad receipt=no upgrade=yes"},
        {"J none, absent", {"active", "none", std::nullopt}, false, Phase::domainAbsent, false, std::nullopt,
         DomainRegistrationError::addFailed("com.vorne.orvel.drive", "replacement journal domainAbsent changed "
                                                                     "while waiting for the lifecycle reservation")
             .what(),
         false, {}, {}, "journal=none control=active:E0 domain=absent aliases=ok receipt=no upgrade=yes"},
        // Case A: only the bookkeeping was left; no reservation check.
        {"A: awaiting runtime, active and healthy", {"active", "E0", Phase::domainAddedAwaitingRuntime}, false,
         Phase::domainAddedAwaitingRuntime, true, "Orvel", "", false, {},
         {"resumeReplacement.A.5b-receipt", "resumeReplacement.A.5b-journal"},
         "journal=none control=active:E0 domain=E0 aliases=ok receipt=no upgrade=no"},
        // Case B: the registered runtime is not the activated one.
        {"B: awaiting runtime, active, foreign registered identity",
         {"active", "foreign", Phase::domainAddedAwaitingRuntime}, false, Phase::domainAddedAwaitingRuntime, false,
         "Orvel", "", true, quiesceAndRestart, forced,
         "journal=none control=active:E3 domain=E3 aliases=ok receipt=yes upgrade=no"},
        {"B: awaiting runtime, active, unhealthy alias store", {"active", "E0", Phase::domainAddedAwaitingRuntime},
         true, Phase::domainAddedAwaitingRuntime, false, "Orvel", "", true, quiesceAndRestart, forced,
         "journal=none control=active:E2 domain=E2 aliases=ok receipt=yes upgrade=no"},
        // Case C: the old domain may still be there.
        {"C: prepared, registered", {"inactive", "E0", Phase::prepared}, true, Phase::prepared, false, "Orvel", "",
         true, quiesceAndRestart, caseC,
         "journal=none control=active:E2 domain=E2 aliases=ok receipt=yes upgrade=no"},
        // Case D: added, never admitted: the pending epoch is admitted.
        {"D: domainAbsent, registered", {"inactive", "E1", Phase::domainAbsent}, true, Phase::domainAbsent, false,
         "Orvel", "", false, restart, caseD,
         "journal=none control=active:E1 domain=E1 aliases=ok receipt=no upgrade=no"},
        {"D: signedOutDomainAbsent, registered", {"inactive", "E1", Phase::signedOutDomainAbsent}, false,
         Phase::signedOutDomainAbsent, false, "Orvel", "", false, quiesceAndRestart, caseD,
         "journal=none control=active:E1 domain=E1 aliases=ok receipt=no upgrade=no"},
        {"D: awaiting runtime, inactive", {"inactive", "E1", Phase::domainAddedAwaitingRuntime}, false,
         Phase::domainAddedAwaitingRuntime, false, "Orvel", "", false, restart, caseD,
         "journal=none control=active:E1 domain=E1 aliases=ok receipt=no upgrade=no"},
        // Case D over a domain that carries another epoch than the pending
        // one: a forced re-registration handed over to from case B died after
        // deactivating. Admitting the pending epoch could never succeed; the
        // domain is replaced instead, and the phase is not rewritten first.
        {"D: awaiting runtime, inactive, the old domain still registered",
         {"inactive", "E0", Phase::domainAddedAwaitingRuntime}, false, Phase::domainAddedAwaitingRuntime, false,
         "Orvel", "", true, quiesceAndRestart, forced,
         "journal=none control=active:E3 domain=E3 aliases=ok receipt=yes upgrade=no"},
        {"D: awaiting runtime, inactive, a foreign epoch registered",
         {"inactive", "foreign", Phase::domainAddedAwaitingRuntime}, true, Phase::domainAddedAwaitingRuntime, false,
         "Orvel", "", true, quiesceAndRestart, forced,
         "journal=none control=active:E4 domain=E4 aliases=ok receipt=yes upgrade=no"},
        {"D: domainAbsent, the old domain still registered", {"inactive", "E0", Phase::domainAbsent}, false,
         Phase::domainAbsent, false, "Orvel", "", true, quiesceAndRestart, forced,
         "journal=none control=active:E3 domain=E3 aliases=ok receipt=yes upgrade=no"},
        {"D: signedOutDomainAbsent, the old domain still registered", {"inactive", "E0", Phase::signedOutDomainAbsent},
         false, Phase::signedOutDomainAbsent, false, "Orvel", "", true, quiesceAndRestart, forced,
         "journal=none control=active:E3 domain=E3 aliases=ok receipt=yes upgrade=no"},
        {"D: the old domain still registered, released reservation",
         {"inactive", "E0", Phase::domainAddedAwaitingRuntime}, false, Phase::domainAddedAwaitingRuntime, true,
         std::nullopt, released, false, {}, {},
         "journal=domainAddedAwaitingRuntime control=inactive:E1 domain=E0 aliases=ok receipt=no upgrade=yes"},
        // Case E: nothing registered, whatever the journal says.
        {"E: prepared, absent", {"inactive", "none", Phase::prepared}, true, Phase::prepared, false, "", "", false,
         quiesceAndRestart, caseEFromPrepared, "journal=none control=active:E2 domain=E2 aliases=ok receipt=no upgrade=no"},
        {"E: domainAbsent, absent", {"inactive", "none", Phase::domainAbsent}, false, Phase::domainAbsent, false, "",
         "", false, quiesceAndRestart, caseE,
         "journal=none control=active:E2 domain=E2 aliases=ok receipt=no upgrade=no"},
        {"E: signedOutDomainAbsent, absent", {"inactive", "none", Phase::signedOutDomainAbsent}, false,
         Phase::signedOutDomainAbsent, false, "", "", false, quiesceAndRestart, caseE,
         "journal=none control=active:E2 domain=E2 aliases=ok receipt=no upgrade=no"},
        {"E: awaiting runtime, absent", {"active", "none", Phase::domainAddedAwaitingRuntime}, false,
         Phase::domainAddedAwaitingRuntime, false, std::nullopt, noPendingEpoch, false, {}, {},
         "journal=domainAddedAwaitingRuntime control=active:E0 domain=absent aliases=ok receipt=no upgrade=yes"},
        {"E: awaiting runtime, absent, inactive", {"inactive", "none", Phase::domainAddedAwaitingRuntime}, false,
         Phase::domainAddedAwaitingRuntime, false, "", "", false, quiesceAndRestart, caseE,
         "journal=none control=active:E2 domain=E2 aliases=ok receipt=no upgrade=no"},
        // An active control state stops C, D and E at the transition; D has
        // rewritten its phase by then.
        {"C with an active control state", {"active", "E0", Phase::prepared}, false, Phase::prepared, false,
         std::nullopt, noPendingEpoch, false, {}, {},
         "journal=prepared control=active:E0 domain=E0 aliases=ok receipt=no upgrade=yes"},
        {"D with an active control state", {"active", "E0", Phase::domainAbsent}, false, Phase::domainAbsent, false,
         std::nullopt, noPendingEpoch, false, {}, {"resumeReplacement.D.7a"},
         "journal=domainAddedAwaitingRuntime control=active:E0 domain=E0 aliases=ok receipt=no upgrade=yes"},
        // A released reservation stops C, D and E before the transition.
        {"C with a released reservation", {"inactive", "E0", Phase::prepared}, false, Phase::prepared, true,
         std::nullopt, released, false, {}, {},
         "journal=prepared control=inactive:E1 domain=E0 aliases=ok receipt=no upgrade=yes"},
        {"D with a released reservation", {"inactive", "E1", Phase::domainAbsent}, false, Phase::domainAbsent, true,
         std::nullopt, released, false, {}, {"resumeReplacement.D.7a"},
         "journal=domainAddedAwaitingRuntime control=inactive:E1 domain=E1 aliases=ok receipt=no upgrade=yes"},
        {"E with a released reservation", {"inactive", "none", Phase::prepared}, false, Phase::prepared, true,
         std::nullopt, released, false, {}, {},
         "journal=prepared control=inactive:E1 domain=absent aliases=ok receipt=no upgrade=yes"},
    };
    for (const auto& c : cases) {
        Fixture fresh;
        seedResume(fresh, c.seed);
        if (c.aliasesBroken) fresh.breakAliasStore();
        if (c.preservedLocation) fresh.host->setPreservedLocation(preserved);
        // A null reservation is the ordinary call. The released one is made from this row's own
        // fixture, after seeding.
        const auto reservation = c.releasedReservation ? fresh.releasedReservation() : nullptr;
        // Both outcomes are checked whichever one the row expects. A call that returns although an
        // error was expected fails at the first check in the block, and a call that throws
        // although success was expected fails in the handler, where the texts differ.
        try {
            const auto result =
                fresh.replacing->resumeReplacement(driveConfig, c.phaseArgument, reservation,
                                                   fresh.hookNoting("quiesceRuntime"),
                                                   fresh.hookNoting("afterDomainAvailable"));
            EXPECT_TRUE(c.error.empty()) << c.name;
            // Whether staleDisplayName is set picks the decision, not what it says. The rows of
            // case E set it although no domain was registered, so they expect a reregister
            // decision; only a row that leaves it unset and expects no error asks for
            // alreadyRegistered.
            EXPECT_EQ(result.decision, c.staleDisplayName ? Decision::reregister(driveConfig, *c.staleDisplayName)
                                                          : Decision::alreadyRegistered(driveConfig))
                << c.name;
            EXPECT_EQ(result.preservedLocation, c.preservedLocation ? std::optional(preserved) : std::nullopt)
                << c.name;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.name;
        }
        EXPECT_EQ(fresh.hookEvents, c.hooks) << c.name;
        // Compares the whole sequence, so an added, dropped or reordered failpoint in the
        // registrar means changing the lists above as well.
        EXPECT_EQ(fresh.failpoints->points(), c.points) << c.name;
        EXPECT_EQ(fresh.durableState(), c.finalState) << c.name;
        // The alreadyRegistered row is left out on purpose: it keeps its upgrade receipt
        // ("upgrade=yes"), which expectFinished would reject. Failing rows have no finished
        // replacement to look at.
        if (c.error.empty() && c.staleDisplayName) expectFinished(fresh, c.name);
        // Asked of failing rows too: an exception must not leave a lock held, or the next launch
        // would wait on it.
        EXPECT_TRUE(fresh.locksFree()) << c.name;
    }
}

// The durable state after each step of cases C, D and E.
TEST_F(ResumedReplacement, StateAfterEachStep) {
    struct Case {
        const char* name;
        ResumeSeed seed;
        // One entry per failpoint: its name, then the durable state at that moment. Read as a list
        // of possible crash sites, each line is what a later launch would find if the process died
        // there.
        std::vector<std::string> trace;
        // Calls to addDomain during the run. The domain put there by the seed is not counted,
        // which is why D, which admits the domain it finds, expects 0.
        std::size_t additions;
    };
    // The order of steps is what makes a stop recoverable. In C the domain goes at 6f and the
    // journal says so at 6h; a stop between them leaves prepared with no domain, which E accepts.
    // The new domain comes at 6j and is journalled at 6k; a stop between them leaves domainAbsent
    // with E2 both pending and registered, which D admits instead of adding a second one.
    const std::vector<Case> cases = {
        {"C",
         {"inactive", "E0", Phase::prepared},
         {
             "resumeReplacement.C.6b journal=prepared control=inactive:E1 domain=E0 aliases=bad receipt=no upgrade=yes",
             "resumeReplacement.C.6c journal=prepared control=inactive:E1 domain=E0 aliases=ok receipt=no upgrade=yes",
             "resumeReplacement.C.6f journal=prepared control=inactive:E1 domain=absent aliases=ok receipt=no "
             "upgrade=yes",
             "resumeReplacement.C.6g journal=prepared control=inactive:E1 domain=absent aliases=ok receipt=yes "
             "upgrade=yes",
             "resumeReplacement.C.6h journal=domainAbsent control=inactive:E1 domain=absent aliases=ok receipt=yes "
             "upgrade=yes",
             "resumeReplacement.C.6i journal=domainAbsent control=inactive:E2 domain=absent aliases=ok receipt=yes "
             "upgrade=yes",
             "resumeReplacement.C.6j journal=domainAbsent control=inactive:E2 domain=E2 aliases=ok receipt=yes "
             "upgrade=yes",
             "resumeReplacement.C.6k journal=domainAddedAwaitingRuntime control=inactive:E2 domain=E2 aliases=ok "
             "receipt=yes upgrade=yes",
             "resumeReplacement.9c journal=domainAddedAwaitingRuntime control=active:E2 domain=E2 aliases=ok "
             "receipt=yes upgrade=yes",
             "resumeReplacement.9d-receipt journal=domainAddedAwaitingRuntime control=active:E2 domain=E2 aliases=ok "
             "receipt=yes upgrade=no",
             "resumeReplacement.9d-journal journal=none control=active:E2 domain=E2 aliases=ok receipt=yes "
             "upgrade=no",
         },
         1},
        {"D",
         {"inactive", "E1", Phase::domainAbsent},
         {
             "resumeReplacement.D.7a journal=domainAddedAwaitingRuntime control=inactive:E1 domain=E1 aliases=bad "
             "receipt=no upgrade=yes",
             "resumeReplacement.D.7c journal=domainAddedAwaitingRuntime control=inactive:E1 domain=E1 aliases=bad "
             "receipt=no upgrade=yes",
             "resumeReplacement.D.7d journal=domainAddedAwaitingRuntime control=inactive:E1 domain=E1 aliases=ok "
             "receipt=no upgrade=yes",
             "resumeReplacement.9c journal=domainAddedAwaitingRuntime control=active:E1 domain=E1 aliases=ok "
             "receipt=no upgrade=yes",
             "resumeReplacement.9d-receipt journal=domainAddedAwaitingRuntime control=active:E1 domain=E1 aliases=ok "
             "receipt=no upgrade=no",
             "resumeReplacement.9d-journal journal=none control=active:E1 domain=E1 aliases=ok receipt=no upgrade=no",
         },
         0},
        {"E",
         {"inactive", "none", Phase::prepared},
         {
             "resumeReplacement.E.8b journal=prepared control=inactive:E1 domain=absent aliases=bad receipt=no "
             "upgrade=yes",
             "resumeReplacement.E.8c-journal journal=domainAbsent control=inactive:E1 domain=absent aliases=bad "
             "receipt=no upgrade=yes",
             "resumeReplacement.E.8d journal=domainAbsent control=inactive:E2 domain=absent aliases=bad receipt=no "
             "upgrade=yes",
             "resumeReplacement.E.8e journal=domainAbsent control=inactive:E2 domain=E2 aliases=bad receipt=no "
             "upgrade=yes",
             "resumeReplacement.E.8f journal=domainAddedAwaitingRuntime control=inactive:E2 domain=E2 aliases=bad "
             "receipt=no upgrade=yes",
             "resumeReplacement.E.8g journal=domainAddedAwaitingRuntime control=inactive:E2 domain=E2 aliases=ok "
             "receipt=no upgrade=yes",
             "resumeReplacement.9c journal=domainAddedAwaitingRuntime control=active:E2 domain=E2 aliases=ok "
             "receipt=no upgrade=yes",
             "resumeReplacement.9d-receipt journal=domainAddedAwaitingRuntime control=active:E2 domain=E2 aliases=ok "
             "receipt=no upgrade=no",
             "resumeReplacement.9d-journal journal=none control=active:E2 domain=E2 aliases=ok receipt=no upgrade=no",
         },
         1},
    };
    for (const auto& c : cases) {
        Fixture fresh;
        seedResume(fresh, c.seed);
        // Broken in every row, so the trace shows the step that repairs the store: C.6c before the
        // old domain is removed, D.7d and E.8g only once the domain is in place. All three come
        // before the activation at 9c.
        fresh.breakAliasStore();
        // Offered to all three cases, but only the trace of C turns to "receipt=yes", at 6g. D and
        // E remove nothing and so must not record a preserved location.
        fresh.host->setPreservedLocation(std::filesystem::path("/home/u/Drive (Preserved)"));
        // Called without hooks, so these traces show the durable steps alone. The phase argument
        // repeats the seeded journal, as for a caller that has just read it.
        fresh.replacing->resumeReplacement(driveConfig, *c.seed.journal, nullptr);
        EXPECT_EQ(fresh.failpoints->trace(), c.trace) << c.name;
        EXPECT_EQ(fresh.host->callCount(Kind::addDomain), c.additions) << c.name << ": never added twice";
        expectFinished(fresh, c.name);
    }
}

// The exclusive lifecycle lease keeps the extension's callbacks out from the
// beginning of the transition; finishing the bookkeeping alone takes none.
TEST_F(ResumedReplacement, TheLifecycleLeaseIsHeldFromTheTransitionOn) {
    struct Case {
        const char* name;
        ResumeSeed seed;
        // Where the lock is looked at while the call is still running. D is checked at 7c and not
        // at 7a, because rewriting the phase at 7a comes before the transition begins.
        const char* point;
        bool locked;
    };
    const std::vector<Case> cases = {
        {"A", {"active", "E0", Phase::domainAddedAwaitingRuntime}, "resumeReplacement.A.5b-receipt", false},
        {"C", {"inactive", "E0", Phase::prepared}, "resumeReplacement.C.6b", true},
        {"D", {"inactive", "E1", Phase::domainAbsent}, "resumeReplacement.D.7c", true},
        {"E", {"inactive", "none", Phase::domainAbsent}, "resumeReplacement.E.8b", true},
    };
    for (const auto& c : cases) {
        Fixture fresh;
        seedResume(fresh, c.seed);
        // Starts out unset, so a failpoint that is never reached fails the comparison below: an
        // empty optional equals neither true nor false. A plain bool set to false would let row A
        // pass without having looked.
        std::optional<bool> locked;
        // The callback writes to a local variable by reference. It runs inside the
        // resumeReplacement call below, while that variable is still alive.
        fresh.failpoints->onPoint(c.point, [&] { locked = testing::isLocked(fresh.lifecycleLock()); });
        fresh.replacing->resumeReplacement(driveConfig, *c.seed.journal, nullptr);
        EXPECT_EQ(locked, c.locked) << c.name;
        // The lease must also end with the call, or the extension's callbacks would stay shut out
        // after a finished replacement.
        EXPECT_TRUE(fresh.locksFree()) << c.name;
    }
}

// A replacement logs nothing but the admission's one line, which names the
// admitted identity only by its digest; on a host that keeps no user
// information (the earlier system) the control epoch is admitted at once.
TEST_F(ResumedReplacement, EveryFinishedReplacementLogsOnlyItsAdmission) {
    struct Case {
        const char* name;
        ResumeSeed seed;
        // "force": the forced re-registration; else the resumed replacement.
        const char* operation;
        // False for A alone: its control state is already active, so nothing is admitted and the
        // log has to stay empty.
        bool admits;
    };
    // The forced rows carry no journal phase, which works because the choice of operation below
    // reads *seed.journal only when resuming.
    const std::vector<Case> cases = {
        {"forced, registered", {"active", "E0", std::nullopt}, "force", true},
        {"forced, absent", {"active", "none", std::nullopt}, "force", true},
        {"A", {"active", "E0", Phase::domainAddedAwaitingRuntime}, "resume", false},
        {"B", {"active", "foreign", Phase::domainAddedAwaitingRuntime}, "resume", true},
        {"C", {"inactive", "E0", Phase::prepared}, "resume", true},
        {"D", {"inactive", "E1", Phase::domainAbsent}, "resume", true},
        {"E", {"inactive", "none", Phase::domainAbsent}, "resume", true},
    };
    for (const auto& c : cases) {
        // Runs each row on a host that keeps user information and on one that drops it. The choice
        // shows in the log line as source=userInfo or source=controlEpoch; the end state has to be
        // the same.
        for (const bool userInfoKept : {true, false}) {
            const std::string name = std::string(c.name) + (userInfoKept ? "" : ", earlier host");
            Fixture fresh;
            seedResume(fresh, c.seed);
            fresh.host->setSupportsDomainUserInfo(userInfoKept);
            // B exists only where the host keeps the epoch it was added with.
            if (!userInfoKept && std::string(c.name) == "B") continue;
            const auto result =
                std::string(c.operation) == "force"
                    ? fresh.replacing->forceReregister(driveConfig, std::nullopt, false, nullptr)
                    : fresh.replacing->resumeReplacement(driveConfig, *c.seed.journal, nullptr);
            EXPECT_EQ(result.decision.decisionCase(), Decision::Case::reregister) << name;

            const auto active = FileProviderIdentityMigration::activeRuntimeIdentity(fresh.control);
            // The identity is dereferenced further down, for its digest and for the search through
            // the messages. Since this is the test body, a failure here ends the whole test and
            // not just the row.
            ASSERT_TRUE(active) << name;
            // The end state is spelled out here instead of calling expectFinished, which requires
            // user information on the registered domain and would fail for the earlier host.
            EXPECT_EQ(fresh.journalPhase(), std::nullopt) << name;
            EXPECT_FALSE(fresh.upgradeReceiptExists()) << name;
            EXPECT_EQ(fresh.driveCount(), 1u) << name;
            EXPECT_TRUE(fresh.locksFree()) << name;
            std::vector<std::string> expected;
            if (c.admits) {
                // Built from the active identity after the run, because the admitted epoch is
                // newly made in most rows and cannot be written into the table.
                expected.push_back(std::string("replacement runtime admitted source=") +
                                   (userInfoKept ? "userInfo" : "controlEpoch") +
                                   " identity=" + FileProviderIdentityMigration::diagnosticDigest(active) +
                                   " controlGroup=true");
            }
            EXPECT_EQ(fresh.log->messages(), expected) << name;
            for (const auto& record : fresh.log->records()) {
                EXPECT_EQ(record.subsystem, "com.vorne.orvel.app") << name;
                EXPECT_EQ(record.category, "file-provider-lifecycle") << name;
                // The line above already fixes the whole message, but this check stands by itself:
                // it still catches a raw epoch if the expected wording is changed one day.
                EXPECT_EQ(record.message.find(*active), std::string::npos) << name << ": the epoch itself is logged";
            }
            EXPECT_TRUE(fresh.standardError->records().empty()) << name;
        }
    }
}

// Case B hands over to the forced re-registration; when that dies after
// deactivating (or fails at its alias store reset or journal write), the old
// domain stays registered with the journal at domainAddedAwaitingRuntime and
// an inactive control state whose fresh pending epoch the domain does not
// carry. The next launch replaces the domain again and finishes. A host that
// keeps no user information shows no identity there, and its domain is
// admitted with the pending epoch.
TEST_F(ResumedReplacement, AReplacementLeftBehindByCaseBIsFinishedByTheNextLaunch) {
    const std::string journalFile(DomainReplacementJournal::fileName);
    struct Case {
        const char* name;
        ResumeSeed seed;
        bool aliasesBroken;
        // Also selects how the end is checked, since a host without user information leaves
        // nothing on the domain to compare the active epoch with.
        bool userInfoKept;
        // How the first launch's forced re-registration ends: stopped at a
        // point, or failing at the alias store reset or the journal write.
        const char* stopAt;
        // Takes the app group container away from the first launch only, which makes its alias
        // store reset fail after the control state was deactivated.
        bool noAppGroup;
        // Makes the first launch's write of the journal file fail. The phase seeded before must
        // survive that, as the checks after the throw demand.
        bool journalWriteFails;
        // The first point of the next launch.
        const char* resumedAt;
        // The registered domain carries no epoch at all (added by a build
        // that wrote none), on a host that keeps user information.
        bool epochLost = false;
    };
    // Apart from the earlier host, all rows restart at forceReregister.7, wherever the first
    // launch ended. The registered epoch does not match the pending one, so the domain is replaced
    // from the beginning. The earlier host shows no epoch to compare and goes through D.7a.
    const std::vector<Case> cases = {
        {"foreign identity, stopped after deactivating", {"active", "foreign", Phase::domainAddedAwaitingRuntime},
         false, true, "forceReregister.7", false, false, "forceReregister.7"},
        {"foreign identity, stopped after the alias store reset",
         {"active", "foreign", Phase::domainAddedAwaitingRuntime}, false, true, "forceReregister.8", false, false,
         "forceReregister.7"},
        {"unhealthy alias store, stopped after deactivating", {"active", "E0", Phase::domainAddedAwaitingRuntime},
         true, true, "forceReregister.7", false, false, "forceReregister.7"},
        {"unhealthy alias store, stopped after the alias store reset",
         {"active", "E0", Phase::domainAddedAwaitingRuntime}, true, true, "forceReregister.8", false, false,
         "forceReregister.7"},
        {"foreign identity, alias store reset failing", {"active", "foreign", Phase::domainAddedAwaitingRuntime},
         false, true, "", true, false, "forceReregister.7"},
        {"unhealthy alias store, journal write failing", {"active", "E0", Phase::domainAddedAwaitingRuntime}, true,
         true, "", false, true, "forceReregister.7"},
        {"earlier host, deactivated over the registered domain", {"inactive", "E0", Phase::domainAddedAwaitingRuntime},
         false, false, nullptr, false, false, "resumeReplacement.D.7a"},
        {"registered domain without an epoch", {"inactive", "E0", Phase::domainAddedAwaitingRuntime}, false, true,
         nullptr, false, false, "forceReregister.7", true},
    };
    for (const auto& c : cases) {
        Fixture fresh;
        seedResume(fresh, c.seed);
        fresh.host->setSupportsDomainUserInfo(c.userInfoKept);
        if (c.aliasesBroken) fresh.breakAliasStore();
        // Done after seeding, which registers the domain with E0. The host still supports user
        // information, so a missing epoch counts as a mismatch here and leads to a replacement,
        // unlike on the earlier host.
        if (c.epochLost) fresh.host->loseUserInfo(driveConfig.identifier);
        // A null stopAt means there is no first launch: the seed itself is already the state to
        // recover from. Text without characters is different, as it runs the first launch without
        // arming a stop and leaves the failure to one of the two flags.
        if (c.stopAt) {
            if (*c.stopAt) fresh.failpoints->stopAt(c.stopAt);
            if (c.journalWriteFails) fresh.failingWriteName = journalFile;
            // A copy made for this launch. Dropping the container from it does not touch the
            // environment the second launch asks for.
            auto environmentOfRun = fresh.replacementEnvironment();
            if (c.noAppGroup) environmentOfRun.identity.appGroupContainer = std::nullopt;
            const DomainRegistrar first(environmentOfRun);
            // Rows end in different ways (a stop, a missing app group, a failed write), so only
            // the fact of throwing is checked; the state below is what matters to the next launch.
            EXPECT_ANY_THROW(first.resumeReplacement(driveConfig, *c.seed.journal, nullptr)) << c.name;
            fresh.failpoints->stopAt("");
            fresh.failingWriteName.clear();
            // The state every later launch used to fail on.
            EXPECT_EQ(fresh.journalPhase(), Phase::domainAddedAwaitingRuntime) << c.name;
            // Inactive and still registered: the deactivation went through and the removal did
            // not. This pair is what the second launch has to tell apart from an ordinary case D.
            EXPECT_FALSE(fresh.controlActive()) << c.name;
            EXPECT_EQ(fresh.driveCount(), 1u) << c.name;
        }
        // The failpoint record runs on across both launches, so its present length is the index of
        // the second launch's first point. With no first launch it is 0.
        const auto before = fresh.failpoints->points().size();
        const DomainRegistrar next(fresh.replacementEnvironment());
        const auto result = next.resumeReplacement(driveConfig, Phase::domainAddedAwaitingRuntime, nullptr);
        // The name belongs to the domain seeded at the start, which shows that the first launch
        // neither removed nor replaced it.
        EXPECT_EQ(result.decision, Decision::reregister(driveConfig, "Orvel")) << c.name;
        const auto points = fresh.failpoints->points();
        // Keeps the index below inside the vector if the second launch passed no point at all.
        ASSERT_GT(points.size(), before) << c.name;
        EXPECT_EQ(points[before], c.resumedAt) << c.name;
        if (c.userInfoKept) {
            expectFinished(fresh, c.name);
        } else {
            EXPECT_EQ(fresh.driveCount(), 1u) << c.name;
            EXPECT_TRUE(fresh.controlActive()) << c.name;
            EXPECT_EQ(fresh.journalPhase(), std::nullopt) << c.name;
            EXPECT_TRUE(fresh.locksFree()) << c.name;
        }
        // A later launch finds nothing left to do.
        EXPECT_EQ(FileProviderIdentityMigration::replacementPhase(fresh.environment), std::nullopt) << c.name;
    }
}

// Each failing step ends the call with its error; the next call, given the
// phase then journalled, resumes in the matching case and finishes.
TEST_F(ResumedReplacement, FailingStepsAreResumedByTheNextCall) {
    // The registrar puts this text before failures of the second listing and of the removal in
    // case C. The first listing fails without it, and so the message tells which of the two
    // listings broke.
    const std::string resumeRemove = "resume re-register remove of 'com.vorne.orvel.drive': ";
    const std::string journalFile(DomainReplacementJournal::fileName);
    // Failing this file hits a different step in each case. The first write C makes to it is the
    // rotation, after the journal reached domainAbsent; D does not rotate, so its first write is
    // the activation.
    const std::string controlFile(FileProviderControlState::fileName);
    const std::string busy = DomainRegistrationError::queryFailed("the drive host reported a failure: busy").what();
    struct Case {
        const char* name;
        ResumeSeed seed;
        // Left empty in rows that fail through a hook or the missing app group. It runs after
        // seeding, so a write failure armed here cannot hit the seed.
        std::function<void(Fixture&)> setup;
        const char* failingHook;
        // The same fault strikes at different depths. C resets the alias store before the removal
        // and stays at prepared; D has already rewritten its phase; E has added the domain by
        // then, so both are left at domainAddedAwaitingRuntime with one drive.
        bool noAppGroup;
        std::string error;
        std::optional<Phase> journal;
        // Together with the journal this settles where the next call resumes: prepared with one
        // drive gives C, prepared or domainAbsent with none gives E, and domainAbsent or
        // domainAddedAwaitingRuntime with one gives D.
        std::size_t drives;
        // The case the next call resumes in.
        const char* next;
    };
    const std::vector<Case> cases = {
        {"first listing", {"inactive", "E0", Phase::prepared},
         [](Fixture& f) { f.host->failNextListings(HostError::operationFailed("busy"), 3); }, "", false, busy,
         Phase::prepared, 1, "C"},
        {"C: alias store reset", {"inactive", "E0", Phase::prepared}, {}, "", true,
         FileProviderCallbackAliasError::appGroupUnavailable().what(), Phase::prepared, 1, "C"},
        {"C: quiesceRuntime", {"inactive", "E0", Phase::prepared}, {}, "quiesceRuntime", false,
         "quiesceRuntime failed", Phase::prepared, 1, "C"},
        {"C: second listing",
         {"inactive", "E0", Phase::prepared},
         [](Fixture& f) {
             // Armed from inside the run, once 6c has passed. Set up beforehand, the failure would
             // hit the first listing, and this row would repeat the one above.
             f.failpoints->onPoint("resumeReplacement.C.6c",
                                   [&f] { f.host->failNextListings(HostError::operationFailed("busy"), 3); });
         },
         "",
         false,
         DomainRegistrationError::removeFailed(resumeRemove + busy).what(),
         Phase::prepared,
         1,
         "C"},
        {"C: removal", {"inactive", "E0", Phase::prepared},
         [](Fixture& f) { f.host->failNextRemove(HostError::operationFailed("denied")); }, "", false,
         DomainRegistrationError::removeFailed(resumeRemove + "the drive host reported a failure: denied").what(),
         Phase::prepared, 1, "C"},
        {"C: journal domainAbsent", {"inactive", "E0", Phase::prepared},
         [=](Fixture& f) { f.failingWriteName = journalFile; }, "", false,
         "write of .quillbank-file-provider-domain-replacement.json failed", Phase::prepared, 0, "E"},
        {"C: rotation", {"inactive", "E0", Phase::prepared}, [=](Fixture& f) { f.failingWriteName = controlFile; },
         "", false, "write of .quillbank-file-provider-identity-generation failed", Phase::domainAbsent, 0, "E"},
        {"C: addition", {"inactive", "E0", Phase::prepared},
         [](Fixture& f) { f.host->failNextAdd(HostError::operationFailed("full")); }, "", false,
         DomainRegistrationError::addFailed("com.vorne.orvel.drive", "the drive host reported a failure: full").what(),
         Phase::domainAbsent, 0, "E"},
        {"C: journal domainAddedAwaitingRuntime", {"inactive", "E0", Phase::prepared},
         [=](Fixture& f) {
             // C writes the journal twice before its activation: domainAbsent, then
             // domainAddedAwaitingRuntime. Skipping one write lets the first succeed and fails the
             // second, so the journal stays at domainAbsent while the new domain is already
             // registered. The next call must admit that domain through D and not add another.
             f.failingWriteName = journalFile;
             f.failingWriteSkips = 1;
         },
         "", false, "write of .quillbank-file-provider-domain-replacement.json failed", Phase::domainAbsent, 1, "D"},
        {"C: afterDomainAvailable", {"inactive", "E0", Phase::prepared}, {}, "afterDomainAvailable", false,
         "afterDomainAvailable failed", Phase::domainAddedAwaitingRuntime, 1, "D"},
        {"C: admission", {"inactive", "E0", Phase::prepared}, [](Fixture& f) { f.host->setAddKeepsUserInfo(false); },
         "", false,
         DomainRegistrationError::addFailed("com.vorne.orvel.drive",
                                            std::string(DomainRegistrar::notPreservedEpochReason))
             .what(),
         Phase::domainAddedAwaitingRuntime, 1, "D"},
        {"D: alias store reset", {"inactive", "E1", Phase::domainAbsent}, {}, "", true,
         FileProviderCallbackAliasError::appGroupUnavailable().what(), Phase::domainAddedAwaitingRuntime, 1, "D"},
        {"D: activation", {"inactive", "E1", Phase::signedOutDomainAbsent},
         [=](Fixture& f) { f.failingWriteName = controlFile; }, "", false,
         "write of .quillbank-file-provider-identity-generation failed", Phase::domainAddedAwaitingRuntime, 1, "D"},
        {"E: quiesceRuntime", {"inactive", "none", Phase::domainAbsent}, {}, "quiesceRuntime", false,
         "quiesceRuntime failed", Phase::domainAbsent, 0, "E"},
        {"E: addition", {"inactive", "none", Phase::domainAbsent},
         [](Fixture& f) { f.host->failNextAdd(HostError::operationFailed("full")); }, "", false,
         DomainRegistrationError::addFailed("com.vorne.orvel.drive", "the drive host reported a failure: full").what(),
         Phase::domainAbsent, 0, "E"},
        // From `prepared`, the journal says domainAbsent before the addition;
        // the domain added after it is admitted, never removed again.
        {"E: journal domainAbsent", {"inactive", "none", Phase::prepared},
         [=](Fixture& f) { f.failingWriteName = journalFile; }, "", false,
         "write of .quillbank-file-provider-domain-replacement.json failed", Phase::prepared, 0, "E"},
        {"E: journal domainAddedAwaitingRuntime", {"inactive", "none", Phase::prepared},
         [=](Fixture& f) {
             // From prepared, E also writes domainAbsent first, so one skipped write again puts
             // the failure after the addition. Without that first write the journal would still
             // say prepared here, and the next call would take the new domain for the old one and
             // remove it.
             f.failingWriteName = journalFile;
             f.failingWriteSkips = 1;
         },
         "", false, "write of .quillbank-file-provider-domain-replacement.json failed", Phase::domainAbsent, 1, "D"},
        {"E: alias store reset", {"inactive", "none", Phase::prepared}, {}, "", true,
         FileProviderCallbackAliasError::appGroupUnavailable().what(), Phase::domainAddedAwaitingRuntime, 1, "D"},
    };
    for (const auto& c : cases) {
        Fixture fresh;
        seedResume(fresh, c.seed);
        // An empty std::function tests as false; calling it would throw and fail the row before
        // the registrar has run.
        if (c.setup) c.setup(fresh);
        auto environmentOfRun = fresh.replacementEnvironment();
        if (c.noAppGroup) environmentOfRun.identity.appGroupContainer = std::nullopt;
        // Both hooks are always passed: the one named by the row throws, the other just notes its
        // call. A failure therefore comes from the hook that was meant and not from one left out.
        const auto hook = [&](const char* name) {
            return std::string(c.failingHook) == name ? fresh.hookFailing(name) : fresh.hookNoting(name);
        };
        {
            // The inner scope destroys this registrar before the second one is made, so nothing it
            // held in memory can help the next launch; only the durable state carries over.
            const DomainRegistrar failing(environmentOfRun);
            try {
                failing.resumeReplacement(driveConfig, *c.seed.journal, nullptr, hook("quiesceRuntime"),
                                          hook("afterDomainAvailable"));
                // Reached only if the call returned. Without it, a fault that no longer takes
                // effect would go unnoticed.
                ADD_FAILURE() << c.name;
            } catch (const std::exception& error) {
                EXPECT_EQ(std::string(error.what()), c.error) << c.name;
            }
        }
        EXPECT_EQ(fresh.journalPhase(), c.journal) << c.name;
        EXPECT_EQ(fresh.driveCount(), c.drives) << c.name;
        // Holds for every row: whichever step fails, no epoch is admitted before the replacement
        // is complete.
        EXPECT_FALSE(fresh.controlActive()) << c.name;
        EXPECT_TRUE(fresh.locksFree()) << c.name;

        // The next launch.
        ASSERT_TRUE(c.journal) << c.name;
        // The injected faults are lifted so that the second launch can write its files and keep
        // the epoch; the state the first launch left is not touched.
        fresh.failingWriteName.clear();
        fresh.host->setAddKeepsUserInfo(true);
        const auto drives = fresh.host->registeredDomains();
        // True after the admission row, whose host dropped the user information. Left like that,
        // the domain would count as one without a matching epoch and go to the forced
        // re-registration, as the preceding test shows, and not to case D. It is registered again
        // with the current pending epoch, so that D can admit it.
        if (!drives.empty() && !drives.front().userInfo) {
            // A host that did not show the epoch at the admission shows it by
            // the next launch.
            fresh.host->setRegisteredDomains(
                {fresh.driveDomain(FileProviderIdentityMigration::currentEpoch(fresh.control), "Quillbank")});
        }
        const auto before = fresh.failpoints->points().size();
        const DomainRegistrar next(fresh.replacementEnvironment());
        // Passes the phase the row expects, which was compared with the journal above, as a launch
        // would pass on what it has just read.
        const auto result = next.resumeReplacement(driveConfig, *c.journal, nullptr);
        EXPECT_EQ(result.decision.decisionCase(), Decision::Case::reregister) << c.name;
        const auto points = fresh.failpoints->points();
        ASSERT_GT(points.size(), before) << c.name;
        // rfind with position 0 can match only at the very start, so this is a prefix test. For
        // next "D" the prefix is "resumeReplacement.D.", which accepts "resumeReplacement.D.7a"
        // and rejects both "resumeReplacement.9c" and the forced points. The first point is enough
        // to identify the case, since the rest is covered by expectFinished.
        EXPECT_EQ(points[before].rfind(std::string("resumeReplacement.") + c.next + ".", 0), 0u)
            << c.name << ": resumed at " << points[before];
        expectFinished(fresh, c.name);
    }
}

}  // namespace
}  // namespace orvel::sync_model
