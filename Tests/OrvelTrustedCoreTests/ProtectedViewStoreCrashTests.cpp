#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "TestSupport/TableSample.hpp"

// A crash at every durable step the store takes while it opens, recovers and
// publishes a new view. A forked child runs the whole operation and _exits at
// one failpoint; the parent then opens the store twice and proves that the
// published view is the old or the new one, that nothing half-written is
// readable, that no temporary is left, and that the second opening changes
// nothing.

namespace orvel::trusted_core::protected_view_store_crash_tests {

using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::isPresent;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Failpoint = TrustedViewStoreFailpoint;
using protected_view_store_test_support::crashAtStep;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;
using protected_view_store_test_support::temporaryName;

const std::string kCheckout = "checkout-1";
const std::string kRootID = TrustedAuthorityIdentity::rootLogicalID(kCheckout);
constexpr std::int64_t kNow = Store::canonicalVectorMilliseconds;
const std::string kRequestID = "request-2";
const std::vector<std::string> kGenerationEntries{"SEALED", "manifest.json", "receipt.json"};

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A root with one file; `text` makes the content and so the generation.
TrustedGenerationInput generationInput(const std::string& commit, const std::string& text) {
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf(commit);
    input.entries = {Entry::directory(kRootID, std::nullopt, "", meta(2)),
                     Entry::file(idOf("notes"), kRootID, "notes.txt", bytesOf(text), meta(3, 0644))};
    return input;
}

TrustedGenerationInput secondInput() { return generationInput("second", "world"); }

// What the child runs: the first opening of an empty root; opening a store
// with leftovers and publishing a second view; or the same with the
// reclaims of generation and overlay directories, which only the test seam
// enables, run after opening.
enum class Operation { firstOpening, publication, publicationAfterProjectionReclaims };

// One failpoint the child passes and the record or step it stands for; a
// row crashes there, unless another scenario already has that row.
struct Step {
    Failpoint point;
    const char* what;
    bool row = true;
};

struct Scenario {
    const char* name;
    Operation operation;
    // Every failpoint a whole run passes, in order.
    std::vector<Step> steps;
};

// The steps of the publication of the second view, after opening.
std::vector<Step> publicationSteps(bool rows) {
    return {
        {Failpoint::beforeImmutableWrite, "content chunk", rows},
        {Failpoint::afterContentChunkDurable, "content chunk", rows},
        {Failpoint::beforeImmutableWrite, "content manifest", rows},
        {Failpoint::afterContentManifestDurable, "content manifest", rows},
        {Failpoint::beforeImmutableWrite, "generation manifest", rows},
        {Failpoint::afterGenerationManifestDurable, "generation manifest", rows},
        {Failpoint::beforeImmutableWrite, "generation receipt", rows},
        {Failpoint::beforeImmutableWrite, "overlay events", rows},
        {Failpoint::afterOverlayWALDurable, "overlay events", rows},
        {Failpoint::beforeImmutableWrite, "overlay checkpoint", rows},
        {Failpoint::afterOverlayCheckpointDurable, "overlay seal", rows},
        {Failpoint::beforeImmutableWrite, "route", rows},
        {Failpoint::beforeImmutableWrite, "view", rows},
        {Failpoint::beforeImmutableWrite, "pending entry", rows},
        {Failpoint::afterPendingTransactionDurable, "pending entry", rows},
        {Failpoint::beforeImmutableWrite, "transaction record", rows},
        {Failpoint::afterTransactionRecordDurable, "transaction record", rows},
        {Failpoint::afterPreparedTransactionDurable, "transaction marker", rows},
        {Failpoint::beforePublishedPointerReplace, "published pointer", rows},
        {Failpoint::afterMutableStateTemporaryDurable, "published pointer", rows},
        {Failpoint::afterPublishedPointerDurable, "published pointer", rows},
        {Failpoint::afterCommittedMarkerDurable, "commit marker", rows},
    };
}

std::vector<Step> concatenated(std::vector<Step> first, const std::vector<Step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<Scenario> scenarios() {
    return {
        {"first opening",
         Operation::firstOpening,
         {{Failpoint::beforeImmutableWrite, "store identity"},
          {Failpoint::afterMutableStateTemporaryDurable, "lease ledger"}}},
        // Opening removes the seeded temporary and reclaims the expired
        // assembly (chunk, then state) before the write begins.
        {"publication",
         Operation::publication,
         concatenated({{Failpoint::afterTemporaryArtifactRemoved, "seeded temporary"},
                       {Failpoint::afterWriteAssemblyReclaimingMarkerDurable, "expired assembly"},
                       {Failpoint::afterWriteAssemblyReclaimedEntryRemoved, "expired assembly chunk"},
                       {Failpoint::afterWriteAssemblyReclaimedEntryRemoved, "expired assembly state"},
                       {Failpoint::afterWriteAssemblyReclaimingMarkerRemoved, "expired assembly"},
                       {Failpoint::afterWriteAssemblyDirectoryRemoved, "expired assembly"}},
                      publicationSteps(true))},
        // A reclaim of the unreferenced generation started directly, then
        // the seam's recovery resumes the interrupted one; the publication
        // after them is covered above.
        {"projection reclaims",
         Operation::publicationAfterProjectionReclaims,
         concatenated({{Failpoint::afterProjectionArtifactReclaimingMarkerDurable, "unreferenced generation"},
                       {Failpoint::afterProjectionArtifactReclaimedEntryRemoved, "unreferenced generation SEALED"},
                       {Failpoint::afterProjectionArtifactReclaimedEntryRemoved, "unreferenced generation manifest"},
                       {Failpoint::afterProjectionArtifactReclaimedEntryRemoved, "unreferenced generation receipt"},
                       {Failpoint::afterProjectionArtifactReclaimedEntryRemoved, "unreferenced generation marker"},
                       {Failpoint::afterProjectionArtifactReclaimedEntryRemoved, "interrupted reclaim receipt"},
                       {Failpoint::afterProjectionArtifactReclaimedEntryRemoved, "interrupted reclaim marker"}},
                      publicationSteps(false))},
    };
}

std::optional<std::size_t> indexOf(const std::vector<Step>& steps, Failpoint point) {
    for (std::size_t index = 0; index < steps.size(); ++index) {
        if (steps[index].point == point) return index;
    }
    return std::nullopt;
}

// What a crash left of the publication: its steps are durable in this order
// and opening undoes none of them; the pending entry, removed last, stays
// after any crash past its write.
struct Reached {
    bool pendingEntryLeft = false;
    bool transactionPrepared = false;
    bool pointerSwapped = false;
    bool transactionCommitted = false;

    static Reached at(const std::vector<Step>& steps, std::size_t crashAt) {
        const auto after = [&](Failpoint point) {
            const auto index = indexOf(steps, point);
            return index && crashAt >= *index;
        };
        // The pointer is renamed into place right after its temporary is
        // durable, so only a crash past that step sees it swapped.
        const auto temporary = indexOf(steps, Failpoint::afterMutableStateTemporaryDurable);
        return {after(Failpoint::afterPendingTransactionDurable), after(Failpoint::afterPreparedTransactionDurable),
                temporary && crashAt > *temporary, after(Failpoint::afterCommittedMarkerDurable)};
    }
};

class ProtectedViewStoreCrashTest : public ::testing::Test {
protected:
    static Store::Configuration configuration(const fs::path& root, Store::FaultInjector injector = {}) {
        Store::Configuration value;
        value.root = root;
        value.checkoutID = kCheckout;
        value.limits = TrustedViewStoreLimits::canonicalVector();
        value.now = [] { return kNow; };
        value.faultInjector = std::move(injector);
        return value;
    }

    // What the parent seeded before the child runs.
    struct Seeded {
        std::optional<TrustedViewReceipt> firstView;
        fs::path unreferencedGeneration;
        fs::path interruptedReclaim;
        // The generation the second view is of: the same input always
        // prepares the same generation, so it is known before the child runs.
        std::string secondGenerationID;
    };

    // A store publishing its first view, with the leftovers the scenario's
    // opening settles.
    static Seeded seed(const fs::path& root, Operation operation) {
        makeDirectory(root);
        Seeded seeded;
        if (operation == Operation::firstOpening) return seeded;
        {
            const fs::path scratch = root.string() + "-scratch";
            makeDirectory(scratch);
            seeded.secondGenerationID = Store(configuration(scratch)).prepareGeneration(secondInput()).generationID;
        }
        const Store store(configuration(root));
        const auto first = store.prepareGeneration(generationInput("first", "hello"));
        const auto route = Internals::buildOverlayRoute(store, first.generationID, {});
        seeded.firstView = Internals::persistView(store, first.generationID, route);
        Internals::replacePublishedPointer(store, std::nullopt, seeded.firstView->viewHash);
        if (operation == Operation::publication) {
            test_support::writeFile(root / "views" / temporaryName(1), "partial", 0600);
            protected_view_store_test_support::seedWriteAssembly(root, kCheckout, "expired", {kNow, false});
        } else {
            const auto unreferenced = store.prepareGeneration(generationInput("unreferenced", "other"));
            seeded.unreferencedGeneration = root / "generations" / unreferenced.generationID;
            seeded.interruptedReclaim = root / "generations" / hashOf("interrupted");
            makeDirectory(seeded.interruptedReclaim);
            for (const char* name : {"RECLAIMING", "receipt.json"}) {
                test_support::writeFile(seeded.interruptedReclaim / name, name, 0400);
            }
        }
        return seeded;
    }

    // The child's whole run: opening, the scenario's recovery, and the
    // publication of a second view composed from the store's routines.
    static void runScenario(const fs::path& root, Operation operation, const Seeded& seeded,
                            Store::FaultInjector injector) {
        const Store store(configuration(root, injector));
        if (operation == Operation::firstOpening) return;
        if (operation == Operation::publicationAfterProjectionReclaims) {
            Internals::reclaimProjectionArtifactDirectory(store, seeded.unreferencedGeneration, kGenerationEntries,
                                                          "generation reclaim");
            Internals::recoverAtomicTemporaryArtifacts(store, true);
        }
        publishSecondView(store, root, *seeded.firstView, kRequestID, injector);
    }

    // One whole write: a generation with new content, its overlay and route,
    // the view, the prepared transaction, the pointer swap, the commit marker
    // and the removal of the pending entry. `injector` is also called at the
    // two points the publication passes after the swap and after the marker.
    static void publishSecondView(const Store& store, const fs::path& root, const TrustedViewReceipt& firstView,
                                  const std::string& requestID, const Store::FaultInjector& injector) {
        const auto receipt = store.prepareGeneration(secondInput());
        const auto route = Internals::buildOverlayRoute(store, receipt.generationID, {});
        const auto view = Internals::persistView(store, receipt.generationID, route, firstView.viewHash);
        const auto record = Internals::persistPreparedTransaction(store, TrustedTransactionKind::publication,
                                                                  requestID, hashOf(requestID), firstView.viewHash,
                                                                  view, route, std::nullopt);
        Internals::replacePublishedPointer(store, firstView.viewHash, view.viewHash);
        injector(Failpoint::afterPublishedPointerDurable);
        TrustedStoreDisk::writeMarker("COMMITTED", root / "transactions" / record.transactionID);
        injector(Failpoint::afterCommittedMarkerDurable);
        Internals::removePendingTransaction(store, record.transactionID);
    }

    // Opening as the daemon does; the reclaim scenario also lets the seam's
    // recovery finish what its child started.
    static void reopen(const fs::path& root, Operation operation) {
        const Store store(configuration(root));
        if (operation == Operation::publicationAfterProjectionReclaims) {
            Internals::recoverAtomicTemporaryArtifacts(store, true);
        }
    }

    // Every record the reopened store can read verifies, and what is not
    // sealed is not readable; reads only.
    static void expectOnlyWholeRecordsReadable(const fs::path& root, const Seeded& seeded, const Reached& reached) {
        const Store store(configuration(root));
        const auto current = store.currentView();
        if (!seeded.firstView) {
            EXPECT_FALSE(current.has_value());
        } else if (!reached.pointerSwapped) {
            EXPECT_EQ(current, seeded.firstView);
        } else {
            ASSERT_TRUE(current.has_value());
            EXPECT_EQ(current->parentViewHash, std::optional(seeded.firstView->viewHash));
            EXPECT_EQ(current->generationID, seeded.secondGenerationID);
        }

        bool unsealedGeneration = false;
        for (const auto& name : test_support::namesIn(root / "generations")) {
            const bool sealed = isPresent(root / "generations" / name / "SEALED");
            unsealedGeneration = unsealedGeneration || !sealed;
            EXPECT_EQ(outcomeOf([&] { store.verifyGeneration(name); }), sealed ? "ok" : "generationNotFound")
                << name;
        }
        for (const auto& name : test_support::namesIn(root / "overlays")) {
            const auto entries = test_support::namesIn(root / "overlays" / name);
            EXPECT_TRUE(!contains(entries, "SEALED") || entries.size() == 3u) << name;
        }
        for (const auto& name : test_support::namesIn(root / "routes")) {
            const std::string hash = name.substr(0, name.size() - std::string(".json").size());
            EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(store, hash); }), "ok") << name;
        }
        for (const auto& name : test_support::namesIn(root / "views")) {
            const std::string hash = name.substr(0, name.size() - std::string(".json").size());
            EXPECT_EQ(outcomeOf([&] {
                          const auto view = Internals::readAndVerifyView(store, hash);
                          store.verifyProjection({view.viewHash, view.generationID, view.overlayRouteHash});
                      }),
                      "ok")
                << name;
        }
        // Transaction recovery settles what a crash left of a transaction;
        // until it runs, an unprepared directory stays unreadable and its
        // pending entry stays, from the moment it was durable.
        for (const auto& name : test_support::namesIn(root / "transactions")) {
            if (name == "pending") continue;
            EXPECT_EQ(outcomeOf([&] { Internals::readTransaction(store, name); }),
                      reached.transactionPrepared ? "ok" : R"(corruptStore("transaction inventory"))")
                << name;
            EXPECT_EQ(isPresent(root / "transactions" / name / "COMMITTED"), reached.transactionCommitted) << name;
            EXPECT_EQ(isPresent(root / "transactions" / "pending" / name), reached.pendingEntryLeft) << name;
        }
        EXPECT_EQ(!test_support::namesIn(root / "transactions" / "pending").empty(), reached.pendingEntryLeft);
        // Readiness refuses a leftover unsealed generation directory until
        // the recovery before admission finishes or removes it.
        EXPECT_EQ(outcomeOf([&] { store.validateChunkedContentActivationReadiness(); }),
                  unsealedGeneration ? "generationNotFound" : "ok");
    }

    TempTree tree;
};

