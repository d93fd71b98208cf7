/*
 * Hashes bytes or text in one call and returns the digest as hex text, with no state kept between
 * calls.
 */
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"

#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_ipc {

std::string TrustedIPCSHA256::hex(ByteView bytes) { return platform::crypto::Sha256::hash(bytes).hex(); }

std::string TrustedIPCSHA256::hex(std::string_view text) { return platform::crypto::Sha256::hash(text).hex(); }

}  // namespace orvel::trusted_ipc
