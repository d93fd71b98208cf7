/*
 * Crashes a child process at a chosen step of one admission and checks what recovery makes of the
 * store left on disk. admissionSteps is the shared table: the first test proves that it equals the
 * failpoints a whole admission reports, and the parameterised test then uses its indexes as crash
 * positions. A row seeds its store in the parent, dies in the child, and carries on in the parent
 * from the files alone. The expectations follow from where the crash index lies relative to three
 * entries: the prepared marker, the pointer's temporary and the commit marker.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreAdmissionTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// A crash at every durable step of a direct mutation admission, with and
// without the fold of a full overlay. A forked child admits one request and
// _exits at one failpoint; the parent reopens the store and recovers twice,
// and proves that the published view is the old or the new one, that the
// second round changes nothing, and that the same request then either
// replays the first receipt (the pointer had moved) or is admitted afresh.

namespace orvel::trusted_core::protected_view_store_admission_crash_tests {

using namespace protected_view_store_admission_test_support;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Failpoint = TrustedViewStoreFailpoint;

// One failpoint an admission passes and the record or step it stands for.
struct AdmissionStep {
    // The same failpoint recurs within one admission: beforeImmutableWrite stands before several
    // records, so the position in the list identifies a step and the value alone does not.
    Failpoint point;
    const char* what;
};

// Builds the list in the order of the admission's writes, 19 steps plain and 22 with the fold. The
// order matters, since crashAt is an index into this list and the checks for prepared, moved and
// committed compare such indexes.
std::vector<AdmissionStep> admissionSteps(bool folding) {
    std::vector<AdmissionStep> steps{
        {Failpoint::beforeImmutableWrite, "content chunk"},
        {Failpoint::afterContentChunkDurable, "content chunk"},
        {Failpoint::beforeImmutableWrite, "content manifest"},
        {Failpoint::afterContentManifestDurable, "content manifest"},
    };
    // The fold's three steps lie between the content and the overlay, so the later indexes are 3
    // higher than in the plain list: the pointer's temporary is at 16 plain and at 19 folding.
    if (folding) {
        steps.insert(steps.end(), {{Failpoint::beforeImmutableWrite, "fold generation manifest"},
                                   {Failpoint::afterGenerationManifestDurable, "fold generation manifest"},
                                   {Failpoint::beforeImmutableWrite, "fold generation receipt"}});
    }
    steps.insert(steps.end(), {
                                  {Failpoint::beforeImmutableWrite, "overlay events"},
                                  {Failpoint::afterOverlayWALDurable, "overlay events"},
                                  {Failpoint::beforeImmutableWrite, "overlay checkpoint"},
                                  {Failpoint::afterOverlayCheckpointDurable, "overlay seal"},
                                  {Failpoint::beforeImmutableWrite, "route"},
                                  {Failpoint::beforeImmutableWrite, "view"},
                                  {Failpoint::beforeImmutableWrite, "pending entry"},
                                  {Failpoint::afterPendingTransactionDurable, "pending entry"},
                                  {Failpoint::beforeImmutableWrite, "transaction record"},
                                  {Failpoint::afterTransactionRecordDurable, "transaction record"},
                                  {Failpoint::afterPreparedTransactionDurable, "transaction marker"},
                                  {Failpoint::beforePublishedPointerReplace, "published pointer"},
                                  {Failpoint::afterMutableStateTemporaryDurable, "published pointer"},
                                  {Failpoint::afterPublishedPointerDurable, "published pointer"},
                                  {Failpoint::afterCommittedMarkerDurable, "commit marker"},
                              });
    return steps;
}

// Returns the first match, which is enough for the three points the crash test looks up, because
// each of them occurs once. It would not tell the repeated beforeImmutableWrite entries apart.
std::optional<std::size_t> indexOfPoint(const std::vector<AdmissionStep>& steps, Failpoint point) {
    for (std::size_t index = 0; index < steps.size(); ++index) {
        if (steps[index].point == point) return index;
    }
    return std::nullopt;
}

// crashAt is zero-based and belongs to the list of the same folding value: index 4 is the overlay
// events in the plain list and the fold's generation manifest in the folding one.
struct CrashRow {
    bool folding;
    std::size_t crashAt;
};

// Gives 19 + 22 = 41 rows, one per list entry, so a step added to admissionSteps gets its crash
// row without a change here.
std::vector<CrashRow> crashRows() {
    std::vector<CrashRow> rows;
    for (const bool folding : {false, true}) {
        for (std::size_t index = 0; index < admissionSteps(folding).size(); ++index) rows.push_back({folding, index});
    }
    return rows;
}

class ProtectedViewStoreAdmissionCrashTest : public ::testing::TestWithParam<CrashRow> {
protected:
    // A store with its first view published and, to make the admission
    // fold, as many events on it as the overlay may hold.
    TrustedViewReceipt seed(const fs::path& storeRoot, bool folding) {
        protected_view_store_test_support::makeDirectory(storeRoot);
        const Store store(admissionConfiguration(storeRoot, clock));
        publishFirstView(store);
        // Each request is built from the state just published, because an admission moves the view
        // and a new request naming the earlier one would be refused as stale.
        if (folding) {
            for (std::int64_t index = 0; index < admissionLimits().maximumOverlayOperations; ++index) {
                const std::string name = "seed-" + std::to_string(index);
                store.admitMutation(createRequest(publishedState(store), name, idOf(name), admissionRootID(), name));
            }
        }
        return *store.currentView();
    }

    // Creates a file rather than a directory, since the list begins with the steps that store
    // content. The crash test rebuilds this request after recovery, so the two must stay
    // identical, or the retry would count as another request under the same ID.
    TrustedMutationRequest request(const Store& store) const {
        return createRequest(publishedState(store), "crashing", idOf("crashing"), idOf("docs"), "crashing.txt",
                             std::string("crash content"));
    }

    // Reopening as the daemon does, then transaction recovery.
    TrustedRecoveryResult reopenAndRecover(const fs::path& storeRoot) const {
        // No fault injector is passed, so recovery runs through. The store is local to the call,
        // which makes each call a new opening from disk.
        const Store store(admissionConfiguration(storeRoot, clock));
        return Internals::recoverBeforeAdmission(store);
    }

    TempTree tree;
    // Held by shared pointer because the configuration's clock function keeps a copy. The tests
    // here never advance it, so the retry sees the same time as the crashed attempt.
    std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(Store::canonicalVectorMilliseconds);
};

// A whole admission passes exactly the listed failpoints, so that each row's
// index names the record it crashes at.
TEST_F(ProtectedViewStoreAdmissionCrashTest, AWholeAdmissionPassesTheListedFailpointsInOrder) {
    for (const bool folding : {false, true}) {
        SCOPED_TRACE(folding);
        const fs::path storeRoot = tree / (folding ? "folding" : "plain");
        const TrustedViewReceipt old = seed(storeRoot, folding);
        std::vector<Failpoint> passed;
        const Store store(
            admissionConfiguration(storeRoot, clock, admissionLimits(), [&](Failpoint point) { passed.push_back(point); }));
        const auto ask = request(store);
        // Drops whatever was reported while the store opened and the request was built, so the
        // comparison covers admitMutation alone.
        passed.clear();
        const auto receipt = store.admitMutation(ask);
        std::vector<Failpoint> listed;
        for (const auto& step : admissionSteps(folding)) listed.push_back(step.point);
        EXPECT_EQ(passed, listed);
        EXPECT_EQ(receipt.oldViewHash, old.viewHash);
        // The inequality works as an exclusive or: without a fold the generations are equal (true
        // against false), with one they differ (false against true), and both pass.
        EXPECT_NE(store.currentView()->generationID == old.generationID, folding);
        EXPECT_TRUE(temporariesBelow(storeRoot).empty());
    }
}

TEST_P(ProtectedViewStoreAdmissionCrashTest, ACrashLeavesTheOldOrTheNewViewAndTheSameRequestThenCompletes) {
    const CrashRow row = GetParam();
    const auto steps = admissionSteps(row.folding);
    const AdmissionStep& step = steps[row.crashAt];
    SCOPED_TRACE(std::string(rawValue(step.point)) + " at " + step.what);
    const fs::path storeRoot = tree / "store";
    // Lies beside the store, so the snapshots and the search for temporaries do not see it.
    const fs::path marker = tree / "reached";
    const TrustedViewReceipt old = seed(storeRoot, row.folding);

    const int status = test_support::runInCrashingChild([&] {
        std::size_t passed = 0;
        // Stays false while the child opens the store and builds its request, so that neither can
        // use up the count.
        bool armed = false;
        std::optional<Store> store;
        store.emplace(admissionConfiguration(storeRoot, clock, admissionLimits(), [&](Failpoint point) {
            // The short circuit leaves the counter alone until armed. With crashAt 2 the points
            // numbered 0 and 1 return and the third ends the process; _exit runs no destructors,
            // so nothing in the child tidies the store on the way out.
            if (!armed || passed++ != row.crashAt) return;
            // Written outside the store: the row crashed where it meant to.
            test_support::writeFile(marker, std::string(rawValue(point)) + "#" + std::to_string(row.crashAt));
            ::_exit(test_support::kCrashedStatus);
        }));
        const auto ask = request(*store);
        armed = true;
        store->admitMutation(ask);
    });
    ASSERT_EQ(status, test_support::kCrashedStatus);
    // Compares the point the child met with the point the table lists, so an index that has
    // drifted to another step fails here and not in the checks below.
    EXPECT_EQ(test_support::readFile(marker), std::string(rawValue(step.point)) + "#" + std::to_string(row.crashAt));

    // The pointer is renamed into place right after its temporary is durable.
    const std::size_t pointerTemporary = *indexOfPoint(steps, Failpoint::afterMutableStateTemporaryDurable);
    // Strictly greater, because at the temporary's failpoint the rename is still to come: plain
    // index 16 leaves the old view, 17 and 18 the new one.
    const bool pointerMoved = row.crashAt > pointerTemporary;
    // These two use >= since their failpoints come after the marker is durable. In the plain list
    // prepared starts at 14 and committed at 18.
    const bool prepared = row.crashAt >= *indexOfPoint(steps, Failpoint::afterPreparedTransactionDurable);
    const bool committed = row.crashAt >= *indexOfPoint(steps, Failpoint::afterCommittedMarkerDurable);

    TrustedRecoveryResult first;
    ASSERT_EQ(outcomeOf([&] { first = reopenAndRecover(storeRoot); }), "ok");
    EXPECT_EQ(temporariesBelow(storeRoot), std::vector<std::string>{});
    // Between the two markers recovery finds one open transaction, and the pointer decides it:
    // plain crashes at 14 to 16 abort, 17 commits. Outside that span the counts of the first round
    // are left unchecked.
    if (prepared && !committed) {
        EXPECT_EQ(first.inspected, 1);
        EXPECT_EQ(first.committed, pointerMoved ? 1 : 0);
        EXPECT_EQ(first.aborted, pointerMoved ? 0 : 1);
    }
    const auto afterFirst = snapshot(storeRoot);
    TrustedRecoveryResult second;
    ASSERT_EQ(outcomeOf([&] { second = reopenAndRecover(storeRoot); }), "ok");
    EXPECT_EQ(snapshot(storeRoot), afterFirst);
    EXPECT_EQ(second.inspected, 0);
    EXPECT_EQ(second.currentViewHash, first.currentViewHash);

    const Store store(admissionConfiguration(storeRoot, clock));
    const auto published = store.currentView();
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(first.currentViewHash, std::optional(published->viewHash));
    if (pointerMoved) {
        EXPECT_EQ(published->parentViewHash, std::optional(old.viewHash));
    } else {
        EXPECT_EQ(*published, old);
    }

    // The same request: its first receipt when the pointer had moved, a
    // fresh admission on the old view otherwise; then it replays.
    const auto ask = createRequest(
        PublishedState{old, {}, {}}, "crashing", idOf("crashing"), idOf("docs"), "crashing.txt",
        std::string("crash content"));
    // The request above comes from a hand-built state that holds just the old view, since
    // createRequest reads no more than its two hashes. A state read from the store would name the
    // new view once the pointer has moved, and the request would no longer be the first one.
    TrustedMutationAdmissionReceipt receipt;
    ASSERT_EQ(outcomeOf([&] { receipt = store.admitMutation(ask); }), "ok");
    EXPECT_EQ(receipt.replayed, pointerMoved);
    EXPECT_EQ(receipt.oldViewHash, old.viewHash);
    const auto now = store.currentView();
    EXPECT_EQ(receipt.newViewHash, now->viewHash);
    if (pointerMoved) {
        EXPECT_EQ(*now, *published);
    }
    const auto state = publishedState(store);
    EXPECT_EQ(state.nodes.at(idOf("crashing")).name, "crashing.txt");
    EXPECT_EQ(state.events.back().eventHash, receipt.eventHash);
    EXPECT_TRUE(test_support::namesIn(storeRoot / "transactions" / "pending").empty());
    // The flag is the one field allowed to differ between an admission and its replay. On rows
    // where the first answer was already a replay the assignment changes nothing.
    auto replayed = receipt;
    replayed.replayed = true;
    EXPECT_EQ(store.admitMutation(ask), replayed);
    EXPECT_EQ(outcomeOf([&] { store.validateChunkedContentActivationReadiness(); }), "ok");
}

INSTANTIATE_TEST_SUITE_P(EveryFailpoint, ProtectedViewStoreAdmissionCrashTest, ::testing::ValuesIn(crashRows()),
                         [](const ::testing::TestParamInfo<CrashRow>& info) {
                             const auto steps = admissionSteps(info.param.folding);
                             std::string name = std::string(info.param.folding ? "Folding" : "Plain") + "_" +
                                                std::to_string(info.param.crashAt) + "_" +
                                                std::string(rawValue(steps[info.param.crashAt].point));
                             // GoogleTest wants parameter names of letters, digits and
                             // underscores. The index in the name keeps rows unique where the same
                             // failpoint recurs, and the cast is needed because isalnum is
                             // undefined for negative values.
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
                             }
                             return name;
                         });

}  // namespace orvel::trusted_core::protected_view_store_admission_crash_tests
