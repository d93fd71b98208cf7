#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "ProtectedViewStoreAdmissionTestSupport.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// A crash at every failpoint a projection transaction passes, from its
// preparation through the authority's decision and the reclamation of the
// decided transaction to the recovery that settles what a crash leaves.
// Each row names an operation, a failpoint and the occurrence of it that
// stops the operation: a forked child runs the operation on a seeded store
// and _exits there, with an exit status only the crash injector uses. The
// parent reopens the store, checks what the crash left of the transaction
// and its pending entry, and runs projection recovery with the authority's
// head, and with the decision the authority journalled when the operation
// applies one (a decided row is also recovered as at start-up, without it).
// After recovery the transaction is whole or gone and an identical retry
// prepares or replays it; no transaction holds both terminal markers, lacks
// "PREPARED" or is left reclaiming; no pending entry outlives its directory;
// the pointer names the head; and a second recovery changes nothing. A
// second test proves the table complete: a run without a crash passes
// exactly the failpoints of its operation's rows.

namespace orvel::trusted_core::protected_view_store_projection_engine_crash_tests {

namespace admission = protected_view_store_admission_test_support;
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
using Failpoint = TrustedViewStoreFailpoint;
using Coordinate = TrustedProjectionViewCoordinate;
using Decision = TrustedProjectionAuthorityDecision;
using Head = TrustedProjectionAuthorityHead;
using Outcome = TrustedProjectionAuthorityOutcome;

const std::string kRequestID = "request-1";
// The authority's sequence of the seeded base and of the decision on the
// request's candidate.
constexpr std::int64_t kBaseSequence = 2;
constexpr std::int64_t kDecisionSequence = 3;

enum class Operation {
    candidate,          // a publication candidate carrying the base's overlay onto a new generation
    mutation,           // a new file, its event appended to the base's overlay
    foldedMutation,     // the same on a store whose overlays hold one event: the base is folded first
    finalize,           // the authority's committed decision on the prepared file
    abort,              // its aborted decision
    reclaimCommitted,   // the committed transaction reclaimed
    reclaimAborted,     // the aborted transaction reclaimed
    recoverUnprepared,  // recovery removing a transaction that stopped before "PREPARED"
    recoverDecision,    // recovery applying the committed decision
    recoverTerminal,    // recovery reclaiming the aborted transaction an earlier run left
};

const char* nameOf(Operation operation) {
    switch (operation) {
        case Operation::candidate: return "candidate";
        case Operation::mutation: return "mutation";
        case Operation::foldedMutation: return "foldedMutation";
        case Operation::finalize: return "finalize";
        case Operation::abort: return "abort";
        case Operation::reclaimCommitted: return "reclaimCommitted";
        case Operation::reclaimAborted: return "reclaimAborted";
        case Operation::recoverUnprepared: return "recoverUnprepared";
        case Operation::recoverDecision: return "recoverDecision";
        case Operation::recoverTerminal: return "recoverTerminal";
    }
    return "?";
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> list{Operation::candidate,         Operation::mutation,
                                             Operation::foldedMutation,    Operation::finalize,
                                             Operation::abort,             Operation::reclaimCommitted,
                                             Operation::reclaimAborted,    Operation::recoverUnprepared,
                                             Operation::recoverDecision,   Operation::recoverTerminal};
    return list;
}

bool prepares(Operation operation) {
    return operation == Operation::candidate || operation == Operation::mutation ||
           operation == Operation::foldedMutation;
}
bool decides(Operation operation) {
    return operation == Operation::finalize || operation == Operation::abort ||
           operation == Operation::recoverDecision;
}
bool reclaims(Operation operation) {
    return operation == Operation::reclaimCommitted || operation == Operation::reclaimAborted ||
           operation == Operation::recoverTerminal;
}
Outcome outcomeOfDecision(Operation operation) {
    return operation == Operation::abort || operation == Operation::reclaimAborted ||
                   operation == Operation::recoverTerminal
               ? Outcome::aborted
               : Outcome::committed;
}

// The state of the request's transaction on disk.
enum class Left { gone, orphanEntry, emptyDirectory, unprepared, prepared, decided, reclaiming };

const char* nameOf(Left left) {
    switch (left) {
        case Left::gone: return "gone";
        case Left::orphanEntry: return "orphan pending entry";
        case Left::emptyDirectory: return "empty directory";
        case Left::unprepared: return "unprepared";
        case Left::prepared: return "prepared";
        case Left::decided: return "decided";
        case Left::reclaiming: return "reclaiming";
    }
    return "?";
}

Left stateOf(const fs::path& root, const std::string& transactionID) {
    const fs::path directory = root / "transactions" / transactionID;
    if (!isPresent(directory)) {
        return isPresent(root / "transactions" / "pending" / transactionID) ? Left::orphanEntry : Left::gone;
    }
    if (isPresent(directory / "RECLAIMING")) return Left::reclaiming;
    if (!isPresent(directory / "PREPARED")) return fs::is_empty(directory) ? Left::emptyDirectory : Left::unprepared;
    if (isPresent(directory / "COMMITTED") || isPresent(directory / "ABORTED")) return Left::decided;
    return Left::prepared;
}

// Whether the transaction's pending entry exists.
enum class Pending { no, yes };

// Which recovery follows the crash: the coordinator's, handed the decision
// the operation applied, or the one at start-up, handed none.
enum class Recovery { withDecision, atStartup };

struct Row {
    Operation operation;
    Failpoint point;
    int occurrence;   // 1 for the first time the operation passes the point
    Left left;        // what the crash leaves of the transaction
    Pending pending;  // and of its pending entry
    Recovery recovery = Recovery::withDecision;
};

// How a row is named in failure messages.
void PrintTo(const Row& row, std::ostream* out) {
    *out << nameOf(row.operation) << " at " << rawValue(row.point) << " #" << row.occurrence
         << (row.recovery == Recovery::atStartup ? ", recovered at start-up" : "");
}

using F = Failpoint;
using O = Operation;
using L = Left;
constexpr Pending kPending = Pending::yes;
constexpr Pending kNone = Pending::no;
constexpr Recovery kAtStartup = Recovery::atStartup;

// Every failpoint each operation passes, in the order it passes them.
const std::vector<Row>& rows() {
    static const std::vector<Row> list{
        // The events carried over: overlay, route and view, then the transaction.
        {O::candidate, F::beforeImmutableWrite, 1, L::gone, kNone},
        {O::candidate, F::afterOverlayWALDurable, 1, L::gone, kNone},
        {O::candidate, F::beforeImmutableWrite, 2, L::gone, kNone},
        {O::candidate, F::afterOverlayCheckpointDurable, 1, L::gone, kNone},
        {O::candidate, F::beforeImmutableWrite, 3, L::gone, kNone},
        {O::candidate, F::beforeImmutableWrite, 4, L::gone, kNone},
        {O::candidate, F::beforeImmutableWrite, 5, L::emptyDirectory, kNone},
        {O::candidate, F::afterPendingTransactionDurable, 1, L::emptyDirectory, kPending},
        {O::candidate, F::beforeImmutableWrite, 6, L::emptyDirectory, kPending},
        {O::candidate, F::afterTransactionRecordDurable, 1, L::unprepared, kPending},
        {O::candidate, F::afterPreparedTransactionDurable, 1, L::prepared, kPending},

        // The content's chunk and manifest, then overlay, route, view, transaction.
        {O::mutation, F::beforeImmutableWrite, 1, L::gone, kNone},
        {O::mutation, F::afterContentChunkDurable, 1, L::gone, kNone},
        {O::mutation, F::beforeImmutableWrite, 2, L::gone, kNone},
        {O::mutation, F::afterContentManifestDurable, 1, L::gone, kNone},
        {O::mutation, F::beforeImmutableWrite, 3, L::gone, kNone},
        {O::mutation, F::afterOverlayWALDurable, 1, L::gone, kNone},
        {O::mutation, F::beforeImmutableWrite, 4, L::gone, kNone},
        {O::mutation, F::afterOverlayCheckpointDurable, 1, L::gone, kNone},
        {O::mutation, F::beforeImmutableWrite, 5, L::gone, kNone},
        {O::mutation, F::beforeImmutableWrite, 6, L::gone, kNone},
        {O::mutation, F::beforeImmutableWrite, 7, L::emptyDirectory, kNone},
        {O::mutation, F::afterPendingTransactionDurable, 1, L::emptyDirectory, kPending},
        {O::mutation, F::beforeImmutableWrite, 8, L::emptyDirectory, kPending},
        {O::mutation, F::afterTransactionRecordDurable, 1, L::unprepared, kPending},
        {O::mutation, F::afterPreparedTransactionDurable, 1, L::prepared, kPending},

        // The content, then the base written as a generation, then the rest.
        {O::foldedMutation, F::beforeImmutableWrite, 1, L::gone, kNone},
        {O::foldedMutation, F::afterContentChunkDurable, 1, L::gone, kNone},
        {O::foldedMutation, F::beforeImmutableWrite, 2, L::gone, kNone},
        {O::foldedMutation, F::afterContentManifestDurable, 1, L::gone, kNone},
        {O::foldedMutation, F::beforeImmutableWrite, 3, L::gone, kNone},
        {O::foldedMutation, F::afterGenerationManifestDurable, 1, L::gone, kNone},
        {O::foldedMutation, F::beforeImmutableWrite, 4, L::gone, kNone},
        {O::foldedMutation, F::beforeImmutableWrite, 5, L::gone, kNone},
        {O::foldedMutation, F::afterOverlayWALDurable, 1, L::gone, kNone},
        {O::foldedMutation, F::beforeImmutableWrite, 6, L::gone, kNone},
        {O::foldedMutation, F::afterOverlayCheckpointDurable, 1, L::gone, kNone},
        {O::foldedMutation, F::beforeImmutableWrite, 7, L::gone, kNone},
        {O::foldedMutation, F::beforeImmutableWrite, 8, L::gone, kNone},
        {O::foldedMutation, F::beforeImmutableWrite, 9, L::emptyDirectory, kNone},
        {O::foldedMutation, F::afterPendingTransactionDurable, 1, L::emptyDirectory, kPending},
        {O::foldedMutation, F::beforeImmutableWrite, 10, L::emptyDirectory, kPending},
        {O::foldedMutation, F::afterTransactionRecordDurable, 1, L::unprepared, kPending},
        {O::foldedMutation, F::afterPreparedTransactionDurable, 1, L::prepared, kPending},

        // Terminal marker, pending entry removed, pointer.
        {O::finalize, F::afterCommittedMarkerDurable, 1, L::decided, kPending},
        {O::finalize, F::beforePublishedPointerReplace, 1, L::decided, kNone},
        {O::finalize, F::afterMutableStateTemporaryDurable, 1, L::decided, kNone},
        {O::finalize, F::afterPublishedPointerDurable, 1, L::decided, kNone},
        {O::abort, F::afterAbortedMarkerDurable, 1, L::decided, kPending},
        {O::abort, F::beforePublishedPointerReplace, 1, L::decided, kNone},
        {O::abort, F::afterMutableStateTemporaryDurable, 1, L::decided, kNone},
        {O::abort, F::afterPublishedPointerDurable, 1, L::decided, kNone},

        // "RECLAIMING" first, then pending entry, markers, record, "RECLAIMING", directory.
        {O::reclaimCommitted, F::afterReclaimingMarkerDurable, 1, L::reclaiming, kNone},
        {O::reclaimCommitted, F::afterReclaimPendingRemoved, 1, L::reclaiming, kNone},
        {O::reclaimCommitted, F::afterReclaimAbortedRemoved, 1, L::reclaiming, kNone},
        {O::reclaimCommitted, F::afterReclaimPreparedRemoved, 1, L::reclaiming, kNone},
        {O::reclaimCommitted, F::afterReclaimRecordRemoved, 1, L::reclaiming, kNone},
        {O::reclaimCommitted, F::afterReclaimingMarkerRemoved, 1, L::emptyDirectory, kNone},
        {O::reclaimCommitted, F::afterReclaimDirectoryRemoved, 1, L::gone, kNone},
        {O::reclaimAborted, F::afterReclaimingMarkerDurable, 1, L::reclaiming, kNone},
        {O::reclaimAborted, F::afterReclaimPendingRemoved, 1, L::reclaiming, kNone},
        {O::reclaimAborted, F::afterReclaimAbortedRemoved, 1, L::reclaiming, kNone},
        {O::reclaimAborted, F::afterReclaimPreparedRemoved, 1, L::reclaiming, kNone},
        {O::reclaimAborted, F::afterReclaimRecordRemoved, 1, L::reclaiming, kNone},
        {O::reclaimAborted, F::afterReclaimingMarkerRemoved, 1, L::emptyDirectory, kNone},
        {O::reclaimAborted, F::afterReclaimDirectoryRemoved, 1, L::gone, kNone},

        // Pending entry, record, directory; then the pointer repaired to the head.
        {O::recoverUnprepared, F::afterUnpreparedPendingRemoved, 1, L::unprepared, kNone},
        {O::recoverUnprepared, F::afterUnpreparedRecordRemoved, 1, L::emptyDirectory, kNone},
        {O::recoverUnprepared, F::afterUnpreparedDirectoryRemoved, 1, L::gone, kNone},
        {O::recoverUnprepared, F::beforePublishedPointerReplace, 1, L::gone, kNone},
        {O::recoverUnprepared, F::afterMutableStateTemporaryDurable, 1, L::gone, kNone},
        {O::recoverUnprepared, F::afterPublishedPointerDurable, 1, L::gone, kNone},

        {O::recoverDecision, F::afterCommittedMarkerDurable, 1, L::decided, kPending},
        {O::recoverDecision, F::beforePublishedPointerReplace, 1, L::decided, kNone},
        {O::recoverDecision, F::afterMutableStateTemporaryDurable, 1, L::decided, kNone},
        {O::recoverDecision, F::afterPublishedPointerDurable, 1, L::decided, kNone},

        // The reclaim as recovery runs it, then the pointer.
        {O::recoverTerminal, F::afterReclaimingMarkerDurable, 1, L::reclaiming, kNone},
        {O::recoverTerminal, F::afterReclaimPendingRemoved, 1, L::reclaiming, kNone},
        {O::recoverTerminal, F::afterReclaimAbortedRemoved, 1, L::reclaiming, kNone},
        {O::recoverTerminal, F::afterReclaimPreparedRemoved, 1, L::reclaiming, kNone},
        {O::recoverTerminal, F::afterReclaimRecordRemoved, 1, L::reclaiming, kNone},
        {O::recoverTerminal, F::afterReclaimingMarkerRemoved, 1, L::emptyDirectory, kNone},
        {O::recoverTerminal, F::afterReclaimDirectoryRemoved, 1, L::gone, kNone},
        {O::recoverTerminal, F::beforePublishedPointerReplace, 1, L::gone, kNone},
        {O::recoverTerminal, F::afterMutableStateTemporaryDurable, 1, L::gone, kNone},
        {O::recoverTerminal, F::afterPublishedPointerDurable, 1, L::gone, kNone},

        // The same crashes recovered at start-up, without the decision: the
        // decided transaction is reclaimed.
        {O::finalize, F::afterCommittedMarkerDurable, 1, L::decided, kPending, kAtStartup},
        {O::finalize, F::beforePublishedPointerReplace, 1, L::decided, kNone, kAtStartup},
        {O::finalize, F::afterMutableStateTemporaryDurable, 1, L::decided, kNone, kAtStartup},
        {O::finalize, F::afterPublishedPointerDurable, 1, L::decided, kNone, kAtStartup},
        {O::abort, F::afterAbortedMarkerDurable, 1, L::decided, kPending, kAtStartup},
        {O::abort, F::beforePublishedPointerReplace, 1, L::decided, kNone, kAtStartup},
        {O::abort, F::afterMutableStateTemporaryDurable, 1, L::decided, kNone, kAtStartup},
        {O::abort, F::afterPublishedPointerDurable, 1, L::decided, kNone, kAtStartup},
        {O::recoverDecision, F::afterCommittedMarkerDurable, 1, L::decided, kPending, kAtStartup},
        {O::recoverDecision, F::beforePublishedPointerReplace, 1, L::decided, kNone, kAtStartup},
        {O::recoverDecision, F::afterMutableStateTemporaryDurable, 1, L::decided, kNone, kAtStartup},
        {O::recoverDecision, F::afterPublishedPointerDurable, 1, L::decided, kNone, kAtStartup},
    };
    return list;
}

TrustedViewStoreLimits limitsOf(Operation operation) {
    auto limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumOverlayOperations = operation == Operation::foldedMutation ? 1 : 256;
    return limits;
}

Store::Configuration configuration(const fs::path& root, Operation operation, Store::FaultInjector injector = {}) {
    static const auto clock = std::make_shared<std::int64_t>(Store::canonicalVectorMilliseconds);
    return admission::admissionConfiguration(root, clock, limitsOf(operation), std::move(injector));
}

// The seeding store's barrier does not sync: a process crash loses nothing
// the kernel holds, and the seed is not under test.
Store::Configuration seedingConfiguration(const fs::path& root, Operation operation,
                                          Store::FaultInjector injector = {}) {
    auto value = configuration(root, operation, std::move(injector));
    value.durabilityBarrier =
        trusted_durability::TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; });
    return value;
}

