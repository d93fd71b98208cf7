/*
 * Turns page token and anchor payloads into self-checking text and back. Encoding writes canonical
 * JSON, appends its hash and wraps the result in base64. Decoding undoes those layers in reverse,
 * builds the payload, then encodes it again and compares that with the input. Both payload kinds
 * share the same path, so their tokens differ only in the JSON inside.
 */
#include "OrvelSyncModel/GenerationView/GenerationOpaqueToken.hpp"

#include <optional>

#include "OrvelSyncModel/GenerationView/GenerationFileProviderViewError.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace json = platform::json;

std::string encodeJsonText(const nlohmann::json& value) {
    json::CanonicalJsonOptions options;
    // This option and the next are part of the token format: changing either alters the hashed
    // bytes, and tokens issued before would no longer match their re-encoding.
    options.keyOrder = json::KeyOrder::platformSorted;
    options.escapeSlash = true;
    const std::string text = json::writeCanonical(value, options);
    const std::string signedText =
        encoding::base64Encode(crypto::bytesOf(text)) + "." + crypto::Sha256::hex(crypto::bytesOf(text));
    return encoding::base64Encode(crypto::bytesOf(signedText));
}

[[noreturn]] void failMalformed() {
    throw GenerationFileProviderViewError(GenerationFileProviderViewError::Case::malformedToken);
}

// Steps up to the JSON value: outer base64, UTF-8, split at the last ".",
// inner base64, hash check, strict parse.
nlohmann::json verifiedJson(std::string_view token) {
    const auto outer = encoding::tryBase64Decode(token);
    if (!outer) failMalformed();
    const std::string signedText = crypto::toString(*outer);
    if (!platform::unicode::isValidUtf8(signedText)) failMalformed();
    // Neither base64 nor hex contains a dot, so a well-formed text has exactly one. For the JSON
    // {} the text is "e30=." and 64 hex digits: the dot is at 4, the payload text is characters 0
    // to 3 and the hash starts at 5.
    const auto dot = signedText.rfind('.');
    if (dot == std::string::npos) failMalformed();
    const auto jsonBytes = encoding::tryBase64Decode(std::string_view(signedText).substr(0, dot));
    if (!jsonBytes) failMalformed();
    // The hash covers the decoded JSON bytes, not their base64. Nothing after the dot gives an
    // empty string, which fails here too.
    if (crypto::Sha256::hex(crypto::ByteView(*jsonBytes)) != std::string_view(signedText).substr(dot + 1))
        failMalformed();
    try {
        return json::parseStrict(crypto::toString(*jsonBytes));
    } catch (const json::JsonError&) {
        failMalformed();
    }
}

template <typename Payload>
Payload decodeOpaqueToken(std::string_view token) {
    const nlohmann::json value = verifiedJson(token);
    // Declared outside the try because it is used after it; the optional spares Payload a default
    // constructor.
    std::optional<Payload> payload;
    try {
        payload = Payload::fromJson(json::JsonView(value));
    } catch (const json::JsonError&) {
        failMalformed();
    }
    // Only the exact encoding of the payload is its token.
    if (encodeOpaqueToken(*payload) != token) failMalformed();
    return std::move(*payload);
}

}  // namespace

std::string encodeOpaqueToken(const PageTokenPayload& payload) { return encodeJsonText(payload.toJson()); }

std::string encodeOpaqueToken(const AnchorPayload& payload) { return encodeJsonText(payload.toJson()); }

PageTokenPayload decodePageToken(std::string_view token) { return decodeOpaqueToken<PageTokenPayload>(token); }

AnchorPayload decodeAnchor(std::string_view token) { return decodeOpaqueToken<AnchorPayload>(token); }

}  // namespace orvel::sync_model
