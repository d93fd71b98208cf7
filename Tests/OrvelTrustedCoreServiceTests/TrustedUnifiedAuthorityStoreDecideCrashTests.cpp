#include <atomic>
#include <cstdio>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/ForkedChild.hpp"
#include "TestSupport/TableSample.hpp"
#include "UnifiedDecisionTestSupport.hpp"

// Deciding across crashes and concurrently: a child process ends with _exit
// at a journal fault point while it decides; processes and threads decide
// on one root at once.
namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_decide_crash_tests {

using namespace unified_decision_test_support;
using Failpoint = TrustedUnifiedAuthorityFailpoint;
using ForkedChild = test_support::ForkedChild;

constexpr int kStopped = 42;   // the child ended at its fault point
constexpr int kFinished = 7;   // the child never reached it
constexpr int kFailed = 100;   // an answer the child did not expect

enum class Scenario {
    keyedDecision,       // one keyed decision and the periodic checkpoint after it (interval 2)
    capacityCheckpoint,  // a full replay table: the capacity checkpoint, then the decision
};

std::int64_t intervalOf(Scenario scenario) { return scenario == Scenario::keyedDecision ? 2 : 100000; }
constexpr std::uint64_t kCrashSerial = 5000;

// Arguments: root, scenario number, failpoint name, which occurrence stops.
const ForkedChild::RegisterRole decideCrashRole(
    "unified-decide-crash", [](const ForkedChild::Channel&, const std::vector<std::string>& args) {
        const auto scenario = static_cast<Scenario>(std::stoi(args.at(1)));
        const auto point = parseTrustedUnifiedAuthorityFailpoint(args.at(2)).value();
        const int occurrence = std::stoi(args.at(3));
        auto dependencies = fixedClock();
        dependencies.faultInjector = [point, occurrence, seen = 0](Failpoint reached) mutable {
            if (reached == point && ++seen == occurrence) ::_exit(kStopped);
        };
        auto store = Access::openNonProduction(Access::configuration(args.at(0), intervalOf(scenario)),
                                               std::move(dependencies));
        Access::recover(*store);
        store->decide(keyedDecision(kCrashSerial));
        return kFinished;
    });

// How many records of the journal carry the decision `decisionID`.
int recordsOf(const JournalRoot& root, const std::string& decisionID) {
    int count = 0;
    for (const auto sequence : root.journalSequences()) {
        const auto record = root.record(sequence);
        if (record.event.kind() == TrustedUnifiedJournalEvent::Kind::decision &&
            std::get<TrustedUnifiedDecision>(record.event.payload).decisionID == decisionID) {
            ++count;
        }
    }
    return count;
}

// A copy of `from`'s v2 root as `to`'s, modes kept.
void copyRoot(const JournalRoot& from, const JournalRoot& to) {
    std::filesystem::copy(from.root(), to.root(), std::filesystem::copy_options::recursive);
    std::filesystem::permissions(to.root(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(to.journal(), std::filesystem::perms::owner_all);
}

// The fault points of one decision: each scenario's journal points, first
// and second occurrence, then its prune points.
struct FaultRow {
    Scenario scenario;
    Failpoint point;
    int occurrence;

    bool prunes() const {
        return point == Failpoint::afterCheckpointPruneUnlink ||
               point == Failpoint::afterCheckpointPruneDirectorySynced;
    }
    std::string name() const {
        return std::to_string(static_cast<int>(scenario)) + " " + std::string(text(point)) + " #" +
               std::to_string(occurrence);
    }
};

std::vector<FaultRow> faultRows() {
    using F = Failpoint;
    const std::vector<Failpoint> publication{F::afterCapacityReserved, F::afterDecisionFileSynced,
                                             F::afterDecisionRenamed,  F::afterJournalSynced,
                                             F::afterHeadFileSynced,   F::afterHeadRenamed,
                                             F::afterRootSynced};
    std::vector<FaultRow> rows;
    for (const auto scenario : {Scenario::keyedDecision, Scenario::capacityCheckpoint}) {
        // First occurrence: the decision (or the capacity checkpoint); the
        // second: its periodic checkpoint (or the decision after the checkpoint).
        for (const auto point : publication) {
            rows.push_back({scenario, point, 1});
            rows.push_back({scenario, point, 2});
        }
        rows.push_back({scenario, F::afterCheckpointPruneUnlink, 1});
        rows.push_back({scenario, F::afterCheckpointPruneDirectorySynced, 1});
    }
    return rows;
}

// A root whose replay table is full of query replies.
void fillReplayTable(const DecisionRoot& full) {
    auto store = full.store();
    for (std::uint64_t i = 0; i < 256; ++i) store->decide(keyedDecision(i));
    ASSERT_EQ(Access::state(*store).replays.size(), 256u);
}

// The root a row decides on: a fresh one, or a copy of `full`.
class ScenarioRoot {
public:
    ScenarioRoot(Scenario scenario, const DecisionRoot& full) : scenario_(scenario) {
        if (scenario == Scenario::capacityCheckpoint) copyRoot(full, copied_);
    }
    const JournalRoot& root() const {
        return scenario_ == Scenario::keyedDecision ? static_cast<const JournalRoot&>(fresh_) : copied_;
    }

private:
    Scenario scenario_;
    DecisionRoot fresh_;
    JournalRoot copied_;
};

// Runs `body` with each row of the table (a sample of it in CI) and the root
// the row decides on.
template <typename Body>
void forEachFaultRow(Body&& body) {
    DecisionRoot full(100000);
    fillReplayTable(full);
    for (const auto& row : test_support::sampledRows(faultRows())) {
        SCOPED_TRACE(row.name());
        const ScenarioRoot scenarioRoot(row.scenario, full);
        body(row, scenarioRoot.root());
    }
}

TEST(TrustedUnifiedAuthorityStoreDecideCrash, RetriedDecisionGetsItsAnswerOnceAfterEveryFaultPoint) {
    forEachFaultRow([](const FaultRow& row, const JournalRoot& root) {
        ForkedChild child("unified-decide-crash", {root.root().string(), std::to_string(static_cast<int>(row.scenario)),
                                                   std::string(text(row.point)), std::to_string(row.occurrence)});
        const int status = child.wait();
        ASSERT_TRUE(status == kStopped || status == kFinished) << status;

        auto store = root.recovered(intervalOf(row.scenario), fixedClock());
        EXPECT_FALSE(Access::poisoned(*store));
        const bool committed = Access::state(*store).appliedDecisionHashes.contains("decision-5000");
        EXPECT_LE(recordsOf(root, "decision-5000"), 1);

        const auto receipt = store->decide(keyedDecision(kCrashSerial));
        EXPECT_EQ(receipt.replayed, committed);
        EXPECT_EQ(receipt.replayResult, okResult());
        EXPECT_TRUE(Access::state(*store).appliedDecisionHashes.contains("decision-5000"));
        EXPECT_LE(recordsOf(root, "decision-5000"), 1);
        EXPECT_LE(Access::state(*store).replays.size(), 256u);
        EXPECT_TRUE(root.temporaries().empty());

        // Once more: answered from the journal, nothing written.
        const auto head = Access::head(*store);
        EXPECT_TRUE(store->decide(keyedDecision(kCrashSerial)).replayed);
        EXPECT_EQ(Access::head(*store), head);
    });
}

// The newest checkpoint record of `root` and the state it holds.
std::pair<std::int64_t, TrustedUnifiedRecoveredState> newestCheckpoint(const JournalRoot& root) {
    const auto sequences = root.journalSequences();
    for (auto sequence = sequences.rbegin(); sequence != sequences.rend(); ++sequence) {
        auto record = root.record(*sequence);
        if (record.event.kind() == TrustedUnifiedJournalEvent::Kind::checkpoint) {
            return {*sequence, std::get<TrustedUnifiedRecoveredState>(std::move(record.event.payload))};
        }
    }
    ADD_FAILURE() << "no checkpoint record";
    return {};
}

// The same fault points failing in the deciding process itself: the store
// is poisoned, and its state is exactly the one it held before the failing
// batch (the decision's, or the capacity checkpoint's), or, when the failure
// comes while pruning after a durable checkpoint, the one that checkpoint
// holds. No temporary is left.
TEST(TrustedUnifiedAuthorityStoreDecideCrash, AFailedDecisionLeavesTheStateItFoundAtEveryFaultPoint) {
    forEachFaultRow([](const FaultRow& row, const JournalRoot& root) {
        bool failed = false;
        auto dependencies = fixedClock();
        dependencies.faultInjector = [&failed, point = row.point, occurrence = row.occurrence,
                                      seen = 0](Failpoint reached) mutable {
            if (reached == point && ++seen == occurrence) {
                failed = true;
                throw TrustedUnifiedAuthorityError::injectedFailure(point);
            }
        };
        auto store = root.recovered(intervalOf(row.scenario), std::move(dependencies));
        const auto before = Access::state(*store);
        const auto headBefore = Access::head(*store);

        std::optional<TrustedUnifiedAuthorityError> refusal;
        try {
            store->decide(keyedDecision(kCrashSerial));
        } catch (const TrustedUnifiedAuthorityError& error) {
            refusal = error;
        }
        // Capacity is reserved once per batch, and the keyed decision and its
        // periodic checkpoint are one batch: that row alone is never reached,
        // and the decision is made. Every other row must fail where it names.
        const bool reachable = !(row.scenario == Scenario::keyedDecision &&
                                 row.point == Failpoint::afterCapacityReserved && row.occurrence == 2);
        EXPECT_EQ(failed, reachable) << "the fault point was not reached where the row names it";
        if (!failed) {
            EXPECT_FALSE(refusal.has_value());
            EXPECT_TRUE(Access::state(*store).appliedDecisionHashes.contains("decision-5000"));
            return;
        }
        EXPECT_EQ(refusal, TrustedUnifiedAuthorityError::injectedFailure(row.point));
        EXPECT_TRUE(Access::poisoned(*store));
        EXPECT_TRUE(root.temporaries().empty());
        const bool afterCheckpoint =
            row.prunes() || (row.scenario == Scenario::capacityCheckpoint && row.occurrence == 2);
        if (afterCheckpoint) {
            const auto [sequence, checkpoint] = newestCheckpoint(root);
            EXPECT_EQ(Access::state(*store), checkpoint);
            EXPECT_EQ(Access::head(*store)->sequence, sequence);
        } else {
            EXPECT_EQ(Access::state(*store), before);
            EXPECT_EQ(Access::head(*store), headBefore);
        }
    });
}

// Shared decisions every participant makes, and each participant's own.
constexpr std::uint64_t kShared = 8;
constexpr std::uint64_t kOwn = 12;

// Decides the shared decisions and `kOwn` of its own from `base`; answers
// how many shared ones it applied itself, or kFailed.
int decideAll(Store& store, std::uint64_t base) {
    int applied = 0;
    for (std::uint64_t i = 0; i < kShared + kOwn; ++i) {
        const std::uint64_t serial = i % 2 == 0 && i / 2 < kShared ? i / 2 : base + i;
        const auto receipt = store.decide(keyedDecision(serial));
        if (receipt.replayResult != okResult()) return kFailed;
        if (serial < kShared && !receipt.replayed) ++applied;
        if (serial >= kShared && receipt.replayed) return kFailed;
    }
    return applied;
}

// Arguments: root, base serial.
const ForkedChild::RegisterRole decideConcurrentRole(
    "unified-decide-concurrent", [](const ForkedChild::Channel&, const std::vector<std::string>& args) {
        try {
            auto store = Access::openNonProduction(Access::configuration(args.at(0), 100000), fixedClock());
            // Recovery under the authority hold, as the store's own open runs it.
            Access::withAuthorityLock(*store, "initialize", [&] { Access::recover(*store); });
            return decideAll(*store, std::stoull(args.at(1)));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "concurrent decider: %s\n", error.what());
            return kFailed;
        }
    });

TEST(TrustedUnifiedAuthorityStoreDecideCrash, ProcessesAndThreadsDecidingOnOneRootApplyEachDecisionOnce) {
    DecisionRoot root(100000);
    auto store = root.store();
    ForkedChild first("unified-decide-concurrent", {root.root().string(), "1000"});
    ForkedChild second("unified-decide-concurrent", {root.root().string(), "2000"});
    std::atomic<int> applied{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            try {
                const int count = decideAll(*store, 3000 + 1000 * t);
                if (count == kFailed) failed = true;
                else applied += count;
            } catch (...) {
                failed = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const int firstApplied = first.wait();
    const int secondApplied = second.wait();
    ASSERT_FALSE(failed.load());
    ASSERT_LT(firstApplied, kFailed);
    ASSERT_LT(secondApplied, kFailed);
    EXPECT_EQ(applied + firstApplied + secondApplied, static_cast<int>(kShared));

    // One record per decision, on one unbroken chain.
    auto reopened = root.recovered(100000, fixedClock());
    const std::int64_t decisions = kShared + 5 * kOwn;
    EXPECT_EQ(Access::head(*reopened)->sequence, 1 + decisions);
    EXPECT_EQ(static_cast<std::int64_t>(root.journalSequences().size()), 1 + decisions);
    EXPECT_EQ(static_cast<std::int64_t>(Access::state(*reopened).appliedDecisionHashes.size()), decisions);
}

}  // namespace trusted_unified_authority_store_decide_crash_tests
}  // namespace orvel::trusted_core_service
