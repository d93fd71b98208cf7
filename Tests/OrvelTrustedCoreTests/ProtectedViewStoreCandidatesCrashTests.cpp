/*
 * Runs one fixed candidate preparation, first to its end and then cut off at each entry of a
 * shared failpoint table. The table ties the two tests together: the first checks it against the
 * sequence the store reports, and the second takes its indexes as crash positions and its last
 * column as the state expected on disk. seed() builds the same input below a fresh root for each
 * run, so a position means the same step in all of them. The transaction ID is computed before the
 * preparation starts, because a child that exits midway returns no receipt.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// A crash at every durable step of a candidate's preparation. A forked child
// prepares the candidate and _exits at one failpoint; the parent reopens the
// store and proves the candidate whole (listed, an identical retry replays
// it without writing), absent, or unprepared; an unprepared one holding its
// record is removed with its pending entry, twice, the second time changing
// nothing; then the identical retry prepares the candidate, which lists and
// verifies.

namespace orvel::trusted_core::protected_view_store_candidates_crash_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Failpoint = TrustedViewStoreFailpoint;

const std::string kCheckout = "checkout-1";
// Must stay below kCheckout: objects at namespace scope are initialised in the order they are
// defined in the file, and this one reads the other. The store configuration and the transaction
// ID in seed() use the same checkout, so the three agree.
const std::string kRootID = TrustedAuthorityIdentity::rootLogicalID(kCheckout);
const std::string kRequestID = "request-1";

// The label goes into both the commit ID and the content of notes.txt. "first" and "second"
// therefore seal as two generations with the same tree shape and the same logical IDs.
TrustedGenerationInput generationInput(const std::string& label) {
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf(label);
    input.entries = {Entry::directory(kRootID, std::nullopt, "", meta(2)),
                     Entry::file(idOf("notes"), kRootID, "notes.txt", bytesOf(label), meta(3, 0644))};
    return input;
}

// The event the base view carries: the directory "extra" below the root.
TrustedOverlayEvent createExtraDirectory() {
    // An item's version includes its parent's version, so the root's is worked out first. Its
    // arguments repeat the root entry of generationInput(): no parent, an empty name and meta(2).
    // Changing one place without the other would give the event a version that does not belong to
    // the seeded tree.
    const auto rootVersion = TrustedAuthorityIdentity::itemVersion(kRootID, std::nullopt, std::nullopt, "", "",
                                                                   TrustedNodeKind::directory, std::nullopt, meta(2));
    internal::OverlayEventIdentity identity;
    identity.sequence = 1;
    identity.requestID = "mutation-1";
    identity.requestHash = hashOf(identity.requestID);
    identity.operation.kind = TrustedMutationKind::createDirectory;
    identity.operation.logicalID = idOf("extra");
    identity.operation.parentLogicalID = kRootID;
    identity.operation.name = "extra";
    identity.operation.metadata = meta(7);
    // The resulting version is computed from the same ID, parent, name and metadata as the
    // operation above; meta(7) in particular has to match in both places.
    identity.operation.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
        idOf("extra"), kRootID, rootVersion, "extra", "extra", TrustedNodeKind::directory, std::nullopt, meta(7));
    return identity.sealed();
}

// What a crash at a step leaves of the transaction.
enum class Left { nothing, unprepared, prepared };

// A point alone does not identify a step, since beforeImmutableWrite stands in the table six
// times; the position in the table does. `what` serves only the trace message, while `left` is
// compared with the files found after the crash.
struct Step {
    Failpoint point;
    const char* what;
    Left left;
};

// The failpoints of a preparation on a base with one event, in order.
const std::vector<Step>& steps() {
    // Positions count from 0. A crash at 6 leaves a transaction directory without a pending entry,
    // which counts as nothing; 7 is the first to leave the entry, and 10 the first to leave the
    // marker that makes the candidate prepared.
    static const std::vector<Step> list{
        {Failpoint::beforeImmutableWrite, "overlay events", Left::nothing},
        {Failpoint::afterOverlayWALDurable, "overlay events", Left::nothing},
        {Failpoint::beforeImmutableWrite, "overlay checkpoint", Left::nothing},
        {Failpoint::afterOverlayCheckpointDurable, "overlay seal", Left::nothing},
        {Failpoint::beforeImmutableWrite, "route", Left::nothing},
        {Failpoint::beforeImmutableWrite, "view", Left::nothing},
        // The transaction directory exists, empty.
        {Failpoint::beforeImmutableWrite, "pending entry", Left::nothing},
        {Failpoint::afterPendingTransactionDurable, "pending entry", Left::unprepared},
        {Failpoint::beforeImmutableWrite, "transaction record", Left::unprepared},
        {Failpoint::afterTransactionRecordDurable, "transaction record", Left::unprepared},
        {Failpoint::afterPreparedTransactionDurable, "transaction marker", Left::prepared},
    };
    return list;
}

class ProtectedViewStoreCandidatesCrashTest : public ::testing::Test {
protected:
    // The injector is empty by default, so seeding and reopening run without interruption. The
    // clock returns one constant, so the time of day cannot make a retry differ from the first
    // attempt.
    static Store::Configuration configuration(const fs::path& root, Store::FaultInjector injector = {}) {
        Store::Configuration value;
        value.root = root;
        value.checkoutID = kCheckout;
        value.limits = TrustedViewStoreLimits::canonicalVector();
        value.now = [] { return Store::canonicalVectorMilliseconds; };
        value.faultInjector = std::move(injector);
        return value;
    }

    struct Seeded {
        TrustedProjectionViewCoordinate base;
        std::string targetGenerationID;
        std::string transactionID;
    };

    // A store with a base view of the first generation carrying one event
    // and the target generation sealed; nothing is published.
    static Seeded seed(const fs::path& root) {
        makeDirectory(root);
        // This store has no injector, and it is destroyed on return. The writes of the seeding
        // therefore do not count as passed failpoints in the store a test opens afterwards on the
        // same root.
        const Store store(configuration(root));
        const auto first = store.prepareGeneration(generationInput("first")).generationID;
        Seeded seeded;
        seeded.targetGenerationID = store.prepareGeneration(generationInput("second")).generationID;
        const auto route = Internals::buildOverlayRoute(store, first, {createExtraDirectory()});
        const auto view = Internals::persistView(store, first, route);
        seeded.base = {view.viewHash, view.generationID, view.overlayRouteHash};
        // The ID depends on the checkout and the request ID, not on the base or the target. That
        // lets the parent find the transaction's directory and pending entry after the child has
        // died.
        internal::TransactionLocatorIdentity locator;
        locator.checkoutID = kCheckout;
        locator.requestID = kRequestID;
        seeded.transactionID = locator.digest();
        return seeded;
    }

    // First attempt, replay and retry all go through here with the same three arguments, which
    // keeps the retry identical.
    static TrustedPreparedProjectionCandidate prepare(const Store& store, const Seeded& seeded) {
        return store.prepareProjectionCandidate(kRequestID, seeded.base, seeded.targetGenerationID);
    }

    TempTree tree;
};

TEST_F(ProtectedViewStoreCandidatesCrashTest, APreparationPassesTheListedFailpointsInOrder) {
    const fs::path root = tree / "clean";
    const Seeded seeded = seed(root);
    std::vector<Failpoint> passed;
    // The injector is in place from the opening on, as it is in the child of the crash test. Both
    // count from the same moment, so an index in this recorded list is the index at which the
    // child stops.
    const Store store(configuration(root, [&passed](Failpoint point) { passed.push_back(point); }));
    static_cast<void>(prepare(store, seeded));
    std::vector<Failpoint> listed;
    for (const auto& step : steps()) listed.push_back(step.point);
    EXPECT_EQ(passed, listed);
    EXPECT_TRUE(temporariesBelow(root).empty());

    // A replay passes none.
    passed.clear();
    static_cast<void>(prepare(store, seeded));
    EXPECT_TRUE(passed.empty());
}

TEST_F(ProtectedViewStoreCandidatesCrashTest, ACrashAtEveryStepLeavesTheCandidateWholeOrRemovable) {
    for (std::size_t crashAt = 0; crashAt < steps().size(); ++crashAt) {
        const Step& step = steps()[crashAt];
        SCOPED_TRACE("step " + std::to_string(crashAt) + ": " + std::string(rawValue(step.point)) + " at " +
                     step.what);
        const fs::path root = tree / ("crash-" + std::to_string(crashAt));
        // The marker lies beside the store root, not in it, so it shows up neither in the
        // snapshots nor in the search for temporaries.
        const fs::path marker = tree / ("reached-" + std::to_string(crashAt));
        const Seeded seeded = seed(root);

        const int status = test_support::runInCrashingChild([&] {
            std::size_t passed = 0;
            const Store store(configuration(root, [&](Failpoint point) {
                // The comparison uses the count before the increment. With crashAt = 2 the calls
                // that see 0 and 1 return, and the third call, which sees 2, writes the marker and
                // exits.
                if (passed++ != crashAt) return;
                // The child has its own copy of memory, so a file carries the reached point to the
                // parent. It is written before _exit, which runs no destructors and so gives the
                // store no chance to tidy up.
                test_support::writeFile(marker, std::string(rawValue(point)) + "#" + std::to_string(crashAt));
                ::_exit(test_support::kCrashedStatus);
            }));
            static_cast<void>(prepare(store, seeded));
        });
        ASSERT_EQ(status, test_support::kCrashedStatus);
        EXPECT_EQ(test_support::readFile(marker), std::string(rawValue(step.point)) + "#" + std::to_string(crashAt));

        // Reopening sweeps the temporaries a crash left.
        const Store store(configuration(root));
        EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
        const fs::path directory = root / "transactions" / seeded.transactionID;
        const fs::path pending = root / "transactions" / "pending" / seeded.transactionID;
        // The marker is looked at first because a prepared candidate keeps its pending entry too;
        // judged by the entry alone it would pass for unprepared.
        const bool prepared = isPresent(directory / "PREPARED");
        const bool unprepared = !prepared && isPresent(pending);
        const Left left = prepared ? Left::prepared : unprepared ? Left::unprepared : Left::nothing;
        // Compared as integers, so a failure prints 0, 1 or 2 for nothing, unprepared or prepared.
        ASSERT_EQ(static_cast<int>(left), static_cast<int>(step.left));
        // A pending entry never comes without its directory.
        EXPECT_TRUE(!isPresent(pending) || isPresent(directory));

        std::optional<std::string> digestBeforeRetry;
        if (left == Left::prepared) {
            // Whole: listed, and an identical retry replays it, writing nothing.
            const auto listed = store.pendingProjectionCandidates();
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].transactionID, seeded.transactionID);
            EXPECT_EQ(listed[0].oldView, std::optional(seeded.base));
            digestBeforeRetry = listed[0].candidateDigest;
            const auto before = snapshot(root);
            const auto replayed = prepare(store, seeded);
            EXPECT_EQ(replayed.candidateDigest, *digestBeforeRetry);
            EXPECT_EQ(snapshot(root), before);
        } else if (left == Left::unprepared) {
            EXPECT_EQ(outcomeOf([&] { static_cast<void>(store.pendingProjectionCandidates()); }),
                      R"(corruptStore("transaction is not prepared"))");
            // Of the unprepared positions 7, 8 and 9, the record has been written only at 9. At 7
            // and 8 the directory is still empty and this block is skipped.
            if (isPresent(directory / "record.json")) {
                // A retry refuses the record until the unprepared transaction
                // is removed; removing it again changes nothing.
                const auto before = snapshot(root);
                EXPECT_EQ(outcomeOf([&] { static_cast<void>(prepare(store, seeded)); }),
                          R"(corruptStore("unindexed partial transaction"))");
                EXPECT_EQ(snapshot(root), before);
                ASSERT_EQ(outcomeOf([&] { Internals::cleanupUnpreparedTransaction(store, seeded.transactionID); }),
                          "ok");
                EXPECT_FALSE(isPresent(directory));
                EXPECT_FALSE(isPresent(pending));
                const auto afterFirst = snapshot(root);
                // The second call finds neither directory nor pending entry and must still answer
                // "ok", so a removal can be repeated without first asking how far an earlier one
                // came.
                ASSERT_EQ(outcomeOf([&] { Internals::cleanupUnpreparedTransaction(store, seeded.transactionID); }),
                          "ok");
                EXPECT_EQ(snapshot(root), afterFirst);
            }
            // Without a record the directory is empty: the retry below
            // removes it and prepares over the identical pending entry.
        } else {
            // This holds at position 6 as well, where the transaction directory exists: the
            // listing goes by pending entries, and there is none yet.
            EXPECT_TRUE(store.pendingProjectionCandidates().empty());
        }

        // The identical request then ends prepared, listed and verified.
        TrustedPreparedProjectionCandidate candidate;
        ASSERT_EQ(outcomeOf([&] { candidate = prepare(store, seeded); }), "ok");
        // Only a crash after the marker left a digest to compare with. In the other cases the
        // retry completes the candidate for the first time.
        if (digestBeforeRetry) {
            EXPECT_EQ(candidate.candidateDigest, *digestBeforeRetry);
        }
        EXPECT_EQ(candidate.publication.transactionID, seeded.transactionID);
        EXPECT_EQ(candidate.publication.newView.generationID, seeded.targetGenerationID);
        const auto listed = store.pendingProjectionCandidates();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].candidateDigest, candidate.candidateDigest);
        const TrustedProjectionViewCoordinate view{candidate.publication.newView.viewHash,
                                                   candidate.publication.newView.generationID,
                                                   candidate.publication.newView.overlayRouteHash};
        // The one object is the content of notes.txt. The directory "extra" that the base's event
        // adds has no content to count.
        EXPECT_EQ(store.verifyProjection(view).verifiedObjectCount, 1);
        EXPECT_FALSE(store.currentView().has_value());
        EXPECT_TRUE(temporariesBelow(root).empty());
    }
}

}  // namespace orvel::trusted_core::protected_view_store_candidates_crash_tests
