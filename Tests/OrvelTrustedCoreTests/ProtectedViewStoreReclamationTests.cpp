#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreProjectionTestSupport.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "StoreLockTestSupport.hpp"
#include "SyncRecordingBarrier.hpp"

// Reclamation of decided projection transactions under their "RECLAIMING"
// marker, and compaction's root set: the views the authority's snapshot and
// the undecided candidates keep reachable.

namespace orvel::trusted_core::protected_view_store_reclamation_tests {

using protected_view_store_projection_test_support::coordinateOf;
using protected_view_store_projection_test_support::generationInput;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporaryName;

using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Snapshot = TrustedProjectionReachabilitySnapshot;
using Receipt = TrustedProjectionCompactionReceipt;
using Roots = std::map<std::string, TrustedProjectionViewCoordinate>;

// The names in `directory`, sorted; none when it is gone.
std::vector<std::string> namesIn(const fs::path& directory) {
    return isPresent(directory) ? test_support::namesIn(directory) : std::vector<std::string>{};
}

void writeMarkerFile(const fs::path& directory, const std::string& name) {
    test_support::writeFile(directory / name, name, 0400);
}

class ProtectedViewStoreReclamationTest : public protected_view_store_projection_test_support::ProjectionStoreTest {
protected:
    // Each decision newer than the last, so every pointer step is taken.
    TrustedPreparedProjectionCandidate decided(const std::string& requestID, Outcome outcome) {
        const auto candidate = prepare(requestID);
        if (outcome == Outcome::committed) {
            static_cast<void>(store->finalizeProjection(committed(candidate, ++sequence)));
        } else {
            store->abortProjection(aborted(candidate, ++sequence));
        }
        return candidate;
    }

    // The pending entry a decision or reclaim that stopped early leaves.
    void writePendingEntry(const std::string& transactionID) const {
        test_support::writeFile(root() / "transactions" / "pending" / transactionID, transactionID, 0400);
    }

    void reclaim(const TrustedPreparedProjectionCandidate& candidate) const {
        store->reclaimFinalizedProjection(candidate.publication.transactionID, candidate.candidateDigest);
    }

    // A second store on the same root whose fault injector runs `inject`.
    Store storeInjecting(std::function<void(Failpoint)> inject) const {
        auto value = configuration();
        value.faultInjector = std::move(inject);
        return Store(value);
    }

    static Snapshot snapshotOf(const std::vector<Coordinate>& views, std::int64_t authoritySequence = 3) {
        return {authoritySequence, hashOf("receipt"), views};
    }

