/*
 * Sets up protected-core stores whose time, nonces and failures a test controls, and builds the
 * requests sent to them. Harness owns a directory tree, a clock and the store opened on them; its
 * durability hook throws at failAt while armed is set, which cuts a commit short. The request
 * builders take their fields from the enrolment the stores open with by default and mint
 * identifiers relative to kOpsNow, where the clock starts, so an unchanged request is admitted.
 * wire turns the result of a call into a string to compare, and reopenOperations opens a tree
 * again once its store is closed.
 */
#pragma once

// What the tests of the protected core's operations share: a store on a
// settable clock and a counting nonce source, with a failure that can be armed
// at one durability point, the requests they send, and the outcome of a call
// as the wire would carry it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCoreTests/ProtectedCoreTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_core::protected_core_operations_testing {

namespace fs = std::filesystem;
namespace ipc = trusted_ipc;
using lifecycle_testing::lifecycleEnrollment;
using lifecycle_testing::lifecycleHash;
using lifecycle_testing::lifecycleRequestID;
using protected_core_testing::barrier;
using protected_core_testing::StoreTree;
using Point = TrustedProtectedDurabilityPoint;
using Store = TrustedProtectedAuthorityStore;

inline constexpr std::int64_t kOpsNow = 1'700'000'000'000;
inline constexpr std::int64_t kDay = 86'400'000;

class SettableClock final : public TrustedProtectedClock {
public:
    // `now`, or `later` once `readsBeforeLater` readings have been made.
    std::int64_t nowMilliseconds() const override {
        // With readsBeforeLater at 1, the first reading returns now and lowers the counter to 0;
        // the readings after it return later. The counter is mutable because it drops inside a
        // const method, and resetting the optional brings now back.
        if (readsBeforeLater) {
            if (*readsBeforeLater == 0) return later;
            --*readsBeforeLater;
        }
        return now;
    }
    std::int64_t now = kOpsNow;
    mutable std::optional<int> readsBeforeLater;
    std::int64_t later = 0;
};

// 32 bytes, different on every draw.
class CountingNonce final : public ipc::TrustedXPCNonceSource {
public:
    platform::crypto::Bytes nonce() override {
        platform::crypto::Bytes bytes(32, 0x5a);
        // The increment has to come first, as the next line reads the new value. Draw 1 begins
        // 0x01 0x00 and draw 300 begins 0x2c 0x01. A new source starts over at 1.
        bytes[0] = static_cast<std::uint8_t>(++draws_);
        bytes[1] = static_cast<std::uint8_t>(draws_ >> 8);
        return bytes;
    }

private:
    int draws_ = 0;
};

// The outcome of a call as its wire code ("invalid-request:field" for a
// field), a store error's case name, "ok" or "other".
template <typename Call>
std::string wire(Call&& call) {
    // The value the call returns is dropped. A failed ASSERT inside the call returns from it
    // without throwing, so it yields ok here, while GoogleTest records the failure itself.
    try {
        call();
        return "ok";
    } catch (const ipc::TrustedXPCError& error) {
        if (error.errorCase() == ipc::TrustedXPCError::Case::invalidRequest) {
            return "invalid-request:" + error.field();
        }
        return std::string(error.wireCode());
    } catch (const TrustedProtectedStoreError& error) {
        return TrustedProtectedStoreError::caseName(error.errorCase());
    } catch (...) {
        return "other";
    }
}

struct Harness {
    StoreTree tree;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    bool armed = false;
    Point failAt = Point::afterRecordRename;
    // Declared last and so destroyed first, while the tree, the clock and the flags its hook reads
    // still exist.
    std::unique_ptr<Store> store;

    explicit Harness(std::optional<TrustedProtectedEnrollment> enrollment = lifecycleEnrollment(),
                     TrustedProtectedHostVersion host = {15, 4, 0},
                     std::function<void(TrustedProtectedStoreConfiguration&)> configure = {}) {
        auto configuration = tree.configuration();
        if (configure) configure(configuration);
        store = std::make_unique<Store>(
            configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity), host,
            std::move(enrollment), std::make_shared<CountingNonce>(), clock,
            [this](std::string_view, Point point) {
                // The hook holds this, so the Harness must keep its address while the store lives.
                // armed starts as false, which lets the commits made during the opening pass.
                if (armed && point == failAt) throw TrustedProtectedStoreError::injectedFailure("stop");
            },
            barrier());
    }

    // Counts directory entries: a pending record left by a failed commit is included, and the
    // number falls when a checkpoint prunes the journal.
    std::size_t records() const { return test_support::namesIn(tree.root() / "journal").size(); }
};

