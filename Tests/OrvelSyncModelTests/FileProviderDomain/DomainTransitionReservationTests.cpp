/*
 * Runs operations under the registrar's transition reservation and checks how long the lock file
 * stays locked, seen from outside through `isLocked`. A reservation covers a single operation. It
 * ends when the operation returns or throws, and a reference kept beyond that point reports itself
 * invalid. Later tests let a second thread and a forked process compete for the same lock, using
 * events and pipes to fix who takes it first. The last ones make opening the lock fail, and expect
 * an error that names the reason.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DomainRegistrarTesting.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::sync_model::domain_transition_reservation_tests {
namespace {

using testing::DomainRegistrarFixture;
using testing::isLocked;
using test_support::ForkedChild;

class TransitionReservation : public ::testing::Test, protected DomainRegistrarFixture {};

// The lambda's result comes back through the registrar, so the 7 returned under the lock must
// arrive as `value`. The lifecycle lock is a separate file, which a reservation alone leaves free.
TEST_F(TransitionReservation, HoldsTheTransitionLockForTheOperationOnly) {
    const int value = registrar->withTransitionReservation([&](const DomainTransitionReservationRef& reservation) {
        EXPECT_TRUE(reservation->isValid());
        EXPECT_TRUE(isLocked(transitionLock()));
        EXPECT_FALSE(isLocked(lifecycleLock()));
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(isLocked(transitionLock()));
    struct stat info {};
    ASSERT_EQ(::stat(transitionLock().c_str(), &info), 0) << "the lock file stays";
    // The mask drops the file type bits and keeps permissions plus the setuid, setgid and sticky
    // bits, so 0600 also means that none of those three is set. Size 0 shows that the lock file
    // carries no data.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 0);
}

TEST_F(TransitionReservation, AThrowingOperationFreesTheLockAndItsErrorReachesTheCaller) {
    DomainTransitionReservationRef kept;
    try {
        // The body only throws, so the lambda's return type would be deduced as void. The explicit
        // int makes this the value-returning form of the call.
        registrar->withTransitionReservation([&](const DomainTransitionReservationRef& reservation) -> int {
            // The copy keeps the object alive past the call. The last check therefore sees a
            // reservation that was ended explicitly, not one that was merely destroyed.
            kept = reservation;
            throw DomainRegistrationError::addFailed("id", "boom");
        });
        ADD_FAILURE() << "the error should reach the caller";
    } catch (const DomainRegistrationError& error) {
        EXPECT_EQ(error, DomainRegistrationError::addFailed("id", "boom"));
    }
    EXPECT_FALSE(isLocked(transitionLock()));
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(kept->isValid());
}

TEST_F(TransitionReservation, AReleasedReservationStaysInvalid) {
    // The operation hands out its own reservation as the result, so the caller holds it after the
    // transition is over.
    DomainTransitionReservationRef kept = registrar->withTransitionReservation(
        [](const DomainTransitionReservationRef& reservation) { return reservation; });
    EXPECT_FALSE(kept->isValid());
    try {
        kept->checkedLease();
        ADD_FAILURE();
    } catch (const DomainRegistrationError& error) {
        EXPECT_EQ(error.errorCase(), DomainRegistrationError::Case::invalidTransitionReservation);
        EXPECT_STREQ(error.what(),
                     "The File Provider transition reservation is no longer valid. Drive mutation aborted.");
    }
    kept->release();  // a second release changes nothing
    EXPECT_FALSE(kept->isValid());
}

TEST_F(TransitionReservation, AnOperationsOwnReferenceKeepsTheFileLockedAfterRelease) {
    auto reservation = registrar->openTransitionReservation();
    // The lease shares ownership of the lock with the reservation. Releasing the reservation gives
    // up one share, and the file is unlocked when the last share goes with `lease.reset()`.
    auto lease = reservation->checkedLease();
    reservation->release();
    EXPECT_TRUE(isLocked(transitionLock()));
    lease.reset();
    EXPECT_FALSE(isLocked(transitionLock()));
}

TEST_F(TransitionReservation, TwoReservationsRunOneAfterTheOther) {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<bool> firstInside{false};
    const auto note = [&](std::string event) {
        // Both threads append to `events`, so the push needs the mutex.
        std::lock_guard guard(mutex);
        events.push_back(std::move(event));
    };
    std::thread first([&] {
        registrar->withTransitionReservation([&](const DomainTransitionReservationRef&) {
            note("first in");
            // Set after the note, so "first in" is already recorded when the main thread sees the
            // flag and starts the second thread.
            firstInside = true;
            // Gives the second opener time to get past the lock if it could.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            note("first out");
        });
    });
    while (!firstInside) std::this_thread::yield();
    std::thread second([&] {
        registrar->withTransitionReservation([&](const DomainTransitionReservationRef&) {
            note("second in");
            note("second out");
        });
    });
    first.join();
    second.join();
    // An opener that got past the lock during the 50 ms pause would put "second in" before "first
    // out".
    EXPECT_EQ(events, (std::vector<std::string>{"first in", "first out", "second in", "second out"}));
    EXPECT_FALSE(isLocked(transitionLock()));
}

TEST_F(TransitionReservation, ATransitionOfAnotherProcessIsWaitedFor) {
    // One pipe per direction: the child reports that it holds the lock, and the parent later tells
    // it to finish.
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    // Built before the fork, so the child needs no memory allocation to get the path.
    const std::string lockPath = transitionLock().string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another application process in the middle of a domain change:
        // only system calls between fork and exit.
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        char byte = 0;
        // The chain stops at the first failure, so "h" is sent only once the lock is held. The
        // read then blocks with the lock still taken, and exiting closes the descriptor, which
        // frees the lock.
        const bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(toParent[1], "h", 1) == 1 &&
                        ::read(toChild[0], &byte, 1) == 1;
        ::_exit(ok ? 0 : 1);
    }
    // The child's ends: a child that dies early is seen at once. Whatever
    // ends the test, the child does not outlive it.
    ::close(toParent[1]);
    ::close(toChild[0]);
    // A failing ASSERT returns from the test at once, and this destructor then still closes the
    // pipes and collects the child. `waited` prevents a second wait for a process that is already
    // collected.
    struct Cleanup {
        pid_t child;
        int toParent;
        int toChild;
        bool waited = false;
        ~Cleanup() {
            ::close(toChild);  // releases a child still waiting for word
            ::close(toParent);
            if (!waited) (void)ForkedChild::waitForProcess(child);
        }
    } cleanup{child, toParent[0], toChild[1]};
    // Without this wait the opener could reach the lock before the child does, and the test would
    // prove nothing.
    ASSERT_TRUE(ForkedChild::awaitByte(toParent[0])) << "the other process did not take the transition lock";
    std::atomic<bool> ran{false};
    std::thread opener([&] {
        registrar->withTransitionReservation([&](const DomainTransitionReservationRef&) { ran = true; });
    });
    // Gives the opener time to get past the lock if it could.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ran) << "the other process holds the transition lock";
    const bool released = ::write(toChild[1], "r", 1) == 1;
    // Stays an EXPECT until the opener is joined: an early return here would destroy a joinable
    // `std::thread`, which terminates the program.
    EXPECT_TRUE(released);
    const auto status = ForkedChild::waitForProcess(child);  // bounded: ends the child when it overruns
    cleanup.waited = true;
    opener.join();
    ASSERT_TRUE(released);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(ran);
}

TEST_F(TransitionReservation, OpeningFailuresNeverRunTheOperation) {
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> container;
        FileProviderLifecycleLease::LeaseError expected;
    };
    // Without a container there is no place for a lock file. With a missing directory the open
    // fails with ENOENT, and the error carries that errno.
    const std::vector<Case> cases = {
        {"no control container", std::nullopt, FileProviderLifecycleLease::LeaseError::appGroupUnavailable()},
        {"missing container directory", temp / "absent", FileProviderLifecycleLease::LeaseError::lockFailed(ENOENT)},
    };
    for (const auto& c : cases) {
        // A copy of the fixture's environment in which only the container differs, so the expected
        // error can come from nothing else.
        auto environment = registrarEnvironment();
        environment.controlContainer = c.container;
        DomainRegistrar other(environment);
        bool ran = false;
        try {
            other.withTransitionReservation([&](const DomainTransitionReservationRef&) { ran = true; });
            ADD_FAILURE() << c.name;
        } catch (const FileProviderLifecycleLease::LeaseError& error) {
            EXPECT_EQ(error, c.expected) << c.name;
        }
        EXPECT_FALSE(ran) << c.name;
    }
}

TEST_F(TransitionReservation, ALockFileThatIsALinkIsRefused) {
    // The link points to a file that does not exist. Following it with O_CREAT would create
    // `elsewhere`, which the final check rules out. ELOOP is what open reports for a link as last
    // component under O_NOFOLLOW.
    std::filesystem::create_symlink(temp / "elsewhere", transitionLock());
    try {
        registrar->openTransitionReservation();
        ADD_FAILURE();
    } catch (const FileProviderLifecycleLease::LeaseError& error) {
        EXPECT_EQ(error, FileProviderLifecycleLease::LeaseError::lockFailed(ELOOP));
    }
    EXPECT_FALSE(std::filesystem::exists(temp / "elsewhere"));
}

}  // namespace
}  // namespace orvel::sync_model::domain_transition_reservation_tests