// A whole run passes exactly the listed failpoints, so that each row's index
// names the record it crashes at.
TEST_F(ProtectedViewStoreCrashTest, AWholeRunPassesTheListedFailpointsInOrder) {
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        const fs::path root = tree / (std::string("clean-") + std::to_string(static_cast<int>(scenario.operation)));
        const Seeded seeded = seed(root, scenario.operation);
        std::vector<Failpoint> passed;
        runScenario(root, scenario.operation, seeded, [&passed](Failpoint point) { passed.push_back(point); });
        std::vector<Failpoint> listed;
        for (const auto& step : scenario.steps) listed.push_back(step.point);
        EXPECT_EQ(passed, listed);
        EXPECT_TRUE(temporariesBelow(root).empty());
        if (seeded.firstView) {
            expectOnlyWholeRecordsReadable(root, seeded, {false, true, true, true});
        }
    }
}

TEST_F(ProtectedViewStoreCrashTest, ACrashAtEveryFailpointLeavesTheOldOrTheNewViewAndReopeningSettlesIt) {
    const auto all = scenarios();
    const auto table = protected_view_store_test_support::markedStepRows(all);
    EXPECT_EQ(table.size(), static_cast<std::size_t>(2 + 6 + 22 + 7));
    for (const auto& row : test_support::sampledRows(table)) {
        const auto& scenario = all[row.scenario];
        const std::size_t crashAt = row.crashAt;
        const Step& step = scenario.steps[crashAt];
        const std::string label = std::string(scenario.name) + ", step " + std::to_string(crashAt) + ": " +
                                  std::string(rawValue(step.point)) + " at " + step.what;
        SCOPED_TRACE(label);
        const fs::path root = tree / ("crash-" + std::to_string(row.number));
        const fs::path marker = tree / ("reached-" + std::to_string(row.number));
        const Seeded seeded = seed(root, scenario.operation);

        ASSERT_NO_FATAL_FAILURE(crashAtStep(marker, step.point, crashAt, [&](const Store::FaultInjector& crash) {
            runScenario(root, scenario.operation, seeded, crash);
        }));

        ASSERT_EQ(outcomeOf([&] { reopen(root, scenario.operation); }), "ok");
        EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
        if (scenario.operation == Operation::publicationAfterProjectionReclaims) {
            EXPECT_FALSE(isPresent(seeded.unreferencedGeneration));
            EXPECT_FALSE(isPresent(seeded.interruptedReclaim));
        }
        if (scenario.operation == Operation::publication) {
            EXPECT_TRUE(test_support::namesIn(root / "write-assemblies").empty());
        }
        const Reached reached = Reached::at(scenario.steps, crashAt);
        const auto afterFirst = snapshot(root);
        expectOnlyWholeRecordsReadable(root, seeded, reached);
        ASSERT_EQ(outcomeOf([&] { reopen(root, scenario.operation); }), "ok");
        EXPECT_EQ(snapshot(root), afterFirst);

        // The write goes through again, under another request while the
        // interrupted one waits for transaction recovery, and the store
        // is then ready to serve.
        if (seeded.firstView) {
            const Store store(configuration(root));
            if (!reached.pointerSwapped) {
                const auto again = [&] {
                    publishSecondView(store, root, *seeded.firstView, "request-3", [](Failpoint) {});
                };
                EXPECT_EQ(outcomeOf(again), "ok");
            }
            const auto current = store.currentView();
            ASSERT_TRUE(current.has_value());
            EXPECT_EQ(current->generationID, seeded.secondGenerationID);
            EXPECT_EQ(outcomeOf([&] { store.validateChunkedContentActivationReadiness(); }), "ok");
        }
    }
}

}  // namespace orvel::trusted_core::protected_view_store_crash_tests