using protected_view_store_test_support::coordinateOf;

Head headAt(std::int64_t sequence, const Coordinate& view) {
    return {sequence, hashOf("receipt-" + std::to_string(sequence)), view};
}

Decision decisionOn(const TrustedPreparedProjectionMutation& prepared, const Coordinate& expected, Outcome outcome,
                    std::int64_t sequence) {
    Decision decision;
    decision.authorityDecisionID = "decision-" + std::to_string(sequence);
    decision.authoritySequence = sequence;
    decision.authorityReceiptHash = hashOf("receipt-" + std::to_string(sequence));
    decision.transactionID = prepared.candidate.publication.transactionID;
    decision.candidateDigest = prepared.candidate.candidateDigest;
    decision.expectedView = expected;
    decision.authoritativeView =
        outcome == Outcome::committed ? coordinateOf(prepared.candidate.publication.newView) : expected;
    decision.outcome = outcome;
    return decision;
}

void applyDecision(const Store& store, const Decision& decision) {
    if (decision.outcome == Outcome::committed) {
        static_cast<void>(store.finalizeProjection(decision));
    } else {
        store.abortProjection(decision);
    }
}

struct Seeded {
    Coordinate base;  // the authority's view at kBaseSequence, holding one event
    std::string targetGenerationID;
    TrustedMutationRequest request;  // the file "b.txt" below "docs", on the base
    std::string transactionID;       // of kRequestID
    std::optional<TrustedPreparedProjectionMutation> prepared;
    std::optional<Decision> decision;  // the authority's decision on `prepared`
    Head head;                         // the authority's head once the operation is done
};