    std::int64_t sequence = 0;
};

// What the directory and the pending index hold when a failpoint is passed.
struct ReclaimStep {
    TrustedViewStoreFailpoint point;
    std::vector<std::string> names;
    bool pending;
};

const char* terminalName(TrustedProjectionAuthorityOutcome outcome) {
    return outcome == TrustedProjectionAuthorityOutcome::committed ? "COMMITTED" : "ABORTED";
}

// --- Reclamation ------------------------------------------------------------------------------

// What each failpoint sees: the removals go in their fixed order, each
// followed by its failpoint, and the pointer and other transactions stay.
TEST_F(ProtectedViewStoreReclamationTest, ADecidedTransactionIsRemovedStepByStepInItsFixedOrder) {
    for (const Outcome outcome : {Outcome::committed, Outcome::aborted}) {
        const std::string terminal = terminalName(outcome);
        SCOPED_TRACE(terminal);
        const auto candidate = decided("request-" + terminal, outcome);
        const auto other = prepare("other-" + terminal);
        // A leftover pending entry shows when the entry goes.
        writePendingEntry(candidate.publication.transactionID);
        const std::string pointerBefore = pointerBytes();
        const auto otherBefore = snapshot(directoryOf(other));

        std::vector<ReclaimStep> seen;
        const Store observed = storeInjecting([&](Failpoint point) {
            seen.push_back({point, namesIn(directoryOf(candidate)), isPresent(pendingOf(candidate))});
        });
        observed.reclaimFinalizedProjection(candidate.publication.transactionID, candidate.candidateDigest);

        const std::vector<ReclaimStep> expected{
            {Failpoint::afterReclaimingMarkerDurable, {terminal, "PREPARED", "RECLAIMING", "record.json"}, true},
            {Failpoint::afterReclaimPendingRemoved, {terminal, "PREPARED", "RECLAIMING", "record.json"}, false},
            {Failpoint::afterReclaimAbortedRemoved, {"PREPARED", "RECLAIMING", "record.json"}, false},
            {Failpoint::afterReclaimPreparedRemoved, {"RECLAIMING", "record.json"}, false},
            {Failpoint::afterReclaimRecordRemoved, {"RECLAIMING"}, false},
            {Failpoint::afterReclaimingMarkerRemoved, {}, false},
            {Failpoint::afterReclaimDirectoryRemoved, {}, false},
        };
        ASSERT_EQ(seen.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(std::string(rawValue(expected[i].point)));
            EXPECT_EQ(seen[i].point, expected[i].point);
            EXPECT_EQ(seen[i].names, expected[i].names);
            EXPECT_EQ(seen[i].pending, expected[i].pending);
        }
        EXPECT_FALSE(isPresent(directoryOf(candidate)));
        EXPECT_EQ(pointerBytes(), pointerBefore);
        EXPECT_EQ(snapshot(directoryOf(other)), otherBefore);
        EXPECT_TRUE(isPresent(pendingOf(other)));
    }
}

// Each step is durable before its failpoint is passed: the marker and its
// directory, the pending index, the transaction directory after each
// removal, and "transactions" once the directory is gone.
TEST_F(ProtectedViewStoreReclamationTest, EveryStepIsDurableBeforeItsFailpoint) {
    const auto candidate = decided("request-1", Outcome::committed);
    writePendingEntry(candidate.publication.transactionID);
    const fs::path directory = directoryOf(candidate);
    const fs::path transactions = root() / "transactions";
    const trusted_core::testing::SyncRecordingBarrier recording;
    auto value = configuration();
    value.durabilityBarrier = recording.barrier();
    // Whether the paths were synced since the last failpoint, one row each.
    std::vector<std::vector<bool>> seen;
    value.faultInjector = [&](Failpoint point) {
        switch (point) {
        case Failpoint::afterReclaimingMarkerDurable:
            seen.push_back({recording.synced(directory / "RECLAIMING"), recording.synced(directory)});
            break;
        case Failpoint::afterReclaimPendingRemoved:
            seen.push_back({recording.synced(transactions / "pending")});
            break;
        case Failpoint::afterReclaimDirectoryRemoved:
            seen.push_back({recording.synced(transactions)});
            break;
        default:
            seen.push_back({recording.synced(directory)});
        }
        recording.clear();
    };
    const Store observed(value);
    recording.clear();
    observed.reclaimFinalizedProjection(candidate.publication.transactionID, candidate.candidateDigest);
    const std::vector<std::vector<bool>> expected{{true, true}, {true}, {true}, {true}, {true}, {true}, {true}};
    EXPECT_EQ(seen, expected);
}

// Both operations hold the store lock exclusively: each waits for a reader
// and changes nothing before it has the lock.
TEST_F(ProtectedViewStoreReclamationTest, ReclaimAndCompactionWaitForTheExclusiveStoreLock) {
    const auto candidate = decided("request-1", Outcome::committed);
    const struct {
        const char* label;
        std::function<void()> call;
    } rows[] = {
        {"reclaim", [&] { reclaim(candidate); }},
        {"compaction", [&] { store->compactAndReclaimProjection(snapshotOf({base})); }},
    };
    const fs::path lock = root() / "store.lock";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        test_support::ForkedChild holder("trustedStoreLockHolder", {lock.string(), "shared"});
        ASSERT_TRUE(holder.awaitReady());
        const auto before = snapshot(root());
        std::string outcome;
        std::thread caller([&] { outcome = outcomeOf(row.call); });
        const bool waiting = trusted_core::testing::awaitLockWaiter(lock, [] { return false; });
        const bool untouched = snapshot(root()) == before;
        holder.release();
        caller.join();
        EXPECT_EQ(holder.wait(), 0);
        EXPECT_TRUE(waiting);
        EXPECT_TRUE(untouched);
        EXPECT_EQ(outcome, "ok");
    }
    EXPECT_FALSE(isPresent(directoryOf(candidate)));
}

// A transaction already gone is a finished reclaim: nothing is read or
// written, whatever the digest, and no failpoint is passed.
TEST_F(ProtectedViewStoreReclamationTest, AGoneTransactionIsAlreadyReclaimed) {
    const auto candidate = decided("request-1", Outcome::committed);
    reclaim(candidate);
    const auto before = snapshot(root());
    passed->clear();
    EXPECT_EQ(outcomeOf([&] { reclaim(candidate); }), "ok");
    EXPECT_EQ(outcomeOf([&] { store->reclaimFinalizedProjection(hashOf("never prepared"), hashOf("digest")); }),
              "ok");
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_TRUE(passed->empty());
    // The removal as recovery calls it reports the last step as passed.
    EXPECT_EQ(outcomeOf([&] { Internals::reclaimTerminalProjection(*store, candidate.publication.transactionID); }),
              "ok");
    EXPECT_EQ(*passed, std::vector<Failpoint>{Failpoint::afterReclaimDirectoryRemoved});
    EXPECT_EQ(snapshot(root()), before);
}

