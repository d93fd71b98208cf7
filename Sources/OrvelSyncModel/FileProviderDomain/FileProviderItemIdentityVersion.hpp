#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// The receipt that every published item version carries in its metadata
// version: the tag "quillbank-logical-id-v1", NUL, the logical identifier,
// NUL, the revision (64 lower-case hexadecimal digits). No length field and
// no terminator: the revision runs to the end of the bytes. Pure functions.
struct FileProviderItemIdentityVersion {
    FileProviderItemIdentityVersion() = delete;

    static constexpr std::string_view tag = "quillbank-logical-id-v1";
    // The tag and its NUL: the version tag of this format.
    static constexpr std::size_t versionTagSize = 24;

    struct Receipt {
        std::string logicalID;  // a valid stable identifier
        std::string revision;   // 64 lower-case hexadecimal digits
        friend bool operator==(const Receipt&, const Receipt&) = default;
    };

    // The receipt bytes; validates nothing and never fails.
    static platform::crypto::Bytes encode(std::string_view logicalID, std::string_view revision);
    // None unless the bytes are well-formed UTF-8, start with the version tag
    // and carry a valid stable identifier and a 64-digit lower-case revision.
    static std::optional<Receipt> decodeReceipt(platform::crypto::ByteView bytes);
    // The logical identifier of decodeReceipt, or none.
    static std::optional<std::string> decode(platform::crypto::ByteView bytes);
};

}  // namespace orvel::sync_model
