#pragma once

#include <string>
#include <string_view>

namespace orvel::platform::crypto {

// The key id by which a public key is named wherever keys travel as SPKI
// base64 text (the encrypted drive's signers and recipients, the sync agent's
// pinned verification keys): the first 32 of the 64 lower-case hexadecimal
// digits of the SHA-256 of the text's UTF-8 bytes. The text is hashed as
// given, not its decoded DER, so two texts of one key have different ids.
std::string publicKeyId(std::string_view spkiDerBase64);

}  // namespace orvel::platform::crypto
