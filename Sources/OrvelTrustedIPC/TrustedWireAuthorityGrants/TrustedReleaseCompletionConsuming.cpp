/*
 * Enforces single use of release completions in two ways: one consumer keeps the used digests in a
 * set behind a mutex, the other throws on both operations and keeps nothing.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseCompletionConsuming.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedConsumeAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

void TrustedProcessLocalReleaseCompletionConsumer::consume(const TrustedReleaseCompletionAuthority& authority) {
    const std::lock_guard guard(lock_);
    // The insertion is also the test: `second` is false when the digest was already present. A
    // separate lookup under its own lock would let two threads both pass.
    if (!consumed_.insert(authority.completionDigest()).second) {
        throw TrustedWireIdentityError::replayedNonce("releaseCompletion");
    }
}

void TrustedProcessLocalReleaseCompletionConsumer::requireConsumed(const TrustedReleaseCompletionAuthority& authority) {
    // Reading needs the lock too, since another thread may be inserting.
    const std::lock_guard guard(lock_);
    if (!consumed_.contains(authority.completionDigest())) {
        throw TrustedWireIdentityError::unboundAuthority("releaseCompletion.notConsumed");
    }
}

void TrustedOperatedReleaseCompletionConsumer::consume(const TrustedReleaseCompletionAuthority& authority) {
    // The message carries the operation's identifier, and its prefix differs from the one in
    // `requireConsumed`, so the error tells which call was refused.
    throw TrustedConsumeAuthorityError::operatedAuthorityUnavailable("releaseCompletion(" +
                                                                     authority.operation().rawValue() + ")");
}

void TrustedOperatedReleaseCompletionConsumer::requireConsumed(const TrustedReleaseCompletionAuthority& authority) {
    throw TrustedConsumeAuthorityError::operatedAuthorityUnavailable("releaseCompletionConsumed(" +
                                                                     authority.operation().rawValue() + ")");
}

}  // namespace orvel::trusted_ipc
