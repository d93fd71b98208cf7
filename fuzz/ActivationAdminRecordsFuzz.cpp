// Decodes arbitrary bytes as one of the activation administration records an
// authority hands the administrator, chosen by the first byte: 0 a rollback
// authorization, 1 a protected admission, 2 a mount/lease receipt; the rest
// is the JSON text. Every refusal must be a platform::json::JsonError. A
// decoded record must write itself in the store's encoding (platform sorted
// keys, solidus unescaped), read back as an equal record and write the same
// bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountReceipt.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationRollbackAuthorization.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedProtectedActivationAdmission.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace {

using namespace orvel::sync_model;
using orvel::platform::json::Json;
using orvel::platform::json::JsonView;

[[noreturn]] void activationAdminFinding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_activation_admin_records: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

std::string storeEncoding(const Json& value) {
    orvel::platform::json::CanonicalJsonOptions options;
    options.keyOrder = orvel::platform::json::KeyOrder::platformSorted;
    options.escapeSlash = false;
    return orvel::platform::json::writeCanonical(value, options);
}

template <typename Record>
void activationAdminRoundTrip(std::string_view text) {
    Json parsed;
    try {
        parsed = orvel::platform::json::parseStrict(text);
    } catch (const orvel::platform::json::JsonError&) {
        return;
    }
    Record record;
    try {
        record = Record::decode(JsonView(parsed));
    } catch (const orvel::platform::json::JsonError&) {
        return;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        activationAdminFinding("refusal that is no JsonError", text);
    }
    std::string written;
    try {
        written = storeEncoding(record.encode());
    } catch (...) {
        activationAdminFinding("a decoded record does not write", text);
    }
    Record again;
    try {
        const Json reread = orvel::platform::json::parseStrict(written);
        again = Record::decode(JsonView(reread));
    } catch (...) {
        activationAdminFinding("written bytes do not read back", written);
    }
    if (!(again == record)) activationAdminFinding("read-back record differs", written);
    if (storeEncoding(again.encode()) != written) activationAdminFinding("re-encoding differs", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            activationAdminRoundTrip<TrustedActivationRollbackAuthorization>(text);
            break;
        }
        case 1: activationAdminRoundTrip<TrustedProtectedActivationAdmission>(text); break;
        default: activationAdminRoundTrip<TrustedActivationMountReceipt>(text); break;
    }
    return 0;
}