struct StopPreparation {};

// A store whose authority committed a directory "x" on the first view at
// kBaseSequence, with that view as the base of the request; then what the
// operation starts from: nothing more for a preparation, the request's
// candidate prepared for a decision, decided for a reclaim, and stopped
// after its record for the unprepared recovery.
Seeded seed(const fs::path& root, Operation operation) {
    makeDirectory(root);
    const Store store(seedingConfiguration(root, operation));
    const auto first = admission::publishFirstView(store);
    const auto published = admission::publishedState(store);
    auto mkdir = admission::createRequest(published, "request-0", idOf("x"), admission::admissionRootID(), "x");
    mkdir.metadata = meta(9);
    mkdir.preconditions.push_back(
        {admission::admissionRootID(), admission::versionOf(published, admission::admissionRootID())});
    const auto made = store.prepareProjectionMutation(mkdir, coordinateOf(first));
    const auto committed = decisionOn(made, coordinateOf(first), Outcome::committed, kBaseSequence);
    applyDecision(store, committed);
    store.reclaimFinalizedProjection(committed.transactionID, committed.candidateDigest);

    Seeded seeded;
    seeded.base = committed.authoritativeView;
    seeded.head = headAt(kBaseSequence, seeded.base);
    seeded.targetGenerationID = store.prepareGeneration(admission::secondGenerationInput()).generationID;
    const auto base = admission::publishedState(store);
    seeded.request = admission::createRequest(base, kRequestID, idOf("b"), idOf("docs"), "b.txt", "bee");
    seeded.request.metadata = meta(10, 0644);
    seeded.request.preconditions.push_back({idOf("docs"), admission::versionOf(base, idOf("docs"))});
    seeded.transactionID = internal::TransactionLocatorIdentity{1, admission::admissionCheckout(), kRequestID}.digest();

    if (operation == Operation::recoverUnprepared) {
        bool stopped = false;
        const Store stopping(seedingConfiguration(root, operation, [](Failpoint point) {
            if (point == Failpoint::afterTransactionRecordDurable) throw StopPreparation{};
        }));
        try {
            static_cast<void>(stopping.prepareProjectionMutation(seeded.request, seeded.base));
        } catch (const StopPreparation&) {
            stopped = true;
        }
        EXPECT_TRUE(stopped);
    } else if (!prepares(operation)) {
        seeded.prepared = store.prepareProjectionMutation(seeded.request, seeded.base);
        seeded.decision = decisionOn(*seeded.prepared, seeded.base, outcomeOfDecision(operation), kDecisionSequence);
        seeded.head = headAt(kDecisionSequence, seeded.decision->authoritativeView);
        if (reclaims(operation)) applyDecision(store, *seeded.decision);
    }
    return seeded;
}

