// Scoped resources: binding a resource to the authority and epoch of a
// current activation handle, validating it against the handle that bound
// it, and retiring it, each recorded change with one chained receipt.

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryKeys.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core_service {

namespace {

using BindingError = TrustedUnifiedActivationError;

constexpr std::string_view kRetireDigestPrefix = "retire:";

// "<kind raw value>:<resourceID>", the resourceID unchanged.
std::string resourceKey(TrustedUnifiedScopedResourceKind kind, const std::string& resourceID) {
    return TrustedAuthorityRegistryKeys::resourceKey(kind, resourceID);
}

// What an operation binds, retires or expects: always built from its
// arguments, never taken from the state.
TrustedRegistryResource scopedResource(const TrustedUnifiedAuthorityActivationHandle& handle,
                                       TrustedUnifiedScopedResourceKind kind, const std::string& resourceID) {
    return TrustedRegistryResource{kind, resourceID, handle.authorityID, handle.activationEpoch};
}

// A release fence is bound by its acquisition and ends only by its release
// or abandonment, each leaving the evidence of its outcome in the log. A
// plain retire would drop a held fence with no such evidence (and free the
// switch it pins); a plain bind would plant a fence that no release or
// abandonment can end.
void refuseReleaseFenceKind(TrustedUnifiedScopedResourceKind kind) {
    if (kind == TrustedUnifiedScopedResourceKind::releaseFence) throw BindingError::invalidRequest("resource kind");
}

// A handle whose texts are not UTF-8 names no registered authority (every
// stored descriptor passed the identifier check), and has no canonical bytes
// to digest: it is stale before anything is read.
void refuseUnencodableHandle(const TrustedUnifiedAuthorityActivationHandle& handle) {
    for (const std::string* text : {&handle.authorityID, &handle.accountID, &handle.checkoutID}) {
        if (!platform::unicode::isValidUtf8(*text)) throw BindingError::of(BindingError::Case::staleActivation);
    }
}

}  // namespace

TrustedRootMultiAuthorityRegistry::Receipt TrustedRootMultiAuthorityRegistry::bindResource(
    const Handle& handle, TrustedUnifiedScopedResourceKind kind, const std::string& resourceID,
    const std::string& operationID) {
    refuseReleaseFenceKind(kind);
    validateActivationIdentifier(resourceID, "resourceID");
    validateActivationIdentifier(operationID, "operationID");
    refuseUnencodableHandle(handle);
    const TrustedRegistryResource resource = scopedResource(handle, kind, resourceID);
    const std::string digest = resource.digest();
    const std::string key = resourceKey(kind, resourceID);

    return changeState([&](State& state) {
        if (auto recorded = replay(operationID, digest, state)) return *recorded;
        validate(handle, state);
        if (const auto bound = state.resources.find(key); bound != state.resources.end()) {
            // Bound again to the same authority and epoch: nothing to change,
            // but the binding is recorded once more.
            if (bound->second != resource) throw Error::of(Error::Case::resourceScopeMismatch);
        } else {
            if (state.resources.size() >= resourceCapacity) throw Error::corruptState("resource capacity");
            state.resources.emplace(key, resource);
        }
        return append(operationID, digest, Action::resourceBound, handle.accountID, handle.checkoutID, std::nullopt,
                      TrustedRegistryActivation{handle.authorityID, handle.activationEpoch}, resource, state);
    });
}

void TrustedRootMultiAuthorityRegistry::validateResource(const Handle& handle, TrustedUnifiedScopedResourceKind kind,
                                                         const std::string& resourceID) {
    const State state = readValidatedState();
    // Only the descriptor: a resource bound before a switch is still shown
    // with the handle of the epoch that bound it.
    validateDescriptor(handle, state);
    const auto bound = state.resources.find(resourceKey(kind, resourceID));
    if (bound == state.resources.end() || bound->second != scopedResource(handle, kind, resourceID)) {
        throw Error::of(Error::Case::resourceScopeMismatch);
    }
}

TrustedRootMultiAuthorityRegistry::Receipt TrustedRootMultiAuthorityRegistry::retireResource(
    const Handle& handle, TrustedUnifiedScopedResourceKind kind, const std::string& resourceID,
    const std::string& operationID) {
    refuseReleaseFenceKind(kind);
    validateActivationIdentifier(resourceID, "resourceID");
    validateActivationIdentifier(operationID, "operationID");
    refuseUnencodableHandle(handle);
    const TrustedRegistryResource resource = scopedResource(handle, kind, resourceID);
    std::string material(kRetireDigestPrefix);
    material += resource.digest();
    material += ':';
    material += operationID;
    const std::string digest = TrustedActivationCanonical::digest(material);
    const std::string key = resourceKey(kind, resourceID);

    return changeState([&](State& state) {
        // A recorded retire answers with its receipt although the resource
        // is gone by now.
        if (auto recorded = replay(operationID, digest, state)) return *recorded;
        validateDescriptor(handle, state);
        const auto bound = state.resources.find(key);
        if (bound == state.resources.end() || bound->second != resource) {
            throw Error::of(Error::Case::resourceScopeMismatch);
        }
        state.resources.erase(bound);
        // The coordinate may have moved on since the handle was issued, or
        // have no activation at all.
        std::optional<TrustedRegistryActivation> current;
        if (const auto activation = state.active.find(coordinate(handle.accountID, handle.checkoutID));
            activation != state.active.end()) {
            current = activation->second;
        }
        return append(operationID, digest, Action::resourceRetired, handle.accountID, handle.checkoutID,
                      handle.authorityID, current, resource, state);
    });
}

}  // namespace orvel::trusted_core_service