TEST_F(ProtectedViewStoreReclamationTest, APreparedUndecidedTransactionIsNotReclaimedAndKeepsEveryFile) {
    const auto candidate = prepare("request-1");
    const auto before = snapshot(root());
    EXPECT_EQ(outcomeOf([&] { reclaim(candidate); }), R"(corruptStore("projection is not terminal"))");
    EXPECT_EQ(outcomeOf([&] { Internals::reclaimTerminalProjection(*store, candidate.publication.transactionID); }),
              R"(corruptStore("projection is not terminal"))");
    EXPECT_EQ(snapshot(root()), before);
    // It is still the candidate it was: admitted and decided as usual.
    EXPECT_EQ(outcomeOf([&] { admit(candidate, base); }), "ok");
    EXPECT_EQ(outcomeOf([&] { store->finalizeProjection(committed(candidate, 1)); }), "ok");
}

TEST_F(ProtectedViewStoreReclamationTest, ADigestOtherThanTheCandidatesIsAConflictAndRemovesNothing) {
    const auto candidate = decided("request-1", Outcome::committed);
    const auto before = snapshot(root());
    EXPECT_EQ(outcomeOf([&] {
                  store->reclaimFinalizedProjection(candidate.publication.transactionID, hashOf("other candidate"));
              }),
              R"(conflict("projection candidate digest mismatch"))");
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_EQ(outcomeOf([&] { reclaim(candidate); }), "ok");
    EXPECT_FALSE(isPresent(directoryOf(candidate)));
}

// Identifiers are judged before the store is read: a malformed one never
// names a path, and the transaction ID is judged first.
TEST_F(ProtectedViewStoreReclamationTest, MalformedIdentifiersAreRefusedBeforeTheStoreIsRead) {
    const auto candidate = decided("request-1", Outcome::committed);
    const std::string id = candidate.publication.transactionID;
    const std::string digest = candidate.candidateDigest;
    std::string upper = id;
    upper[0] = 'A';
    std::string upperDigest = digest;
    upperDigest[63] = 'F';
    const struct {
        const char* label;
        std::string transactionID;
        std::string candidateDigest;
        std::string expected;
    } rows[] = {
        {"upper-case id", upper, digest, R"(invalidInput("transaction id"))"},
        {"short id", id.substr(1), digest, R"(invalidInput("transaction id"))"},
        {"long id", id + "0", digest, R"(invalidInput("transaction id"))"},
        {"empty id", "", digest, R"(invalidInput("transaction id"))"},
        {"id leaving the directory", "../" + id.substr(3), digest, R"(invalidInput("transaction id"))"},
        {"both malformed", "x", "y", R"(invalidInput("transaction id"))"},
        {"upper-case digest", id, upperDigest, R"(invalidInput("projection candidate digest"))"},
        {"short digest", id, digest.substr(1), R"(invalidInput("projection candidate digest"))"},
        {"empty digest", id, "", R"(invalidInput("projection candidate digest"))"},
    };
    const auto before = snapshot(root());
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf([&] { store->reclaimFinalizedProjection(row.transactionID, row.candidateDigest); }),
                  row.expected)
            << row.label;
    }
    EXPECT_EQ(snapshot(root()), before);
}

// A reclaim stopped after any of its steps is finished by the next call,
// with a digest that matches nothing: once "RECLAIMING" exists the record
// may be gone and the digest is no longer compared.
TEST_F(ProtectedViewStoreReclamationTest, AnInterruptedReclaimIsFinishedWhateverTheDigest) {
    const Failpoint stops[] = {Failpoint::afterReclaimingMarkerDurable, Failpoint::afterReclaimPendingRemoved,
                               Failpoint::afterReclaimAbortedRemoved,   Failpoint::afterReclaimPreparedRemoved,
                               Failpoint::afterReclaimRecordRemoved,    Failpoint::afterReclaimingMarkerRemoved,
                               Failpoint::afterReclaimDirectoryRemoved};
    int request = 0;
    for (const Outcome outcome : {Outcome::committed, Outcome::aborted}) {
        for (const Failpoint stop : stops) {
            SCOPED_TRACE(std::string(terminalName(outcome)) + " stopped at " + std::string(rawValue(stop)));
            const auto candidate = decided("request-" + std::to_string(++request), outcome);
            writePendingEntry(candidate.publication.transactionID);
            const Store stopping = storeInjecting([stop](Failpoint point) {
                if (point == stop) throw std::runtime_error("stopped");
            });
            EXPECT_EQ(outcomeOf([&] {
                          stopping.reclaimFinalizedProjection(candidate.publication.transactionID,
                                                              candidate.candidateDigest);
                      }),
                      "other: stopped");
            // Stopped: the marker is still there, or nothing but the
            // directory is left, or it is gone.
            EXPECT_TRUE(!isPresent(directoryOf(candidate)) || isPresent(directoryOf(candidate) / "RECLAIMING") ||
                        namesIn(directoryOf(candidate)).empty());

            EXPECT_EQ(outcomeOf([&] {
                          store->reclaimFinalizedProjection(candidate.publication.transactionID,
                                                            hashOf("matches nothing"));
                      }),
                      "ok");
            EXPECT_FALSE(isPresent(directoryOf(candidate)));
            EXPECT_FALSE(isPresent(pendingOf(candidate)));
        }
    }
    EXPECT_TRUE(namesIn(root() / "transactions" / "pending").empty());
}