// The decisions the authority journalled that recovery is handed.
std::vector<Decision> journalled(const Seeded& seeded, Operation operation) {
    return decides(operation) ? std::vector<Decision>{*seeded.decision} : std::vector<Decision>{};
}

void run(const Store& store, const Seeded& seeded, Operation operation) {
    switch (operation) {
        case Operation::candidate:
            static_cast<void>(store.prepareProjectionCandidate(kRequestID, seeded.base, seeded.targetGenerationID));
            return;
        case Operation::mutation:
        case Operation::foldedMutation:
            static_cast<void>(store.prepareProjectionMutation(seeded.request, seeded.base));
            return;
        case Operation::finalize:
        case Operation::abort:
            applyDecision(store, *seeded.decision);
            return;
        case Operation::reclaimCommitted:
        case Operation::reclaimAborted:
            store.reclaimFinalizedProjection(seeded.transactionID, seeded.decision->candidateDigest);
            return;
        case Operation::recoverUnprepared:
        case Operation::recoverDecision:
        case Operation::recoverTerminal:
            static_cast<void>(store.recoverProjection(seeded.head, journalled(seeded, operation)));
            return;
    }
}

// The identical request again: the candidate for a candidate row, the file
// otherwise.
struct Retried {
    std::string transactionID;
    std::string candidateDigest;
    TrustedViewReceipt newView;
    std::optional<TrustedPreparedProjectionMutation> mutation;
};

