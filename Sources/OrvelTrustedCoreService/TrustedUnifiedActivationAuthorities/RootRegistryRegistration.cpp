// Registration of unified authorities: unsigned (never on a production
// root), signed and time-limited, and the verified registration both end in,
// which prepares the authority's store directories and records the
// descriptor.

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core_service {

namespace {

// Throws at the first of the five texts that fails, so a bad rootComponent is stopped before it
// can become a directory name. A signed registration passes here twice, before its payload is
// built and again in registerVerified; an unsigned one passes only there.
void validateRegisteredDescriptor(const TrustedUnifiedAuthorityDescriptor& descriptor) {
    validateActivationIdentifier(descriptor.authorityID, "authorityID");
    validateActivationIdentifier(descriptor.accountID, "accountID");
    validateActivationIdentifier(descriptor.checkoutID, "checkoutID");
    validateActivationIdentifier(descriptor.enrollmentAdapterCodeIdentity, "enrollmentAdapterCodeIdentity");
    TrustedActivationAtomicStateCore::validatePathComponent(descriptor.rootComponent);
}

}  // namespace

TrustedRootMultiAuthorityRegistry::Receipt TrustedRootMultiAuthorityRegistry::registerAuthority(
    const TrustedUnifiedAuthorityDescriptor& descriptor, const std::string& operationID) {
    // Refusing before anything else means an unsigned request on a production root creates no
    // directories and records nothing, however well formed its descriptor is.
    if (file_->configuration().requireProductionRoot) throw Error::of(Error::Case::signatureRejected);
    return registerVerified(descriptor, operationID);
}

TrustedRootMultiAuthorityRegistry::Receipt TrustedRootMultiAuthorityRegistry::registerAuthority(
    const TrustedUnifiedAuthorityRegistrationAuthorization& authorization) {
    validateActivationIdentifier(authorization.operationID, "registration.operationID");
    validateActivationIdentifier(authorization.authorizationNonce, "registration.authorizationNonce");
    validateRegisteredDescriptor(authorization.descriptor);

    // The clock is read once, so both ends of the time window are judged against the same instant.
    const std::int64_t now = now_();
    const std::int64_t issuedAt = authorization.issuedAtMilliseconds;
    const std::int64_t expiresAt = authorization.expiresAtMilliseconds;
    // issuedAt is at least 0 and below expiresAt before either difference
    // is taken, so neither the lifetime nor the tolerance bound overflows.
    const bool refused = !registrationSignatureVerifier_ || issuedAt < 0 || issuedAt >= expiresAt ||
                         expiresAt - issuedAt > maximumRegistrationLifetimeMilliseconds ||
                         now < issuedAt - registrationIssuedAtToleranceMilliseconds || now > expiresAt ||
                         authorization.signature.empty();
    // Both ends of the window are inclusive: with issuedAt 1000 and expiresAt 5000, a now of 5000
    // still passes and 5001 is refused. Past this line a verifier is present, which the call below
    // depends on.
    if (refused) throw Error::of(Error::Case::signatureRejected);

    const Bytes payload = authorization.signingPayload();
    if (!registrationSignatureVerifier_(payload, authorization.signature)) {
        throw Error::of(Error::Case::signatureRejected);
    }
    return registerVerified(authorization.descriptor, authorization.operationID);
}

// Checks no authorization itself, so a caller must have settled that first.
TrustedRootMultiAuthorityRegistry::Receipt TrustedRootMultiAuthorityRegistry::registerVerified(
    const TrustedUnifiedAuthorityDescriptor& descriptor, const std::string& operationID) {
    validateRegisteredDescriptor(descriptor);
    validateActivationIdentifier(operationID, "operationID");
    const std::string digest = descriptor.digest();

    // Before the state is read, so the directories also exist (and stay)
    // for a registration that turns out to be a replay or is refused.
    prepareAuthorityDirectories(descriptor.rootComponent);

    return changeState([&](State& state) {
        // Replay has to come before the conflict checks: a repeated registration would otherwise
        // find its own authorityID in the state and be refused.
        if (auto recorded = replay(operationID, digest, state)) return *recorded;
        if (state.authorities.contains(descriptor.authorityID)) throw Error::of(Error::Case::conflict);
        // The map is keyed by authorityID, so a shared rootComponent shows up only by looking
        // through the values. Two authorities with one component would use the same store
        // directories, and validateRegistryAuthorities would reject the stored state.
        for (const auto& [authorityID, registered] : state.authorities) {
            if (registered.rootComponent == descriptor.rootComponent) throw Error::of(Error::Case::conflict);
        }
        // Registering adds a descriptor and activates nothing, so the receipt has no previous
        // authority, activation or resource.
        state.authorities[descriptor.authorityID] = descriptor;
        return append(operationID, digest, Action::registered, descriptor.accountID, descriptor.checkoutID,
                      std::nullopt, std::nullopt, std::nullopt, state);
    });
}

// Each directory is opened relative to the descriptor of its parent, so the order of the three
// steps is fixed. The innermost descriptor is not used further; it is opened so that the directory
// exists.
void TrustedRootMultiAuthorityRegistry::prepareAuthorityDirectories(const std::string& rootComponent) {
    file_->locked([&] {
        platform::files::UniqueFd authorities(file_->directory(file_->rootFD(), std::string(authoritiesDirectoryName)));
        platform::files::UniqueFd component(file_->directory(authorities.get(), rootComponent));
        platform::files::UniqueFd core(file_->directory(component.get(), std::string(authorityCoreDirectoryName)));
    });
}

}  // namespace orvel::trusted_core_service