// The marker goes before the directory: a reclaim stopped between the two
// leaves an empty directory, which the next call removes, with a pending
// entry left for it, and which the removal as recovery calls it removes too.
TEST_F(ProtectedViewStoreReclamationTest, TheEmptyDirectoryAReclaimLeavesIsRemovedByTheNextCall) {
    const auto candidate = decided("request-1", Outcome::aborted);
    const Store stopping = storeInjecting([](Failpoint point) {
        if (point == Failpoint::afterReclaimingMarkerRemoved) throw std::runtime_error("stopped");
    });
    ASSERT_EQ(outcomeOf([&] { stopping.reclaimFinalizedProjection(candidate.publication.transactionID,
                                                                  candidate.candidateDigest); }),
              "other: stopped");
    ASSERT_TRUE(isPresent(directoryOf(candidate)));
    ASSERT_TRUE(namesIn(directoryOf(candidate)).empty());
    writePendingEntry(candidate.publication.transactionID);
    passed->clear();
    EXPECT_EQ(outcomeOf([&] {
                  store->reclaimFinalizedProjection(candidate.publication.transactionID, hashOf("matches nothing"));
              }),
              "ok");
    EXPECT_FALSE(isPresent(directoryOf(candidate)));
    EXPECT_FALSE(isPresent(pendingOf(candidate)));
    EXPECT_EQ(*passed, std::vector<Failpoint>{Failpoint::afterReclaimDirectoryRemoved});

    const std::string id = hashOf("emptied");
    makeDirectory(root() / "transactions" / id);
    writePendingEntry(id);
    EXPECT_EQ(outcomeOf([&] { Internals::reclaimTerminalProjection(*store, id); }), "ok");
    EXPECT_FALSE(isPresent(root() / "transactions" / id));
    EXPECT_FALSE(isPresent(root() / "transactions" / "pending" / id));
}

// Before "RECLAIMING" is written the directory must hold exactly what a
// decision leaves. The public call reads the record first, so the record
// reader's own check speaks there; the removal itself, as recovery calls it,
// judges the inventory. Either way no marker is written and nothing goes.
TEST_F(ProtectedViewStoreReclamationTest, AnUnexpectedInventoryStopsTheReclaimBeforeItsMarker) {
    const auto strayFile = [](const std::string& name) {
        return [name](const fs::path& directory) { test_support::writeFile(directory / name, "stray", 0400); };
    };
    const struct {
        const char* label;
        std::function<void(const fs::path&)> change;
        std::string viaReclaim;
        std::string viaRemoval;
    } rows[] = {
        {"stray file", strayFile("stray"), R"(corruptStore("transaction inventory"))",
         R"(corruptStore("unexpected directory inventory"))"},
        {"stray temporary", strayFile(temporaryName(1)), R"(corruptStore("transaction inventory"))",
         R"(corruptStore("unexpected directory inventory"))"},
        {"two stray files",
         [](const fs::path& directory) {
             test_support::writeFile(directory / "stray-1", "stray", 0400);
             test_support::writeFile(directory / "stray-2", "stray", 0400);
         },
         R"(corruptStore("transaction inventory"))", R"(limitExceeded("directory entries"))"},
        {"no PREPARED", [](const fs::path& directory) { fs::remove(directory / "PREPARED"); },
         R"(corruptStore("transaction inventory"))", R"(corruptStore("unexpected directory inventory"))"},
        {"no record", [](const fs::path& directory) { fs::remove(directory / "record.json"); },
         R"(corruptStore("transaction inventory"))", R"(corruptStore("unexpected directory inventory"))"},
        {"both terminal markers", [](const fs::path& directory) { writeMarkerFile(directory, "ABORTED"); },
         R"(corruptStore("transaction inventory"))", R"(corruptStore("projection is not terminal"))"},
        {"no terminal marker", [](const fs::path& directory) { fs::remove(directory / "COMMITTED"); },
         R"(corruptStore("projection is not terminal"))", R"(corruptStore("projection is not terminal"))"},
    };
    int request = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto candidate = decided("request-" + std::to_string(++request), Outcome::committed);
        row.change(directoryOf(candidate));
        writePendingEntry(candidate.publication.transactionID);
        const auto before = snapshot(root());
        passed->clear();
        EXPECT_EQ(outcomeOf([&] { reclaim(candidate); }), row.viaReclaim);
        EXPECT_EQ(outcomeOf([&] { Internals::reclaimTerminalProjection(*store, candidate.publication.transactionID); }),
                  row.viaRemoval);
        EXPECT_EQ(snapshot(root()), before);
        EXPECT_FALSE(isPresent(directoryOf(candidate) / "RECLAIMING"));
        EXPECT_TRUE(passed->empty());
    }
}

