#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <stdexcept>
#include <vector>
#include <string>
#include <system_error>
#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include <gtest/gtest.h>

#include "TestSupport/TemporaryRoots.hpp"

namespace orvel::trusted_core_service {

// The friend of the store that the suites use: builds store objects over a
// temporary, non-production root and reaches their private members. Suites
// add the accessors they need at the end, in a block named after their topic.
struct TrustedUnifiedAuthorityStoreTestAccess {
    using Store = TrustedUnifiedAuthorityStore;
    using Dependencies = TrustedUnifiedAuthorityStore::Dependencies;

    // A configuration over `root` owned by the running user: created when
    // missing, not the production root, checkpoints every `interval` sequences.
    static TrustedUnifiedAuthorityConfiguration configuration(const std::filesystem::path& root,
                                                              std::int64_t interval = 128) {
        TrustedUnifiedAuthorityConfiguration c;
        c.rootURL = root;
        c.expectedOwnerID = static_cast<std::uint32_t>(::geteuid());
        c.createIfMissing = true;
        c.requireProductionRoot = false;
        c.checkpointInterval = interval;
        c.replayRetentionMilliseconds = 604800000;
        c.mountAdapterCodeIdentity = "adapter-1";
        c.hostOperatingSystemVersion = {15, 4, 0};
        return c;
    }

    // A store object with every field at its initial value; nothing is opened.
    static std::unique_ptr<Store> make(TrustedUnifiedAuthorityConfiguration configuration,
                                       Dependencies dependencies = {}) {
        return std::unique_ptr<Store>(new Store(std::move(configuration), std::move(dependencies)));
    }

