/*
 * Exercises the end of a store's life: a close stops admission, lets admitted operations conclude,
 * closes the lock, journal and root descriptors, and publishes one terminal holding the retained
 * history. The close may come from outside, from an operation's body or failure sink, while
 * another thread works, or from the store's destruction, and the tests check who publishes and
 * what the closer is told. Descriptor numbers are captured before closing, because the store
 * reports -1 afterwards. Other tests close single descriptors through the governed call, which
 * leaves no cleanup records. The final ones overfill the two bounded histories to see which
 * entries survive and what the terminal still reports.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "UnifiedAuthorityStoreTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_close_tests {

using Access = TrustedUnifiedAuthorityStoreTestAccess;
using Store = TrustedUnifiedAuthorityStore;
using InjectedStore = unified_authority_store_test_support::InjectedStore;
using Failpoint = TrustedUnifiedAuthorityFailpoint;
using Point = TrustedUnifiedAuthorityLifecyclePoint;
using Record = TrustedUnifiedAuthorityCleanupRecord;
using Resource = TrustedUnifiedAuthorityResource;
using Error = TrustedUnifiedAuthorityError;
using Outcome = TrustedUnifiedAuthorityCloseOutcome;
using Completion = TrustedUnifiedAuthorityLifecycleTerminal::Completion;
using Governed = Store::TrustedGovernedStoreDescriptor;

// Asks the kernel rather than the store. The answer holds only until the process opens something
// else, since a freed number can be handed out again, so call it soon after the close.
bool descriptorClosed(int fd) {
    errno = 0;
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A snapshot of the three numbers, to be taken before the close under test. Made afterwards it
// would hold -1 and the checks on it would say nothing.
struct OwnedDescriptors {
    int root;
    int journal;
    int lock;
    explicit OwnedDescriptors(const Store& store)
        : root(Access::rootFD(store)), journal(Access::journalFD(store)), lock(Access::lockFD(store)) {}
    // Whatever is neither root nor journal gives the lock descriptor, so pass one of the three
    // descriptor resources.
    int of(Resource resource) const {
        return resource == Resource::rootDescriptor ? root : resource == Resource::journalDescriptor ? journal : lock;
    }
};

// The terminal's last three records: the closes of lock, journal and root, in that order.
void expectDescriptorCloses(const std::vector<Record>& cleanup, const OwnedDescriptors& owned,
                            std::optional<Resource> failed = std::nullopt) {
    // Guards the index below: with fewer than three records the unsigned subtraction would wrap
    // around. A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_GE(cleanup.size(), 3u);
    const std::vector<Resource> order{Resource::lockDescriptor, Resource::journalDescriptor, Resource::rootDescriptor};
    for (std::size_t i = 0; i < 3; ++i) {
        // With five records the three closes are at indexes 2, 3 and 4, whatever unlocks came
        // before them.
        const Record& r = cleanup[cleanup.size() - 3 + i];
        SCOPED_TRACE(std::string(text(order[i])));
        EXPECT_EQ(r.attempt, Record::Attempt::descriptorClose);
        EXPECT_EQ(r.resource, order[i]);
        // Closing descriptors is the work of the store as a whole, so unlike an unlock the record
        // names no scope.
        EXPECT_FALSE(r.scope.has_value());
        EXPECT_EQ(r.ownedDescriptor, owned.of(order[i]));
        // An empty optional equals no resource, so leaving out the last argument expects all three
        // closes to succeed.
        if (failed == order[i]) {
            EXPECT_FALSE(r.succeeded);
            EXPECT_EQ(r.failureErrno, EBADF);
            EXPECT_NE(r.attemptedDescriptor, r.ownedDescriptor);
        } else {
            EXPECT_TRUE(r.succeeded);
            EXPECT_EQ(r.failureErrno, 0);
            EXPECT_EQ(r.attemptedDescriptor, r.ownedDescriptor);
        }
        // The owned descriptor is released in every case, an injected failure included.
        EXPECT_TRUE(descriptorClosed(owned.of(order[i])));
    }
}

TEST(TrustedUnifiedAuthorityStoreClose, CloseWithNothingAdmittedPublishesAtOnce) {
    std::vector<Point> points;
    InjectedStore s;
    Access::installLifecycleHandler(*s.store, [&](Point p) { points.push_back(p); });
    Access::withAuthorityLock(*s.store, "enrollment()", [] {});
    Access::withAuthorityLock(*s.store, "publishedView()", [] {});
    const OwnedDescriptors owned(*s.store);
    // Drops the release points of the two operations, so that what remains was announced by the
    // close itself.
    points.clear();

    const Outcome outcome = s.store->closeAuthority(0);
    ASSERT_EQ(outcome.kind, Outcome::Kind::terminal);
    const auto& terminal = *outcome.terminal;
    EXPECT_TRUE(terminal.isExplicit);
    EXPECT_EQ(terminal.admittedOperations, 2u);
    EXPECT_EQ(terminal.completion, Completion::completed);
    EXPECT_TRUE(terminal.failures.empty());
    // Two unlocks and three closes, numbered in one series from 1 to 5.
    ASSERT_EQ(terminal.cleanup.size(), 5u);
    EXPECT_EQ(terminal.cleanup[0].attempt, Record::Attempt::scopedUnlock);
    EXPECT_EQ(terminal.cleanup[4].sequence, 5u);
    expectDescriptorCloses(terminal.cleanup, owned);
    EXPECT_EQ(terminal.droppedCleanupRecords, 0u);
    // Ownership is reversed before the terminal is published. There is no cleanup callback point
    // between them, because this store was given no such callback.
    EXPECT_EQ(points, (std::vector<Point>{Point::beforeTerminalOwnershipReversal, Point::beforeTerminalPublication}));

    EXPECT_FALSE(s.store->isAdmittingOperations());
    EXPECT_EQ(s.store->lifecycleTerminal(), terminal);
    EXPECT_EQ(s.store->retainedLifecycleCleanupRecords(), terminal.cleanup);
    EXPECT_TRUE(s.store->governedDescriptorsClosed());
    const auto resources = s.store->governedStoreResources();
    EXPECT_EQ(resources.rootDescriptor, -1);
    EXPECT_EQ(resources.journalDescriptor, -1);
    EXPECT_EQ(resources.authorityLockDescriptor, -1);
    // The recovered head and state are dropped along with the descriptors, so a closed store no
    // longer answers from them.
    EXPECT_FALSE(Access::head(*s.store).has_value());
    EXPECT_EQ(Access::state(*s.store), TrustedUnifiedRecoveredState{});

    // Idempotent: the same terminal again.
    const Outcome again = s.store->closeAuthority(1000);
    ASSERT_EQ(again.kind, Outcome::Kind::terminal);
    EXPECT_EQ(again.terminal->terminalID, terminal.terminalID);
    EXPECT_EQ(again, outcome);
}

// Each row fails one of the three closes. The record keeps the failed attempt on a substitute
// number, the owned descriptor is closed all the same, and the other two closes still happen, so
// one failure does not leave the rest open.
TEST(TrustedUnifiedAuthorityStoreClose, InjectedCloseFailureIsRecordedAndTheRealDescriptorStillCloses) {
    struct Row {
        Failpoint failpoint;
        Resource resource;
    };
    for (const Row row : {Row{Failpoint::beforeRootDescriptorClose, Resource::rootDescriptor},
                          Row{Failpoint::beforeJournalDescriptorClose, Resource::journalDescriptor},
                          Row{Failpoint::beforeLockDescriptorClose, Resource::lockDescriptor}}) {
        SCOPED_TRACE(std::string(text(row.failpoint)));
        InjectedStore s({row.failpoint});
        Access::withAuthorityLock(*s.store, "preflight()", [] {});
        const OwnedDescriptors owned(*s.store);
        const Outcome outcome = s.store->closeAuthority(0);
        ASSERT_EQ(outcome.kind, Outcome::Kind::terminal);
        // One failed record out of four (one unlock, three closes) is enough to change the
        // completion.
        EXPECT_EQ(outcome.terminal->completion, Completion::completedWithCleanupFailures);
        expectDescriptorCloses(outcome.terminal->cleanup, owned, row.resource);
        EXPECT_TRUE(s.store->governedDescriptorsClosed());
        // The lock descriptor really went, so another open can lock the file.
        EXPECT_TRUE(s.lockFileFree());
    }
}

// The completion covers the whole life of the store, not just the closing steps: here the three
// closes succeed and the failed unlock of an earlier operation alone decides it.
TEST(TrustedUnifiedAuthorityStoreClose, AnEarlierFailedUnlockMakesTheCompletionReportCleanupFailures) {
    InjectedStore s({Failpoint::beforeScopedUnlock});
    Access::withAuthorityLock(*s.store, "preflight()", [] {});
    const OwnedDescriptors owned(*s.store);
    const Outcome outcome = s.store->closeAuthority(0);
    ASSERT_EQ(outcome.kind, Outcome::Kind::terminal);
    EXPECT_EQ(outcome.terminal->completion, Completion::completedWithCleanupFailures);
    EXPECT_FALSE(outcome.terminal->cleanup[0].succeeded);
    expectDescriptorCloses(outcome.terminal->cleanup, owned);
}

// Destroying a store without closing it also produces a terminal, marked as not explicit. It is
// handed to the cleanup callback, which runs in an admitted scope of its own while the object
// still exists.
TEST(TrustedUnifiedAuthorityStoreClose, DiscardedStorePublishesAnImplicitTerminalThroughItsCleanupCallback) {
    std::vector<Point> points;
    std::vector<TrustedUnifiedAuthorityLifecycleTerminal> told;
    // The callback needs the store's address, which is known only after construction, so it is
    // filled in below. It is used during destruction, before the object is gone.
    Store* raw = nullptr;
    std::optional<Outcome> closeInsideCallback;
    std::uint64_t nextScopeInside = 0;
    std::size_t admittedInside = 0;
    {
        InjectedStore s({}, {}, [&](const TrustedUnifiedAuthorityLifecycleTerminal& terminal) {
            told.push_back(terminal);
            // Made from within the callback's own scope, so waiting would mean waiting for itself.
            // The call answers requestedFromAdmittedWork instead of using the 60000 limit.
            closeInsideCallback = raw->closeAuthority(60000);
            nextScopeInside = Access::nextLifecycleScopeID(*raw);
            admittedInside = Access::admittedScopeCount(*raw);
        });
        raw = s.store.get();
        Access::installLifecycleHandler(*s.store, [&](Point p) { points.push_back(p); });
        for (int i = 0; i < 3; ++i) Access::withAuthorityLock(*s.store, "preflight()", [] {});
        // The end of this block destroys the store, so the points collected from here on belong to
        // the destruction.
        points.clear();
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].isExplicit);
    EXPECT_EQ(told[0].completion, Completion::completed);
    // Counted are the three operations; the callback's own scope took number 4.
    EXPECT_EQ(told[0].admittedOperations, 3u);
    // The three operations took scope IDs 1 to 3 and the callback 4, which leaves 5 as the next.
    // The callback's scope is admitted but does not count as an operation, so the terminal says 3.
    EXPECT_EQ(nextScopeInside, 5u);
    EXPECT_EQ(admittedInside, 1u);
    ASSERT_TRUE(closeInsideCallback.has_value());
    EXPECT_EQ(closeInsideCallback->kind, Outcome::Kind::requestedFromAdmittedWork);
    // The callback point comes before publication: the callback is told of the terminal before the
    // store publishes it.
    EXPECT_EQ(points, (std::vector<Point>{Point::beforeTerminalOwnershipReversal, Point::beforeTerminalCleanupCallback,
                                          Point::beforeTerminalPublication}));
}

// A store whose opening failed was never in service, so its end is reported as one initialization
// product instead of a terminal. The two rows show that an error of the store's own type is kept
// as such, while a foreign one is held as another kind of cause.
TEST(TrustedUnifiedAuthorityStoreClose, FailedOpenReportsOneInitializationProductAndNeverATerminal) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        bool storeError;
    };
    for (const Row& row : {Row{"store error", std::make_exception_ptr(Error::corruptStore("HEAD")), true},
                           Row{"other error", std::make_exception_ptr(std::runtime_error("nonce source")), false}}) {
        SCOPED_TRACE(row.name);
        int terminals = 0;
        std::vector<TrustedUnifiedAuthorityFailureProduct> delivered;
        std::vector<Point> points;
        {
            InjectedStore s(
                {}, [&](const TrustedUnifiedAuthorityFailureProduct& p) { delivered.push_back(p); },
                [&](const TrustedUnifiedAuthorityLifecycleTerminal&) { ++terminals; });
            Access::installLifecycleHandler(*s.store, [&](Point p) { points.push_back(p); });
            // The open's own scope concludes without a product on failure.
            EXPECT_ANY_THROW(Access::withAuthorityLock(
                *s.store, "initialize", [&] { std::rethrow_exception(row.error); }, false));
            EXPECT_TRUE(s.store->retainedLifecycleFailureProducts().empty());
            const OwnedDescriptors owned(*s.store);
            points.clear();

            // The same exception object must come back, not a copy: exception_ptr equality
            // compares what is pointed to. The opener can then rethrow the original error.
            EXPECT_EQ(Access::concludeFailedInitialization(*s.store, row.error), row.error);
            EXPECT_TRUE(points.empty()) << "no lifecycle point belongs to a failed open";
            EXPECT_FALSE(s.store->isAdmittingOperations());
            EXPECT_THROW(Access::withAuthorityLock(*s.store, "enrollment()", [] {}),
                         TrustedUnifiedAuthorityStoreClosed);
            const auto products = s.store->retainedLifecycleFailureProducts();
            ASSERT_EQ(products.size(), 1u);
            const auto& product = products[0];
            EXPECT_EQ(product.stage, TrustedUnifiedAuthorityFailureProduct::Stage::initialization);
            // The product belongs to the opening as a whole, so it names no scope, although its
            // first cleanup record does.
            EXPECT_FALSE(product.scope.has_value());
            EXPECT_EQ(std::holds_alternative<Error>(product.primary.cause), row.storeError);
            // The unlock of the "initialize" scope, then the closes, newest descriptor first.
            ASSERT_EQ(product.cleanup.size(), 4u);
            EXPECT_EQ(product.cleanup[0].scope, (TrustedUnifiedAuthorityScopeIdentity{1, "initialize"}));
            expectDescriptorCloses(product.cleanup, owned);
            EXPECT_EQ(product.cleanup, s.store->retainedLifecycleCleanupRecords());
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0], product);
            EXPECT_TRUE(s.store->governedDescriptorsClosed());
        }
        // Checked after the block, so that it also covers the destruction of the store, where an
        // implicit terminal could otherwise appear.
        EXPECT_EQ(terminals, 0);
    }
}

// The sink runs while its operation is still admitted, so a close from there can only be
// requested. The terminal follows when the operation concludes and includes the failure being
// delivered.
TEST(TrustedUnifiedAuthorityStoreClose, CloseFromAFailureSinkIsCompletedWhenTheOperationConcludes) {
    Store* raw = nullptr;
    std::optional<Outcome> fromSink;
    // Starts as true so that the check below also fails if the sink did not run.
    bool terminalBeforeConclusion = true;
    InjectedStore s({}, [&](const TrustedUnifiedAuthorityFailureProduct&) {
        fromSink = raw->closeAuthority(60000);
        terminalBeforeConclusion = raw->lifecycleTerminal().has_value();
    });
    raw = s.store.get();
    EXPECT_THROW(Access::withAuthorityLock(*s.store, "decide(_:)", [] { throw Error::of(Error::Case::conflict); }),
                 Error);
    ASSERT_TRUE(fromSink.has_value());
    EXPECT_EQ(fromSink->kind, Outcome::Kind::requestedFromAdmittedWork);
    EXPECT_FALSE(terminalBeforeConclusion);
    const auto terminal = s.store->lifecycleTerminal();
    ASSERT_TRUE(terminal.has_value());
    EXPECT_TRUE(terminal->isExplicit);
    ASSERT_EQ(terminal->failures.size(), 1u);
    EXPECT_EQ(terminal->failures[0].scope, (TrustedUnifiedAuthorityScopeIdentity{1, "decide(_:)"}));
    // A later close returns the terminal already published; the matching ID shows that no second
    // one was made.
    EXPECT_EQ(s.store->closeAuthority(0).terminal->terminalID, terminal->terminalID);
}

// A body may close its own store: new work is refused from then on, yet the running operation
// keeps its lock, returns its 9, and publishes the terminal as it concludes. Waiting inside the
// body would be waiting for itself, hence requestedFromAdmittedWork.
TEST(TrustedUnifiedAuthorityStoreClose, CloseFromInsideAnOperationBodyIsPublishedWhenTheBodyConcludes) {
    InjectedStore s;
    std::optional<Outcome> fromBody;
    bool terminalInsideBody = true;
    const int result = Access::withAuthorityLock(*s.store, "decide(_:)", [&] {
        fromBody = s.store->closeAuthority(60000);
        terminalInsideBody = s.store->lifecycleTerminal().has_value();
        return 9;
    });
    EXPECT_EQ(result, 9);
    ASSERT_TRUE(fromBody.has_value());
    EXPECT_EQ(fromBody->kind, Outcome::Kind::requestedFromAdmittedWork);
    EXPECT_FALSE(terminalInsideBody);
    const auto terminal = s.store->lifecycleTerminal();
    ASSERT_TRUE(terminal.has_value());
    EXPECT_TRUE(terminal->isExplicit);
    // The operation that asked for the close is counted too.
    EXPECT_EQ(terminal->admittedOperations, 1u);
    EXPECT_EQ(terminal->completion, Completion::completed);
    // The unlock of the scope, then the three closes.
    ASSERT_EQ(terminal->cleanup.size(), 4u);
    EXPECT_EQ(terminal->cleanup[0].scope, (TrustedUnifiedAuthorityScopeIdentity{1, "decide(_:)"}));
    EXPECT_TRUE(s.store->governedDescriptorsClosed());
    EXPECT_TRUE(s.lockFileFree());
}

TEST(TrustedUnifiedAuthorityStoreClose, CloseWithoutWaitingWhileAnotherThreadWorksLeavesTheTerminalToIt) {
    InjectedStore s;
    std::latch entered(1);
    std::latch release(1);
    int result = 0;
    std::thread worker([&] {
        result = Access::withAuthorityLock(*s.store, "preflight()", [&] {
            entered.count_down();
            release.wait();
            return 5;
        });
    });
    // Ensures the worker is inside its body and holds the lock before the close is tried. Without
    // this the close could find nothing admitted and publish at once.
    entered.wait();
    // With a limit of 0 the close gives up waiting immediately, but its request stands: admission
    // is already shut, and the worker will publish the terminal when it concludes.
    const Outcome outcome = s.store->closeAuthority(0);
    EXPECT_EQ(outcome.kind, Outcome::Kind::waitDeadlineElapsed);
    EXPECT_FALSE(s.store->isAdmittingOperations());
    EXPECT_FALSE(s.store->lifecycleTerminal().has_value());
    try {
        // Must be refused before the lock is tried. The worker holds the lock until the latch
        // below opens, so a call that waited for it would hang here.
        Access::withAuthorityLock(*s.store, "publishedView()", [] {});
        // Records the failure without returning: leaving now would destroy a joinable thread,
        // which ends the process, and the worker would still be waiting.
        ADD_FAILURE() << "admitted while closing";
    } catch (const TrustedUnifiedAuthorityStoreClosed& closed) {
        EXPECT_EQ(closed.operation(), "publishedView()");
    }
    release.count_down();
    // After the join the worker's result can be read without a race, and its scope has concluded,
    // so the terminal must be there.
    worker.join();
    EXPECT_EQ(result, 5);
    const auto terminal = s.store->lifecycleTerminal();
    ASSERT_TRUE(terminal.has_value());
    EXPECT_TRUE(terminal->isExplicit);
    EXPECT_EQ(terminal->admittedOperations, 1u);
    EXPECT_EQ(s.store->closeAuthority(0).terminal->terminalID, terminal->terminalID);
}

// An operation admitted while another runs waits for the lock, and here
// concludes after it: once both have concluded, whatever the order, a close
// finds no admitted work left and publishes the terminal at once.
TEST(TrustedUnifiedAuthorityStoreClose, OperationsAdmittedTogetherLeaveNoAdmittedWorkOnceBothConclude) {
    InjectedStore s;
    std::latch entered(1);
    std::latch release(1);
    std::thread first([&] {
        Access::withAuthorityLock(*s.store, "preflight()", [&] {
            entered.count_down();
            release.wait();
        });
    });
    entered.wait();
    // Admitted now, it waits for the lock the first holds, and its body
    // waits for the first to conclude, so that it concludes last.
    std::thread second([&] {
        // The lock is free before the first scope is taken off the count, so this body may start
        // while the count is still 2. It spins until the count is 1, which forces the operation
        // admitted later to conclude last.
        Access::withAuthorityLock(*s.store, "publishedView()", [&] {
            while (Access::admittedScopeCount(*s.store) > 1) std::this_thread::yield();
        });
    });
    while (Access::admittedScopeCount(*s.store) < 2) std::this_thread::yield();
    // Opened only once both operations are counted. Sooner, the first could finish before the
    // second was admitted and the two would not overlap.
    release.count_down();
    first.join();
    second.join();
    EXPECT_EQ(Access::admittedScopeCount(*s.store), 0u);
    const Outcome outcome = s.store->closeAuthority(0);
    ASSERT_EQ(outcome.kind, Outcome::Kind::terminal);
    EXPECT_EQ(outcome.terminal->admittedOperations, 2u);
}

// A close from another thread waits for the running operation and returns the terminal that
// operation leads to, with its failure included.
TEST(TrustedUnifiedAuthorityStoreClose, WaitingCloseReturnsTheTerminalOfTheRunningOperationWithItsFailure) {
    InjectedStore s;
    std::latch entered(1);
    std::latch release(1);
    // The body is let go when the close has registered as a waiter, not before. This fixes the
    // order without sleeping: the operation cannot end before the close is waiting for it.
    Access::installLifecycleHandler(*s.store, [&](Point p) {
        if (p == Point::afterExternalWaiterRegistered) release.count_down();
    });
    std::thread worker([&] {
        // The expectation sits inside the thread because an exception leaving a thread function
        // would end the process.
        EXPECT_THROW(Access::withAuthorityLock(*s.store, "renew(_:nowMilliseconds:)",
                                               [&] {
                                                   entered.count_down();
                                                   release.wait();
                                                   throw Error::of(Error::Case::conflict);
                                               }),
                     Error);
    });
    entered.wait();
    // The large limit is a ceiling, not a delay; the call returns as soon as the terminal is
    // there.
    const Outcome outcome = s.store->closeAuthority(600000);
    // Joined before the first ASSERT, which would otherwise return from the test with the thread
    // still joinable.
    worker.join();
    ASSERT_EQ(outcome.kind, Outcome::Kind::terminal);
    EXPECT_TRUE(outcome.terminal->isExplicit);
    ASSERT_EQ(outcome.terminal->failures.size(), 1u);
    EXPECT_EQ(outcome.terminal->failures[0].primary,
              TrustedUnifiedAuthorityFailurePrimary::authority(Error::of(Error::Case::conflict)));
    EXPECT_EQ(s.store->lifecycleTerminal(), outcome.terminal);
}

// The governed call closes one named descriptor and sets the store's number to -1, so a repeat
// does nothing. These closes are not recorded, unlike those of closeAuthority.
TEST(TrustedUnifiedAuthorityStoreClose, GovernedCloseClosesEachDescriptorOnceAndReportsAFailureByItsText) {
    InjectedStore s;
    const OwnedDescriptors owned(*s.store);
    s.store->governedCloseDescriptor(Governed::journal);
    EXPECT_TRUE(descriptorClosed(owned.journal));
    EXPECT_EQ(Access::journalFD(*s.store), -1);
    s.store->governedCloseDescriptor(Governed::journal);  // already closed: nothing
    EXPECT_FALSE(s.store->governedDescriptorsClosed());
    s.store->governedCloseDescriptor(Governed::root);
    EXPECT_FALSE(s.store->governedDescriptorsClosed());
    s.store->governedCloseDescriptor(Governed::authorityLock);
    EXPECT_TRUE(s.store->governedDescriptorsClosed());
    EXPECT_TRUE(s.store->retainedLifecycleCleanupRecords().empty());
    // The terminal finds nothing left to close.
    const Outcome outcome = s.store->closeAuthority(0);
    ASSERT_EQ(outcome.kind, Outcome::Kind::terminal);
    EXPECT_TRUE(outcome.terminal->cleanup.empty());
    EXPECT_EQ(outcome.terminal->completion, Completion::completed);
}

TEST(TrustedUnifiedAuthorityStoreClose, InjectedGovernedCloseFailureIsCleanupFailedAndStillReleasesTheDescriptor) {
    struct Row {
        Governed descriptor;
        Failpoint failpoint;
        Resource resource;
        const char* name;
    };
    for (const Row row : {Row{Governed::authorityLock, Failpoint::beforeLockDescriptorClose, Resource::lockDescriptor,
                              "authorityLock"},
                          Row{Governed::journal, Failpoint::beforeJournalDescriptorClose, Resource::journalDescriptor,
                              "journal"},
                          Row{Governed::root, Failpoint::beforeRootDescriptorClose, Resource::rootDescriptor, "root"}}) {
        SCOPED_TRACE(row.name);
        InjectedStore s({row.failpoint});
        // Taken before the close, since the store's own number reads -1 afterwards.
        const int owned = OwnedDescriptors(*s.store).of(row.resource);
        // The error text names the substitute number, so the test runs the same search beforehand.
        // Both get the same answer as long as the set of open descriptors does not change in
        // between.
        const auto substitute = Access::verifiedClosedDescriptor();
        ASSERT_TRUE(substitute.has_value());
        try {
            s.store->governedCloseDescriptor(row.descriptor);
            ADD_FAILURE() << "no cleanup failure";
        } catch (const Error& error) {
            // The text uses the governed name and the number that was tried, not the owned one.
            // For the journal with substitute 900 it begins "close(journal descriptor 900) failed
            // with errno".
            EXPECT_EQ(error, Error::cleanupFailed("close(" + std::string(row.name) + " descriptor " +
                                                  std::to_string(*substitute) + ") failed with errno " +
                                                  std::to_string(EBADF)));
        }
        EXPECT_TRUE(descriptorClosed(owned));
        EXPECT_EQ(OwnedDescriptors(*s.store).of(row.resource), -1);
        EXPECT_TRUE(s.store->retainedLifecycleCleanupRecords().empty());
        // The number is already -1 after the failed call, so the repeat has nothing to close and
        // does not throw.
        EXPECT_NO_THROW(s.store->governedCloseDescriptor(row.descriptor));
    }
}

// The handles are computed values for comparing, not pointers to follow. They stay equal between
// calls until a descriptor they are built from changes.
TEST(TrustedUnifiedAuthorityStoreClose, GovernedHandlesAreStableTokensOfTheObjectAndItsJournalDescriptor) {
    InjectedStore s;
    const auto first = s.store->governedStoreResources();
    EXPECT_EQ(first, s.store->governedStoreResources());
    const auto self = reinterpret_cast<std::uintptr_t>(s.store.get());
    // Widened through a signed type, so that -1 becomes a word of all ones. The check after the
    // close relies on this form.
    const auto journal = static_cast<std::uint64_t>(static_cast<std::int64_t>(Access::journalFD(*s.store)));
    EXPECT_EQ(first.journalDescriptor, Access::journalFD(*s.store));
    EXPECT_EQ(first.rootDescriptor, Access::rootFD(*s.store));
    EXPECT_EQ(first.authorityLockDescriptor, Access::lockFD(*s.store));
    EXPECT_EQ(first.recoveredSnapshotHandle, self);  // no HEAD yet
    // The object's address combined by XOR with the descriptor times a constant, wrapping at 64
    // bits. Descriptor 5, for example, contributes 13272178845.
    EXPECT_EQ(first.journalMediaHandle, self ^ static_cast<std::uintptr_t>(journal * 2654435769ULL));
    EXPECT_NE(first.processLockHandle, 0u);
    s.store->governedCloseDescriptor(Governed::journal);
    const auto later = s.store->governedStoreResources();
    // A closed journal counts as -1, so the handle changes with the close although the object is
    // the same.
    EXPECT_EQ(later.journalMediaHandle, self ^ static_cast<std::uintptr_t>(~std::uint64_t{0} * 2654435769ULL));
    EXPECT_NE(later.journalMediaHandle, first.journalMediaHandle);
    EXPECT_EQ(later.processLockHandle, first.processLockHandle);
}

TEST(TrustedUnifiedAuthorityStoreClose, CleanupLedgerKeepsTheNewestAndRemembersAnEarlyFailure) {
    test_support::TemporaryRoots roots("orvel-unified-store");
    int unlocks = 0;
    Access::Dependencies dependencies;
    dependencies.faultInjector = [&unlocks](Failpoint point) {
        // Only the very first unlock fails.
        if (point == Failpoint::beforeScopedUnlock && unlocks++ == 0) throw Error::injectedFailure(point);
    };
    auto store = Access::openNonProduction(Access::configuration(roots.folder() / "v2"), std::move(dependencies));
    const std::size_t limit = Store::retainedCleanupRecordLimit;
    // Five more than the ledger holds: records 1 to 5 are dropped, the failed unlock among them,
    // and the oldest one kept has sequence 6.
    const std::size_t operations = limit + 5;
    for (std::size_t i = 0; i < operations; ++i) Access::withAuthorityLock(*store, "preflight()", [] {});

    const auto records = store->retainedLifecycleCleanupRecords();
    ASSERT_EQ(records.size(), limit);
    EXPECT_EQ(records.front().sequence, 6u);
    EXPECT_EQ(records.back().sequence, operations);
    EXPECT_EQ(records.back().scope->scopeID, operations);
    EXPECT_EQ(store->droppedLifecycleCleanupRecords(), 5u);
    // Shows that the failure is really gone from the retained records, so the completion checked
    // below cannot come from looking through them.
    for (const auto& r : records) ASSERT_TRUE(r.succeeded) << r.sequence;

    const Outcome outcome = store->closeAuthority(0);
    ASSERT_EQ(outcome.kind, Outcome::Kind::terminal);
    // The failed unlock is no longer retained, yet the completion still reports it.
    EXPECT_EQ(outcome.terminal->completion, Completion::completedWithCleanupFailures);
    EXPECT_EQ(outcome.terminal->cleanup.size(), limit);
    // The three closes are appended to a full ledger and push out three more records, 5 + 3 = 8.
    // Numbering continues past the operations, which puts the last close at operations + 3.
    EXPECT_EQ(outcome.terminal->droppedCleanupRecords, 8u);
    EXPECT_EQ(outcome.terminal->cleanup.back().sequence, operations + 3);
    EXPECT_EQ(outcome.terminal->admittedOperations, operations);
}

// Products have a bound of their own. With two calls more than the limit, the products of scopes 1
// and 2 are dropped and the oldest one kept belongs to scope 3.
TEST(TrustedUnifiedAuthorityStoreClose, FailureProductsOfAPoisonedStoreAreBoundedToTheNewest) {
    InjectedStore s;
    Access::setPoisoned(*s.store, true);
    const std::size_t limit = Store::retainedFailureProductLimit;
    const std::size_t calls = limit + 2;
    for (std::size_t i = 0; i < calls; ++i) {
        EXPECT_THROW(Access::withAuthorityLock(*s.store, "decide(_:)", [&] { Access::failIfPoisoned(*s.store); }),
                     Error);
    }
    const auto products = s.store->retainedLifecycleFailureProducts();
    ASSERT_EQ(products.size(), limit);
    EXPECT_EQ(products.front().scope->scopeID, 3u);
    EXPECT_EQ(products.back().scope->scopeID, calls);
    EXPECT_EQ(s.store->droppedLifecycleFailureProducts(), 2u);
    const Outcome outcome = s.store->closeAuthority(0);
    ASSERT_EQ(outcome.kind, Outcome::Kind::terminal);
    EXPECT_EQ(outcome.terminal->failures.size(), limit);
    EXPECT_EQ(outcome.terminal->droppedFailureProducts, 2u);
    // Failed operations do not make the completion report cleanup failures: the bodies threw, but
    // the unlocks and closes succeeded.
    EXPECT_EQ(outcome.terminal->completion, Completion::completed);
}

}  // namespace trusted_unified_authority_store_close_tests
}  // namespace orvel::trusted_core_service