inline ipc::TrustedXPCMountRequest mountRequest(char binding = 'b', const std::string& instance = "instance-1",
                                                std::int64_t minted = kOpsNow - 1000, char tail = 'a') {
    const auto enrollment = lifecycleEnrollment();
    ipc::TrustedXPCMountRequest request;
    request.sessionID = "session";
    request.peerSessionBindingHash = lifecycleHash(binding);
    // Equal arguments give an equal identifier, so calling this twice with the same values makes a
    // replay. A new request needs another minted or tail.
    request.requestID = lifecycleRequestID(minted, tail);
    request.accountID = enrollment.accountID;
    request.checkoutID = enrollment.checkoutID;
    request.mountInstanceID = instance;
    request.namespaceID = enrollment.namespaceID;
    request.operatingSystemVersion = "15.4";
    request.capabilityEvidenceHash = enrollment.capabilityEvidenceHash;
    return request;
}

inline ipc::TrustedXPCMountRebindRequest rebindRequest(const ipc::TrustedXPCMountAccess& access, char previous,
                                                       char next, char tail = 'c') {
    ipc::TrustedXPCMountRebindRequest request;
    request.peerSessionBindingHash = lifecycleHash(next);
    // The minting time is fixed, so a test that rebinds twice has to vary the tail or set
    // requestID itself.
    request.requestID = lifecycleRequestID(kOpsNow - 500, tail);
    request.mountID = access.mountID;
    request.mountIncarnationID = access.mountIncarnationID;
    request.rebindCapability = access.rebindCapability;
    request.previousPeerSessionBindingHash = lifecycleHash(previous);
    return request;
}

inline ipc::TrustedXPCAcquireRequest acquireRequest(const ipc::TrustedXPCMountAccess& access,
                                                    std::int64_t duration = 5000, char tail = 'a') {
    ipc::TrustedXPCAcquireRequest request;
    // The session is the one recorded in access. After a rebind the caller has to put the new
    // session there first.
    request.peerSessionBindingHash = access.activePeerSessionBindingHash;
    request.requestID = lifecycleRequestID(kOpsNow - 10, tail);
    request.mountID = access.mountID;
    request.expectedViewHash = lifecycleEnrollment().currentViewHash;
    request.leaseMilliseconds = duration;
    return request;
}

inline std::unique_ptr<Store> reopenOperations(const StoreTree& tree, TrustedProtectedDurabilityHook hook = {},
                                               std::int64_t interval = 256) {
    auto configuration = tree.configuration();
    configuration.checkpointIntervalRecords = interval;
    // Clock and nonce source are new: time is back at kOpsNow and the draws start over, wherever
    // the earlier store had got to.
    auto clock = std::make_shared<SettableClock>();
    return std::make_unique<Store>(configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity),
                                   TrustedProtectedHostVersion{15, 4, 0}, lifecycleEnrollment(),
                                   std::make_shared<CountingNonce>(), clock, std::move(hook), barrier());
}

inline std::string headBytes(const StoreTree& tree) { return test_support::readFile(tree.root() / "HEAD"); }

inline ipc::TrustedXPCRenewRequest renewRequest(const ipc::TrustedXPCMountAccess& access, const std::string& leaseID,
                                                std::int64_t minted, char tail, std::int64_t duration = 5000) {
    ipc::TrustedXPCRenewRequest request;
    request.peerSessionBindingHash = access.activePeerSessionBindingHash;
    request.requestID = lifecycleRequestID(minted, tail);
    request.mountID = access.mountID;
    request.leaseID = leaseID;
    request.leaseMilliseconds = duration;
    return request;
}

inline ipc::TrustedXPCReleaseRequest releaseRequest(const ipc::TrustedXPCMountAccess& access,
                                                    const std::string& leaseID, std::int64_t minted, char tail) {
    ipc::TrustedXPCReleaseRequest request;
    request.peerSessionBindingHash = access.activePeerSessionBindingHash;
    request.requestID = lifecycleRequestID(minted, tail);
    request.mountID = access.mountID;
    request.leaseID = leaseID;
    return request;
}

}  // namespace orvel::trusted_core::protected_core_operations_testing
