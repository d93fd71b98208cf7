#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OrvelSyncModel/FSKit/TrustedBoundNode.hpp"
#include "OrvelSyncModel/FSKit/TrustedMacCapabilityEnvironment.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityClient.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountBinding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewBinding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewReceipt.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// The gate through which a file-system module binds one mount of the
// protected volume and reads it through the trusted authority. Every mount
// binding, view lease and node handle the authority returns is checked
// against what was asked for, and every whole-content read against its
// content digest.
//
// Operations may run on several threads at once: the held binding and lease
// are guarded by a mutex that is never held across a call to the authority,
// and each lookup or read checks against the binding and lease it took at
// its start. Destroying a boundary calls nothing on the authority.
class TrustedFSKitBoundary {
public:
    // Throws std::invalid_argument when `authority` is missing.
    explicit TrustedFSKitBoundary(std::shared_ptr<TrustedAuthorityClient> authority);

    TrustedFSKitBoundary(const TrustedFSKitBoundary&) = delete;
    TrustedFSKitBoundary& operator=(const TrustedFSKitBoundary&) = delete;

    // Negotiates, applies the capability policy, checks the request, binds
    // the mount, leases the expected view and checks the root handle; returns
    // the root of the view. Authority errors pass on unchanged, refusals are
    // TrustedModeError. Once the mount is bound, every refusal first releases
    // the lease (when one was granted) and closes the mount, disregarding how
    // those end. On success a binding held from an earlier activation is
    // released and closed before the new one is stored. A failed activation
    // leaves the held binding as it was.
    TrustedBoundNode activate(const TrustedMacCapabilityEnvironment& environment, const TrustedMountRequest& request,
                              const std::string& expectedViewHash, std::int64_t leaseTTLMilliseconds);

    // The child `name` of `parent`. staleLease without a binding or for a
    // node of another mount; invalidBinding for a parent or child that does
    // not belong to the held view, or a child that is not `parent`'s.
    TrustedBoundNode lookup(const TrustedBoundNode& parent, const std::string& name);

    // At most `length` bytes of `node`'s content from `offset`. staleLease as
    // for lookup; invalidBinding for a node not of the held view, a negative
    // offset or length, or a result for another handle, another offset or
    // with more than `length` bytes; integrityFailure for a whole-content read
    // whose SHA-256 differs from the node's content digest.
    platform::crypto::Bytes read(const TrustedBoundNode& node, std::int64_t offset, std::int64_t length);

    // Takes the held binding and lease out of the boundary, then releases
    // the lease and closes the mount, disregarding how either ends. Calls
    // nothing when no mount is held. Never throws.
    void deactivate() noexcept;

    // The receipt of the held view lease, or none.
    std::optional<TrustedViewReceipt> currentView() const;

private:
    struct Held {
        TrustedMountBinding binding;
        TrustedViewBinding view;
    };

    // The held binding and lease, or staleLease; then `node` must be of the
    // held mount (staleLease) and of the held view (invalidBinding).
    Held heldFor(const TrustedBoundNode& node) const;
    // Releases `leaseID` (when given) and closes `mountID`, disregarding
    // how either ends.
    void releaseAndClose(const std::string& mountID, const std::optional<std::string>& leaseID) noexcept;
    // Stores `held`, first releasing and closing whatever is held.
    void store(Held held);

    std::shared_ptr<TrustedAuthorityClient> authority_;
    mutable std::mutex mutex_;
    std::optional<TrustedMountBinding> binding_;
    std::optional<TrustedViewBinding> view_;
};

}  // namespace orvel::sync_model