    // A store object whose root, "journal" and "authority.lock" are created
    // when missing (0700, 0700, 0600) and opened, listed in its ownership in
    // the order root, journal, lock, as the store's own open leaves them. Its
    // state is not recovered.
    static std::unique_ptr<Store> openNonProduction(TrustedUnifiedAuthorityConfiguration configuration,
                                                    Dependencies dependencies = {}) {
        const std::filesystem::path root = configuration.rootURL;
        std::error_code ignored;
        if (!std::filesystem::exists(root, ignored)) {
            std::filesystem::create_directories(root);
            std::filesystem::permissions(root, std::filesystem::perms::owner_all);
        }
        auto store = make(std::move(configuration), std::move(dependencies));
        store->rootFD_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (store->rootFD_ < 0) throw std::system_error(errno, std::generic_category(), "open root");
        store->acquiredOwnership_.push_back(TrustedUnifiedAuthorityResource::rootDescriptor);
        if (::mkdirat(store->rootFD_, "journal", 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "mkdir journal");
        }
        store->journalFD_ = ::openat(store->rootFD_, "journal", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (store->journalFD_ < 0) throw std::system_error(errno, std::generic_category(), "open journal");
        store->acquiredOwnership_.push_back(TrustedUnifiedAuthorityResource::journalDescriptor);
        store->lockFD_ = ::openat(store->rootFD_, "authority.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (store->lockFD_ < 0) throw std::system_error(errno, std::generic_category(), "open lock");
        store->acquiredOwnership_.push_back(TrustedUnifiedAuthorityResource::lockDescriptor);
        return store;
    }

    static std::int32_t rootFD(const Store& store) { return store.rootFD_; }
    static std::int32_t journalFD(const Store& store) { return store.journalFD_; }
    static std::int32_t lockFD(const Store& store) { return store.lockFD_; }
    static const TrustedUnifiedRecoveredState& state(const Store& store) { return store.state_; }
    static const std::optional<TrustedUnifiedJournalHead>& head(const Store& store) { return store.head_; }
    static std::int64_t lastCheckpointSequence(const Store& store) { return store.lastCheckpointSequence_; }
    static bool poisoned(const Store& store) { return store.poisoned_; }
    static const std::string& lifecycleInstanceID(const Store& store) { return store.lifecycleInstanceID_; }
    static const std::vector<TrustedUnifiedAuthorityResource>& acquiredOwnership(const Store& store) {
        return store.acquiredOwnership_;
    }
    static bool protectedViewVerifierConfigured(const Store& store) { return store.protectedViewVerifierConfigured_; }
    static void verifyView(const Store& store, const TrustedUnifiedPublishedView& view,
                           const TrustedUnifiedProjectionSuccessor& successor) {
        store.protectedViewVerifier_(view, successor);
    }
    static std::int64_t now(const Store& store) { return store.now_(); }

    // --- Admission, scoped holds and lifecycle governance
    template <typename Body>
    static auto withAuthorityLock(Store& store, const std::string& operation, Body&& body,
                                  bool producesFailureProduct = true) {
        return store.withAuthorityLock(operation, producesFailureProduct, std::forward<Body>(body));
    }
    // The poisoning rule as an operation body begins with it (processLock held).
    static void failIfPoisoned(const Store& store) { store.failIfPoisoned(); }
    static void setPoisoned(Store& store, bool poisoned) {
        std::lock_guard guard(store.processLock_);
        store.poisoned_ = poisoned;
    }
    static std::int64_t admittedDepth(const Store& store) { return store.admittedDepth(); }
    static void setAdmittedDepth(const Store& store, std::int64_t depth) { store.setAdmittedDepth(depth); }
    static std::optional<std::int32_t> verifiedClosedDescriptor() { return Store::verifiedClosedDescriptor(); }
    static void installLifecycleHandler(Store& store,
                                        std::function<void(TrustedUnifiedAuthorityLifecyclePoint)> handler) {
        store.lifecycleBarrier_.install(std::move(handler));
    }
    static std::uint64_t admittedOperationTotal(Store& store) {
        std::lock_guard guard(store.lifecycleLock_);
        return store.admittedOperationTotal_;
    }
    static std::uint64_t nextLifecycleScopeID(Store& store) {
        std::lock_guard guard(store.lifecycleLock_);
        return store.nextLifecycleScopeID_;
    }
    static std::size_t admittedScopeCount(Store& store) {
        std::lock_guard guard(store.lifecycleLock_);
        return store.admittedScopeIDs_.size();
    }
    static std::exception_ptr concludeFailedInitialization(Store& store, std::exception_ptr error) {
        return store.concludeFailedInitialization(std::move(error));
    }

    // Configuration and decision validation.
    static void validateConfiguration(const TrustedUnifiedAuthorityConfiguration& configuration,
                                      const std::optional<TrustedUnifiedEnrollment>& bootstrapEnrollment) {
        Store::validateConfiguration(configuration, bootstrapEnrollment);
    }
    static TrustedUnifiedRecoveredStateChecks recoveredStateChecks(const Store& store) {
        return store.recoveredStateChecks();
    }

    // --- Legacy boundary
    static void validateLegacyBoundary(const Store& store, const TrustedUnifiedEnrollment& enrollment,
                                       const std::optional<TrustedUnifiedMigrationReceipt>& receipt,
                                       const TrustedUnifiedMigrationKeyring& keyring) {
        store.validateLegacyBoundary(enrollment, receipt, keyring);
    }

    // --- Journal commit and crash recovery
    static void commit(Store& store, const TrustedUnifiedJournalEvent& event, const std::string& operation) {
        store.commitLocked(event, operation);
    }
    static void recover(Store& store) { store.recoverLocked(); }
    static void pruneBefore(Store& store, std::int64_t checkpointSequence) {
        store.pruneJournalBeforeCheckpoint(checkpointSequence);
    }
    static TrustedUnifiedJournalEnvelope journalEnvelope(Store& store, std::int64_t sequence) {
        return store.journalEnvelope(sequence);
    }
    static void setHead(Store& store, std::optional<TrustedUnifiedJournalHead> head) { store.head_ = std::move(head); }
    // Places the object at a journal position without touching the disk, as
    // if it had recovered `state` with `head` and its newest checkpoint.
    static void setJournalPosition(Store& store, TrustedUnifiedRecoveredState state,
                                   std::optional<TrustedUnifiedJournalHead> head, std::int64_t lastCheckpoint) {
        store.state_ = std::move(state);
        store.head_ = std::move(head);
        store.lastCheckpointSequence_ = lastCheckpoint;
    }
    // The decide path's capacity checkpoint (compaction to the low-water marks).
    static void commitCapacityCheckpoint(Store& store, const std::string& operation, bool retireUnacknowledged) {
        store.commitCapacityCheckpointLocked(operation, retireUnacknowledged);
    }

    // --- Construction and enrolment bootstrap (accessors of that suite go below this line)

    // --- Replay and decisions (accessors of that suite go below this line)
    static TrustedUnifiedDecisionReceipt decideLocked(Store& store, const TrustedUnifiedDecision& decision) {
        std::lock_guard guard(store.processLock_);
        return store.decideLocked(decision);
    }
    static void retireUnacknowledgedReplies(TrustedUnifiedRecoveredState& state, std::int64_t sequence,
                                            std::size_t limit) {
        Store::retireUnacknowledgedReplies(state, sequence, limit);
    }

    // --- Projection receipts and views (accessors of that suite go below this line)

    // --- Mounts and leases (accessors of that suite go below this line)
};

namespace unified_authority_store_test_support {

// A store opened over a fresh temporary root whose fault injector fails at
// each point of `failing` (every time it is reached), with an optional
// failure sink and terminal cleanup callback.
struct InjectedStore {
    using Access = TrustedUnifiedAuthorityStoreTestAccess;

    explicit InjectedStore(std::vector<TrustedUnifiedAuthorityFailpoint> failing = {},
                           TrustedUnifiedAuthorityStore::FailureSink sink = {},
                           TrustedUnifiedAuthorityStore::TerminalCleanup terminalCleanup = {})
        : roots("orvel-unified-store") {
        Access::Dependencies dependencies;
        dependencies.faultInjector = [failing](TrustedUnifiedAuthorityFailpoint point) {
            for (const auto f : failing) {
                if (f == point) throw TrustedUnifiedAuthorityError::injectedFailure(point);
            }
        };
        dependencies.failureSink = std::move(sink);
        dependencies.terminalCleanup = std::move(terminalCleanup);
        store = Access::openNonProduction(Access::configuration(roots.folder() / "v2"), std::move(dependencies));
    }

    // Whether another open file description of the lock file can take the lock now.
    bool lockFileFree() const {
        const int other = ::open((roots.folder() / "v2" / "authority.lock").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(other, 0);
        const bool free = ::flock(other, LOCK_EX | LOCK_NB) == 0;
        if (!free) {
            EXPECT_EQ(errno, EWOULDBLOCK);
        }
        ::close(other);
        return free;
    }

    test_support::TemporaryRoots roots;
    std::unique_ptr<TrustedUnifiedAuthorityStore> store;
};

// --- Secure root and legacy walk: descriptors left open
// Descriptors open in this process right now (entries of /proc/self/fd).
inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace unified_authority_store_test_support

}  // namespace orvel::trusted_core_service
