/*
 * Packs a logical identifier and a revision into one byte string and takes them apart again.
 * Encoding accepts whatever it is given, so the checks all sit in decoding, and encoded bytes may
 * fail to decode if the inputs were not valid.
 */
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"

#include <algorithm>

#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

platform::crypto::Bytes FileProviderItemIdentityVersion::encode(std::string_view logicalID,
                                                                std::string_view revision) {
    // Sized once; the two separators are the zero bytes left in place.
    platform::crypto::Bytes bytes(versionTagSize + logicalID.size() + 1 + revision.size(), 0);
    // Each + 1 steps over a separator. With a 10-byte identifier and a 64-digit revision the
    // buffer has 24 + 10 + 1 + 64 = 99 bytes: the identifier starts at 24, its NUL is at 34 and
    // the revision starts at 35.
    auto out = std::copy(tag.begin(), tag.end(), bytes.begin()) + 1;
    out = std::copy(logicalID.begin(), logicalID.end(), out) + 1;
    std::copy(revision.begin(), revision.end(), out);
    return bytes;
}

std::optional<FileProviderItemIdentityVersion::Receipt> FileProviderItemIdentityVersion::decodeReceipt(
    platform::crypto::ByteView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!platform::unicode::isValidUtf8(text)) return std::nullopt;
    // The length test comes first because text[tag.size()] reads the 24th byte.
    if (text.size() < versionTagSize || text.substr(0, tag.size()) != tag || text[tag.size()] != '\0') {
        return std::nullopt;
    }
    // NUL is always a character of its own, so the first NUL byte is the
    // first NUL character.
    const std::string_view rest = text.substr(versionTagSize);
    const std::size_t separator = rest.find('\0');
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string_view logicalID = rest.substr(0, separator);
    const std::string_view revision = rest.substr(separator + 1);
    if (!FileProviderStableIdentifier::isValid(logicalID) || !isLowerHex64(revision)) return std::nullopt;
    return Receipt{std::string(logicalID), std::string(revision)};
}

std::optional<std::string> FileProviderItemIdentityVersion::decode(platform::crypto::ByteView bytes) {
    auto receipt = decodeReceipt(bytes);
    if (!receipt) return std::nullopt;
    return std::move(receipt->logicalID);
}

}  // namespace orvel::sync_model
