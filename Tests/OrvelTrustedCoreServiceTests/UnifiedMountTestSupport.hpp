#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"
#include "UnifiedJournalStoreTestSupport.hpp"
#include "UnifiedRecordTestSupport.hpp"

// An enrolled store on a temporary root with a fixed clock and distinct
// nonces, and the mount, lease and pin requests the mount and lease suites
// send it.
namespace orvel::trusted_core_service::unified_mount_test_support {

using Access = TrustedUnifiedAuthorityStoreTestAccess;
using Store = TrustedUnifiedAuthorityStore;
using unified_journal_store_test_support::JournalRoot;
using unified_record_test_support::repeated;

// The store's clock in every test, and the time of every request identifier.
inline constexpr std::int64_t kNow = 1750000000000;

// 32 different bytes on every call: the counter, then its seed byte.
class CountingNonceSource final : public trusted_ipc::TrustedXPCNonceSource {
public:
    explicit CountingNonceSource(std::uint8_t seed = 0) : seed_(seed) {}
    platform::crypto::Bytes nonce() override {
        platform::crypto::Bytes bytes(32, seed_);
        std::uint64_t value = ++count_;
        for (std::size_t i = 0; i < 8; ++i, value >>= 8) bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
        return bytes;
    }

private:
    std::uint8_t seed_;
    std::uint64_t count_ = 0;
};

inline std::string requestID(const std::string& seed) {
    return trusted_ipc::TrustedWireRequestID::minted(kNow, seed).rawValue();
}

// A connection's peer session binding hash.
inline std::string binding(char c) { return repeated(c); }

inline trusted_ipc::TrustedXPCMountRequest mountRequest(const std::string& seed, const std::string& peer,
                                                        const std::string& instance = "instance-1") {
    const auto enrollment = unified_record_test_support::boundEnrollment();
    trusted_ipc::TrustedXPCMountRequest request;
    request.sessionID = "session-1";
    request.peerSessionBindingHash = peer;
    request.requestID = requestID(seed);
    request.sequence = 1;
    request.accountID = enrollment.accountID;
    request.checkoutID = enrollment.checkoutID;
    request.mountInstanceID = instance;
    request.namespaceID = enrollment.namespaceID;
    request.operatingSystemVersion = "15.4";
    request.capabilityEvidenceHash = enrollment.capabilityEvidenceHash;
    return request;
}

template <typename Request>
Request sessionRequest(const std::string& seed, const std::string& peer) {
    Request request;
    request.sessionID = "session-1";
    request.peerSessionBindingHash = peer;
    request.requestID = requestID(seed);
    request.sequence = 1;
    return request;
}

inline trusted_ipc::TrustedXPCAcquireRequest acquireRequest(const std::string& seed, const std::string& peer,
                                                            const std::string& mountID,
                                                            std::int64_t leaseMilliseconds = 60000) {
    auto request = sessionRequest<trusted_ipc::TrustedXPCAcquireRequest>(seed, peer);
    request.mountID = mountID;
    request.expectedViewHash = unified_record_test_support::boundEnrollment().genesisViewHash;
    request.leaseMilliseconds = leaseMilliseconds;
    return request;
}

inline trusted_ipc::TrustedXPCRenewRequest renewRequest(const std::string& seed, const std::string& peer,
                                                        const std::string& mountID, const std::string& leaseID,
                                                        std::int64_t leaseMilliseconds = 60000) {
    auto request = sessionRequest<trusted_ipc::TrustedXPCRenewRequest>(seed, peer);
    request.mountID = mountID;
    request.leaseID = leaseID;
    request.leaseMilliseconds = leaseMilliseconds;
    return request;
}

inline trusted_ipc::TrustedXPCReleaseRequest releaseRequest(const std::string& seed, const std::string& peer,
                                                            const std::string& mountID, const std::string& leaseID) {
    auto request = sessionRequest<trusted_ipc::TrustedXPCReleaseRequest>(seed, peer);
    request.mountID = mountID;
    request.leaseID = leaseID;
    return request;
}

// The open pin `openID` of a lease, on a node of its own.
inline TrustedUnifiedOpenPinChange pinChange(const std::string& openID, const std::string& mountID,
                                             const std::string& leaseID, const std::string& viewHash,
                                             std::uint64_t inode) {
    TrustedUnifiedOpenPinChange change;
    change.kind = TrustedUnifiedOpenPinChange::Kind::pin;
    change.openID = openID;
    change.mountID = mountID;
    change.leaseID = leaseID;
    change.viewHash = viewHash;
    change.logicalID = "node-" + std::to_string(inode);
    change.inode = inode;
    change.handleID = change.logicalID;
    change.nodeMode = 420;
    change.itemVersion = repeated('c');
    return change;
}

// The decision identifiers of the journal's decision records, in order.
inline std::vector<std::string> journalDecisionIDs(const JournalRoot& root) {
    std::vector<std::string> found;
    for (const auto sequence : root.journalSequences()) {
        const auto envelope = root.record(sequence);
        if (envelope.event.kind() == TrustedUnifiedJournalEvent::Kind::decision) {
            found.push_back(std::get<TrustedUnifiedDecision>(envelope.event.payload).decisionID);
        }
    }
    return found;
}

// An enrolled store (genesis view published) on one root; `reopen` makes a
// new object of the same root and recovers it, as a restarted daemon does.
class MountStore {
public:
    explicit MountStore(std::int64_t interval = 128) : interval_(interval) {
        store = open();
        Access::commit(*store, unified_journal_store_test_support::enrollment(), "enroll");
    }

