/*
 * Binds a mount, leases a view of it and serves lookups and reads through the authority client,
 * checking what comes back. activate leads from negotiation through bindMount and acquireView to a
 * root node, which lookup turns into child nodes and read into bytes. store and deactivate take
 * the held pair out under the mutex and call releaseAndClose after unlocking. lookup and read
 * begin with heldFor, so they need an earlier successful activate.
 */
#include "OrvelSyncModel/FSKit/TrustedFSKitBoundary.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "OrvelSyncModel/FSKit/TrustedHex64.hpp"
#include "OrvelSyncModel/FSKit/TrustedMacCapabilityPolicy.hpp"
#include "OrvelSyncModel/FSKit/TrustedModeError.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::sync_model {

TrustedFSKitBoundary::TrustedFSKitBoundary(std::shared_ptr<TrustedAuthorityClient> authority)
    : authority_(std::move(authority)) {
    if (!authority_) throw std::invalid_argument("an FSKit boundary needs a trusted authority client");
}

TrustedBoundNode TrustedFSKitBoundary::activate(const TrustedMacCapabilityEnvironment& environment,
                                                const TrustedMountRequest& request,
                                                const std::string& expectedViewHash,
                                                std::int64_t leaseTTLMilliseconds) {
    const TrustedAuthorityNegotiation negotiation =
        authority_->negotiate(TrustedMacCapabilityPolicy::requiredCapabilities());
    // The policy and request checks come before bindMount, so a refusal up to there leaves no
    // mount to close.
    TrustedMacCapabilityPolicy::validate(environment, negotiation);
    if (request.platform != "macos" || request.adapter != "fskit" || !isTrustedHex64(request.capabilityEvidenceHash) ||
        !isTrustedHex64(expectedViewHash)) {
        throw TrustedModeError::invalidBinding();
    }

    TrustedMountBinding mount = authority_->bindMount(request);
    if (mount.mode != "trusted" || mount.request != request || !isTrustedHex64(mount.mountID)) {
        // No lease has been acquired yet, so only the mount is closed. Mode "compatibility" is
        // reported as its own case even when other parts mismatch too.
        releaseAndClose(mount.mountID, std::nullopt);
        if (mount.mode == "compatibility") throw TrustedModeError::compatibilityForbidden();
        throw TrustedModeError::invalidBinding();
    }

    std::optional<TrustedViewBinding> acquired;
    try {
        acquired = authority_->acquireView(mount.mountID, request.requestID, expectedViewHash, leaseTTLMilliseconds);
    } catch (...) {
        // Keeps the authority's error across the clean-up, so that the caller receives the reason
        // the lease was not granted.
        const std::exception_ptr failure = std::current_exception();
        releaseAndClose(mount.mountID, std::nullopt);
        std::rethrow_exception(failure);
    }
    TrustedViewBinding lease = std::move(*acquired);
    // The receipt's hash must be tied to the expected one here, because root.validate below
    // compares the handle only with that receipt.
    if (lease.mountID != mount.mountID || lease.view.viewHash != expectedViewHash ||
        lease.rootHandle.leaseID != lease.leaseID) {
        releaseAndClose(mount.mountID, lease.leaseID);
        throw TrustedModeError::invalidBinding();
    }

    TrustedBoundNode root{mount.mountID, lease.rootHandle};
    try {
        root.validate(lease.view);
    } catch (const TrustedModeError&) {
        releaseAndClose(mount.mountID, lease.leaseID);
        throw;
    }
    store(Held{std::move(mount), std::move(lease)});
    return root;
}

TrustedBoundNode TrustedFSKitBoundary::lookup(const TrustedBoundNode& parent, const std::string& name) {
    const Held held = heldFor(parent);
    TrustedBoundNode child{held.binding.mountID,
                           authority_->lookup(held.binding.mountID, parent.handle.handleID, name)};
    child.validate(held.view.view);
    // validate accepts any non-empty lease ID, so the match with the parent's lease and the link
    // back to the parent are checked here.
    if (child.handle.leaseID != parent.handle.leaseID || !child.handle.parentNodeID ||
        *child.handle.parentNodeID != parent.handle.nodeID) {
        throw TrustedModeError::invalidBinding();
    }
    return child;
}

