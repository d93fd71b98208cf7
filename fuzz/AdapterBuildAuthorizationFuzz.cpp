// Decodes arbitrary bytes as a signed build authorization. A refusal must be
// a JsonError; an accepted authorization must re-encode stably, and its
// signing payload must be refused exactly when both bindings are present,
// otherwise be canonical bytes of the schema its binding selects, carrying
// its fields 1 to 7, the same on every call and whatever the signature.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorization.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::finding;
using unified_record_fuzz::roundTrip;

// Checks one decoded authorization from the outside in. The entry point round-trips the input and
// hands an accepted value to checkSigningPayload, which asks it for its payload, picks the payload
// schema from the binding that is set, and has payloadOf decode the bytes and checkPayloadFields
// compare them with the authorization. The signature is altered only at the end, after the payload
// and digest it is compared with have been taken. Reports about the payload's content carry the
// payload bytes; those about the authorization carry the fuzz input.
constexpr const char* kTarget = "fuzz_adapter_build_authorization";

template <typename Payload>
void checkPayloadFields(const Payload& payload, const TrustedAdapterBuildAuthorization& a, std::string_view bytes) {
    if (payload.domain != Payload::signingDomain || payload.operationID != a.operationID || payload.kind != a.kind ||
        payload.from != a.from || payload.target != a.target ||
        payload.issuedAtMilliseconds != a.issuedAtMilliseconds ||
        payload.expiresAtMilliseconds != a.expiresAtMilliseconds || payload.authorizationNonce != a.authorizationNonce) {
        finding(kTarget, "payload does not carry the authorization's fields", bytes);
    }
}

// Decodes payload bytes as the schema the caller expects. Encoding the decoded value again must
// give back the same bytes, so a payload that parses but is written in another form is still a
// finding. The dereferences rely on finding() not returning when the decode is refused.
template <typename Payload>
Payload payloadOf(const std::string& bytes) {
    const auto payload = roundTrip<Payload>(kTarget, bytes);
    if (!payload) finding(kTarget, "payload bytes do not decode as their schema", bytes);
    if (TrustedUnifiedCanonical::data(*payload) != bytes) finding(kTarget, "payload not canonical", bytes);
    return *payload;
}

// Takes the authorization by value because the last checks change its signature; input is used
// only in reports.
void checkSigningPayload(TrustedAdapterBuildAuthorization authorization, std::string_view input) {
    std::string payload;
    try {
        payload = authorization.signingPayload();
    } catch (const TrustedUnifiedActivationError& error) {
        if (!(authorization.releaseBinding && authorization.releaseBindingV3) ||
            !(error == TrustedUnifiedActivationError::invalidRequest("multiple release binding schemas"))) {
            finding(kTarget, "signing payload refused for another reason", input);
        }
        return;
    }
    // The reverse of the catch above: with both bindings set, returning a payload at all is the
    // failure. Past this point at most one binding is set, so the order of the branches below does
    // not matter.
    if (authorization.releaseBinding && authorization.releaseBindingV3) {
        finding(kTarget, "signing payload of both bindings", input);
    }
    if (authorization.releaseBindingV3) {
        const auto decoded = payloadOf<TrustedAdapterBuildAuthorization::ReleaseUnsignedV3>(payload);
        checkPayloadFields(decoded, authorization, payload);
        if (decoded.schemaVersion != 4 || decoded.releaseBindingV3 != *authorization.releaseBindingV3) {
            finding(kTarget, "current payload without its binding or version", payload);
        }
    } else if (authorization.releaseBinding) {
        const auto decoded = payloadOf<TrustedAdapterBuildAuthorization::ReleaseUnsigned>(payload);
        checkPayloadFields(decoded, authorization, payload);
        if (decoded.releaseBinding != *authorization.releaseBinding) {
            finding(kTarget, "second-schema payload without its binding", payload);
        }
    } else {
        checkPayloadFields(payloadOf<TrustedAdapterBuildAuthorization::LegacyUnsigned>(payload), authorization,
                           payload);
    }
    if (authorization.signingPayload() != payload) finding(kTarget, "signing payload not deterministic", input);
    const std::string digest = authorization.digest();
    // Appending changes the signature whatever it held, even when it was empty, so the payload
    // must stay the same while the digest must differ.
    authorization.signature.push_back(0x5a);
    if (authorization.signingPayload() != payload) finding(kTarget, "signature reached the payload", input);
    if (authorization.digest() == digest) finding(kTarget, "signature missing from the digest", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto authorization = roundTrip<TrustedAdapterBuildAuthorization>(kTarget, text);
    if (authorization) checkSigningPayload(*authorization, text);
    return 0;
}
