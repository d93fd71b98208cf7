#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCValidationError.hpp"

namespace orvel::trusted_ipc {

// The canonical JSON text of records: keys in byte order, no white space,
// integral numbers as integers, "/" not escaped. Binary values and
// non-finite numbers throw TrustedIPCValidationError(malformed).
struct TrustedIPCCanonicalJSON {
    static std::string encode(const nlohmann::json& value);
    static Bytes canonicalData(const nlohmann::json& value);
    static std::string quote(std::string_view text);
};

}  // namespace orvel::trusted_ipc
