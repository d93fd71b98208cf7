#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"

#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_ipc {

// Records use the writer's default form: keys in byte order, "/" as itself,
// the five short control escapes and "\u00xx" for the rest.
std::string TrustedIPCCanonicalJSON::quote(std::string_view text) {
    try {
        return platform::json::quoteString(text);
    } catch (const platform::json::JsonError&) {
        throw TrustedIPCValidationError();
    }
}

std::string TrustedIPCCanonicalJSON::encode(const nlohmann::json& value) {
    try {
        return platform::json::writeCanonical(value);
    } catch (const platform::json::JsonError&) {
        // Binary values, non-finite numbers and text that is not UTF-8.
        throw TrustedIPCValidationError();
    }
}

Bytes TrustedIPCCanonicalJSON::canonicalData(const nlohmann::json& value) {
    const std::string text = encode(value);
    return Bytes(text.begin(), text.end());
}

}  // namespace orvel::trusted_ipc
