#pragma once

#include <cstddef>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorityChecks.hpp"

namespace orvel::trusted_core_service {

// The signature verifier of one adapter-build authority, remembering the
// last `capacity` signatures it accepted. The state check runs before and
// after every change and meets the same history authorizations each time;
// a payload (by its digest) and signature pair this verifier has already
// accepted is accepted again without asking `verifier`. Every other pair,
// and every pair refused before, goes to `verifier`. Each call of this
// function keeps its own memory, so nothing is shared between authorities
// or their keys. An empty `verifier` answers an empty verifier. Safe to call
// from several threads.
TrustedAdapterBuildAuthorityChecks::SignatureVerifier rememberVerifiedAdapterBuildSignatures(
    TrustedAdapterBuildAuthorityChecks::SignatureVerifier verifier, std::size_t capacity = 128);

}  // namespace orvel::trusted_core_service
