/*
 * Tests the lock leases that keep processes apart around a control container, both between
 * processes and within one. A child process takes a lease under a registered role and signals
 * ready; the parent then tries its own request, turns the result into a comparable outcome, and
 * releases the child. Because the parent waits for ready first, each conflict is staged and not
 * left to timing. Further tests cover lease lifetime, lock file modes, failure errors, the
 * conditions for shared leases, and the order in which the mutation lock and the alias store's
 * lock are taken.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>
#include <variant>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLease.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DurableFileTesting.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/LeaseTesting.hpp"

namespace orvel::sync_model::file_provider_leases_tests {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using test_support::ForkedChild;
using testing::hasBlockedFlockWaiter;
using testing::isLockedElsewhere;
using testing::LeaseContainers;
using testing::modeOf;
using testing::openDescriptorCount;
using testing::plantFile;
using Lifecycle = FileProviderLifecycleLease;
using Mutation = FileProviderMutationLease;
using LifecycleCase = FileProviderLifecycleLeaseError::Case;
using MutationCase = FileProviderMutationLeaseError::Case;

// The identity that activate writes and that acquire passes for a shared lifecycle lease. The two
// must match exactly, or that lease is refused with migrationPending.
constexpr const char* kRuntime = "runtime-7f3e";
constexpr const char* kToken = "3f2b8c1a-9d4e-4f60-8a7b-1c2d3e4f5a6b";

// The six acquisitions of the lock table.
enum class Kind { lifecycleShared, lifecycleExclusive, transition, hostProcess, mutationShared, mutationExclusive };

// These texts appear in failure messages and are also built into the names of the parameterised
// tests, so changing one renames tests.
const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::lifecycleShared: return "lifecycle shared";
        case Kind::lifecycleExclusive: return "lifecycle exclusive";
        case Kind::transition: return "transition";
        case Kind::hostProcess: return "host process";
        case Kind::mutationShared: return "mutation shared";
        case Kind::mutationExclusive: return "mutation exclusive";
    }
    return "?";
}

// Kinds conflict only when they map to the same file here. Shared and exclusive lifecycle use one
// file, the two mutation kinds another, while transition and host process have one each: four
// files for six kinds.
std::string_view lockNameOf(Kind kind) {
    switch (kind) {
        case Kind::lifecycleShared:
        case Kind::lifecycleExclusive: return Lifecycle::lifecycleLockName;
        case Kind::transition: return Lifecycle::transitionLockName;
        case Kind::hostProcess: return Lifecycle::hostProcessLockName;
        case Kind::mutationShared:
        case Kind::mutationExclusive: break;
    }
    return Mutation::mutationLockName;
}

using AnyLease = std::shared_ptr<void>;

// Takes the lease of `kind`; errors propagate.
AnyLease acquire(Kind kind, const std::optional<fs::path>& container) {
    // The shared_ptr<void> keeps the deleter of the concrete lease type, so dropping the last
    // pointer runs the right destructor. A caller that ignores the result gives the lease up at
    // the end of that statement, which many tests here use to try an acquisition without keeping
    // it.
    switch (kind) {
        case Kind::lifecycleShared: return std::make_shared<Lifecycle>(Lifecycle::acquireShared(kRuntime, container));
        case Kind::lifecycleExclusive: return std::make_shared<Lifecycle>(Lifecycle::acquireExclusive(container));
        case Kind::transition: return std::make_shared<Lifecycle>(Lifecycle::acquireTransitionExclusive(container));
        case Kind::hostProcess: return std::make_shared<Lifecycle>(Lifecycle::acquireHostProcessExclusive(container));
        case Kind::mutationShared: return std::make_shared<Mutation>(Mutation::acquireShared(container));
        case Kind::mutationExclusive: return std::make_shared<Mutation>(Mutation::acquireExclusive(container));
    }
    return nullptr;
}

// The other process: holds the lease of a kind (argument 0, its number) in a
// control container (argument 1) until it is released.
const ForkedChild::RegisterRole holdLease(
    "hold lease", [](const ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        // The kind crosses the process boundary as a decimal number, so both sides rely on the
        // same enumerator order. The lease must stay a named local: it lives until the role
        // returns, and so covers the whole wait for the release.
        AnyLease lease = acquire(static_cast<Kind>(std::stoi(arguments.at(0))), fs::path(arguments.at(1)));
        // Sent after the acquisition has returned, so a parent that sees ready knows the lock is
        // held.
        channel.ready();
        channel.awaitRelease();
        return 0;
    });

// What an acquisition gave: held, or the case of the error it threw.
using Outcome = std::variant<std::monostate, LifecycleCase, MutationCase>;

// Reduces an attempt to a value that EXPECT_EQ can compare: monostate for success, otherwise the
// case of the lease error. The errno of a lock failure is lost here, so the test of those failures
// catches the errors itself. Exceptions of other types pass through.
Outcome outcomeOf(const std::function<void()>& body) {
    try {
        body();
        return std::monostate{};
    } catch (const FileProviderLifecycleLeaseError& error) {
        return error.errorCase();
    } catch (const FileProviderMutationLeaseError& error) {
        return error.errorCase();
    }
}

// Admitted and refused both answer while the other process still holds its lease, with success or
// an error. A waiting request gives no answer until that lease is released, and then succeeds.
enum class Expect { admitted, refused, waits };

struct LockRow {
    Kind held;       // in the other process
    Kind requested;  // here
    Expect expect;
};

class LockTable : public ::testing::TestWithParam<LockRow> {};

TEST_P(LockTable, AcrossProcesses) {
    const LockRow row = GetParam();
    LeaseContainers containers;
    // Must come before the child starts: a shared lifecycle lease, whether held by the child or
    // requested here, needs an active control state for this identity.
    containers.activate(kRuntime);
    ForkedChild holder("hold lease", {std::to_string(static_cast<int>(row.held)), containers.control.string()});
    ASSERT_TRUE(holder.awaitReady());

    // Admitted and refused requests answer without waiting: the request runs
    // on its own thread, and one still parked behind the other process fails
    // the row (the holder's release then frees it).
    const auto withoutWaiting = [&](const Outcome& expected) {
        std::atomic<bool> answered{false};
        Outcome outcome;
        std::thread requester([&] {
            outcome = outcomeOf([&] { acquire(row.requested, containers.controlURL); });
            answered = true;
        });
        // EXPECT and not ASSERT, because ASSERT would return from the lambda with the thread still
        // joinable, and destroying a joinable std::thread ends the program.
        EXPECT_TRUE(eventually([&] { return answered.load(); })) << "the request waited";
        if (!answered) holder.release();
        // The join also makes the plain outcome variable readable here without a lock, since the
        // requester has finished writing it.
        requester.join();
        EXPECT_EQ(outcome, expected);
    };
    switch (row.expect) {
        case Expect::admitted:
            withoutWaiting(Outcome{});
            break;
        // The expected error follows the lock file of the request. A refused mutation request
        // reports reprojectionPending; a refused lifecycle or host process request reports
        // migrationPending.
        case Expect::refused:
            // Returns at once although the other process still holds its lease.
            withoutWaiting(lockNameOf(row.requested) == Mutation::mutationLockName
                               ? Outcome{MutationCase::reprojectionPending}
                               : Outcome{LifecycleCase::migrationPending});
            break;
        case Expect::waits: {
            const fs::path lockFile = containers.lockFile(lockNameOf(row.requested));
            std::atomic<bool> acquired{false};
            Outcome outcome;
            std::thread waiter([&] {
                outcome = outcomeOf([&] { acquire(row.requested, containers.controlURL); });
                acquired = true;
            });
            // The request is parked in the kernel behind the other process.
            EXPECT_TRUE(eventually([&] { return hasBlockedFlockWaiter(lockFile); }));
            // Checked after the kernel shows a blocked waiter, so false here means the request is
            // parked and not merely late in starting.
            EXPECT_FALSE(acquired.load());
            // Has to precede the join: the waiter cannot finish while the child keeps the lock,
            // and joining first would hang the test.
            holder.release();
            waiter.join();
            EXPECT_EQ(outcome, Outcome{});
            break;
        }
    }
    holder.release();
    // Exit code 0 is what the role returns after its wait, so it also shows that the child
    // acquired its lease without an exception.
    EXPECT_EQ(holder.wait(), 0);
}

// Each row reads held, requested, expected. The lifecycle and mutation locks behave alike: a
// shared request against an exclusive holder is refused at once, while an exclusive request waits
// for any holder. A second host process is refused where a second transition waits. Rows that pair
// different lock files, such as transition held and lifecycle exclusive requested, show that the
// locks are independent.
INSTANTIATE_TEST_SUITE_P(
    FileProviderLeases, LockTable,
    ::testing::Values(LockRow{Kind::lifecycleExclusive, Kind::lifecycleShared, Expect::refused},
                      LockRow{Kind::lifecycleShared, Kind::lifecycleShared, Expect::admitted},
                      LockRow{Kind::lifecycleShared, Kind::lifecycleExclusive, Expect::waits},
                      LockRow{Kind::lifecycleExclusive, Kind::lifecycleExclusive, Expect::waits},
                      LockRow{Kind::transition, Kind::transition, Expect::waits},
                      LockRow{Kind::transition, Kind::lifecycleExclusive, Expect::admitted},
                      LockRow{Kind::hostProcess, Kind::hostProcess, Expect::refused},
                      LockRow{Kind::lifecycleExclusive, Kind::hostProcess, Expect::admitted},
                      LockRow{Kind::mutationExclusive, Kind::mutationShared, Expect::refused},
                      LockRow{Kind::mutationShared, Kind::mutationShared, Expect::admitted},
                      LockRow{Kind::mutationShared, Kind::mutationExclusive, Expect::waits},
                      LockRow{Kind::mutationExclusive, Kind::mutationExclusive, Expect::waits},
                      LockRow{Kind::lifecycleExclusive, Kind::mutationShared, Expect::admitted}),
    [](const ::testing::TestParamInfo<LockRow>& info) {
        std::string name = std::string(nameOf(info.param.held)) + " held, " + nameOf(info.param.requested) +
                           (info.param.expect == Expect::admitted  ? " admitted"
                            : info.param.expect == Expect::refused ? " refused"
                                                                   : " waits");
        // Test names may hold only letters, digits and underscores. The first row gives "lifecycle
        // exclusive held, lifecycle shared refused", which becomes
        // "lifecycle_exclusive_held__lifecycle_shared_refused", the comma and the space each
        // turning into an underscore.
        for (char& c : name) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char may have.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(FileProviderLeases, AProcessThatEndsReleasesItsLocks) {
    LeaseContainers containers;
    {
        ForkedChild app("hold lease",
                        {std::to_string(static_cast<int>(Kind::hostProcess)), containers.control.string()});
        ASSERT_TRUE(app.awaitReady());
        EXPECT_EQ(outcomeOf([&] { Lifecycle::acquireHostProcessExclusive(containers.controlURL); }),
                  Outcome{LifecycleCase::migrationPending});
        // The destructor kills the child while it holds the lock.
    }
    // The child was never told to release, so its lease destructor did not run. The lock is free
    // because the kernel closes the descriptors of a process that ends.
    EXPECT_EQ(outcomeOf([&] { Lifecycle::acquireHostProcessExclusive(containers.controlURL); }), Outcome{});
}

TEST(FileProviderLeases, TwoLeasesOfOneProcessConflict) {
    LeaseContainers containers;
    // Kept in a variable so that it is still held during the next attempt. An flock lock belongs
    // to the open file, not to the process, so a second open of the same lock file conflicts even
    // here.
    auto host = Lifecycle::acquireHostProcessExclusive(containers.controlURL);
    EXPECT_EQ(outcomeOf([&] { Lifecycle::acquireHostProcessExclusive(containers.controlURL); }),
              Outcome{LifecycleCase::migrationPending});
    auto reprojection = Mutation::acquireExclusive(containers.controlURL);
    EXPECT_EQ(outcomeOf([&] { Mutation::acquireShared(containers.controlURL); }),
              Outcome{MutationCase::reprojectionPending});
}

// The descriptor of a lease of either type.
int descriptorOf(Kind kind, const AnyLease& lease) {
    // The cast from void is unchecked, so the kind must be the one the lease was acquired with.
    return kind == Kind::mutationShared || kind == Kind::mutationExclusive
               ? std::static_pointer_cast<Mutation>(lease)->descriptor()
               : std::static_pointer_cast<Lifecycle>(lease)->descriptor();
}

// Moves the lease of `kind` out of `lease` into a new object.
AnyLease movedOut(Kind kind, const AnyLease& lease) {
    // Moves from the object and not from the pointer. The caller's pointer still refers to the
    // moved-from lease, whose descriptor the test then inspects.
    if (kind == Kind::mutationShared || kind == Kind::mutationExclusive) {
        return std::make_shared<Mutation>(std::move(*std::static_pointer_cast<Mutation>(lease)));
    }
    return std::make_shared<Lifecycle>(std::move(*std::static_pointer_cast<Lifecycle>(lease)));
}

TEST(FileProviderLeases, TheLeaseHoldsItsLockForExactlyItsLifetime) {
    for (Kind kind : {Kind::lifecycleShared, Kind::lifecycleExclusive, Kind::transition, Kind::hostProcess,
                      Kind::mutationShared, Kind::mutationExclusive}) {
        LeaseContainers containers;
        containers.activate(kRuntime);
        const fs::path lockFile = containers.lockFile(lockNameOf(kind));
        // Counted before the acquisition, as the baseline for two checks: one more descriptor
        // while the lease is held, even after the move, and the same number again at the end.
        const std::size_t descriptors = openDescriptorCount();
        // Declared outside the inner scope so that the duplicate outlives the lease.
        int duplicate = -1;
        {
            AnyLease lease = acquire(kind, containers.controlURL);
            EXPECT_GE(descriptorOf(kind, lease), 0) << nameOf(kind);
            EXPECT_TRUE(isLockedElsewhere(lockFile)) << nameOf(kind);
            // A move hands the held lock over: the moved-from lease is released
            // (-1) without unlocking, the new one holds it.
            AnyLease moved = movedOut(kind, lease);
            EXPECT_EQ(descriptorOf(kind, lease), -1) << nameOf(kind);
            EXPECT_GE(descriptorOf(kind, moved), 0) << nameOf(kind);
            lease.reset();
            EXPECT_TRUE(isLockedElsewhere(lockFile)) << nameOf(kind);
            EXPECT_EQ(openDescriptorCount(), descriptors + 1) << nameOf(kind);
            // A second descriptor of the same open file keeps it open past
            // the lease: only an explicit unlock before the close frees it.
            duplicate = ::dup(descriptorOf(kind, moved));
            ASSERT_GE(duplicate, 0);
        }
        // Must run before the duplicate is closed. Closing the last descriptor would free the lock
        // as well, and a lease that forgot to unlock would then go unnoticed.
        EXPECT_FALSE(isLockedElsewhere(lockFile)) << nameOf(kind) << ": released by the close alone";
        ::close(duplicate);
        EXPECT_EQ(openDescriptorCount(), descriptors) << nameOf(kind);
        // The file stays after the release. If it were deleted, one process could hold a lock on
        // the removed file while another locked a new file of the same name.
        EXPECT_TRUE(fs::exists(lockFile)) << nameOf(kind);
    }
    // The loop sees the leases through untyped pointers, so the accessors of the mutation lease
    // are checked separately. The exclusive lease gets its own scope because the shared request
    // after it would be refused while it is held.
    LeaseContainers containers;
    {
        auto lease = Mutation::acquireExclusive(containers.controlURL);
        EXPECT_TRUE(lease.exclusive());
        EXPECT_EQ(lease.containerURL(), containers.control);
    }
    auto lease = Mutation::acquireShared(containers.controlURL);
    EXPECT_FALSE(lease.exclusive());
    EXPECT_EQ(lease.containerURL(), containers.control);
}

TEST(FileProviderLeases, LockFilesStayWithMode0600) {
    LeaseContainers containers;
    // With a umask of 0 the system removes no permission bits, so a lock file created with too
    // wide a mode would show it in the check below.
    testing::ScopedUmask umask(0);
    // A lock file found with another mode gets 0600 again at acquisition.
    plantFile(containers.lockFile(Lifecycle::transitionLockName), "", 0644);
    containers.activate(kRuntime);
    for (Kind kind : {Kind::lifecycleShared, Kind::lifecycleExclusive, Kind::transition, Kind::hostProcess,
                      Kind::mutationShared, Kind::mutationExclusive}) {
        // Each lease ends inside the lambda, so the next kind finds its lock free although some
        // kinds share a file.
        EXPECT_EQ(outcomeOf([&] { acquire(kind, containers.controlURL); }), Outcome{}) << nameOf(kind);
    }
    for (std::string_view name : {Lifecycle::lifecycleLockName, Lifecycle::transitionLockName,
                                  Lifecycle::hostProcessLockName, Mutation::mutationLockName}) {
        const fs::path file = containers.lockFile(name);
        EXPECT_TRUE(fs::is_regular_file(file)) << name;
        EXPECT_EQ(fs::file_size(file), 0u) << name;
        EXPECT_EQ(modeOf(file), 0600u) << name;
        EXPECT_FALSE(isLockedElsewhere(file)) << name;
    }
    // The literal names are checked because processes exclude each other only when they open the
    // same file. A process with a changed name would lock a different file and meet no conflict.
    EXPECT_EQ(Lifecycle::lifecycleLockName, ".quillbank-file-provider-lifecycle.lock");
    EXPECT_EQ(Lifecycle::transitionLockName, ".quillbank-file-provider-transition.lock");
    EXPECT_EQ(Lifecycle::hostProcessLockName, ".quillbank-file-provider-host-process.lock");
    EXPECT_EQ(Mutation::mutationLockName, ".quillbank-file-provider-mutation.lock");
}

TEST(FileProviderLeases, WithoutAContainerNothingIsOpened) {
    const std::size_t descriptors = openDescriptorCount();
    for (Kind kind : {Kind::lifecycleShared, Kind::lifecycleExclusive, Kind::transition, Kind::hostProcess}) {
        // No control state exists either, yet the shared lifecycle request reports the missing
        // container and not migrationPending.
        EXPECT_EQ(outcomeOf([&] { acquire(kind, std::nullopt); }), Outcome{LifecycleCase::appGroupUnavailable})
            << nameOf(kind);
    }
    for (Kind kind : {Kind::mutationShared, Kind::mutationExclusive}) {
        EXPECT_EQ(outcomeOf([&] { acquire(kind, std::nullopt); }), Outcome{MutationCase::appGroupUnavailable})
            << nameOf(kind);
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST(FileProviderLeases, LockFailuresCarryTheErrnoAndLeaveNothingOpen) {
    // plant receives the containers and the path of the lock file about to be used, and spoils
    // that path so that opening it fails with errnoValue.
    struct Case {
        const char* name;
        std::function<void(const LeaseContainers&, const fs::path&)> plant;
        int errnoValue;
    };
    const std::vector<Case> cases = {
        {"missing container", [](const LeaseContainers& c, const fs::path&) { fs::remove_all(c.control); }, ENOENT},
        {"directory under the name", [](const LeaseContainers&, const fs::path& f) { fs::create_directory(f); },
         EISDIR},
        {"symbolic link under the name",
         [](const LeaseContainers& c, const fs::path& f) { fs::create_symlink(c.group / "elsewhere", f); }, ELOOP},
    };
    for (const auto& c : cases) {
        // One kind for each of three lock files, which together cover both error types.
        for (Kind kind : {Kind::lifecycleExclusive, Kind::hostProcess, Kind::mutationShared}) {
            LeaseContainers containers;
            containers.activate(kRuntime);
            c.plant(containers, containers.lockFile(lockNameOf(kind)));
            // Taken after the obstacle is in place, so the later comparison covers the failed
            // acquisition alone.
            const std::size_t descriptors = openDescriptorCount();
            try {
                acquire(kind, containers.controlURL);
                ADD_FAILURE() << c.name << ", " << nameOf(kind) << ": acquired";
            } catch (const FileProviderLifecycleLeaseError& error) {
                EXPECT_EQ(error, FileProviderLifecycleLeaseError::lockFailed(c.errnoValue)) << c.name;
                // The text carries the number, not the symbol: for the missing container, ENOENT
                // is 2 and the message is "lockFailed(errno: 2)".
                EXPECT_EQ(std::string(error.what()), "lockFailed(errno: " + std::to_string(c.errnoValue) + ")");
            } catch (const FileProviderMutationLeaseError& error) {
                EXPECT_EQ(error, FileProviderMutationLeaseError::lockFailed(c.errnoValue)) << c.name;
            }
            EXPECT_EQ(openDescriptorCount(), descriptors) << c.name;
            // The planted link points to this path, which does not exist. An open that followed
            // the link and created its target would leave a file here.
            EXPECT_FALSE(fs::exists(containers.group / "elsewhere")) << c.name;
        }
    }
}

TEST(FileProviderLeases, SharedLifecycleAdmitsOnlyTheActiveRuntimeIdentityExactly) {
    struct Case {
        const char* name;
        std::optional<FileProviderControlState> state;
        bool admitted;
    };
    // The same in each state, so that just the identity and the active flag differ between the
    // cases.
    const std::string epoch = "0b6f2a9e-1c3d-4e5f-8a7b-9c0d1e2f3a4b";
    const std::vector<Case> cases = {
        {"no control state", std::nullopt, false},
        {"deactivated", FileProviderControlState{epoch, std::string(kRuntime), false}, false},
        {"active without identity", FileProviderControlState{epoch, std::nullopt, true}, false},
        {"identity in other letter case", FileProviderControlState{epoch, std::string("RUNTIME-7F3E"), true}, false},
        {"another identity", FileProviderControlState{epoch, std::string("runtime-0000"), true}, false},
        {"identity with a trailing space", FileProviderControlState{epoch, std::string(kRuntime) + " ", true}, false},
        {"active for this identity", FileProviderControlState{epoch, std::string(kRuntime), true}, true},
    };
    for (const auto& c : cases) {
        LeaseContainers containers;
        // The first case writes no state at all, which must refuse the lease just as a deactivated
        // state does.
        if (c.state) containers.writeState(*c.state);
        const Outcome outcome = outcomeOf([&] { Lifecycle::acquireShared(kRuntime, containers.controlURL); });
        EXPECT_EQ(outcome, c.admitted ? Outcome{} : Outcome{LifecycleCase::migrationPending}) << c.name;
        // A refused lease released its lock at once.
        EXPECT_FALSE(isLockedElsewhere(containers.lockFile(Lifecycle::lifecycleLockName))) << c.name;
    }
}

TEST(FileProviderLeases, SharedMutationIsRefusedWhileAReprojectionIsPending) {
    for (std::string_view marker : {ProjectionRefreshRequest::preparingName, ProjectionRefreshRequest::activeName}) {
        LeaseContainers containers;
        // The content is deliberately not a valid token: the presence of the marker is enough to
        // refuse a shared lease.
        plantFile(containers.marker(marker), "not a token");
        const std::size_t descriptors = openDescriptorCount();
        EXPECT_EQ(outcomeOf([&] { Mutation::acquireShared(containers.controlURL); }),
                  Outcome{MutationCase::reprojectionPending})
            << marker;
        // The refusal must leave the lock free, or the exclusive request below would wait.
        EXPECT_FALSE(isLockedElsewhere(containers.lockFile(Mutation::mutationLockName))) << marker;
        EXPECT_EQ(openDescriptorCount(), descriptors);
        // The exclusive lease checks no marker.
        EXPECT_EQ(outcomeOf([&] { Mutation::acquireExclusive(containers.controlURL); }), Outcome{}) << marker;
    }
    // Request and claim alone do not refuse mutations.
    LeaseContainers containers;
    ProjectionRefreshRequest::request(containers.controlURL);
    ASSERT_TRUE(ProjectionRefreshRequest::claim(containers.controlURL));
    EXPECT_EQ(outcomeOf([&] { Mutation::acquireShared(containers.controlURL); }), Outcome{});
}

// The other process: holds the leases of the kinds in arguments 1 and on, in
// the control container of argument 0, until it is released.
const ForkedChild::RegisterRole holdLeases(
    "hold leases", [](const ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        // The vector keeps the leases alive until the role returns. The kinds passed in must use
        // different lock files, since two leases of one process conflict with each other.
        std::vector<AnyLease> leases;
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            leases.push_back(acquire(static_cast<Kind>(std::stoi(arguments[i])), fs::path(arguments.at(0))));
        }
        channel.ready();
        channel.awaitRelease();
        return 0;
    });

// The other process: holds the callback alias store's file lock in the main
// group container of argument 0 until it is released.
const ForkedChild::RegisterRole holdAliasStoreLock(
    "hold alias store lock", [](const ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        const fs::path file = fs::path(arguments.at(0)) / std::string(FileProviderCallbackAliasStoreFile::lockFileName);
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The lock is taken directly with flock, without going through the alias store. The
        // descriptor is left open so that the lock lasts until the process ends. Code 2 tells a
        // failed setup from the normal 0.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
        channel.ready();
        channel.awaitRelease();
        return 0;
    });

// The alias store takes no lock of the control container: with every one of
// them held exclusive by another process, its operations run without waiting.
TEST(FileProviderLeases, AliasStoreOperationsTakeNoControlLock) {
    LeaseContainers containers;
    // One exclusive kind for each of the four control lock files, so an operation that used any of
    // them would be refused or would wait.
    ForkedChild holder("hold leases",
                       {containers.control.string(), std::to_string(static_cast<int>(Kind::lifecycleExclusive)),
                        std::to_string(static_cast<int>(Kind::transition)),
                        std::to_string(static_cast<int>(Kind::hostProcess)),
                        std::to_string(static_cast<int>(Kind::mutationExclusive))});
    ASSERT_TRUE(holder.awaitReady());
    std::atomic<bool> done{false};
    bool staged = false;
    bool promoted = false;
    std::thread store([&] {
        FileProviderCallbackAliasStore::reset(containers.groupURL);
        staged = FileProviderCallbackAliasStore::stageAuthoritativeImport(
            {{"item:" + std::string(64, 'a'), "r1"}}, kToken, "scan", "gen", "anchor", true, containers.groupURL);
        // Promotion is given the same token, scan, generation and anchor strings as the staging
        // before it.
        promoted = FileProviderCallbackAliasStore::promoteAuthoritativeImport(kToken, "scan", "gen", "anchor",
                                                                              containers.groupURL);
        done = true;
    });
    EXPECT_TRUE(eventually([&] { return done.load(); })) << "an alias store operation waited on a control lock";
    // Reached with done unset when the store is stuck on a control lock. The release lets it
    // finish, since the join below would otherwise never return.
    if (!done) holder.release();
    store.join();
    EXPECT_TRUE(staged);
    EXPECT_TRUE(promoted);
    holder.release();
    EXPECT_EQ(holder.wait(), 0);
}

// Lock order: the exclusive mutation lease first, the alias store's lock
// inside it. Staging under the lease waits for the store's file lock while
// keeping mutations out.
TEST(FileProviderLeases, StagingTakesTheAliasStoreLockInsideTheMutationLease) {
    LeaseContainers containers;
    auto lease = Mutation::acquireExclusive(containers.controlURL, containers.environment());
    // The token comes from the prepare step, and the same one is used to activate the reprojection
    // and then to stage under it.
    const std::string token = lease.prepareReprojection().token;
    lease.activateReprojection(token);

    ForkedChild aliasHolder("hold alias store lock", {containers.group.string()});
    ASSERT_TRUE(aliasHolder.awaitReady());
    std::atomic<bool> done{false};
    bool staged = false;
    std::thread stager([&] {
        staged = lease.stageAuthoritativeReceipts({{"item:" + std::string(64, 'b'), "r2"}}, token, "scan", "gen",
                                                  "anchor", true, containers.groupURL);
        done = true;
    });
    const fs::path aliasLock = containers.group / std::string(FileProviderCallbackAliasStoreFile::lockFileName);
    // The blocked waiter on the alias file shows how far the staging has got. The two checks that
    // follow must come before the release: the staging is unfinished, and the mutation lock is
    // held at that very moment.
    EXPECT_TRUE(eventually([&] { return hasBlockedFlockWaiter(aliasLock); }));
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(isLockedElsewhere(containers.lockFile(Mutation::mutationLockName)));
    aliasHolder.release();
    stager.join();
    EXPECT_TRUE(staged);
    EXPECT_EQ(aliasHolder.wait(), 0);
}

TEST(FileProviderLeases, ErrorTexts) {
    EXPECT_STREQ(FileProviderLifecycleLeaseError::migrationPending().what(), "migrationPending");
    EXPECT_STREQ(FileProviderLifecycleLeaseError::appGroupUnavailable().what(), "appGroupUnavailable");
    EXPECT_STREQ(FileProviderMutationLeaseError::reprojectionPending().what(), "reprojectionPending");
    EXPECT_STREQ(FileProviderMutationLeaseError::exclusiveLeaseRequired().what(), "exclusiveLeaseRequired");
    EXPECT_STREQ(FileProviderMutationLeaseError::lockFailed(EACCES).what(), "lockFailed(errno: 13)");
    // Comparison includes the errno and not just the case, which gives the lockFailed checks of
    // the failure test their force.
    EXPECT_NE(FileProviderMutationLeaseError::lockFailed(EACCES), FileProviderMutationLeaseError::lockFailed(EIO));
}

}  // namespace
}  // namespace orvel::sync_model::file_provider_leases_tests
