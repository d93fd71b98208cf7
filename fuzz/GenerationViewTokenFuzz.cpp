// Feeds arbitrary input to the generation view's page token and sync anchor
// decoders. Bit 0 of the first byte picks the decoder (page token or anchor);
// bit 1 picks the form of the rest: the token text as a host hands it back,
// or a JSON text wrapped the token's way (base64 of J, ".", SHA-256 hex of J,
// all base64 again) so that the payload reading and the re-encoding check see
// every shape. A token that decodes must be exactly the encoding of what it
// decoded to; the only refusal is malformedToken.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/GenerationView/GenerationFileProviderViewError.hpp"
#include "OrvelSyncModel/GenerationView/GenerationOpaqueToken.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace {

namespace sync_model = orvel::sync_model;

[[noreturn]] void generationTokenFinding(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz_generation_view_tokens: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

std::string generationTokenOfJson(std::string_view json) {
    namespace crypto = orvel::platform::crypto;
    namespace encoding = orvel::platform::encoding;
    const std::string signedText =
        encoding::base64Encode(crypto::bytesOf(json)) + "." + crypto::Sha256::hex(crypto::bytesOf(json));
    return encoding::base64Encode(crypto::bytesOf(signedText));
}

template <typename Decode>
void checkGenerationToken(const std::string& token, Decode decode) {
    try {
        const auto payload = decode(token);
        if (sync_model::encodeOpaqueToken(payload) != token)
            generationTokenFinding("an accepted token differs from its re-encoding", token);
        if (!(decode(token) == payload)) generationTokenFinding("a token decodes to two payloads", token);
    } catch (const sync_model::GenerationFileProviderViewError& error) {
        if (error.errorCase() != sync_model::GenerationFileProviderViewError::Case::malformedToken)
            generationTokenFinding("a refusal other than malformedToken", token);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string token = (data[0] & 2) == 0 ? std::string(rest) : generationTokenOfJson(rest);
    if ((data[0] & 1) == 0) {
        checkGenerationToken(token, [](const std::string& text) { return sync_model::decodePageToken(text); });
    } else {
        checkGenerationToken(token, [](const std::string& text) { return sync_model::decodeAnchor(text); });
    }
    return 0;
}
