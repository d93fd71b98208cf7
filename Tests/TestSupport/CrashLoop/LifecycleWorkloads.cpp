// Workload of the first-generation lifecycle store (the legacy protected
// authority store): its bootstrap, then mounts and detaches journalled one
// record at a time, with the checkpoints the journal takes on the way.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"
#include "OrvelTrustedCoreTests/ProtectedCoreTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedLifecycleTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "TestSupport/CrashLoop/CrashLoopWorkload.hpp"

namespace orvel::test_support::crash_loop {

namespace lifecycle_workloads {

namespace tc = trusted_core;
namespace lt = trusted_core::lifecycle_testing;
using Store = tc::TrustedProtectedAuthorityStore;

// Replies are kept for the shortest retention the store allows, and the
// clock moves on by that much with every operation: a detached mount is
// retired a few operations later, so the live mounts stay below their cap
// and checkpoints compact retired ones away.
constexpr std::int64_t kRetention = tc::TrustedProtectedStoreFormat::minimumReplayRetentionMilliseconds;

std::int64_t timeOfOperation(std::uint64_t n) { return lt::kLifecycleNow + static_cast<std::int64_t>(n) * kRetention; }

// The time of the operation being performed.
class OperationClock final : public tc::TrustedProtectedClock {
public:
    std::int64_t nowMilliseconds() const override { return timeOfOperation(*operation); }
    std::shared_ptr<std::uint64_t> operation = std::make_shared<std::uint64_t>(0);
};

// The system root "system" (0755) holding "/stores" (0700), the parent of
// the store root "/stores/v1", as the suites' StoreTree lays it out.
fs::path systemRoot(const fs::path& storeFolder) { return storeFolder / "system"; }

std::unique_ptr<Store> openLifecycleStore(const fs::path& storeFolder, const std::shared_ptr<OperationClock>& clock) {
    if (::mkdir(systemRoot(storeFolder).c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "mkdir system root");
    }
    makePrivateDirectory(systemRoot(storeFolder) / "stores");
    auto configuration = tc::TrustedProtectedStoreConfiguration::injected("/stores/v1", tc::protected_core_testing::owner());
    configuration.systemRoot = systemRoot(storeFolder);
    configuration.replayRetentionMilliseconds = kRetention;
    return std::make_unique<Store>(configuration, "build-1", std::string(lt::kLifecycleCodeIdentity),
                                   tc::TrustedProtectedHostVersion{15, 4, 0}, lt::lifecycleEnrollment(),
                                   std::make_shared<trusted_ipc::TrustedSystemNonceSource>(),
                                   clock,
                                   [](std::string_view, tc::TrustedProtectedDurabilityPoint) {},
                                   tc::protected_core_testing::barrier());
}

// Operation 2j mounts instance j for session j; operation 2j + 1 detaches
// session j again, so that the live mounts stay below their capacity.
std::string sessionHash(std::uint64_t j) { return lt::lifecycleNumberedHash(j, 'b'); }
std::string mountRequestID(std::uint64_t j) {
    return lt::lifecycleNumberedRequestID(timeOfOperation(2 * j), j);
}
std::string lifecycleIdentity(std::uint64_t n) { return (n % 2 == 0 ? "mount " : "detach ") + std::to_string(n / 2); }

trusted_ipc::TrustedXPCMountRequest mountRequest(std::uint64_t j) {
    const auto enrollment = lt::lifecycleEnrollment();
    trusted_ipc::TrustedXPCMountRequest request;
    request.sessionID = "session-" + std::to_string(j);
    request.peerSessionBindingHash = sessionHash(j);
    request.requestID = mountRequestID(j);
    request.accountID = enrollment.accountID;
    request.checkoutID = enrollment.checkoutID;
    request.mountInstanceID = "instance-" + std::to_string(j);
    request.namespaceID = enrollment.namespaceID;
    request.operatingSystemVersion = "15.4";
    request.capabilityEvidenceHash = enrollment.capabilityEvidenceHash;
    return request;
}

void lifecycleWork(WorkSession& session) {
    const auto clock = std::make_shared<OperationClock>();
    *clock->operation = session.next();
    const auto store = openLifecycleStore(session.storeFolder(), clock);
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        *clock->operation = n;
        const std::uint64_t j = n / 2;
        if (n % 2 == 0) {
            // A mount that committed before the kill was detached by this
            // start, and its request cannot bind another session: it stands.
            if (!store->currentState().mountRequestIDs.contains(mountRequestID(j))) store->mount(mountRequest(j));
        } else {
            store->detach(sessionHash(j));
            require(!store->isPoisoned(), "the store was poisoned by the detach of session " + std::to_string(j));
        }
        session.acknowledge(lifecycleIdentity(n));
    }
}

void lifecycleCheck(const CheckContext& context) {
    if (!fs::exists(systemRoot(context.storeFolder()) / "stores" / "v1")) {
        require(context.acknowledged.empty(), "the store root is gone");
        return;
    }
    // The open recovers the journal and detaches the last run's sessions,
    // at the time of the operation that was running.
    const auto clock = std::make_shared<OperationClock>();
    *clock->operation = context.acknowledged.size();
    const auto store = openLifecycleStore(context.storeFolder(), clock);
    require(!store->isPoisoned(), "the reopened store is poisoned");
    const auto state = store->currentState();
    require(state.enrollment.has_value(), "the store has no enrolment");
    const std::uint64_t acknowledged = context.acknowledged.size();
    for (std::uint64_t n = 0; n < acknowledged; ++n) {
        require(context.acknowledged[n] == lifecycleIdentity(n),
                "acknowledgement " + std::to_string(n + 1) + " is '" + context.acknowledged[n] + "'");
    }
    // Every acknowledged mount is there, or retired and compacted away
    // below the replay floor, so that its request is refused for good.
    const std::uint64_t mounts = (acknowledged + 1) / 2;
    for (std::uint64_t j = 0; j < mounts; ++j) {
        const auto found = state.mountRequestIDs.find(mountRequestID(j));
        if (found == state.mountRequestIDs.end()) {
            const tc::TrustedProtectedReplayCursor cursor{timeOfOperation(2 * j), mountRequestID(j)};
            require(state.replayFloor && *state.replayFloor >= cursor,
                    "the acknowledged mount " + std::to_string(j) + " is gone above the replay floor");
            continue;
        }
        const auto mount = state.mounts.find(found->second);
        require(mount != state.mounts.end(), "the acknowledged mount " + std::to_string(j) + " has no state");
        require(!mount->second.activePeerSessionBindingHash,
                "mount " + std::to_string(j) + " kept a session of the last run");
    }
    // No mount beyond the one that was running.
    const bool running = acknowledged % 2 == 0;
    for (std::uint64_t j = mounts + (running ? 1 : 0); j < mounts + 8; ++j) {
        require(!state.mountRequestIDs.contains(mountRequestID(j)), "mount " + std::to_string(j) + " was never asked");
    }
    const auto head = store->currentHead();
    require(head.has_value() || acknowledged == 0, "the journal has no head");
}

// Replaces the store (its root and the bootstrap state beside it) by a
// freshly bootstrapped one, without the mounts.
void lifecycleCorrupt(const CheckContext& context) {
    const fs::path root = systemRoot(context.storeFolder());
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all);
    }
    fs::remove_all(root);
    openLifecycleStore(context.storeFolder(), std::make_shared<OperationClock>());
}

}  // namespace lifecycle_workloads

std::vector<Workload> lifecycleWorkloads() {
    using namespace lifecycle_workloads;
    return {
        {"legacy-lifecycle", "the bootstrap, then mounts and detaches journalled in the lifecycle store", 100000,
         lifecycleWork, lifecycleCheck, lifecycleCorrupt},
    };
}

}  // namespace orvel::test_support::crash_loop