    std::unique_ptr<Store> open(std::uint8_t nonceSeed = 0) const {
        Access::Dependencies dependencies;
        dependencies.now = [] { return kNow; };
        dependencies.nonceSource = std::make_shared<CountingNonceSource>(nonceSeed);
        auto configuration = Access::configuration(root.root(), interval_);
        configuration.hostOperatingSystemVersion = host;
        auto opened = Access::openNonProduction(std::move(configuration), std::move(dependencies));
        Access::recover(*opened);
        return opened;
    }
    // A new object on the root, with nonces of its own.
    void reopen() {
        store.reset();
        store = open(++reopened_);
    }

    const TrustedUnifiedRecoveredState& state() const { return Access::state(*store); }
    std::int64_t head() const { return Access::head(*store) ? Access::head(*store)->sequence : 0; }
    std::string viewHash() const { return state().publishedView->viewHash; }

    // Commits pins of `lease` on `mountID` directly, as many per record as
    // fit. With a `width`, the open and node identifiers are padded to that
    // many characters and each node carries a content digest.
    void pin(const std::string& mountID, const std::string& leaseID, int count, const std::string& prefix = "open-",
             std::size_t width = 0) {
        const int perRecord = width == 0 ? 200 : 100;
        const auto padded = [width](std::string text) {
            if (text.size() < width) text.append(width - text.size(), 'x');
            return text;
        };
        for (int first = 0; first < count; first += perRecord) {
            TrustedUnifiedDecision decision =
                unified_journal_test_support::emptyDecision(prefix + "pins-" + std::to_string(first), viewHash());
            for (int i = first; i < std::min(count, first + perRecord); ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "%05d", i);
                auto change =
                    pinChange(padded(prefix + name), mountID, leaseID, viewHash(), 100 + static_cast<std::uint64_t>(i));
                if (width != 0) {
                    change.logicalID = padded(change.logicalID);
                    change.handleID = change.logicalID;
                    change.contentDigest = repeated('e');
                }
                decision.openPinChanges.push_back(std::move(change));
            }
            Access::commit(*store, TrustedUnifiedJournalEvent::decision(std::move(decision)), "pin");
        }
    }

    JournalRoot root;
    // The host version of the objects `reopen` makes.
    platform::system::OperatingSystemVersion host{15, 4, 0};
    std::unique_ptr<Store> store;

private:
    std::int64_t interval_;
    std::uint8_t reopened_ = 0;
};

}  // namespace orvel::trusted_core_service::unified_mount_test_support
