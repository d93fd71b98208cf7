// The adapter-build authority's memory of signatures its verifier accepted.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildVerifiedSignatures.hpp"

namespace orvel::trusted_core_service {

namespace {

// Held through a shared pointer, so copies of the returned verifier use one memory. The mutex
// guards every access to `accepted`.
struct AdapterBuildVerifiedSignatureMemory {
    std::mutex mutex;
    // Oldest first; each entry the payload digest, a separator and the
    // signature bytes.
    std::vector<std::string> accepted;
};

// Both parts belong in the key: a signature accepted for one payload must not count for another.
// The signature is appended with its size, so zero bytes inside it are kept.
std::string adapterBuildVerifiedSignatureKey(std::string_view payload, platform::crypto::ByteView signature) {
    std::string key = TrustedActivationCanonical::digest(payload);
    key.push_back(':');
    key.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    return key;
}

}  // namespace

// Only acceptances are remembered; a refused pair goes to the verifier again each time.
TrustedAdapterBuildAuthorityChecks::SignatureVerifier rememberVerifiedAdapterBuildSignatures(
    TrustedAdapterBuildAuthorityChecks::SignatureVerifier verifier, std::size_t capacity) {
    // Wrapping an empty verifier would make it look callable. A capacity of zero would reach the
    // erase below with an empty vector, which is undefined.
    if (!verifier || capacity == 0) return verifier;
    auto memory = std::make_shared<AdapterBuildVerifiedSignatureMemory>();
    return [verifier = std::move(verifier), memory, capacity](std::string_view payload,
                                                              platform::crypto::ByteView signature) {
        std::string key = adapterBuildVerifiedSignatureKey(payload, signature);
        {
            const std::lock_guard guard(memory->mutex);
            if (std::find(memory->accepted.begin(), memory->accepted.end(), key) != memory->accepted.end()) {
                return true;
            }
        }
        // Runs without the lock, so a slow verification does not block other threads. Two threads
        // may thus verify the same pair at once, hence the second search before inserting.
        if (!verifier(payload, signature)) return false;
        const std::lock_guard guard(memory->mutex);
        if (std::find(memory->accepted.begin(), memory->accepted.end(), key) == memory->accepted.end()) {
            // With capacity 2 and [a, b], adding c leaves [b, c]. A hit does not renew an entry's
            // age.
            if (memory->accepted.size() == capacity) memory->accepted.erase(memory->accepted.begin());
            memory->accepted.push_back(std::move(key));
        }
        return true;
    };
}

}  // namespace orvel::trusted_core_service
