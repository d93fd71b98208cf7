/*
 * These tests check what the store's read calls answer and refuse for a chosen recovered state.
 * Most of them open a real store on a temporary root, let it commit one enrolment so that a
 * journal head exists, and then replace the in-memory state with one built by hand, changed in a
 * single respect. The refusals are compared as whole error values, and cases with several faults
 * at once pin down which test comes first. Two tests change the HEAD file on disk instead, to show
 * when a remembered head may still be used.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "TestSupport/FileClockObserverScope.hpp"
#include "TestSupport/TemporaryRoots.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"
#include "UnifiedJournalTestSupport.hpp"
#include "UnifiedStateTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_views_tests {

using Access = TrustedUnifiedAuthorityStoreTestAccess;
using Store = TrustedUnifiedAuthorityStore;
using Error = TrustedUnifiedAuthorityError;
using Scope = trusted_ipc::TrustedXPCDataPlaneScope;
using OpenMode = trusted_ipc::TrustedVolumeOpenMode;
using unified_journal_test_support::authorityError;
using unified_state_test_support::repeated;
using unified_state_test_support::validEnrolledState;
using unified_state_test_support::viewOf;

// The lease of the enrolled state expires here.
constexpr std::int64_t kLeaseExpiry = 2000000000000;

Error conflict() { return Error::of(Error::Case::conflict); }
Error unprovisioned() { return Error::of(Error::Case::unprovisioned); }
Error capacityUnavailable() { return Error::of(Error::Case::capacityUnavailable); }
Error readOnly() { return Error::of(Error::Case::readOnly); }

// The field a wire refusal names; fails the test when nothing or something
// else is thrown.
std::string invalidRequestField(const std::function<void()>& call) {
    try {
        call();
    } catch (const trusted_ipc::TrustedXPCError& error) {
        EXPECT_EQ(error.errorCase(), trusted_ipc::TrustedXPCError::Case::invalidRequest);
        return error.field();
    }
    ADD_FAILURE() << "no wire refusal";
    return {};
}

// A store object on a fresh root whose clock answers `clock`. With a journal
// it has committed the enrolment (record 1) and so has a head; `place` then
// puts the state it is given at that head, as if recovered.
struct ViewsStore {
    explicit ViewsStore(Access::Dependencies dependencies = {}, bool journal = true) {
        // This replaces any clock the caller supplied. The value is looked up at each call, so a
        // later change of the member is seen by the store.
        dependencies.now = [this] { return clock; };
        store = Access::openNonProduction(Access::configuration(roots.folder() / "v2"), std::move(dependencies));
        if (journal) {
            // Recovery comes first and the commit second. The commit writes the HEAD file that the
            // tests below change on disk.
            Access::recover(*store);
            Access::commit(*store, TrustedUnifiedJournalEvent::enroll(unified_record_test_support::boundEnrollment()),
                           "enroll");
        }
    }
    // Needs a store built with a journal; without one there is no head to dereference.
    const TrustedUnifiedJournalHead& head() const { return *Access::head(*store); }
    void place(TrustedUnifiedRecoveredState state) {
        // Head and checkpoint position are passed back as they were, so only the state changes.
        // The state then need not agree with the journal on disk, which is what lets a test put
        // arbitrary states in place.
        Access::setJournalPosition(*store, std::move(state), Access::head(*store),
                                   Access::lastCheckpointSequence(*store));
    }
    // Only for a store without a journal: there is no head to keep.
    void placeWithoutHead(TrustedUnifiedRecoveredState state) {
        Access::setJournalPosition(*store, std::move(state), std::nullopt, 0);
    }

    // Milliseconds. The enrolled state's lease ends far later, so it is live at this time.
    std::int64_t clock = 1000;
    test_support::TemporaryRoots roots{"orvel-unified-views"};
    // Declared last and so destroyed first, while the folder and the clock it uses still exist.
    std::unique_ptr<Store> store;
};

// The session of the enrolled state: mount-1 with its active binding and
// recovery identity, lease-1 on the published view d.
Scope sessionScope() {
    // The values must agree with the enrolled state field by field, since each refusal case breaks
    // exactly this agreement. The hash with '2' is the mount incarnation, 'd' the view and 'e' the
    // generation.
    return Scope{"account-1", "checkout-1", "namespace-1", "mount-1", repeated('2'),
                 "lease-1",   repeated('d'), repeated('e')};
}
const std::string kBinding = repeated('3');
const std::string kRecovery = repeated('4');

// One call of the session reads, as a case changes it.
struct SessionCall {
    // Each instance starts with its own copy of the enrolled state, so a case can change it
    // freely. Unchanged, the defaults form a call that succeeds.
    TrustedUnifiedRecoveredState state = validEnrolledState();
    Scope scope = sessionScope();
    std::string openID = "open-1";
    std::optional<std::string> handleID;
    std::optional<std::uint64_t> inode;
    bool requiresWrite = false;
    std::int64_t now = 1000;

    // These three return references into the state, so a change through them is part of what gets
    // placed. They use at() and throw if a case has already removed the entry.
    TrustedUnifiedMountState& mount() { return state.mounts.at("mount-1"); }
    TrustedUnifiedLeaseState& lease() { return state.leases.at("lease-1"); }
    TrustedUnifiedOpenPinState& pin() { return state.openPins.at("open-1"); }

    TrustedUnifiedPublishedView boundView() {
        // Each call builds a new store, so nothing carries over from one call to the next. The
        // time is passed as an argument, and cases change that and not the store's clock.
        ViewsStore s;
        s.place(state);
        return s.store->resolveBoundView(scope, kBinding, kRecovery, now, requiresWrite);
    }
    TrustedUnifiedValidatedOpenPin openPin() {
        ViewsStore s;
        s.place(state);
        return s.store->validatedOpenPin(openID, scope, kBinding, kRecovery, handleID, inode, requiresWrite, now);
    }
};

struct SessionCase {
    // A case changes a valid call and names the single error expected from it.
    const char* name;
    std::function<void(SessionCall&)> change;
    Error expected;
};

TEST(TrustedUnifiedAuthorityStoreViews, StoreWithoutEnrollmentIsUnprovisioned) {
    ViewsStore s({}, false);
    s.placeWithoutHead(TrustedUnifiedRecoveredState{});
    // The state is empty and there is no head, so none of these reads has an enrolment to answer
    // from.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"enrollment", [&] { s.store->enrollment(); }},
        {"publishedView", [&] { s.store->publishedView(); }},
        {"preflight", [&] { s.store->preflight(); }},
        {"projectionRecoveryPreflight", [&] { s.store->projectionRecoveryPreflight(); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(authorityError(call), unprovisioned());
    }

    // Enrolled with a view but before any head: the receipt has no journal position.
    s.placeWithoutHead(validEnrolledState());
    EXPECT_EQ(s.store->enrollment(), unified_record_test_support::referenceEnrollment());
    EXPECT_EQ(s.store->publishedView(), viewOf('d'));
    // The enrolment and the view come from the state alone. The receipt also needs the head's
    // sequence and hash, so it is still refused.
    EXPECT_EQ(authorityError([&] { s.store->projectionRecoveryPreflight(); }), unprovisioned());
}

// The enrolled state carries both kinds of pending work, and each row clears what it does not
// want. Either kind alone is enough for preflight to answer conflict. The recovery preflight gives
// the same receipt in all four rows, so work that settles the pending items can still obtain it.
TEST(TrustedUnifiedAuthorityStoreViews, PreflightRefusesWhilePendingWorkRemainsAndRecoveryPreflightAnswers) {
    struct Case {
        const char* name;
        bool receiptPending;
        bool retirementPending;
    };
    for (const Case& c : {Case{"projection receipt", true, false}, Case{"owner retirement", false, true},
                          Case{"both", true, true}, Case{"nothing", false, false}}) {
        SCOPED_TRACE(c.name);
        auto state = validEnrolledState();
        if (!c.receiptPending) state.pendingProjectionReceipts.clear();
        if (!c.retirementPending) state.pendingWriteAssemblyOwnerRetirements.clear();
        ViewsStore s;
        s.place(state);
        // The last two values come from the head: the enrolment is record 1, and its receipt hash
        // is read from the store because it is not a fixed value.
        const TrustedUnifiedCommitPreflightReceipt expected{2, "authority-1", "checkout-1", repeated('d'), 1,
                                                            s.head().receiptHash};
        if (c.receiptPending || c.retirementPending) {
            EXPECT_EQ(authorityError([&] { s.store->preflight(); }), conflict());
        } else {
            EXPECT_EQ(s.store->preflight(), expected);
        }
        EXPECT_EQ(s.store->projectionRecoveryPreflight(), expected);
    }
}

// Ways a HEAD can change on disk without a commit of this store object.
namespace head_changes {

// Binary mode and a copy of the whole buffer keep the bytes exact, which the same-size rewrite
// relies on.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The same number of bytes naming another receipt hash.
std::string otherHead(const std::string& head) {
    std::string changed = head;
    // The key with its quotes and colon is 15 characters long, so the position is the first
    // character of the hash. It turns into 'b' if it was 'a' and into 'a' otherwise, so it differs
    // in each case while the text stays well formed and equally long.
    const auto at = changed.find("\"receiptHash\":\"") + 15;
    changed[at] = changed[at] == 'a' ? 'b' : 'a';
    return changed;
}

// A program can set access and modification time but not the change time, which the kernel moves
// forward on this very call. The tests thus hide a change from a comparison of size and
// modification time, while the change time still tells.
void putBackModificationTime(const std::filesystem::path& file, const struct ::stat& before) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void rewriteInPlace(const std::filesystem::path& head) {
    struct ::stat before {};
    ASSERT_EQ(::stat(head.c_str(), &before), 0);
    const std::string changed = otherHead(contents(head));
    const int fd = ::open(head.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The write starts at offset 0 without truncating, so inode, link count and size stay the
    // same. Together with the restored modification time this leaves the change time as the trace
    // in the metadata.
    ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    ::close(fd);
    putBackModificationTime(head, before);
}

void replaceByRename(const std::filesystem::path& head) {
    struct ::stat before {};
    ASSERT_EQ(::stat(head.c_str(), &before), 0);
    // The replacement lies in the same directory, because rename cannot cross file systems.
    const auto replacement = head.parent_path() / "HEAD.replacement";
    {
        // The inner block closes the stream before the times are set. Otherwise the bytes could be
        // flushed afterwards and move the modification time again.
        std::ofstream out(replacement, std::ios::binary);
        out << otherHead(contents(head));
    }
    // The mode is copied from the old HEAD, so that the new file is not told apart by its
    // permissions.
    ASSERT_EQ(::chmod(replacement.c_str(), before.st_mode & 07777), 0);
    putBackModificationTime(replacement, before);
    // The rename puts another inode under the name HEAD, with the old size, mode and modification
    // time.
    ASSERT_EQ(::rename(replacement.c_str(), head.c_str()), 0);
}

void openToTheGroup(const std::filesystem::path& head) {
    struct ::stat before {};
    ASSERT_EQ(::stat(head.c_str(), &before), 0);
    // The bytes stay as they were; the refusal has to come from the permissions.
    ASSERT_EQ(::chmod(head.c_str(), 0640), 0);
    putBackModificationTime(head, before);
}

// Refused by the link count before any remembered head is looked at.
void plantSecondLink(const std::filesystem::path& head) {
    // HEAD itself is not touched, but its inode now has two links.
    ASSERT_EQ(::link(head.c_str(), (head.parent_path() / "HEAD.link").c_str()), 0);
}

}  // namespace head_changes

// Once HEAD has settled, a store object takes it by its identity instead of
// reading it on every call; a HEAD changed on disk in any way is read again
// and refused exactly as by a store object that never read it.
TEST(TrustedUnifiedAuthorityStoreViews, AChangedHeadIsReadAgainAndRefusedAsAFreshStoreRefusesIt) {
    struct Case {
        const char* name;
        void (*change)(const std::filesystem::path& head);
    };
    const std::vector<Case> cases = {
        {"rewritten in place at the same size, its modification time put back", head_changes::rewriteInPlace},
        {"replaced by rename, its modification time put back", head_changes::replaceByRename},
        {"opened to the group, its modification time put back", head_changes::openToTheGroup},
        {"a second link planted", head_changes::plantSecondLink},
    };
    auto settledState = validEnrolledState();
    // With pending work left in the state, preflight would answer conflict even with an unchanged
    // HEAD, and the success needed before each change could not be shown.
    settledState.pendingProjectionReceipts.clear();
    settledState.pendingWriteAssemblyOwnerRetirements.clear();
    std::vector<std::unique_ptr<ViewsStore>> stores;
    // One store more than there are cases: the last one is left unchanged. All are created before
    // the wait, so the waiting time is spent once and not per case.
    for (std::size_t i = 0; i <= cases.size(); ++i) {
        stores.push_back(std::make_unique<ViewsStore>());
        stores.back()->place(settledState);
    }
    // Past the memo's settle margin since the enrolment wrote HEAD.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));

    int reads = 0;
    // The hook counts file reads. It is shared by the whole process, so it also fires for reads by
    // other store objects.
    unified_store_internal::secureRootSeams().afterFileMetadataChecked = [&](int) { ++reads; };
    // The hook refers to the local counter. This guard is declared after the counter and so runs
    // before it goes away, also when an ASSERT leaves the test early.
    struct ClearSeams {
        ~ClearSeams() { unified_store_internal::secureRootSeams() = {}; }
    } clearSeams;
    for (std::size_t i = 0; i <= cases.size(); ++i) {
        ViewsStore& s = *stores[i];
        const TrustedUnifiedCommitPreflightReceipt expected{2, "authority-1", "checkout-1", repeated('d'), 1,
                                                            s.head().receiptHash};
        // Reset for each store, because the fresh store opened in the previous round may have been
        // counted as well.
        reads = 0;
        ASSERT_EQ(s.store->preflight(), expected);
        EXPECT_EQ(reads, 1);  // read once
        ASSERT_EQ(s.store->preflight(), expected);
        EXPECT_EQ(s.store->publishedView(), viewOf('d'));
        // Three reads of the store took place, two preflights and one published view, and the file
        // was read for the first of them.
        EXPECT_EQ(reads, 1);  // then taken by its identity
        if (i == cases.size()) continue;  // unchanged

        SCOPED_TRACE(cases[i].name);
        const auto root = s.roots.folder() / "v2";
        cases[i].change(root / "HEAD");
        const Error refused = authorityError([&] { s.store->preflight(); });
        // The fresh store has no remembered head and shows the refusal that reading the changed
        // file gives. The older store must give the same error, not merely some error.
        auto fresh = Access::openNonProduction(Access::configuration(root));
        EXPECT_EQ(refused, authorityError([&] { fresh->preflight(); }));
    }
}

// HEAD's bytes are read after the file clock that dates them, its identity
// taken before: a HEAD changed at that very moment is the one read, and
// refused as a store object that never read it refuses it; nothing of the
// old HEAD is answered or kept.
TEST(TrustedUnifiedAuthorityStoreViews, HeadIsReadAfterTheClockThatDatesItsRead) {
    // Both changes keep the inode, so the path still leads to the same file when it is changed in
    // the middle of a read.
    const std::vector<std::pair<const char*, void (*)(const std::filesystem::path&)>> changes = {
        {"rewritten in place at the same size", head_changes::rewriteInPlace},
        {"opened to the group", head_changes::openToTheGroup},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        ViewsStore s;
        s.place(validEnrolledState());
        const auto root = s.roots.folder() / "v2";
        int clockReads = 0;
        std::optional<Error> refused;
        {
            // The initialised capture makes a copy of the function pointer; before C++20 a lambda
            // cannot capture a structured binding by its name alone.
            test_support::FileClockObserverScope observer([&, change = change] {
                // The change is made at the first clock reading only. A second rewrite would flip
                // the same hash character again and could bring the old text back.
                if (clockReads++ == 0) change(root / "HEAD");
            });
            // The observer lives just for this call, so the two comparisons after the block run
            // without interference.
            refused = authorityError([&] { s.store->preflight(); });
        }
        // Without at least one clock reading the HEAD would not have been changed, and the
        // comparisons below would prove nothing.
        EXPECT_GE(clockReads, 1);
        auto fresh = Access::openNonProduction(Access::configuration(root));
        EXPECT_EQ(refused, authorityError([&] { fresh->preflight(); }));
        // A second call on the same store must refuse too, which shows that the refused read left
        // no usable head behind.
        EXPECT_EQ(refused, authorityError([&] { s.store->preflight(); }));
    }
}

TEST(TrustedUnifiedAuthorityStoreViews, ProtectedViewChecksItsHashAndAnswersAbsentForAnUnknownView) {
    ViewsStore s;
    s.place(validEnrolledState());
    EXPECT_EQ(s.store->protectedView(repeated('1')), viewOf('1'));
    // A well-formed hash of a view that is not held is an ordinary absent answer. The malformed
    // ones below, with an upper-case digit or with 63 characters, are refused by field name
    // instead.
    EXPECT_EQ(s.store->protectedView(repeated('5')), std::nullopt);
    EXPECT_EQ(invalidRequestField([&] { s.store->protectedView(repeated('D')); }), "viewHash");
    EXPECT_EQ(invalidRequestField([&] { s.store->protectedView(repeated('d', 63)); }), "viewHash");
}

TEST(TrustedUnifiedAuthorityStoreViews, PinnedViewAnswersOnAPoisonedStoreAndRefusesAMissingView) {
    ViewsStore s;
    s.place(validEnrolledState());
    // Poisoning makes the other reads in this file fail, but a pin already given out must still be
    // resolvable. An unknown pin is answered as absent.
    Access::setPoisoned(*s.store, true);
    EXPECT_EQ(s.store->pinnedView("open-9"), std::nullopt);
    EXPECT_EQ(s.store->pinnedView("open-1"), viewOf('d'));
    const auto records = s.store->retainedLifecycleCleanupRecords();
    ASSERT_FALSE(records.empty());
    // The read is still recorded under its own label, although it skips the poison test.
    EXPECT_EQ(records.back().scope->operation, "pinnedView(openID:)");

    auto state = validEnrolledState();
    // The pin stays while its view is removed. A pin without its view contradicts the state
    // itself, so the answer is a corrupt store and not an absent view.
    state.protectedViews.erase(repeated('d'));
    s.place(state);
    EXPECT_EQ(authorityError([&] { s.store->pinnedView("open-1"); }), Error::corruptStore("missing pinned view"));
}

// Each read of a poisoned store fails in its body, under its own label.
TEST(TrustedUnifiedAuthorityStoreViews, EveryReadButPinnedViewFailsPoisonedUnderItsLabel) {
    // The arguments in the table are valid ones for the enrolled state, so the poison is the sole
    // reason to fail. Labels are compared as exact text, so renaming an operation has to be done
    // here as well.
    ViewsStore s;
    s.place(validEnrolledState());
    Access::setPoisoned(*s.store, true);
    Store& store = *s.store;
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"enrollment()", [&] { store.enrollment(); }},
        {"preflight()", [&] { store.preflight(); }},
        {"projectionRecoveryPreflight()", [&] { store.projectionRecoveryPreflight(); }},
        {"publishedView()", [&] { store.publishedView(); }},
        {"protectedView(viewHash:)", [&] { store.protectedView(repeated('d')); }},
        {"resolveBoundView(scope:peerSessionBindingHash:recoveryIdentityHash:nowMilliseconds:requiresWrite:)",
         [&] { store.resolveBoundView(sessionScope(), kBinding, kRecovery, 1000, false); }},
        {"validatedOpenPin(openID:scope:peerSessionBindingHash:recoveryIdentityHash:handleID:inode:requiresWrite:"
         "nowMilliseconds:)",
         [&] { store.validatedOpenPin("open-1", sessionScope(), kBinding, kRecovery, {}, {}, false, 1000); }},
        {"projectionReachabilitySnapshot()", [&] { store.projectionReachabilitySnapshot(); }},
        {"nextInodeCandidate()", [&] { store.nextInodeCandidate(); }},
        {"nextInodeCandidates(count:)", [&] { store.nextInodeCandidates(1); }},
        {"pendingProjectionCommitReceipts()", [&] { store.pendingProjectionCommitReceipts(); }},
        {"pendingProjectionAuthorityEvidence()", [&] { store.pendingProjectionAuthorityEvidence(); }},
        {"pendingWriteAssemblyOwnerRetirements()", [&] { store.pendingWriteAssemblyOwnerRetirements(); }},
    };
    for (const auto& [label, call] : calls) {
        SCOPED_TRACE(label);
        // The failures accumulate in one store over the loop, so each call is measured against the
        // count just before it: exactly one more, with the expected label last.
        const auto before = store.retainedLifecycleFailureProducts().size();
        EXPECT_EQ(authorityError(call), Error::corruptStore("poisoned"));
        const auto products = store.retainedLifecycleFailureProducts();
        ASSERT_EQ(products.size(), before + 1);
        ASSERT_TRUE(products.back().scope.has_value());
        EXPECT_EQ(products.back().scope->operation, label);
    }
}

TEST(TrustedUnifiedAuthorityStoreViews, BoundViewAnswersTheProtectedViewOfALiveSessionLease) {
    SessionCall call;
    // One millisecond before the expiry is the last time at which the lease counts as live; the
    // expiry itself is refused in the next test.
    call.now = kLeaseExpiry - 1;
    EXPECT_EQ(call.boundView(), viewOf('d'));
    call.requiresWrite = true;
    EXPECT_EQ(call.boundView(), viewOf('d'));
}

TEST(TrustedUnifiedAuthorityStoreViews, BoundViewRefusesEachBrokenSessionTestInOrder) {
    // Each row breaks one thing, apart from the few that break several to show the order: session,
    // then the mount's write permission, then time and lease, then the view. Since most rows
    // expect the same conflict, the readOnly rows are what makes the order visible.
    const std::vector<SessionCase> cases = {
        {"no enrolment", [](SessionCall& c) { c.state.enrollment.reset(); }, conflict()},
        {"other account", [](SessionCall& c) { c.scope.accountID = "account-2"; }, conflict()},
        {"other namespace", [](SessionCall& c) { c.state.enrollment->namespaceID = "namespace-2"; }, conflict()},
        {"no such mount", [](SessionCall& c) { c.scope.mountID = "mount-2"; }, conflict()},
        {"revoked mount", [](SessionCall& c) { c.mount().revoked = true; }, conflict()},
        {"other incarnation", [](SessionCall& c) { c.scope.mountIncarnationID = repeated('9'); }, conflict()},
        {"detached binding",
         [](SessionCall& c) {
             // The right binding is present but as the detached one, so holding the hash is not
             // enough; it must be the active binding.
             c.mount().activePeerSessionBindingHash.reset();
             c.mount().detachedPeerSessionBindingHash = kBinding;
         },
         conflict()},
        {"other active binding", [](SessionCall& c) { c.mount().activePeerSessionBindingHash = repeated('8'); },
         conflict()},
        {"no recovery identity", [](SessionCall& c) { c.mount().recoveryIdentityHash.reset(); }, conflict()},
        {"write through a read-only mount",
         [](SessionCall& c) {
             c.mount().readOnly = true;
             c.requiresWrite = true;
         },
         readOnly()},
        // The mount's write test comes before every lease test.
        {"read-only before the lease",
         [](SessionCall& c) {
             // The unknown lease and the negative time would each give conflict. Getting readOnly
             // proves that the mount was judged before them.
             c.mount().readOnly = true;
             c.requiresWrite = true;
             c.scope.leaseID = "lease-9";
             c.now = -1;
         },
         readOnly()},
        {"a session test before the write test",
         [](SessionCall& c) {
             // Here the wrong incarnation has to win over the read-only mount, so conflict is
             // expected where the write test alone would give readOnly.
             c.mount().readOnly = true;
             c.requiresWrite = true;
             c.scope.mountIncarnationID = repeated('9');
         },
         conflict()},
        {"negative time", [](SessionCall& c) { c.now = -1; }, conflict()},
        {"no such lease", [](SessionCall& c) { c.scope.leaseID = "lease-2"; }, conflict()},
        {"lease of another mount", [](SessionCall& c) { c.lease().mountID = "mount-2"; }, conflict()},
        {"released lease", [](SessionCall& c) { c.lease().released = true; }, conflict()},
        {"time equal to the expiry", [](SessionCall& c) { c.now = kLeaseExpiry; }, conflict()},
        {"lease on another view", [](SessionCall& c) { c.lease().viewHash = repeated('1'); }, conflict()},
        {"other generation", [](SessionCall& c) { c.scope.generationID = repeated('9'); }, conflict()},
        {"view not protected",
         [](SessionCall& c) {
             // Scope and lease are moved to the same unknown view so that they still agree.
             // Changing one alone would be refused as a mismatch and would not reach the lookup of
             // the protected view.
             c.scope.viewHash = repeated('5');
             c.lease().viewHash = repeated('5');
         },
         conflict()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionCall call;
        c.change(call);
        EXPECT_EQ(authorityError([&] { call.boundView(); }), c.expected);
    }
}

TEST(TrustedUnifiedAuthorityStoreViews, BoundViewNamesTheMalformedArgument) {
    // The state is valid and one argument at a time is malformed. The expected name is the
    // argument's own, with the path "scope.viewHash" for a field inside the scope.
    ViewsStore s;
    s.place(validEnrolledState());
    Scope badScope = sessionScope();
    badScope.viewHash = "view-d";
    EXPECT_EQ(invalidRequestField([&] { s.store->resolveBoundView(badScope, kBinding, kRecovery, 1000, false); }),
              "scope.viewHash");
    EXPECT_EQ(invalidRequestField(
                  [&] { s.store->resolveBoundView(sessionScope(), "binding", kRecovery, 1000, false); }),
              "peerSessionBindingHash");
    EXPECT_EQ(invalidRequestField([&] { s.store->resolveBoundView(sessionScope(), kBinding, "", 1000, false); }),
              "recoveryIdentityHash");
}

// A pin outlives its lease: unlike the bound view, it is still answered at the expiry and after a
// release. The lease record must remain, though, as the refusal test shows by removing it.
TEST(TrustedUnifiedAuthorityStoreViews, OpenPinAnswersThePinnedNodeEvenAfterItsLeaseEnded) {
    struct Case {
        const char* name;
        std::function<void(SessionCall&)> change;
    };
    const std::vector<Case> cases = {
        {"live lease", [](SessionCall&) {}},
        {"time equal to the lease expiry", [](SessionCall& c) { c.now = kLeaseExpiry; }},
        {"released, expired lease",
         [](SessionCall& c) {
             c.lease().released = true;
             c.now = kLeaseExpiry + 1;
         }},
        {"handle and inode given", [](SessionCall& c) {
             // The optional handle and inode are compared when given. In this pin the handle and
             // the logical identifier are both "item-1" and the inode is 100.
             c.handleID = "item-1";
             c.inode = 100;
         }},
        {"write through a read-write pin", [](SessionCall& c) {
             c.pin().mode = OpenMode::readWrite;
             c.requiresWrite = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionCall call;
        // Set before the change is applied, so that the expected node below can prove that the
        // digest is copied from the pin.
        call.pin().contentDigest = repeated('7');
        c.change(call);
        const auto& pin = call.pin();
        // Built after the change, so the expected mode follows a row that turned the pin into
        // read-write.
        const TrustedUnifiedValidatedOpenPin expected{
            "open-1",
            "mount-1",
            "lease-1",
            viewOf('d'),
            TrustedUnifiedNodeBinding{"item-1", 100, "item-1", 0644, 1, 2, repeated('6'), repeated('7')},
            pin.mode};
        EXPECT_EQ(call.openPin(), expected);
    }
}

TEST(TrustedUnifiedAuthorityStoreViews, OpenPinRefusesEachBrokenTestInOrder) {
    // Most rows expect conflict; readOnly appears once, when everything before the mount's write
    // test holds. The rows for checkout, mount and binding show that a pin does not replace the
    // session tests.
    const std::vector<SessionCase> cases = {
        {"negative time", [](SessionCall& c) { c.now = -1; }, conflict()},
        {"other checkout", [](SessionCall& c) { c.state.enrollment->checkoutID = "checkout-2"; }, conflict()},
        {"revoked mount", [](SessionCall& c) { c.mount().revoked = true; }, conflict()},
        {"other active binding", [](SessionCall& c) { c.mount().activePeerSessionBindingHash = repeated('8'); },
         conflict()},
        {"no such pin", [](SessionCall& c) { c.openID = "open-2"; }, conflict()},
        {"pin of another lease", [](SessionCall& c) { c.pin().leaseID = "lease-2"; }, conflict()},
        {"pin on another view", [](SessionCall& c) { c.pin().viewHash = repeated('1'); }, conflict()},
        {"no such lease", [](SessionCall& c) { c.state.leases.clear(); }, conflict()},
        {"lease of another mount", [](SessionCall& c) { c.lease().mountID = "mount-2"; }, conflict()},
        {"handle equal to the pin's handle only",
         [](SessionCall& c) {
             // The handle in the call must equal both the pin's handle and its logical identifier.
             // Here the pin has "handle-1" and "item-1", so the call matches one of the two, and
             // the next row matches the other.
             c.pin().handleID = "handle-1";
             c.handleID = "handle-1";
         },
         conflict()},
        {"handle equal to the pin's logical identifier only",
         [](SessionCall& c) {
             c.pin().handleID = "handle-1";
             c.handleID = "item-1";
         },
         conflict()},
        {"other inode", [](SessionCall& c) { c.inode = 101; }, conflict()},
        {"write through a read pin", [](SessionCall& c) { c.requiresWrite = true; }, conflict()},
        // The pin's mode is a session test: it comes before the mount's write test.
        {"write through a read pin of a read-only mount",
         [](SessionCall& c) {
             // Both the pin's mode and the mount forbid the write, and conflict shows that the pin
             // is asked first. In the next row the pin allows writing, so the mount's readOnly
             // becomes visible.
             c.mount().readOnly = true;
             c.requiresWrite = true;
         },
         conflict()},
        {"write through a read-write pin of a read-only mount",
         [](SessionCall& c) {
             c.mount().readOnly = true;
             c.pin().mode = OpenMode::readWrite;
             c.requiresWrite = true;
         },
         readOnly()},
        {"other generation", [](SessionCall& c) { c.scope.generationID = repeated('9'); }, conflict()},
        {"pinned view not protected", [](SessionCall& c) { c.state.protectedViews.erase(repeated('d')); }, conflict()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionCall call;
        c.change(call);
        EXPECT_EQ(authorityError([&] { call.openPin(); }), c.expected);
    }
}

// The bytes of a read's stored answer, served from view `c`.
Bytes readCoordinatePayload(char c) {
    TrustedUnifiedReadReplayCoordinate coordinate;
    coordinate.viewHash = repeated(c);
    coordinate.generationID = repeated('e');
    coordinate.logicalID = "item-1";
    coordinate.handleID = "item-1";
    coordinate.inode = 100;
    coordinate.length = 4;
    coordinate.resultDigest = repeated('b');
    return platform::crypto::toBytes(TrustedUnifiedCanonical::data(coordinate));
}

// The enrolled state (published d, live lease-1 and pin open-1 on d, pending
// projection from 1 to d) with one more lease or pin per rule of the snapshot.
TrustedUnifiedRecoveredState reachabilityState(std::int64_t now) {
    using unified_state_test_support::putReplay;
    using unified_state_test_support::replayAt;
    using unified_state_test_support::replayKey;
    auto state = validEnrolledState();
    for (const char c : {'2', '3', '5', '6', '7', '8'}) state.protectedViews[repeated(c)] = viewOf(c);
    // Released and expired, but pinned: its view is kept, though the pin holds another.
    state.leases["lease-2"] = TrustedUnifiedLeaseState{"lease-2", "mount-1", repeated('2'), now - 500, true};
    // A copy of the existing pin, changed in its identifiers and view, keeps the remaining fields
    // valid.
    auto pin = state.openPins.at("open-1");
    pin.openID = "open-2";
    pin.leaseID = "lease-2";
    pin.viewHash = repeated('3');
    state.openPins["open-2"] = pin;
    // Unpinned and finished: expired, released, expiring right now.
    state.leases["lease-3"] = TrustedUnifiedLeaseState{"lease-3", "mount-1", repeated('5'), now - 1, false};
    state.leases["lease-4"] = TrustedUnifiedLeaseState{"lease-4", "mount-1", repeated('6'), now + 500, true};
    state.leases["lease-5"] = TrustedUnifiedLeaseState{"lease-5", "mount-1", repeated('7'), now, false};
    // The retention class matters: the stored answer of a recomputable read holds a coordinate,
    // and through it a view that must stay available for a replay.
    auto read = replayAt(replayKey("request-3"), 900, TrustedUnifiedReplayRetention::recomputableRead);
    read.result.payload = readCoordinatePayload('8');
    putReplay(state, read);
    return state;
}

TEST(TrustedUnifiedAuthorityStoreViews, ReachabilityKeepsEveryViewStillNamedOnceInViewHashOrder) {
    ViewsStore s;
    // The leases are placed relative to the store's own clock, since the snapshot takes no time
    // argument.
    s.place(reachabilityState(s.clock));
    const auto snapshot = s.store->projectionReachabilitySnapshot();
    EXPECT_EQ(snapshot.authoritySequence, 1);
    EXPECT_EQ(snapshot.authorityReceiptHash, s.head().receiptHash);
    std::vector<trusted_core::TrustedProjectionViewCoordinate> expected;
    // View 1 is the old side of the pending projection. View d is named by the publication, a
    // lease, a pin and the projection, yet it appears once. The hashes are repeated characters, so
    // this character order is the hash order.
    for (const char c : {'1', '2', '3', '8', 'd'}) {
        expected.push_back(trusted_core::TrustedProjectionViewCoordinate{repeated(c), repeated('e'), repeated('f')});
    }
    EXPECT_EQ(snapshot.protectedViews, expected);
}

TEST(TrustedUnifiedAuthorityStoreViews, ReachabilityRefusesWhatItCannotAccountFor) {
    struct Case {
        const char* name;
        std::function<void(TrustedUnifiedRecoveredState&)> change;
        Error expected;
    };
    {
        // Handled apart from the table because it needs a store without a journal; the state
        // itself would be fine.
        SCOPED_TRACE("no head");
        ViewsStore s({}, false);
        s.placeWithoutHead(reachabilityState(s.clock));
        EXPECT_EQ(authorityError([&] { s.store->projectionReachabilitySnapshot(); }), unprovisioned());
    }
    const std::vector<Case> cases = {
        {"undecodable read coordinate",
         [](auto& state) {
             // The text breaks off after a key, so it cannot be decoded. Skipping such a read
             // would lose a view that may still be needed, so the whole snapshot is refused.
             for (auto& [key, replay] : state.replays) {
                 if (replay.retention == TrustedUnifiedReplayRetention::recomputableRead) {
                     replay.result.payload = platform::crypto::toBytes("{\"viewHash\":");
                 }
             }
         },
         Error::corruptStore("read replay coordinate")},
        {"pinned lease's view not protected", [](auto& state) { state.protectedViews.erase(repeated('2')); },
         Error::corruptStore("missing protected view")},
        {"pending receipt's old view not protected",
         [](auto& state) { state.protectedViews.erase(repeated('1')); },
         Error::corruptStore("missing protected view")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewsStore s;
        auto state = reachabilityState(s.clock);
        c.change(state);
        s.place(state);
        EXPECT_EQ(authorityError([&] { s.store->projectionReachabilitySnapshot(); }), c.expected);
    }
}

TEST(TrustedUnifiedAuthorityStoreViews, InodeCandidatesAnswerTheNextNumbersWithoutReservingThem) {
    // The largest 64-bit number is not handed out as a candidate, so a number above the last
    // candidate remains for the next inode.
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::optional<std::uint64_t> nextInode;
        std::int64_t count;
        std::optional<Store::InodeCandidateRange> expected;  // absent: capacityUnavailable
    };
    // A range includes both ends: from 4097 a count of 1024 gives 4097 to 5120. From the largest
    // minus 2, a count of 2 ends one below the largest and is allowed, while 3 would end on it. In
    // the last row the end would lie past the 64-bit range, and a wrapped sum must not pass for a
    // small number.
    const std::vector<Case> cases = {
        {"one", 4097, 1, Store::InodeCandidateRange{4097, 4097}},
        {"the most at once", 4097, 1024, Store::InodeCandidateRange{4097, 5120}},
        {"none", 4097, 0, std::nullopt},
        {"one too many", 4097, 1025, std::nullopt},
        {"negative", 4097, -1, std::nullopt},
        {"no next inode", std::nullopt, 1, std::nullopt},
        {"next inode is the largest", kLargest, 1, std::nullopt},
        {"last candidate just below the largest", kLargest - 2, 2, Store::InodeCandidateRange{kLargest - 2, kLargest - 1}},
        {"last candidate the largest", kLargest - 2, 3, std::nullopt},
        {"last candidate past the largest", kLargest - 2, 1024, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewsStore s;
        auto state = validEnrolledState();
        state.nextInode = c.nextInode;
        s.place(state);
        if (c.expected) {
            EXPECT_EQ(s.store->nextInodeCandidates(c.count), *c.expected);
            // Asking does not reserve: the same range comes back, and the state's next inode,
            // compared below, is unchanged. Two callers can thus see the same numbers until one of
            // them commits.
            EXPECT_EQ(s.store->nextInodeCandidates(c.count), *c.expected) << "a second call answers the same range";
            EXPECT_EQ(c.expected->count(), static_cast<std::uint64_t>(c.count));
            EXPECT_EQ(Access::state(*s.store).nextInode, c.nextInode);
        } else {
            EXPECT_EQ(authorityError([&] { s.store->nextInodeCandidates(c.count); }), capacityUnavailable());
        }
    }
}

TEST(TrustedUnifiedAuthorityStoreViews, NextInodeCandidateNeedsANumberBelowTheLargest) {
    ViewsStore s;
    auto state = validEnrolledState();
    s.place(state);
    EXPECT_EQ(s.store->nextInodeCandidate(), 4097u);
    EXPECT_EQ(s.store->nextInodeCandidate(), 4097u);
    // An absent next inode and the largest number give the same refusal as in the range version.
    // The same store is reused by placing the changed state again.
    for (const std::optional<std::uint64_t> next :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}}) {
        state.nextInode = next;
        s.place(state);
        EXPECT_EQ(authorityError([&] { s.store->nextInodeCandidate(); }), capacityUnavailable());
    }
}

TEST(TrustedUnifiedAuthorityStoreViews, ProjectionAdmissionVerifierFlagFollowsTheComposition) {
    ViewsStore without;
    EXPECT_FALSE(without.store->hasConfiguredProjectionAdmissionVerifier());
    Access::Dependencies dependencies;
    // The verifier does nothing; that one is set is all the flag reports. The parameter types are
    // those the dependency expects.
    dependencies.protectedViewVerifier = [](const TrustedUnifiedPublishedView&, const TrustedUnifiedProjectionSuccessor&) {};
    ViewsStore with(std::move(dependencies));
    EXPECT_TRUE(with.store->hasConfiguredProjectionAdmissionVerifier());
    // The enrolment has already been committed by now, and neither it nor reading the flag may
    // have left a cleanup record.
    EXPECT_TRUE(with.store->retainedLifecycleCleanupRecords().empty()) << "the flag is read without a scope";
}

}  // namespace trusted_unified_authority_store_views_tests
}  // namespace orvel::trusted_core_service