// Under the marker the directory may hold only what a reclaim leaves;
// anything else stops it before the pending entry or any file goes.
TEST_F(ProtectedViewStoreReclamationTest, AnUnexpectedFileWhileReclaimingStopsTheReclaim) {
    const struct {
        const char* label;
        std::vector<std::string> strays;
        std::string expected;
    } rows[] = {
        {"stray file", {"stray"}, R"(corruptStore("reclaiming projection inventory"))"},
        {"stray temporary", {temporaryName(2)}, R"(corruptStore("reclaiming projection inventory"))"},
        {"two stray files", {"stray-1", "stray-2"}, R"(limitExceeded("directory entries"))"},
    };
    int request = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto candidate = decided("request-" + std::to_string(++request), Outcome::committed);
        writeMarkerFile(directoryOf(candidate), "RECLAIMING");
        for (const auto& name : row.strays) test_support::writeFile(directoryOf(candidate) / name, "stray", 0400);
        writePendingEntry(candidate.publication.transactionID);
        const auto before = snapshot(root());
        passed->clear();
        EXPECT_EQ(outcomeOf([&] { store->reclaimFinalizedProjection(candidate.publication.transactionID,
                                                                    hashOf("matches nothing")); }),
                  row.expected);
        EXPECT_EQ(snapshot(root()), before);
        EXPECT_TRUE(isPresent(pendingOf(candidate)));
        // The marker was there already: its failpoint is passed once more.
        EXPECT_EQ(*passed, std::vector<Failpoint>{Failpoint::afterReclaimingMarkerDurable});
    }
    // A marker that does not hold its own name is damage, not a reclaim.
    const auto damaged = decided("damaged", Outcome::committed);
    test_support::writeFile(directoryOf(damaged) / "RECLAIMING", "DAMAGED", 0400);
    const auto before = snapshot(root());
    EXPECT_EQ(outcomeOf([&] { reclaim(damaged); }), R"(corruptStore("invalid transaction marker"))");
    EXPECT_EQ(snapshot(root()), before);
}

