/*
 * Helpers for tests of refusals: identityErrorOf and consumeErrorOf run an action and hand back
 * the typed error it threw, while the small factories build the error a test expects, so that the
 * two can be compared with ==.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc::testing {

// Runs `action` and returns the identity error it throws, if any.
inline std::optional<TrustedWireIdentityError> identityErrorOf(const std::function<void()>& action) {
    // Only this error type is caught. Another exception leaves the helper and fails the calling
    // test, so it can't pass for a refusal.
    try {
        action();
    } catch (const TrustedWireIdentityError& error) {
        return error;
    }
    // An empty result means the action finished without throwing; compared with an expected error
    // it is unequal, so a missing refusal fails too.
    return std::nullopt;
}

inline TrustedWireIdentityError malformed(std::string text) {
    return TrustedWireIdentityError::malformedIdentity(std::move(text));
}
inline TrustedWireIdentityError unbound(std::string text) {
    return TrustedWireIdentityError::unboundAuthority(std::move(text));
}
inline TrustedWireIdentityError stale(std::string text) { return TrustedWireIdentityError::staleReceipt(std::move(text)); }
inline TrustedWireIdentityError replayed(std::string text) {
    return TrustedWireIdentityError::replayedNonce(std::move(text));
}

}  // namespace orvel::trusted_ipc::testing

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedConsumeAuthorityError.hpp"

namespace orvel::trusted_ipc::testing {

// Works like identityErrorOf for the other error type, and likewise lets other exceptions through.
inline std::optional<TrustedConsumeAuthorityError> consumeErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const TrustedConsumeAuthorityError& error) {
        return error;
    }
    return std::nullopt;
}

inline TrustedConsumeAuthorityError operatedUnavailable(std::string text) {
    return TrustedConsumeAuthorityError::operatedAuthorityUnavailable(std::move(text));
}

}  // namespace orvel::trusted_ipc::testing
