/*
 * Checks how the native authority is composed over a projection store and a unified store: which
 * constructor arguments it keeps, what it recovers after a crash, which rows it stages, and how
 * production refuses. A staging object collects rows, each with an identity and a release step,
 * and then goes one of two ways: commit hands them to a shared lifecycle that releases them later,
 * or unwind releases them at once and reports the failure. The two ways release in different
 * orders, and the row-number lists in these tests pin both. Stores must be open before their rows
 * can be staged, and commit must come before the lifecycle can release anything.
 */
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCoreServiceComposition.hpp"
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedProductionProjectionAuthority.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "NativeAuthorityTestAccess.hpp"
#include "UnifiedProjectionCoordinatorTestSupport.hpp"

namespace orvel::trusted_core_service {

namespace trusted_native_unified_protected_core_authority_composition_tests {

using namespace unified_projection_coordinator_test_support;
using Authority = TrustedNativeUnifiedProtectedCoreAuthority;
using TestAccess = TrustedNativeUnifiedProtectedCoreAuthorityTestAccess;
using Row = TrustedGovernedResourceRow;
using ViewFailpoint = trusted_core::TrustedViewStoreFailpoint;

// A build string that production accepts, so the cases that use it get as far as the checks behind
// the build check; "build 1" below is refused for its form.
constexpr const char* kBuild = "2026.12.1";

// The overloads reduce rows to plain numbers in the order they are held, so comparing with a
// literal list checks order and duplicates as well as membership.
std::vector<int> rowsOf(const TrustedGovernedCompositionStaging& staging) {
    std::vector<int> rows;
    for (const auto& entry : staging.staged) rows.push_back(rawValue(entry.row));
    return rows;
}
std::vector<int> rowsOf(const std::vector<TrustedGovernedProductIdentity>& identities) {
    std::vector<int> rows;
    for (const auto& identity : identities) rows.push_back(rawValue(identity.row));
    return rows;
}
std::vector<int> rowsOf(const std::vector<TrustedGovernedResourceRow>& unwound) {
    std::vector<int> rows;
    for (const auto row : unwound) rows.push_back(rawValue(row));
    return rows;
}

// Each call makes a new object, and the staged identity of the verifier set is its address. A test
// that compares this identity must keep the pointer it passed in, not call this a second time.
std::shared_ptr<const TrustedGovernedProjectionVerifierSet> verifierSetOf(
    const std::shared_ptr<const trusted_core::TrustedProtectedViewStore>& projection) {
    return std::make_shared<const TrustedGovernedProjectionVerifierSet>(
        TrustedProductionProjectionAuthority::verifierSet(projection));
}

// The acquisition failure `body` ends with; fails the test otherwise.
template <typename Body>
std::optional<TrustedGovernedAcquisitionFailure> acquisitionFailure(Body&& body) {
    try {
        body();
    } catch (const TrustedGovernedAcquisitionFailure& failure) {
        // Returned by value, so the failure outlives the exception object that carried it.
        return failure;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "other failure: " << error.what();
        return std::nullopt;
    }
    // ADD_FAILURE does not stop the test, so callers must still check the optional before reading
    // it.
    ADD_FAILURE() << "composed";
    return std::nullopt;
}

// The text of the failure `body` ends with, "composed" when it passes.
template <typename Body>
std::string failureText(Body&& body) {
    // The specific types come before std::exception because each builds its text in its own way.
    // The "xpc " prefix keeps the two error families apart in comparisons: a missing checkout
    // reads "unprovisioned", a malformed one "xpc invalid-request: ...".
    try {
        body();
    } catch (const TrustedUnifiedAuthorityError& error) {
        return error.rendered();
    } catch (const trusted_ipc::TrustedXPCError& error) {
        return std::string("xpc ") + error.what();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "composed";
}

// --- The designated constructor

TEST(NativeAuthorityComposition, TheReceiptIsKeptOnlyWhenTheActivationVerifierAcceptsIt) {
    // The constructor takes a preflight receipt and offers it to the verifier. A verifier that
    // throws costs the authority its receipt but not its construction: an escaping exception would
    // fail this test. Being configured says that a verifier was given, not that it accepted.
    struct Case {
        const char* name;
        // A factory, so every case builds its own verifier; the default-made one stands for no
        // verifier at all.
        std::function<Authority::ActivationVerifier()> verifier;
        bool configured;
        bool receipt;
    };
    const std::vector<Case> cases = {
        {"no verifier", [] { return Authority::ActivationVerifier(); }, false, false},
        {"accepting", [] { return Authority::ActivationVerifier([](const auto&) {}); }, true, true},
        {"refusing",
         [] {
             return Authority::ActivationVerifier([](const auto&) {
                 throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::conflict);
             });
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorStores stores;
        auto opened = stores.open();
        // Gives up the coordinator that came with the opened stores; the authority below makes its
        // own over the same two stores.
        opened.coordinator.reset();
        const Authority authority(opened.authority, opened.view, [] { return kCoordinatorNow; }, c.verifier());
        EXPECT_EQ(authority.activationVerifierConfigured(), c.configured);
        EXPECT_EQ(authority.preflightReceipt().has_value(), c.receipt);
        // Holds in the refusing case too: the coordinator depends on the projection, not on the
        // receipt.
        ASSERT_NE(authority.governedProjectionCoordinator(), nullptr);
        // The four-argument form keeps no lifecycle.
        EXPECT_EQ(authority.governedLifecycleSnapshot(), std::nullopt);
    }
}

// The receipt comes from the unified store, so it is kept even with no projection. The snapshot
// equals a default one because nothing was committed to the lifecycle.
TEST(NativeAuthorityComposition, WithoutAProjectionThereIsNoCoordinatorAndALifecycleIsReported) {
    CoordinatorStores stores;
    auto opened = stores.open();
    const auto lifecycle = std::make_shared<TrustedGovernedResourceLifecycle>();
    const Authority authority(opened.authority, nullptr, {}, lifecycle, [](const auto&) {});
    EXPECT_EQ(authority.governedProjectionCoordinator(), nullptr);
    EXPECT_TRUE(authority.preflightReceipt().has_value());
    ASSERT_TRUE(authority.governedLifecycleSnapshot().has_value());
    EXPECT_EQ(*authority.governedLifecycleSnapshot(), TrustedGovernedLifecycleSnapshot{});
}

// The fields as given: the clock, the lifecycle, the coordinator bound to
// both stores; without a verifier the stored one refuses every receipt as
// unprovisioned, and without a clock the wall clock is kept.
TEST(NativeAuthorityComposition, TheFieldsAreThoseGivenAndTheDefaultsStandInForWhatIsNot) {
    CoordinatorStores stores;
    auto opened = stores.open();
    opened.coordinator.reset();
    const auto lifecycle = std::make_shared<TrustedGovernedResourceLifecycle>();
    const Authority given(opened.authority, opened.view, [] { return kCoordinatorNow; }, lifecycle, {});
    EXPECT_EQ(given.clock()(), kCoordinatorNow);
    EXPECT_EQ(given.governedLifecycle(), lifecycle);
    // Both accessors must give the same coordinator, not two over the same stores.
    EXPECT_EQ(given.projectionCoordinator(), given.governedProjectionCoordinator());
    EXPECT_FALSE(given.activationVerifierConfigured());
    const auto receipt = opened.authority->preflight();
    // The stored verifier can be called even though none counts as configured, so calling it gives
    // a defined refusal.
    EXPECT_EQ(failureText([&] { given.activationVerifier()(receipt); }), "unprovisioned");

    const Authority defaults(opened.authority, nullptr);
    // The default clock is bracketed by two direct readings, before <= now <= after, so the check
    // needs no tolerance.
    const std::int64_t before = Authority::wallClockMilliseconds();
    const std::int64_t now = defaults.clock()();
    EXPECT_GE(now, before);
    EXPECT_LE(now, Authority::wallClockMilliseconds());
    EXPECT_EQ(defaults.governedLifecycle(), nullptr);
    EXPECT_EQ(defaults.projectionCoordinator(), nullptr);
}

// A crash part-way through preparing a candidate leaves a pending entry (and
// maybe a record) without "PREPARED", or a prepared candidate nothing
// decided; composing afterwards settles the first and aborts the second.
TEST(NativeAuthorityComposition, ComposesAfterACrashWhilePreparingACandidate) {
    struct Case {
        const char* name;
        ViewFailpoint point;
        // Serves twice: whether the crash left a "PREPARED" marker, and whether recovery must
        // therefore record an abort decision.
        bool orphanAborted;
    };
    const std::vector<Case> cases = {
        {"pending entry durable", ViewFailpoint::afterPendingTransactionDurable, false},
        {"record durable, not prepared", ViewFailpoint::afterTransactionRecordDurable, false},
        {"prepared, undecided", ViewFailpoint::afterPreparedTransactionDurable, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorStores stores;
        // Sets up the base state and lets go of the stores at the end of the statement, so the
        // child process can open the view itself and the crash touches nothing but the new
        // candidate.
        static_cast<void>(stores.open());
        const int status = test_support::runInCrashingChild([&] {
            // The handler shares this flag by pointer. It stays false while the view opens and the
            // generation is prepared, so reaching the chosen failpoint there does not end the
            // child too early.
            const auto armed = std::make_shared<bool>(false);
            const auto view = stores.openView([armed, point = c.point](ViewFailpoint reached) {
                // _exit skips destructors and exit handlers, so no cleanup runs in the child and
                // the disk stays as the failpoint found it.
                if (*armed && reached == point) ::_exit(test_support::kCrashedStatus);
            });
            const auto generation = view->prepareGeneration(generationInput("second")).generationID;
            *armed = true;
            static_cast<void>(view->prepareProjectionCandidate("request-crash", stores.base(), generation));
        });
        // A child that never reached its failpoint would end with another status, and the checks
        // below would then say nothing about recovery.
        ASSERT_EQ(status, test_support::kCrashedStatus);
        // The crash left one pending entry, its transaction prepared or not.
        const auto pending = test_support::namesIn(stores.viewRoot() / "transactions" / "pending");
        ASSERT_EQ(pending.size(), 1u);
        // The name of the pending entry is also the name of the transaction's directory, which is
        // where the marker is looked for.
        EXPECT_EQ(std::filesystem::exists(stores.viewRoot() / "transactions" / pending.front() / "PREPARED"),
                  c.orphanAborted);

        auto opened = stores.open();
        opened.coordinator.reset();
        // Declared outside the lambda so that the authority lives on for the checks after
        // construction.
        std::unique_ptr<Authority> authority;
        EXPECT_EQ(failureText([&] {
                      authority = std::make_unique<Authority>(opened.authority, opened.view,
                                                              [] { return kCoordinatorNow; },
                                                              [](const auto&) {});
                  }),
                  "composed");
        // The comparison above does not stop the test on failure, so a case that failed to compose
        // is skipped here rather than dereferencing null.
        if (authority == nullptr) continue;
        EXPECT_TRUE(authority->preflightReceipt().has_value());
        // In all three cases nothing stays pending and the published view is still the base one:
        // the interrupted candidate is not published by recovery.
        EXPECT_TRUE(opened.view->pendingProjectionCandidates().empty());
        EXPECT_EQ(opened.authority->publishedView(), stores.basePublished());
        bool aborted = false;
        for (const auto& decisionID : stores.decisionIDs()) {
            // The identifier prefix tells an orphan's abort from other decisions. An entry without
            // the marker is settled without such a decision; a prepared one gets it.
            aborted = aborted || decisionID.starts_with("projection-orphan-abort-");
        }
        EXPECT_EQ(aborted, c.orphanAborted);
    }
}

// --- Staging

TEST(NativeAuthorityComposition, AnchorRowsNameTheCapabilityAndItsRequirement) {
    const auto anchor = TrustedGovernedLedgerAnchorCapability::resolve(kBuild);
    TrustedGovernedCompositionStaging staging;
    TestAccess::stageAnchorRows(staging, anchor);
    ASSERT_EQ(rowsOf(staging), (std::vector<int>{7, 8}));
    // The token of row 7 is the address of the capability, so the object passed to staging must be
    // the one compared here. Row 8 uses a hash of the requirement text instead, so it depends on
    // the text and not on which object holds it.
    EXPECT_EQ(staging.staged[0].identity,
              (TrustedGovernedProductIdentity{Row::keychainLedgerAnchorItemStore,
                                              "TrustedGovernedLedgerAnchorCapability",
                                              reinterpret_cast<std::uintptr_t>(&anchor)}));
    EXPECT_EQ(staging.staged[1].identity,
              (TrustedGovernedProductIdentity{Row::anchorAccessControlBinding, "TrustedGovernedAnchorAccessBinding",
                                              std::hash<std::string>{}(anchor.designatedRequirement())}));
}

TEST(NativeAuthorityComposition, StagingThroughTheStoreFollowsTheTable) {
    CoordinatorStores stores;
    auto opened = stores.open();
    opened.coordinator.reset();
    const auto anchor = TrustedGovernedLedgerAnchorCapability::resolve(kBuild);
    const auto verifiers = verifierSetOf(opened.view);

    // With a null store, staging does not fail: it gives the anchor, projection and verifier rows
    // and leaves out rows 1 to 6. Rows 11 and 13, the coordinator and the composition itself, are
    // not staged here in either form.
    TrustedGovernedCompositionStaging withoutStore;
    TestAccess::stageGovernedAcquisitionsThroughStore(withoutStore, anchor, opened.view, verifiers, nullptr);
    EXPECT_EQ(rowsOf(withoutStore), (std::vector<int>{7, 8, 9, 10, 12}));

    TrustedGovernedCompositionStaging staging;
    TestAccess::stageGovernedAcquisitionsThroughStore(staging, anchor, opened.view, verifiers, opened.authority);
    // The store's rows come last although their numbers are lowest. This order matters for
    // unwinding, which goes backwards through it.
    ASSERT_EQ(rowsOf(staging), (std::vector<int>{7, 8, 9, 10, 12, 1, 2, 3, 4, 5, 6}));
    const auto resources = opened.authority->governedStoreResources();
    // Turns a descriptor into an identity token: 5 becomes 5, while a negative value such as -1
    // would become a word with all bits set.
    const auto word = [](std::int32_t descriptor) {
        return static_cast<std::uintptr_t>(static_cast<std::intptr_t>(descriptor));
    };
    // Listed in staging order. The first two entries are copied from the staging itself, so they
    // prove nothing here; the anchor test above checks their contents.
    const std::vector<TrustedGovernedProductIdentity> expected = {
        staging.staged[0].identity,
        staging.staged[1].identity,
        {Row::protectedViewProjectionStore, "TrustedProtectedViewStore",
         reinterpret_cast<std::uintptr_t>(opened.view.get())},
        {Row::chunkedContentAuthority, "TrustedChunkedContentAuthority",
         reinterpret_cast<std::uintptr_t>(opened.view->governedContentAuthorityHandle().get())},
        {Row::projectionAdmissionVerifierSet, "TrustedGovernedProjectionVerifierSet",
         reinterpret_cast<std::uintptr_t>(verifiers.get())},
        {Row::protectedHierarchyRootDescriptor, "rootFD", word(resources.rootDescriptor)},
        {Row::journalDirectoryDescriptor, "journalFD", word(resources.journalDescriptor)},
        {Row::crossProcessAuthorityLock, "lockFD", word(resources.authorityLockDescriptor)},
        {Row::inProcessStoreSerialization, "NSLock", resources.processLockHandle},
        {Row::recoveredAuthoritySnapshot, "TrustedUnifiedRecoveredState", resources.recoveredSnapshotHandle},
        {Row::governedJournalAnchorHeadMedia, "TrustedGovernedJournalMedia", resources.journalMediaHandle},
    };
    // Indexing is in bounds because the row list asserted above has eleven entries, as many as are
    // expected here.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(staging.staged[i].identity, expected[i]);
    }
    EXPECT_GE(resources.rootDescriptor, 0);

    // Only rows 1-3 act on release: they close the store's descriptors.
    for (std::size_t i = 0; i < staging.staged.size(); ++i) {
        // Calls the release steps of rows 4 to 12 directly, before any commit, to show that they
        // leave the descriptors open and the store's resources unchanged.
        if (rawValue(staging.staged[i].row) > 3) staging.staged[i].release(TrustedGovernedStateLockWitness::alwaysFree());
    }
    EXPECT_FALSE(opened.authority->governedDescriptorsClosed());
    EXPECT_EQ(opened.authority->governedStoreResources(), resources);
    const auto lifecycle = std::make_shared<TrustedGovernedResourceLifecycle>();
    // From here the lifecycle does the releasing, and this is where rows 1 to 3 close the
    // descriptors.
    staging.commit(*lifecycle);
    EXPECT_TRUE(lifecycle->releaseAll().empty());
    EXPECT_TRUE(opened.authority->governedDescriptorsClosed());
    // The lifecycle releases by descending row number, not in reverse staging order: row 6 was
    // staged last, yet 12 goes first.
    EXPECT_EQ(rowsOf(lifecycle->snapshot().released), (std::vector<int>{12, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(NativeAuthorityComposition, DescriptorRowsDoNothingOnceTheStoreIsGone) {
    CoordinatorStores stores;
    const auto view = stores.openView();
    // Not const, because the test drops this holder below while the staged rows still exist.
    auto store = stores.openAuthority(view);
    const auto anchor = TrustedGovernedLedgerAnchorCapability::resolve(kBuild);
    TrustedGovernedCompositionStaging staging;
    TestAccess::stageGovernedAcquisitionsThroughStore(staging, anchor, view, verifierSetOf(view), store);
    // The rows hold the store weakly: dropping the last holder discards it.
    const std::weak_ptr<TrustedUnifiedAuthorityStore> weak = store;
    store.reset();
    EXPECT_TRUE(weak.expired());
    // Unwind takes the row that failed and the cause, and runs the releases in reverse staging
    // order: 7, 8, 9, 10, 12, 1 to 6 becomes 6 down to 1, then 12 down to 7. The descriptor rows
    // are still listed as unwound, without a cleanup failure, although their store no longer
    // exists.
    const auto failure = staging.unwind(Row::unifiedNativeBackendComposition,
                                        TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::conflict));
    EXPECT_TRUE(failure.cleanupFailures().empty());
    EXPECT_EQ(rowsOf(failure.unwoundRows()), (std::vector<int>{6, 5, 4, 3, 2, 1, 12, 10, 9, 8, 7}));
}

// Invalidating the composition and then discarding the object releases
// every row once, the store's descriptors included.
TEST(NativeAuthorityComposition, ReleasingTwiceReleasesEachRowOnce) {
    CoordinatorStores stores;
    auto opened = stores.open();
    opened.coordinator.reset();
    const auto anchor = TrustedGovernedLedgerAnchorCapability::resolve(kBuild);
    const auto lifecycle = std::make_shared<TrustedGovernedResourceLifecycle>();
    TrustedGovernedCompositionStaging staging;
    TestAccess::stageGovernedAcquisitionsThroughStore(staging, anchor, opened.view, verifierSetOf(opened.view),
                                                      opened.authority);
    // Shares the lifecycle with the test, which can therefore still read the snapshot after the
    // authority is destroyed.
    auto authority = std::make_unique<Authority>(opened.authority, opened.view, Authority::Clock{}, lifecycle,
                                                 [](const auto&) {});
    // These two rows can be staged only after construction, since their identities refer to the
    // coordinator and the authority themselves. With them the list covers rows 1 to 13.
    staging.stage(Row::projectionCoordinator,
                  TrustedGovernedProductIdentity::object(Row::projectionCoordinator,
                                                         *authority->governedProjectionCoordinator(),
                                                         "TrustedUnifiedProjectionCoordinator"));
    staging.stage(Row::unifiedNativeBackendComposition,
                  TrustedGovernedProductIdentity::object(Row::unifiedNativeBackendComposition, *authority,
                                                         "TrustedNativeUnifiedProtectedCoreAuthority"));
    // Must come before the invalidation, which releases what the lifecycle holds by then.
    staging.commit(*lifecycle);

    authority->invalidateGovernedComposition();
    const auto afterInvalidate = lifecycle->snapshot();
    // Destruction must find nothing left to release. Equal snapshots show that the released list
    // did not grow, so no row was released a second time.
    authority.reset();
    const auto afterTeardown = lifecycle->snapshot();
    EXPECT_EQ(afterTeardown, afterInvalidate);
    EXPECT_EQ(rowsOf(afterTeardown.released), (std::vector<int>{13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_TRUE(afterTeardown.releaseCompleted);
    EXPECT_TRUE(afterTeardown.cleanupFailures.empty());
    EXPECT_TRUE(opened.authority->governedDescriptorsClosed());
}

// --- Production: the steps before any store opens

TEST(NativeAuthorityComposition, ProductionRefusesBeforeOpeningAnything) {
    // Each case has one thing wrong, so the expected text shows which check refused. An absent
    // checkout variable counts as unprovisioned, while one that is present but empty is an invalid
    // identifier.
    test_support::TempTree tree;
    const std::filesystem::path system = tree / "system";
    std::filesystem::create_directory(system);
    const std::string key(trusted_core::TrustedCoreServiceComposition::checkoutEnvironmentKey);
    struct Case {
        const char* name;
        std::string build;
        platform::system::Environment environment;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"not a release build", "build 1", {{key, kCheckout}}, "xpc invalid-request: serviceBuild"},
        {"empty environment", kBuild, {}, "unprovisioned"},
        {"no checkout variable", kBuild, {{"HOME", "/var/root"}}, "unprovisioned"},
        {"checkout not an identifier", kBuild, {{key, ".."}}, "xpc invalid-request: trusted checkout id"},
        {"empty checkout", kBuild, {{key, ""}}, "xpc invalid-request: trusted checkout id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Authority::Machine machine;
        machine.environment = c.environment;
        // Points production at a directory in the temporary tree; if it is still empty afterwards,
        // the refusal came before anything was created there.
        machine.systemRoot = system;
        // A fixed version keeps the result independent of the system the test runs on.
        machine.hostPlatformVersion =
            std::make_shared<platform::system::FixedHostPlatformVersion>(platform::system::OperatingSystemVersion{15, 4, 0});
        EXPECT_EQ(failureText([&] { static_cast<void>(Authority::production(c.build, machine)); }), c.expected);
        EXPECT_TRUE(std::filesystem::is_empty(system));
    }
}

// Build and checkout are both valid here, so production gets past the early refusals and stages
// the anchor rows 7 and 8 before it tries the projection store. When that store fails to open, the
// two are released in reverse order. The failed row is reported separately and is not among the
// unwound ones, since it was not acquired.
TEST(NativeAuthorityComposition, AProjectionStoreThatDoesNotOpenReleasesOnlyTheAnchorRows) {
    test_support::TempTree tree;
    const std::filesystem::path system = tree / "system";
    std::filesystem::create_directory(system);
    Authority::Machine machine;
    machine.environment = {{std::string(trusted_core::TrustedCoreServiceComposition::checkoutEnvironmentKey), kCheckout}};
    machine.systemRoot = system;  // not laid out as a production system
    machine.hostPlatformVersion =
        std::make_shared<platform::system::FixedHostPlatformVersion>(platform::system::OperatingSystemVersion{15, 4, 0});
    const auto failure = acquisitionFailure([&] { static_cast<void>(Authority::production(kBuild, machine)); });
    // The helper returns an empty optional when production composes or throws something else, so
    // the test has to stop here before reading the failure.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->failedRow(), Row::protectedViewProjectionStore);
    EXPECT_EQ(rowsOf(failure->unwoundRows()), (std::vector<int>{8, 7}));
    EXPECT_TRUE(failure->cleanupFailures().empty());
    // The failed open must not leave a partly created store behind.
    EXPECT_TRUE(std::filesystem::is_empty(system));
}

}  // namespace trusted_native_unified_protected_core_authority_composition_tests
}  // namespace orvel::trusted_core_service