// A transaction's directory, or "transactions" above it, that is no proven
// directory of the store: a link to the very directory moved aside, a file
// in its place, an open mode, an access or a default ACL, or gone. The
// admission and the decision of a prepared candidate, and the reclaim and
// the removal as recovery calls it of a decided one, each refuse it as a
// walk from "/" refuses it, change nothing anywhere (what a link leads to
// included) and keep no descriptor open; put back, the transaction is whole.
TEST_F(ProtectedViewStoreReclamationTest, ATransactionDirectoryOrItsParentThatIsNotProvenIsRefusedByEveryRoad) {
    using Damage = std::function<void(const fs::path& path, const fs::path& aside)>;
    const Damage moved = [](const fs::path& path, const fs::path& aside) { fs::rename(path, aside); };
    const Damage linked = [](const fs::path& path, const fs::path& aside) {
        fs::rename(path, aside);
        fs::create_directory_symlink(aside, path);
    };
    const Damage replaced = [](const fs::path& path, const fs::path& aside) {
        fs::rename(path, aside);
        test_support::writeFile(path, "no directory", 0400);
    };
    const Damage opened = [](const fs::path& path, const fs::path&) { ::chmod(path.c_str(), 0755); };
    const Damage accessAcl = [](const fs::path& path, const fs::path&) {
        ASSERT_EQ(test_support::addExtendedAcl(path), 0);
        ::chmod(path.c_str(), 0700);
    };
    const Damage defaultAcl = [](const fs::path& path, const fs::path&) {
        ASSERT_EQ(test_support::addDefaultAcl(path), 0);
    };
    const auto restore = [](const fs::path& path, const fs::path& aside) {
        if (fs::exists(fs::symlink_status(aside))) {
            fs::remove(path);
            fs::rename(aside, path);
        }
        ::removexattr(path.c_str(), "system.posix_acl_access");
        ::removexattr(path.c_str(), "system.posix_acl_default");
        ::chmod(path.c_str(), 0700);
    };
    // "{id}" stands for the transaction's ID. The four roads: admission,
    // decision, reclaim, removal as recovery calls it.
    const std::string component = R"(corruptStore("directory component {id}: 20"))";
    const std::string parent = R"(corruptStore("directory component transactions: 20"))";
    const std::string insecure = R"(corruptStore("insecure directory"))";
    const struct {
        const char* label;
        bool parentDamaged;
        Damage damage;
        std::vector<std::string> expected;
    } rows[] = {
        {"directory gone", false, moved, {"transactionNotFound", "transactionNotFound", "ok", "ok"}},
        {"directory a link to itself moved aside", false, linked, {component, component, component, component}},
        {"directory a file", false, replaced, {component, component, component, component}},
        {"directory open", false, opened, {insecure, insecure, insecure, insecure}},
        {"directory with an access ACL", false, accessAcl,
         {"unsupportedStore", "unsupportedStore", "unsupportedStore", "unsupportedStore"}},
        {"directory with a default ACL", false, defaultAcl,
         {"unsupportedStore", "unsupportedStore", "unsupportedStore", "unsupportedStore"}},
        {"parent gone", true, moved, {"ENOENT", "ENOENT", "ENOENT", "ENOENT"}},
        {"parent a link to itself moved aside", true, linked, {parent, parent, parent, parent}},
        {"parent open", true, opened, {insecure, insecure, insecure, insecure}},
        {"parent with an access ACL", true, accessAcl,
         {"unsupportedStore", "unsupportedStore", "unsupportedStore", "unsupportedStore"}},
    };
    int request = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto open = prepare("open-" + std::to_string(++request));
        const auto closed = decided("closed-" + std::to_string(request), Outcome::committed);
        // Proven once already, so a remembered proof would be taken.
        ASSERT_EQ(outcomeOf([&] { admit(open, base); }), "ok");
        const std::vector<fs::path> damaged =
            row.parentDamaged ? std::vector<fs::path>{root() / "transactions"}
                              : std::vector<fs::path>{directoryOf(open), directoryOf(closed)};
        const auto asideOf = [&](std::size_t i) { return tree / ("aside-" + std::to_string(i)); };
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            row.damage(damaged[i], asideOf(i));
        }
        const auto before = snapshot(tree.root());
        const struct {
            const TrustedPreparedProjectionCandidate& candidate;
            std::function<void()> call;
        } roads[] = {
            {open, [&] { admit(open, base); }},
            {open, [&] { static_cast<void>(store->finalizeProjection(committed(open, sequence + 1))); }},
            {closed, [&] { reclaim(closed); }},
            {closed, [&] { Internals::reclaimTerminalProjection(*store, closed.publication.transactionID); }},
        };
        for (std::size_t i = 0; i < std::size(roads); ++i) {
            SCOPED_TRACE("road " + std::to_string(i));
            std::string expected = row.expected[i];
            if (const auto at = expected.find("{id}"); at != std::string::npos) {
                expected.replace(at, 4, roads[i].candidate.publication.transactionID);
            }
            const std::size_t descriptors = trusted_core::testing::openDescriptorCount();
            EXPECT_EQ(outcomeOf(roads[i].call), expected);
            EXPECT_EQ(trusted_core::testing::openDescriptorCount(), descriptors);
            EXPECT_EQ(snapshot(tree.root()), before);
        }
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            restore(damaged[i], asideOf(i));
        }
        EXPECT_EQ(outcomeOf([&] { admit(open, base); }), "ok");
        EXPECT_EQ(outcomeOf([&] { reclaim(closed); }), "ok");
        EXPECT_FALSE(isPresent(directoryOf(closed)));
        EXPECT_EQ(outcomeOf([&] { store->abortProjection(aborted(open, ++sequence)); }), "ok");
        EXPECT_EQ(outcomeOf([&] { reclaim(open); }), "ok");
    }
}

TEST_F(ProtectedViewStoreReclamationTest, APendingGenesisImportRefusesReclaimAndCompaction) {
    const fs::path genesisRoot = this->genesisRoot();
    const Store genesisStore = pendingGenesisStore();
    ASSERT_TRUE(Internals::validatedGenesisImportIsPending(genesisStore));
    const auto before = snapshot(genesisRoot);
    // Refused before the arguments are judged.
    EXPECT_EQ(outcomeOf([&] { genesisStore.reclaimFinalizedProjection("x", "y"); }),
              R"(conflict("genesis import is pending"))");
    EXPECT_EQ(outcomeOf([&] { genesisStore.compactAndReclaimProjection(Snapshot{}); }),
              R"(conflict("genesis import is pending"))");
    EXPECT_EQ(snapshot(genesisRoot), before);
}

// --- Compaction -------------------------------------------------------------------------------