Retried retry(const Store& store, const Seeded& seeded, Operation operation) {
    if (operation == Operation::candidate) {
        const auto candidate = store.prepareProjectionCandidate(kRequestID, seeded.base, seeded.targetGenerationID);
        return {candidate.publication.transactionID, candidate.candidateDigest, candidate.publication.newView, {}};
    }
    const auto prepared = store.prepareProjectionMutation(seeded.request, seeded.base);
    return {prepared.candidate.publication.transactionID, prepared.candidate.candidateDigest,
            prepared.candidate.publication.newView, prepared};
}

// A snapshot of the store in which the pointer counts by its bytes alone:
// recovery rewrites it on every call, as a new file of the same content.
std::map<std::string, std::string> settledSnapshot(const fs::path& root) {
    auto entries = snapshot(root);
    entries["published-view.json"] = test_support::readFile(root / "published-view.json");
    return entries;
}

// What a settled store holds whatever the crash: no temporary, every
// generation sealed (a fold cut short is finished or gone), so the store is
// ready for activation, every transaction prepared with at most one terminal
// marker and no reclaim under way, every pending entry with its directory,
// the pointer at the head.
void expectSettled(const Store& store, const fs::path& root, const Head& head) {
    EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(root / "generations")) {
        EXPECT_EQ(test_support::namesIn(entry.path()),
                  (std::vector<std::string>{"SEALED", "manifest.json", "receipt.json"}))
            << "an unsealed generation: " << entry.path().filename();
    }
    EXPECT_EQ(outcomeOf([&] { store.validateChunkedContentActivationReadiness(); }), "ok");
    for (const auto& entry : fs::directory_iterator(root / "transactions" / "pending")) {
        EXPECT_TRUE(isPresent(root / "transactions" / entry.path().filename()))
            << "a pending entry without its directory: " << entry.path().filename();
    }
    for (const auto& entry : fs::directory_iterator(root / "transactions")) {
        if (entry.path().filename() == "pending") continue;
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_TRUE(isPresent(entry.path() / "PREPARED"));
        EXPECT_FALSE(isPresent(entry.path() / "RECLAIMING"));
        EXPECT_FALSE(isPresent(entry.path() / "COMMITTED") && isPresent(entry.path() / "ABORTED"));
    }
    const auto pointer =
        TrustedCanonical::decode<TrustedPublishedPointer>(test_support::readFile(root / "published-view.json"));
    EXPECT_EQ(pointer.sequence, head.authoritySequence);
    EXPECT_EQ(pointer.viewHash, head.view.viewHash);
    EXPECT_EQ(pointer.previousViewHash, std::nullopt);
    const auto current = store.currentView();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(coordinateOf(*current), head.view);
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return std::string(nameOf(info.param.operation)) + "_" + std::string(rawValue(info.param.point)) + "_" +
           std::to_string(info.param.occurrence) + (info.param.recovery == Recovery::atStartup ? "_atStartup" : "");
}

