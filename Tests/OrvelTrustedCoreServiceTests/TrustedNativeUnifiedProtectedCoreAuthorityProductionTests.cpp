/*
 * Composes the production authority over a temporary, root-owned system root and checks which
 * governed rows it acquires, in which order it unwinds them on failure, and how it starts after a
 * killed daemon. The fixture's enroll() writes the genesis view and the enrolment to disk and
 * keeps both in members; the helpers that mount or commit read those members, so enroll() has to
 * run before them. Crashes are made in a child process that leaves with _exit, after which the
 * test opens the same directories again. Tests then read either the lifecycle snapshot of the
 * composed object or the failed row, message and unwound rows of the acquisition failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCoreServiceComposition.hpp"
#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedProductionProjectionAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityConfiguration.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "ProjectionVerifierTestSupport.hpp"
#include "UnifiedMountTestSupport.hpp"
#include "UnifiedProductionChainTestSupport.hpp"
#include "UnifiedRecordTestSupport.hpp"

// The production composition on a system root laid out as the production
// one (root-owned, below a temporary folder): the stores it opens, the rows
// it holds, the failures of its steps and start-up after a crash.
namespace orvel::trusted_core_service {
namespace trusted_native_unified_protected_core_authority_production_tests {

namespace fs = std::filesystem;
using Authority = TrustedNativeUnifiedProtectedCoreAuthority;
using Row = TrustedGovernedResourceRow;
using ViewStore = trusted_core::TrustedProtectedViewStore;
using Step = TrustedUnifiedProjectionCoordinatorStep;
using Version = platform::system::OperatingSystemVersion;
using projection_verifier_test_support::persistedViewOf;
using projection_verifier_test_support::publishedViewOf;
using projection_verifier_test_support::wideTreeInput;

// Goes into both the composition and mountAdapterCodeIdentity(), so the enrolment written by a
// test and the authority opened later derive from one build string.
constexpr const char* kBuild = "2026.12.1";
const std::string kCheckout = "checkout-1";
// Milliseconds, and the clock of the composed authority alone. Requests sent straight to a store
// made by open() are minted from the wall clock instead, see releaseALeaseStopping().
constexpr std::int64_t kNow = 1750000000000;

// Reduces the identities to their row numbers in the order given, so one comparison covers both
// which rows are held and their sequence.
std::vector<int> rowsOf(const std::vector<TrustedGovernedProductIdentity>& identities) {
    std::vector<int> rows;
    for (const auto& identity : identities) rows.push_back(rawValue(identity.row));
    return rows;
}
// The same reduction for the bare row list that an acquisition failure carries.
std::vector<int> rowsOf(const std::vector<TrustedGovernedResourceRow>& unwound) {
    std::vector<int> rows;
    for (const auto row : unwound) rows.push_back(rawValue(row));
    return rows;
}

// The stores of one checkout as the daemon opens them, and the coordinator.
struct ProductionStores {
    // Shared, because the coordinator and the verifiers handed to the authority store are made
    // from this same view store.
    std::shared_ptr<const ViewStore> view;
    std::shared_ptr<TrustedUnifiedAuthorityStore> authority;
    // Null unless open() was given a step observer. Code that wants to commit has to pass one,
    // even if it does nothing.
    std::unique_ptr<TrustedUnifiedProjectionCoordinator> coordinator;
};

// Holds one temporary system root per test, with the view and enrolment that enroll() last wrote
// below it. Stores are opened anew by each helper, so what passes from one helper to the next is
// what reached the disk.
class NativeAuthorityProduction : public ::testing::Test {
protected:
    // The skip returns from SetUp at once, so without root no tree is built and the test body does
    // not run.
    void SetUp() override {
        if (!test_support::runningAsRoot()) {
            GTEST_SKIP() << "the production composition opens root-owned chains below a system root: needs root";
        }
        // The system root, "Library" and "Application Support".
        system_.build(2);
    }

    fs::path systemRoot() const { return system_.system(); }

    static std::string mountAdapterCodeIdentity() {
        return trusted_ipc::TrustedCodeSigningRequirements::mountAdapter(kBuild).authenticatedBuildIdentity();
    }

    // The defaults match what open() uses: the same checkout and host version 15.4.0, below the
    // same system root. A composition from this machine therefore meets the stores that open()
    // left.
    Authority::Machine machine(const std::string& checkout = kCheckout, Version host = {15, 4, 0}) const {
        Authority::Machine value;
        // The checkout reaches the composition through this environment entry; production() takes
        // no argument for it.
        value.environment = {{std::string(trusted_core::TrustedCoreServiceComposition::checkoutEnvironmentKey), checkout}};
        value.systemRoot = systemRoot();
        value.hostPlatformVersion = std::make_shared<platform::system::FixedHostPlatformVersion>(host);
        value.clock = [] { return kNow; };
        // A constant identifier, so nothing in a test may depend on two calls giving different
        // ones.
        value.randomUUID = [] { return std::string("0f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f"); };
        return value;
    }

    // Opens the view store of `checkout` and the authority store as the
    // production composition does; enrols the store on first use.
    ProductionStores open(const std::optional<TrustedUnifiedEnrollment>& enrollment = std::nullopt,
                          TrustedUnifiedProjectionCoordinator::StepObserver steps = {},
                          const std::string& checkout = kCheckout) const {
        ProductionStores stores;
        ViewStore::ProductionMachine viewMachine;
        viewMachine.systemRoot = systemRoot();
        // The path is chosen by the checkout below the temporary root, with the production limits,
        // so the composition later finds this directory again.
        stores.view = std::make_shared<const ViewStore>(
            ViewStore::productionV2Projection(checkout, trusted_core::TrustedViewStoreLimits::production(), viewMachine));
        // The verifiers come from the view store, so it has to be open before the authority store,
        // whose construction arguments take them.
        const auto verifiers = TrustedProductionProjectionAuthority::verifierSet(stores.view);
        TrustedUnifiedAuthorityStore::ConstructionArguments arguments;
        // Absent on a reopen: the store then has to go by the enrolment already on disk.
        arguments.bootstrapEnrollment = enrollment;
        arguments.protectedNodeVerifier = verifiers.node;
        arguments.protectedViewVerifier = verifiers.view;
        arguments.allocatedInodeHighWaterVerifier = verifiers.inodeHighWater;
        stores.authority = TrustedUnifiedAuthorityStore::construct(
            TrustedUnifiedAuthorityConfiguration::production(mountAdapterCodeIdentity(), {15, 4, 0}, systemRoot()),
            std::move(arguments));
        // The test comes before the move, as the observer is handed over and must not be looked at
        // afterwards. An empty function leaves the coordinator null.
        if (steps) {
            stores.coordinator =
                std::make_unique<TrustedUnifiedProjectionCoordinator>(stores.authority, stores.view, std::move(steps));
        }
        return stores;
    }

    // Writes the genesis view of the checkout's projection and enrols the
    // store with it, for `enrolledCheckout`.
    void enroll(const std::string& enrolledCheckout = kCheckout) {
        // The view is written under kCheckout whatever `enrolledCheckout` says. Passing another
        // name therefore gives an enrolment that disagrees with the projection directory, which
        // the test of failures after the store opens relies on.
        ViewStore::ProductionMachine viewMachine;
        viewMachine.systemRoot = systemRoot();
        {
            // This view store lives in a block of its own, so it is gone before open() below makes
            // another on the same directory.
            const ViewStore view =
                ViewStore::productionV2Projection(kCheckout, trusted_core::TrustedViewStoreLimits::production(), viewMachine);
            genesis_ = publishedViewOf(persistedViewOf(view, treeOf(view, "genesis")));
        }
        // Starts from the support enrolment and overwrites the values that depend on this
        // checkout, build and genesis view; the rest, such as the volume UUID and the namespace
        // digest, stays as the support code gives it.
        TrustedUnifiedEnrollment enrollment = unified_record_test_support::boundEnrollment();
        enrollment.checkoutID = enrolledCheckout;
        enrollment.mountAdapterCodeIdentity = mountAdapterCodeIdentity();
        enrollment.genesisViewHash = genesis_.viewHash;
        enrollment.genesisGenerationID = genesis_.generationID;
        enrollment.genesisRouteHash = genesis_.routeHash;
        // Computed last, because it covers the volume UUID, the namespace digest and the genesis
        // view hash. Setting the view hash after this line would leave a digest of the old one.
        enrollment.cartridgeBindingDigest = trusted_ipc::TrustedCartridgeDescriptor::bindingHash(
            enrollment.cartridgeVolumeUUID, enrollment.namespaceDigest, enrollment.genesisViewHash);
        enrollment_ = enrollment;
        // Opened for the effect on disk. The returned stores are destroyed at the end of this
        // statement, so nothing holds them when a test composes its own.
        static_cast<void>(open(enrollment));
    }

    // A tree of three nodes (inodes 2 to 4) whose files hold `label`.
    static trusted_core::TrustedGenerationInput treeOf(const ViewStore& view, const std::string& label) {
        // The label is what differs between "genesis" and "second", so the two trees have the same
        // shape and different contents.
        projection_verifier_test_support::WideTreeShape shape;
        shape.nodes = 3;
        shape.label = label;
        return wideTreeInput(view.authoritativeRootLogicalID(), shape);
    }

    // Commits a candidate of a second tree through the coordinator, in a
    // child that stops after `stop`; the child's status.
    int commitSecondStoppingAfter(Step stop) const {
        // The child opens its own stores and commits through a coordinator whose observer ends the
        // process. If `stop` is not reached, the child does not leave through that _exit, which is
        // why callers assert the status before they look at the disk.
        return test_support::runInCrashingChild([&] {
            const auto stores = open(std::nullopt, [stop](Step step, const std::string&) {
                // _exit runs no destructors, so the stores get no orderly close and the disk stays
                // as it was at this step.
                if (step == stop) ::_exit(test_support::kCrashedStatus);
            });
            const auto generation = stores.view->prepareGeneration(treeOf(*stores.view, "second")).generationID;
            // The candidate is prepared against the genesis coordinate, and the commit below
            // expects genesis_ as the published view. Both read what enroll() stored, so calling
            // this before it would work on an empty view.
            const auto candidate = stores.view->prepareProjectionCandidate(
                "request-second", TrustedProductionProjectionAuthority::coordinateOf(genesis_), generation);
            static_cast<void>(stores.coordinator->commit("xpc-commit-second", candidate, genesis_, {}, std::nullopt,
                                                         std::nullopt, std::nullopt, std::nullopt,
                                                         TrustedUnifiedReplayRetention::retainedUntilExpiry,
                                                         std::nullopt, std::nullopt, {}, {}));
        });
    }

    // Mounts, acquires a lease of the genesis view and releases it, in a
    // child that stops right after the release; the child's status.
    int releaseALeaseStopping() const {
        // Opened without an observer, so there is no coordinator here, and the released lease
        // stays as work for the next start. The mount is left attached as well, since the child
        // never ends it.
        return test_support::runInCrashingChild([&] {
            const auto stores = open();
            // The store runs on the wall clock: the requests are minted now.
            const std::int64_t now = Authority::wallClockMilliseconds();
            // The requests share one time, so the seed is what tells their identifiers apart.
            const auto minted = [now](const std::string& seed) {
                return trusted_ipc::TrustedWireRequestID::minted(now, seed).rawValue();
            };
            using namespace unified_mount_test_support;
            // The support request carries its own defaults. Account, checkout, namespace and
            // capability evidence are replaced by the enrolled ones so that it describes this
            // store's enrolment.
            auto mount = mountRequest("mount", binding('b'));
            mount.accountID = enrollment_->accountID;
            mount.checkoutID = enrollment_->checkoutID;
            mount.namespaceID = enrollment_->namespaceID;
            mount.capabilityEvidenceHash = enrollment_->capabilityEvidenceHash;
            mount.requestID = minted("mount");
            const auto access = stores.authority->mount(mount, unified_record_test_support::repeated('c'));
            // Each request needs the answer before it: the acquire names the mount that was just
            // made, and the release names both that mount and the new lease.
            auto acquire = acquireRequest("acquire", binding('b'), access.mountID);
            acquire.expectedViewHash = genesis_.viewHash;
            acquire.requestID = minted("acquire");
            const auto lease = stores.authority->acquire(acquire, now);
            auto release = releaseRequest("release", binding('b'), access.mountID, lease.leaseID);
            release.requestID = minted("release");
            stores.authority->release(release);
            ::_exit(test_support::kCrashedStatus);
        });
    }

    fs::path projectionRoot() const {
        return systemRoot() / "Library" / "Application Support" / "Quillbank" / "Trusted" / "v2" / "projection" /
               kCheckout;
    }

    // Whether the serving preflight of a fresh store object refuses.
    bool servingPreflightRefuses() const {
        // Opens the stores again so that the answer comes from the disk. Only the store's own
        // error type counts as a refusal; another exception passes through and fails the test.
        const auto stores = open();
        try {
            static_cast<void>(stores.authority->preflight());
        } catch (const TrustedUnifiedAuthorityError&) {
            return true;
        }
        return false;
    }

    unified_production_chain_test_support::FakeProductionSystem system_;
    // What the genesis view was published as. Tests compare against it to tell whether a recovery
    // moved the published view on.
    TrustedUnifiedPublishedView genesis_;
    // Absent until enroll() has run; releaseALeaseStopping() dereferences it without a check.
    std::optional<TrustedUnifiedEnrollment> enrollment_;
};

// The acquired list is in row order, 1 to 13, and the release runs it backwards. Row n stands at
// index n - 1 of the list.
TEST_F(NativeAuthorityProduction, ComposesAnEnrolledCheckoutHoldingRowsOneToThirteenAndReleasesThemOnce) {
    enroll();
    auto authority = Authority::production(kBuild, machine());
    ASSERT_NE(authority, nullptr);
    EXPECT_TRUE(authority->activationVerifierConfigured());
    ASSERT_TRUE(authority->preflightReceipt().has_value());
    EXPECT_EQ(authority->preflightReceipt()->currentViewHash, genesis_.viewHash);
    ASSERT_NE(authority->projection(), nullptr);
    EXPECT_EQ(authority->projection()->checkoutID(), kCheckout);

    const auto snapshot = authority->governedLifecycleSnapshot();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(rowsOf(snapshot->acquired), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    std::vector<std::string> kinds;
    for (const auto& identity : snapshot->acquired) kinds.push_back(identity.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         "rootFD", "journalFD", "lockFD", "NSLock", "TrustedUnifiedRecoveredState",
                         "TrustedGovernedJournalMedia", "TrustedGovernedLedgerAnchorCapability",
                         "TrustedGovernedAnchorAccessBinding", "TrustedProtectedViewStore",
                         "TrustedChunkedContentAuthority", "TrustedUnifiedProjectionCoordinator",
                         "TrustedGovernedProjectionVerifierSet", "TrustedNativeUnifiedProtectedCoreAuthority"}));
    // Index 10 is row 11, the coordinator, and index 12 below is row 13, the authority itself.
    // Both are identified by address.
    EXPECT_EQ(snapshot->acquired[10].handle,
              reinterpret_cast<std::uintptr_t>(authority->governedProjectionCoordinator().get()));
    EXPECT_EQ(snapshot->acquired[12].handle, reinterpret_cast<std::uintptr_t>(authority.get()));
    EXPECT_TRUE(snapshot->released.empty());

    // A reference of the test's own, so that the store can still be asked about its descriptors
    // after the authority has been destroyed.
    const auto store = authority->store();
    EXPECT_FALSE(store->governedDescriptorsClosed());
    // Releases the rows while the object still exists. The snapshot is taken before the reset,
    // since afterwards there is no object left to ask, and it lists each row once.
    authority->invalidateGovernedComposition();
    const auto released = authority->governedLifecycleSnapshot();
    authority.reset();
    ASSERT_TRUE(released.has_value());
    EXPECT_EQ(rowsOf(released->released), (std::vector<int>{13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_TRUE(released->cleanupFailures.empty());
    EXPECT_TRUE(store->governedDescriptorsClosed());
}

// Rows 7 and 12 name the ledger anchor and the verifier set by address: the
// composed object keeps both, so the identities are of live objects for as
// long as the rows are held.
TEST_F(NativeAuthorityProduction, TheAnchorAndVerifierSetRowsNameLiveObjects) {
    enroll();
    const auto authority = Authority::production(kBuild, machine());
    ASSERT_NE(authority, nullptr);
    const auto snapshot = authority->governedLifecycleSnapshot();
    ASSERT_TRUE(snapshot.has_value());
    // Stops here if a row is absent, as the references below index the list directly.
    ASSERT_EQ(snapshot->acquired.size(), 13u);
    const auto& anchorRow = snapshot->acquired[6];
    const auto& bindingRow = snapshot->acquired[7];
    const auto& verifierRow = snapshot->acquired[11];
    ASSERT_EQ(anchorRow.row, Row::keychainLedgerAnchorItemStore);
    ASSERT_EQ(verifierRow.row, Row::projectionAdmissionVerifierSet);

    // The handle is turned back into a pointer, which is valid while `authority` lives; it is held
    // to the end of the test.
    const auto* anchor = reinterpret_cast<const TrustedGovernedLedgerAnchorCapability*>(anchorRow.handle);
    EXPECT_EQ(*anchor, TrustedGovernedLedgerAnchorCapability::resolve(kBuild));
    // Row 8 is no address: its handle is the hash of the anchor's designated requirement, so it
    // can be recomputed from the object that row 7 names.
    EXPECT_EQ(std::hash<std::string>{}(anchor->designatedRequirement()), bindingRow.handle);
    const auto* verifiers = reinterpret_cast<const TrustedGovernedProjectionVerifierSet*>(verifierRow.handle);
    EXPECT_TRUE(verifiers->verifiers.node && verifiers->verifiers.view && verifiers->verifiers.inodeHighWater);
}

// The floor lies at 15.4.0. That version itself composes, while 15.3 and a patch of -1 are refused
// when the store is constructed, which is reported as a failure of row 1.
TEST_F(NativeAuthorityProduction, TheHostFloorIsTheStoreConstructionsFailure) {
    enroll();
    struct Case {
        const char* name;
        Version host;
        bool composes;
    };
    const std::vector<Case> cases = {
        {"15.3", {15, 3, 0}, false},
        {"15.4.0", {15, 4, 0}, true},
        {"16.0", {16, 0, 0}, true},
        {"negative patch", {15, 4, -1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // A case that should be refused but composes is caught by the expectation below, and
            // one that should compose but throws is caught in the handler.
            const auto authority = Authority::production(kBuild, machine(kCheckout, c.host));
            EXPECT_TRUE(c.composes);
            EXPECT_TRUE(authority->preflightReceipt().has_value());
        } catch (const TrustedGovernedAcquisitionFailure& failure) {
            EXPECT_FALSE(c.composes);
            EXPECT_EQ(failure.failedRow(), Row::protectedHierarchyRootDescriptor);
            EXPECT_NE(failure.primaryDescription().find("host operating system floor"), std::string::npos)
                << failure.primaryDescription();
            // Rows 7, 8, 9, 10 and 12 are staged before the store is opened, and the unwind is
            // their reverse. Rows 1 to 6 belong to the store, which never opened here, so they do
            // not appear.
            EXPECT_EQ(rowsOf(failure.unwoundRows()), (std::vector<int>{12, 10, 9, 8, 7}));
        }
    }
}

TEST_F(NativeAuthorityProduction, FailuresAfterTheStoreOpensReleaseEveryStagedRow) {
    struct Case {
        const char* name;
        std::optional<std::string> enrolledCheckout;  // absent: not enrolled
        Row failedRow;
        std::string primary;
    };
    const std::vector<Case> cases = {
        {"store not enrolled", std::nullopt, Row::unifiedNativeBackendComposition, "unprovisioned"},
        {"store enrolled for another checkout", "checkout-2", Row::unifiedNativeBackendComposition,
         "production projection binding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp has already built a root; it is built again so that each case begins with its own.
        system_.build(2);
        // Without a name there is no enrolment at all. With "checkout-2" the view still lies under
        // checkout-1, the one machine() asks for, so the store opens and the projection binding is
        // what refuses it.
        if (c.enrolledCheckout) enroll(*c.enrolledCheckout);
        try {
            static_cast<void>(Authority::production(kBuild, machine()));
            ADD_FAILURE() << "composed";
        } catch (const TrustedGovernedAcquisitionFailure& failure) {
            EXPECT_EQ(failure.failedRow(), c.failedRow);
            EXPECT_NE(failure.primaryDescription().find(c.primary), std::string::npos)
                << failure.primaryDescription();
            // Staging goes 7, 8, 9, 10, 12 and then 1 to 6 as the store opens, and this is that
            // sequence reversed. Rows 11 and 13 are not in it: neither had been staged when the
            // failure came.
            EXPECT_EQ(rowsOf(failure.unwoundRows()), (std::vector<int>{6, 5, 4, 3, 2, 1, 12, 10, 9, 8, 7}));
            EXPECT_TRUE(failure.cleanupFailures().empty());
        }
    }
}

// A start proves each content once, whether the authority's recovery or the
// activation readiness meets it first; a chunk replaced on disk between two
// starts by other bytes of its size, its times put back, is still refused by
// the next start, and by the one after.
TEST_F(NativeAuthorityProduction, AChunkChangedOnDiskRefusesTheNextStartThoughAnEarlierOneProvedIt) {
    enroll();
    // Settled, as a daemon's stores are when it starts again.
    std::this_thread::sleep_for(std::chrono::nanoseconds(trusted_core::TrustedStoredFileIdentity::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));
    // This start succeeds and proves the contents. The authority is a temporary, so it is
    // destroyed before the chunk is touched.
    ASSERT_TRUE(Authority::production(kBuild, machine())->preflightReceipt().has_value());

    fs::path chunk;
    // Keeps the last regular file the iteration yields. Any chunk will do, since the genesis view
    // is the only one in the store.
    for (const auto& entry : fs::recursive_directory_iterator(projectionRoot() / "content-chunks-v2")) {
        if (entry.is_regular_file()) chunk = entry.path();
    }
    ASSERT_FALSE(chunk.empty());
    struct stat before {};
    ASSERT_EQ(::lstat(chunk.c_str(), &before), 0);
    std::string bytes = test_support::readFile(chunk);
    ASSERT_FALSE(bytes.empty());
    // Flipping the lowest bit always gives a different byte and leaves the length as it was: 0x61
    // becomes 0x60. The string must not be empty for back(), hence the assertion above.
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    test_support::writeFile(chunk, bytes, 0400);
    // The first entry is the access time and the second the modification time; both get the old
    // modification time, to the nanosecond. The change time cannot be set by this call and still
    // moves.
    const timespec times[2] = {before.st_mtim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, chunk.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    // Twice, so that a refused start is shown not to leave anything behind that lets the following
    // one through.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        try {
            static_cast<void>(Authority::production(kBuild, machine()));
            ADD_FAILURE() << "composed";
        } catch (const TrustedGovernedAcquisitionFailure& failure) {
            // The recovery's high-water check verifies the published view's
            // files first.
            EXPECT_EQ(failure.failedRow(), Row::protectedHierarchyRootDescriptor);
            EXPECT_NE(failure.primaryDescription().find("recovered state protected inode high watermark"),
                      std::string::npos)
                << failure.primaryDescription();
        }
    }
}

// A daemon killed while the store still owes the view store work (a decision
// not yet finalised, a released lease not yet retired) left a store whose
// serving preflight refuses; start-up recovers that work first, so it
// composes and serves.
TEST_F(NativeAuthorityProduction, ComposesAfterADaemonWasKilledWithProjectionWorkPending) {
    // What the killed daemon left to do. The first two come from a commit stopped at different
    // steps, the third from a lease release without a coordinator.
    enum class Work { undecidedFinalisation, viewStoreRecovered, releasedLease };
    struct Case {
        const char* name;
        Work work;
    };
    const std::vector<Case> cases = {
        {"between a decision and its finalisation", Work::undecidedFinalisation},
        {"after the view store published, before the acknowledgement", Work::viewStoreRecovered},
        {"after a lease release, before recovery", Work::releasedLease},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system_.build(2);
        enroll();
        const int status = c.work != Work::releasedLease
                               ? commitSecondStoppingAfter(c.work == Work::undecidedFinalisation
                                                               ? Step::decisionJournaled
                                                               : Step::viewStoreRecovered)
                               : releaseALeaseStopping();
        // Confirms that the child got as far as the chosen step; otherwise the checks below would
        // run on a store with no pending work.
        ASSERT_EQ(status, test_support::kCrashedStatus);
        // Shows that there is work pending before the composition runs, so its success below is
        // owed to the recovery.
        EXPECT_TRUE(servingPreflightRefuses());

        // Declared outside the try block, so an exception is reported with its text and the null
        // check afterwards ends the test.
        std::shared_ptr<Authority> authority;
        try {
            authority = Authority::production(kBuild, machine());
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        ASSERT_NE(authority, nullptr);
        EXPECT_TRUE(authority->preflightReceipt().has_value());
        EXPECT_TRUE(authority->store()->pendingProjectionCommitReceipts().empty());
        EXPECT_TRUE(authority->store()->pendingWriteAssemblyOwnerRetirements().empty());
        // A decision that was journaled is carried through: in both commit cases the second view
        // becomes the published one. The lease release changes no view, so genesis stays.
        const bool advanced = authority->store()->publishedView() != genesis_;
        EXPECT_EQ(advanced, c.work != Work::releasedLease);
        // Destroyed first, so the preflight that follows reads stores opened afresh and not those
        // of the running authority.
        authority.reset();
        EXPECT_FALSE(servingPreflightRefuses());
    }
}

// The start-up detach of a mount the killed daemon left attached fails when
// the store cannot journal it: row 13, with every staged row released; the
// next start detaches it and composes.
TEST_F(NativeAuthorityProduction, AStartUpDetachThatFailsIsRowThirteen) {
    enroll();
    ASSERT_EQ(releaseALeaseStopping(), test_support::kCrashedStatus);
    Authority::Machine failing = machine();
    // Throws whenever this point is reached. The child left its mount attached, so the start-up
    // detach has something to journal and runs into it.
    failing.storeFaultInjector = [](TrustedUnifiedAuthorityFailpoint point) {
        if (point == TrustedUnifiedAuthorityFailpoint::afterCapacityReserved) {
            throw TrustedUnifiedAuthorityError::injectedFailure(point);
        }
    };
    try {
        static_cast<void>(Authority::production(kBuild, failing));
        ADD_FAILURE() << "composed";
    } catch (const TrustedGovernedAcquisitionFailure& failure) {
        EXPECT_EQ(failure.failedRow(), Row::unifiedNativeBackendComposition);
        EXPECT_NE(failure.primaryDescription().find("afterCapacityReserved"), std::string::npos)
            << failure.primaryDescription();
        // The same eleven rows as for the other failures of row 13: the coordinator's row 11 is
        // not among those unwound.
        EXPECT_EQ(rowsOf(failure.unwoundRows()), (std::vector<int>{6, 5, 4, 3, 2, 1, 12, 10, 9, 8, 7}));
        EXPECT_TRUE(failure.cleanupFailures().empty());
    }

    // machine() makes a description without the injector, so this start meets the same disk with
    // working storage.
    const auto authority = Authority::production(kBuild, machine());
    ASSERT_NE(authority, nullptr);
    EXPECT_TRUE(authority->preflightReceipt().has_value());
    // The second start detached the mount: a third one has nothing to detach.
    EXPECT_EQ(authority->store()->detachPriorServiceBindings("service-third"), 0);
}

// A pending finalisation the view store can no longer carry out (its
// candidate lost "PREPARED") fails the coordinator's recovery: row 11, with
// everything staged before it released.
TEST_F(NativeAuthorityProduction, ACoordinatorRecoveryThatFailsIsRowEleven) {
    enroll();
    ASSERT_EQ(commitSecondStoppingAfter(Step::decisionJournaled), test_support::kCrashedStatus);
    // The stopped commit left exactly one pending entry, and its name is also the name of the
    // transaction's directory.
    const auto pending = test_support::namesIn(projectionRoot() / "transactions" / "pending");
    ASSERT_EQ(pending.size(), 1u);
    fs::remove(projectionRoot() / "transactions" / pending.front() / "PREPARED");
    try {
        static_cast<void>(Authority::production(kBuild, machine()));
        ADD_FAILURE() << "composed";
    } catch (const TrustedGovernedAcquisitionFailure& failure) {
        EXPECT_EQ(failure.failedRow(), Row::projectionCoordinator);
        // Row 11 is the one that failed, so it had not been staged and the unwind begins with the
        // store's row 6.
        EXPECT_EQ(rowsOf(failure.unwoundRows()), (std::vector<int>{6, 5, 4, 3, 2, 1, 12, 10, 9, 8, 7}));
        EXPECT_TRUE(failure.cleanupFailures().empty());
    }
}

}  // namespace trusted_native_unified_protected_core_authority_production_tests
}  // namespace orvel::trusted_core_service