// The snapshot's own checks and the roots it alone yields; its coordinates
// are taken as they are, not read from the store. Every receipt reports
// nothing reclaimed, and compaction writes nothing.
TEST_F(ProtectedViewStoreReclamationTest, TheSnapshotDecidesTheRootsWithoutPendingCandidates) {
    Coordinate unknown{hashOf("unknown view"), hashOf("unknown generation"), hashOf("unknown route")};
    Coordinate otherRoute = base;
    otherRoute.routeHash = hashOf("other route");
    Coordinate otherGeneration = base;
    otherGeneration.generationID = hashOf("other generation");
    const auto with = [&](const std::function<void(Snapshot&)>& change) {
        Snapshot value = snapshotOf({base});
        change(value);
        return value;
    };
    const struct {
        const char* label;
        Snapshot snapshot;
        std::string expected;
        Roots roots;
    } rows[] = {
        {"one view", snapshotOf({base}), "ok", {{base.viewHash, base}}},
        {"sequence 1", snapshotOf({base}, 1), "ok", {{base.viewHash, base}}},
        {"largest sequence", snapshotOf({base}, std::numeric_limits<std::int64_t>::max()), "ok",
         {{base.viewHash, base}}},
        {"repeated coordinate", snapshotOf({base, base, base}), "ok", {{base.viewHash, base}}},
        {"view not in the store", snapshotOf({base, unknown}), "ok",
         {{base.viewHash, base}, {unknown.viewHash, unknown}}},
        {"sequence 0", snapshotOf({base}, 0), R"(invalidInput("projection compaction sequence"))", {}},
        {"negative sequence", snapshotOf({base}, -1), R"(invalidInput("projection compaction sequence"))", {}},
        {"sequence 0 and no receipt", with([](Snapshot& s) {
             s.authoritySequence = 0;
             s.authorityReceiptHash.clear();
         }),
         R"(invalidInput("projection compaction sequence"))", {}},
        {"upper-case receipt", with([](Snapshot& s) { s.authorityReceiptHash[0] = 'A'; }),
         R"(invalidInput("projection compaction receipt"))", {}},
        {"short receipt", with([](Snapshot& s) { s.authorityReceiptHash.pop_back(); }),
         R"(invalidInput("projection compaction receipt"))", {}},
        {"one view hash, another route", snapshotOf({base, otherRoute}),
         R"(corruptStore("projection reachability coordinate"))", {}},
        {"one view hash, another generation", snapshotOf({otherGeneration, base}),
         R"(corruptStore("projection reachability coordinate"))", {}},
        {"nothing to protect", snapshotOf({}), R"(invalidInput("empty projection reachability"))", {}},
    };
    const auto before = snapshot(root());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Receipt receipt;
        ASSERT_EQ(outcomeOf([&] { receipt = store->compactAndReclaimProjection(row.snapshot); }), row.expected);
        if (row.expected != "ok") continue;
        EXPECT_EQ(Internals::projectionReclamationRoots(*store, row.snapshot), row.roots);
        Receipt expected;
        expected.authoritySequence = row.snapshot.authoritySequence;
        expected.protectedViewCount = static_cast<std::int64_t>(row.roots.size());
        // Field by field: the six reclaimed counts are all zero.
        EXPECT_EQ(receipt, expected);
        EXPECT_EQ(receipt.reclaimedViewCount, 0);
        EXPECT_EQ(receipt.reclaimedRouteCount, 0);
        EXPECT_EQ(receipt.reclaimedOverlayCount, 0);
        EXPECT_EQ(receipt.reclaimedGenerationCount, 0);
        EXPECT_EQ(receipt.reclaimedManifestCount, 0);
        EXPECT_EQ(receipt.reclaimedChunkCount, 0);
    }
    EXPECT_EQ(snapshot(root()), before);
}