class ProtectedViewStoreProjectionEngineCrashTest : public ::testing::TestWithParam<Row> {
protected:
    TempTree tree;
};

TEST_P(ProtectedViewStoreProjectionEngineCrashTest, RecoveryAfterTheCrashSettlesTheStore) {
    const Row& row = GetParam();
    const Operation operation = row.operation;
    const fs::path root = tree / "store";
    const Seeded seeded = seed(root, operation);

    const int status = test_support::runInCrashingChild([&] {
        int passed = 0;
        const Store store(configuration(root, operation, [&](Failpoint point) {
            if (point == row.point && ++passed == row.occurrence) ::_exit(test_support::kCrashedStatus);
        }));
        run(store, seeded, operation);
    });
    // 0: the operation finished without reaching the failpoint; 3: it failed.
    ASSERT_EQ(status, test_support::kCrashedStatus) << "the operation did not stop at the failpoint";

    // Reopening sweeps the temporaries; the transaction is as the crash left it.
    const Store store(configuration(root, operation));
    EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
    const fs::path directory = root / "transactions" / seeded.transactionID;
    const fs::path pendingEntry = root / "transactions" / "pending" / seeded.transactionID;
    ASSERT_STREQ(nameOf(stateOf(root, seeded.transactionID)), nameOf(row.left));
    EXPECT_EQ(isPresent(pendingEntry), row.pending == Pending::yes);

    // Until recovery has removed an unprepared transaction, the listing
    // refuses its pending entry and the identical request is refused,
    // writing nothing.
    const bool unprepared = row.left == Left::unprepared || row.left == Left::emptyDirectory;
    if (unprepared && row.pending == Pending::yes) {
        EXPECT_EQ(outcomeOf([&] { static_cast<void>(store.pendingProjectionCandidates()); }),
                  R"(corruptStore("transaction is not prepared"))");
    }
    std::optional<std::string> refusal;
    if (unprepared && operation != Operation::candidate) {
        refusal = R"(corruptStore("transaction is not prepared"))";
    } else if (unprepared && isPresent(directory / "record.json")) {
        refusal = R"(corruptStore("unindexed partial transaction"))";
    }
    if (refusal) {
        const auto before = snapshot(root);
        EXPECT_EQ(outcomeOf([&] { static_cast<void>(retry(store, seeded, operation)); }), *refusal);
        EXPECT_EQ(snapshot(root), before);
    }

    const auto decisions =
        row.recovery == Recovery::atStartup ? std::vector<Decision>{} : journalled(seeded, operation);
    TrustedProjectionRecoveryResult first;
    ASSERT_EQ(outcomeOf([&] { first = store.recoverProjection(seeded.head, decisions); }), "ok");
    // Every decision's marker was durable before the crash.
    EXPECT_EQ(first.finalized, 0);
    EXPECT_EQ(first.aborted, 0);
    EXPECT_EQ(first.repairedHead, seeded.head);
    expectSettled(store, root, seeded.head);

    const auto settled = settledSnapshot(root);
    TrustedProjectionRecoveryResult second;
    ASSERT_EQ(outcomeOf([&] { second = store.recoverProjection(seeded.head, decisions); }), "ok");
    EXPECT_EQ(settledSnapshot(root), settled) << "a second recovery changed the store";
    EXPECT_EQ(second.finalized, 0);
    EXPECT_EQ(second.aborted, 0);
    EXPECT_EQ(second.unresolved, first.unresolved);

    const Left after = stateOf(root, seeded.transactionID);
    if (prepares(operation) || operation == Operation::recoverUnprepared) {
        // Whole when the crash came after "PREPARED", gone otherwise.
        const bool whole = row.left == Left::prepared;
        ASSERT_STREQ(nameOf(after), nameOf(whole ? Left::prepared : Left::gone));
        EXPECT_EQ(first.unresolved, whole ? 1 : 0);
        std::optional<std::string> listedDigest;
        if (whole) {
            const auto listed = store.pendingProjectionCandidates();
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].transactionID, seeded.transactionID);
            EXPECT_EQ(listed[0].oldView, std::optional(seeded.base));
            listedDigest = listed[0].candidateDigest;
        } else {
            EXPECT_TRUE(store.pendingProjectionCandidates().empty());
        }
        // The identical request replays the whole candidate without writing,
        // or prepares the absent one; the next retry replays that.
        const auto before = snapshot(root);
        Retried retried;
        ASSERT_EQ(outcomeOf([&] { retried = retry(store, seeded, operation); }), "ok");
        if (whole) {
            EXPECT_EQ(retried.candidateDigest, *listedDigest);
            EXPECT_EQ(snapshot(root), before);
        }
        EXPECT_EQ(retried.transactionID, seeded.transactionID);
        const auto again = snapshot(root);
        const Retried replayed = retry(store, seeded, operation);
        EXPECT_EQ(snapshot(root), again);
        EXPECT_EQ(replayed.candidateDigest, retried.candidateDigest);
        EXPECT_EQ(replayed.mutation, retried.mutation);
        const auto listed = store.pendingProjectionCandidates();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].candidateDigest, retried.candidateDigest);

        const Coordinate view = coordinateOf(retried.newView);
        // Every file of the new view is whole: "a.txt", and "b.txt" where made.
        std::int64_t verifiedFiles = -1;
        EXPECT_EQ(outcomeOf([&] { verifiedFiles = store.verifyProjection(view).verifiedObjectCount; }), "ok");
        EXPECT_EQ(verifiedFiles, operation == Operation::candidate ? 1 : 2);
        if (operation == Operation::candidate) {
            EXPECT_EQ(view.generationID, seeded.targetGenerationID);
            EXPECT_EQ(store.projectionRead(view, idOf("a"), 0, 32), bytesOf("hello again"));
        } else {
            // A fold starts a new generation holding the base, and an
            // overlay of the one new event.
            const bool folded = operation == Operation::foldedMutation;
            EXPECT_EQ(retried.mutation->eventSequence, folded ? 1u : 2u);
            EXPECT_EQ(view.generationID == seeded.base.generationID, !folded);
            EXPECT_EQ(store.projectionRead(view, idOf("b"), 0, 8), bytesOf("bee"));
        }
        EXPECT_EQ(coordinateOf(*store.currentView()), seeded.base) << "a preparation moved the published view";
    } else if (decides(operation) && row.recovery == Recovery::withDecision) {
        // Decided in this call: one terminal marker, the directory kept.
        ASSERT_STREQ(nameOf(after), nameOf(Left::decided));
        const bool committed = seeded.decision->outcome == Outcome::committed;
        EXPECT_EQ(isPresent(directory / "COMMITTED"), committed);
        EXPECT_EQ(isPresent(directory / "ABORTED"), !committed);
        EXPECT_FALSE(isPresent(root / "transactions" / "pending" / seeded.transactionID));
        EXPECT_EQ(first.unresolved, 0);
        EXPECT_TRUE(store.pendingProjectionCandidates().empty());

        // A committed candidate replays to its prepared result; an aborted
        // one is refused; neither writes.
        const auto before = snapshot(root);
        std::optional<TrustedPreparedProjectionMutation> replayed;
        EXPECT_EQ(outcomeOf([&] { replayed = retry(store, seeded, operation).mutation; }),
                  committed ? "ok" : "transactionAborted");
        if (committed) {
            EXPECT_EQ(replayed, seeded.prepared);
        }
        EXPECT_EQ(snapshot(root), before);

        // The coordinator then reclaims it; an aborted request prepares anew.
        ASSERT_EQ(outcomeOf([&] {
                      store.reclaimFinalizedProjection(seeded.transactionID, seeded.decision->candidateDigest);
                  }),
                  "ok");
        EXPECT_STREQ(nameOf(stateOf(root, seeded.transactionID)), nameOf(Left::gone));
        if (!committed) {
            EXPECT_EQ(outcomeOf([&] { static_cast<void>(retry(store, seeded, operation)); }), "ok");
        }
    } else {
        // A reclaim is finished by recovery, as is the reclaim of a decided
        // transaction no decision of the call names; asking again changes
        // nothing.
        ASSERT_STREQ(nameOf(after), nameOf(Left::gone));
        EXPECT_EQ(first.unresolved, 0);
        const auto before = snapshot(root);
        EXPECT_EQ(outcomeOf([&] {
                      store.reclaimFinalizedProjection(seeded.transactionID, seeded.decision->candidateDigest);
                  }),
                  "ok");
        EXPECT_EQ(snapshot(root), before);
    }
}

