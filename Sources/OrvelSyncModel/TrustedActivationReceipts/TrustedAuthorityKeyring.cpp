/*
 * Parses keyring bytes into a map, compares a map's canonical rendering with given bytes, and
 * tests a single key text. The three steps do not call one another, and the number of keys is not
 * checked here.
 */
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedAuthorityKeyring.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model {

std::optional<TrustedAuthorityKeyring::Keys> TrustedAuthorityKeyring::decode(platform::crypto::ByteView data) {
    const auto parsed = receipt_coding::parse(data);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Keys keys;
    for (const auto& [id, value] : parsed->items()) {
        // One value that is not a string rejects the whole object; an empty object gives an empty
        // map, not nullopt.
        if (!value.is_string()) return std::nullopt;
        keys.emplace(id, value.get<std::string>());
    }
    return keys;
}

bool TrustedAuthorityKeyring::isCanonical(const Keys& keys, platform::crypto::ByteView data) {
    return receipt_coding::canonicalEquals(receipt_coding::digestMapJson(keys), data);
}

bool TrustedAuthorityKeyring::isAdmissibleKey(std::string_view text) {
    const auto der = platform::encoding::tryBase64Decode(text);
    // Encoding the decoded bytes again must reproduce the text, so each key has one accepted
    // spelling.
    if (!der || platform::encoding::base64Encode(*der) != text || der->size() != 44) return false;
    try {
        return OrvelSPKI::ed25519RawPublic(text).size() == 32;
    } catch (const OrvelE2EEError&) {
        return false;
    }
}

}  // namespace orvel::sync_model