// An undecided candidate keeps its old and new views; one without a base
// view its new view only; a decided or reclaiming one whose pending entry
// is still there keeps nothing.
TEST_F(ProtectedViewStoreReclamationTest, UndecidedCandidatesKeepTheirOldAndNewViews) {
    const auto committedOne = decided("committed", Outcome::committed);
    const auto abortedOne = decided("aborted", Outcome::aborted);
    const auto reclaimingOne = decided("reclaiming", Outcome::committed);
    writeMarkerFile(directoryOf(reclaimingOne), "RECLAIMING");
    for (const auto* candidate : {&committedOne, &abortedOne, &reclaimingOne}) {
        writePendingEntry(candidate->publication.transactionID);
    }
    const auto empty = snapshotOf({});
    EXPECT_EQ(outcomeOf([&] { store->compactAndReclaimProjection(empty); }),
              R"(invalidInput("empty projection reachability"))");

    const auto pending = prepare("pending");
    const Coordinate pendingView = coordinateOf(pending.publication.newView);
    EXPECT_EQ(Internals::projectionReclamationRoots(*store, empty),
              (Roots{{base.viewHash, base}, {pendingView.viewHash, pendingView}}));

    const auto freshGeneration = store->prepareGeneration(generationInput("fresh")).generationID;
    const auto fresh = prepare("fresh", std::nullopt, freshGeneration);
    const Coordinate freshView = coordinateOf(fresh.publication.newView);
    const Coordinate protectedView = viewOf(generationInput("protected"));
    const auto before = snapshot(root());
    const auto receipt = store->compactAndReclaimProjection(snapshotOf({protectedView, pendingView}, 9));
    EXPECT_EQ(receipt.authoritySequence, 9);
    EXPECT_EQ(receipt.protectedViewCount, 4);
    EXPECT_EQ(Internals::projectionReclamationRoots(*store, snapshotOf({protectedView})),
              (Roots{{base.viewHash, base},
                     {pendingView.viewHash, pendingView},
                     {freshView.viewHash, freshView},
                     {protectedView.viewHash, protectedView}}));
    EXPECT_EQ(snapshot(root()), before);

    // A snapshot coordinate that contradicts a candidate's view.
    Coordinate contradicting = pendingView;
    contradicting.routeHash = hashOf("other route");
    EXPECT_EQ(outcomeOf([&] { store->compactAndReclaimProjection(snapshotOf({contradicting})); }),
              R"(corruptStore("projection reachability coordinate"))");
}

// Every pending entry must be a prepared transaction; a damaged index is
// reported before the snapshot's coordinates are compared, and nothing is
// written.
TEST_F(ProtectedViewStoreReclamationTest, ADamagedPendingIndexFailsCompaction) {
    Coordinate otherRoute = base;
    otherRoute.routeHash = hashOf("other route");
    const fs::path pendingDirectory = root() / "transactions" / "pending";
    const struct {
        const char* label;
        std::function<void()> damage;
        Snapshot snapshot;
        std::string expected;
    } rows[] = {
        {"entry without directory", [&] { writePendingEntry(hashOf("no directory")); }, snapshotOf({base}),
         "transactionNotFound"},
        {"entry without PREPARED",
         [&] {
             makeDirectory(root() / "transactions" / hashOf("unprepared"));
             writePendingEntry(hashOf("unprepared"));
         },
         snapshotOf({base}), R"(corruptStore("transaction is not prepared"))"},
        {"entry naming another transaction",
         [&] { test_support::writeFile(pendingDirectory / hashOf("bound"), hashOf("other"), 0400); },
         snapshotOf({base}), R"(corruptStore("pending transaction binding"))"},
        {"entry not hash-shaped", [&] { test_support::writeFile(pendingDirectory / "entry", "entry", 0400); },
         snapshotOf({base}), R"(invalidInput("pending transaction id"))"},
        {"damaged index before contradicting coordinates", [&] { writePendingEntry(hashOf("no directory")); },
         snapshotOf({base, otherRoute}), "transactionNotFound"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        for (const auto& name : namesIn(pendingDirectory)) fs::remove(pendingDirectory / name);
        row.damage();
        const auto before = snapshot(root());
        EXPECT_EQ(outcomeOf([&] { store->compactAndReclaimProjection(row.snapshot); }), row.expected);
        EXPECT_EQ(snapshot(root()), before);
    }
}

// At most `maximumRecoveryTransactions` pending entries are read; one more
// is refused before any of them is, and the largest limit, one past which no
// listing can count, is refused with the limits.
TEST_F(ProtectedViewStoreReclamationTest, ThePendingIndexIsBoundedByTheRecoveryLimit) {
    constexpr std::int64_t kLimit = 3;
    auto limited = configuration();
    limited.limits.maximumRecoveryTransactions = kLimit;
    const Store bounded(limited);
    for (std::int64_t i = 0; i < kLimit; ++i) {
        static_cast<void>(bounded.prepareProjectionCandidate("bounded-" + std::to_string(i), base, target));
    }
    // Base and each candidate's new view are kept.
    EXPECT_EQ(bounded.compactAndReclaimProjection(snapshotOf({base})).protectedViewCount, kLimit + 1);
    writePendingEntry(hashOf("one too many"));
    EXPECT_EQ(outcomeOf([&] { bounded.compactAndReclaimProjection(snapshotOf({base})); }),
              R"(limitExceeded("pending transactions"))");

    auto largest = configuration();
    largest.limits.maximumRecoveryTransactions = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(outcomeOf([&] { Store unbounded(largest); }), R"(invalidInput("limits"))");
}

}  // namespace orvel::trusted_core::protected_view_store_reclamation_tests
