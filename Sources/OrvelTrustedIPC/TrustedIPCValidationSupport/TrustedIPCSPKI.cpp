/*
 * Extracts the raw Ed25519 key: the Base64 overload decodes the text, then hands the bytes to the
 * DER overload, which checks size and header before copying.
 */
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSPKI.hpp"

#include <algorithm>

#include "Platform/Encoding/Base64.hpp"

namespace orvel::trusted_ipc {

std::array<std::uint8_t, 32> TrustedIPCSPKI::ed25519RawPublic(std::string_view spkiDerBase64) {
    const auto der = platform::encoding::tryBase64Decode(spkiDerBase64);
    if (!der) throw TrustedIPCValidationError();
    return ed25519RawPublic(platform::crypto::ByteView(*der));
}

std::array<std::uint8_t, 32> TrustedIPCSPKI::ed25519RawPublic(platform::crypto::ByteView spkiDer) {
    // The size is tested first, so std::equal cannot read past a short input and the copy below
    // takes exactly 44 - 12 = 32 bytes.
    if (spkiDer.size() != ed25519SPKIBytes ||
        !std::equal(ed25519Prefix.begin(), ed25519Prefix.end(), spkiDer.begin())) {
        throw TrustedIPCValidationError();
    }
    std::array<std::uint8_t, 32> key{};
    std::copy(spkiDer.begin() + ed25519Prefix.size(), spkiDer.end(), key.begin());
    return key;
}

}  // namespace orvel::trusted_ipc
