#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"

#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

platform::crypto::Bytes FileProviderItemIdentityVersion::encode(std::string_view logicalID,
                                                                std::string_view revision) {
    platform::crypto::Bytes bytes;
    bytes.reserve(versionTagSize + logicalID.size() + 1 + revision.size());
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), logicalID.begin(), logicalID.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), revision.begin(), revision.end());
    return bytes;
}

std::optional<FileProviderItemIdentityVersion::Receipt> FileProviderItemIdentityVersion::decodeReceipt(
    platform::crypto::ByteView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!platform::unicode::isValidUtf8(text)) return std::nullopt;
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