platform::crypto::Bytes TrustedFSKitBoundary::read(const TrustedBoundNode& node, std::int64_t offset,
                                                   std::int64_t length) {
    const Held held = heldFor(node);
    // Must precede the cast below, which would turn a length of -1 into 18446744073709551615 and
    // let any result size pass.
    if (offset < 0 || length < 0) throw TrustedModeError::invalidBinding();
    TrustedReadResult result = authority_->readRange(held.binding.mountID, node.handle.handleID, offset, length);
    if (result.handle != node.handle || result.offset != offset ||
        result.bytes.size() > static_cast<std::uint64_t>(length)) {
        throw TrustedModeError::invalidBinding();
    }
    // The digest covers the full content, so a part cannot be compared with it. For a node of size
    // 5, a read at offset 0 with length 8 that returns 5 bytes and eof is hashed; one at offset 2
    // is not.
    const bool wholeContent = result.eof && offset == 0 && node.handle.size >= 0 &&
                              result.bytes.size() == static_cast<std::uint64_t>(node.handle.size);
    if (wholeContent && node.handle.contentDigest &&
        platform::crypto::Sha256::hex(platform::crypto::ByteView(result.bytes)) != *node.handle.contentDigest) {
        throw TrustedModeError::integrityFailure();
    }
    return std::move(result.bytes);
}

void TrustedFSKitBoundary::deactivate() noexcept {
    std::optional<std::string> mountID;
    std::optional<std::string> leaseID;
    {
        // Taken out before the authority is called, so that an activation
        // finishing meanwhile neither releases these a second time nor has
        // its own binding cleared unreleased.
        const std::lock_guard lock(mutex_);
        if (!binding_) return;
        mountID = binding_->mountID;
        if (view_) leaseID = view_->leaseID;
        view_.reset();
        binding_.reset();
    }
    releaseAndClose(*mountID, leaseID);
}

std::optional<TrustedViewReceipt> TrustedFSKitBoundary::currentView() const {
    const std::lock_guard lock(mutex_);
    if (!view_) return std::nullopt;
    return view_->view;
}

TrustedFSKitBoundary::Held TrustedFSKitBoundary::heldFor(const TrustedBoundNode& node) const {
    std::optional<Held> held;
    {
        // Both are copied under one lock, so the pair belongs together, and a later deactivate
        // does not alter the copy.
        const std::lock_guard lock(mutex_);
        if (binding_ && view_) held = Held{*binding_, *view_};
    }
    if (!held || node.mountID != held->binding.mountID) throw TrustedModeError::staleLease();
    node.validate(held->view.view);
    return std::move(*held);
}

void TrustedFSKitBoundary::releaseAndClose(const std::string& mountID,
                                           const std::optional<std::string>& leaseID) noexcept {
    // The lease goes before the mount, each in its own try, so a failing release still lets the
    // mount be closed.
    if (leaseID) {
        try {
            authority_->releaseView(mountID, *leaseID);
        } catch (...) {
            // The outcome of a clean-up call changes nothing the caller sees.
        }
    }
    try {
        authority_->closeMount(mountID);
    } catch (...) {
        // As above.
    }
}

void TrustedFSKitBoundary::store(Held held) {
    // The mutex is dropped while the old mount is closed, so each round looks again. With A held,
    // B's thread takes A out; if C is stored meanwhile, B's next round takes C out and closes it
    // before B is stored.
    for (;;) {
        std::optional<std::string> mountID;
        std::optional<std::string> leaseID;
        {
            const std::lock_guard lock(mutex_);
            if (!binding_) {
                binding_ = std::move(held.binding);
                view_ = std::move(held.view);
                return;
            }
            mountID = binding_->mountID;
            if (view_) leaseID = view_->leaseID;
            view_.reset();
            binding_.reset();
        }
        releaseAndClose(*mountID, leaseID);
    }
}

}  // namespace orvel::sync_model
