// Decodes arbitrary bytes as a registration authorization, its signing
// payload record or a descriptor, chosen by the first byte; the rest is the
// JSON text. Every refusal must be a JsonError and every accepted value must
// re-encode to identical bytes. An accepted authorization's signing payload
// must be stable, hold exactly the six payload keys (never the signature),
// read back as the authorization's payload record, keep its bytes when only
// the signature changes, and embed the descriptor's own canonical bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityRegistrationAuthorization.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

namespace service = orvel::trusted_core_service;
using service::TrustedUnifiedAuthorityDescriptor;
using service::TrustedUnifiedAuthorityRegistrationAuthorization;
using service::unified_record_fuzz::finding;
using service::unified_record_fuzz::roundTrip;

constexpr const char* kTarget = "fuzz_trusted_registry_registration";

void authorization(std::string_view text) {
    const auto value = roundTrip<TrustedUnifiedAuthorityRegistrationAuthorization>(kTarget, text);
    if (!value) return;
    const auto payload = value->signingPayload();
    if (payload != value->signingPayload()) finding(kTarget, "signing payload not stable", text);
    const std::string bytes = orvel::platform::crypto::toString(payload);

    const service::Json parsed = orvel::platform::json::parseStrict(bytes);
    std::vector<std::string> keys;
    for (const auto& [key, member] : parsed.items()) keys.push_back(key);
    const std::vector<std::string> expected{"authorizationNonce",   "descriptor", "domain", "expiresAtMilliseconds",
                                            "issuedAtMilliseconds", "operationID"};
    if (keys != expected) finding(kTarget, "signing payload keys", bytes);
    if (parsed.at("domain") != TrustedUnifiedAuthorityRegistrationAuthorization::registrationDomain) {
        finding(kTarget, "signing payload domain", bytes);
    }
    if (service::TrustedActivationCanonical::jsonData(parsed.at("descriptor")) !=
        service::TrustedActivationCanonical::data(value->descriptor)) {
        finding(kTarget, "signing payload descriptor", bytes);
    }

    const auto record = roundTrip<TrustedUnifiedAuthorityRegistrationAuthorization::Unsigned>(kTarget, bytes);
    if (!record || !(*record == value->unsignedPayload())) finding(kTarget, "signing payload reads back", bytes);

    auto resigned = *value;
    resigned.signature.push_back(0x5A);
    if (resigned.signingPayload() != payload) finding(kTarget, "signature changed the payload", text);
    resigned.signature.clear();
    if (resigned.signingPayload() != payload) finding(kTarget, "empty signature changed the payload", text);
}

template <typename Record>
void check(std::string_view text) {
    (void)roundTrip<Record>(kTarget, text);
}

using Case = void (*)(std::string_view);

// Indexed by the first input byte modulo the count; new decoders are only
// ever appended.
constexpr std::array<Case, 3> kCases{
    &authorization,
    &check<TrustedUnifiedAuthorityRegistrationAuthorization::Unsigned>,
    &check<TrustedUnifiedAuthorityDescriptor>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