INSTANTIATE_TEST_SUITE_P(, ProtectedViewStoreProjectionEngineCrashTest, ::testing::ValuesIn(rows()),
                         rowName);

class ProtectedViewStoreProjectionEngineCrashTableTest : public ::testing::Test {
protected:
    TempTree tree;
};

// The table is complete: a run without a crash passes exactly its rows'
// failpoints, in their order, and the rows cover every failpoint the engine
// passes on this road.
TEST_F(ProtectedViewStoreProjectionEngineCrashTableTest, EachOperationPassesExactlyTheFailpointsOfItsRows) {
    const auto render = [](Failpoint point, int occurrence) {
        return std::string(rawValue(point)) + "#" + std::to_string(occurrence);
    };
    std::set<Failpoint> covered;
    for (const Operation operation : operations()) {
        SCOPED_TRACE(nameOf(operation));
        const fs::path root = tree / nameOf(operation);
        const Seeded seeded = seed(root, operation);
        std::vector<std::string> passed;
        std::map<Failpoint, int> counts;
        {
            const Store store(configuration(root, operation, [&](Failpoint point) {
                passed.push_back(render(point, ++counts[point]));
            }));
            run(store, seeded, operation);
            if (prepares(operation)) {
                const std::size_t before = passed.size();
                run(store, seeded, operation);
                EXPECT_EQ(passed.size(), before) << "a replay passes no failpoint";
            }
        }
        std::vector<std::string> listed;
        for (const Row& row : rows()) {
            if (row.operation != operation || row.recovery != Recovery::withDecision) continue;
            listed.push_back(render(row.point, row.occurrence));
            covered.insert(row.point);
        }
        EXPECT_EQ(passed, listed);
    }
    for (const Failpoint point :
         {F::beforeImmutableWrite, F::afterContentChunkDurable, F::afterContentManifestDurable,
          F::afterGenerationManifestDurable, F::afterOverlayWALDurable, F::afterOverlayCheckpointDurable,
          F::afterPendingTransactionDurable, F::afterTransactionRecordDurable, F::afterPreparedTransactionDurable,
          F::afterCommittedMarkerDurable, F::afterAbortedMarkerDurable, F::beforePublishedPointerReplace,
          F::afterMutableStateTemporaryDurable, F::afterPublishedPointerDurable, F::afterReclaimingMarkerDurable,
          F::afterReclaimPendingRemoved, F::afterReclaimAbortedRemoved, F::afterReclaimPreparedRemoved,
          F::afterReclaimRecordRemoved, F::afterReclaimingMarkerRemoved, F::afterReclaimDirectoryRemoved,
          F::afterUnpreparedPendingRemoved, F::afterUnpreparedRecordRemoved, F::afterUnpreparedDirectoryRemoved}) {
        EXPECT_EQ(covered.count(point), 1u) << rawValue(point);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_projection_engine_crash_tests
