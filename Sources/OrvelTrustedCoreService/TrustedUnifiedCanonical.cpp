/*
 * Fixes the writer options behind the header's templates, where hash passes encodeJson's text to
 * hashBytes, so changing an option here can change record digests.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_core_service {

std::string TrustedUnifiedCanonical::encodeJson(const Json& value) {
    platform::json::CanonicalJsonOptions options;
    options.keyOrder = platform::json::KeyOrder::platformSorted;
    options.escapeSlash = false;
    options.controlEscapes = platform::json::ControlEscapes::shortForms;
    return platform::json::writeCanonical(value, options);
}

// Does not canonicalise its input: the same JSON with different spacing or key order hashes
// differently.
std::string TrustedUnifiedCanonical::hashBytes(std::string_view bytes) {
    return trusted_ipc::TrustedIPCSHA256::hex(bytes);
}

}  // namespace orvel::trusted_core_service
