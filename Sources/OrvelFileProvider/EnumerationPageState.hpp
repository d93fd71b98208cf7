#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"

namespace orvel::file_provider {

// The page tokens an enumerator hands to the host: the 14 bytes of
// `pageTokenPrefix`, then the UTF-8 JSON of an EncodedEnumerationPage. Tokens
// with the legacy prefix, from an older build, are read but never written;
// bytes with neither prefix are a bare worker cursor.
inline constexpr std::string_view pageTokenPrefix{"orvel-page-v2\0", 14};
inline constexpr std::string_view legacyPageTokenPrefix{"orvel-page-v1\0", 14};

// What a page handed in by the host means. Token and scan identifier are
// both present (the listing is a scan of an authoritative reprojection) or
// both absent; no cursor means the listing starts at the worker's first page.
struct EnumerationPageState {
    std::optional<std::string> cursor;
    std::optional<std::string> reprojectionToken;
    std::optional<std::string> reprojectionScanID;

    friend bool operator==(const EnumerationPageState&, const EnumerationPageState&) = default;
};

// The JSON body of a page token. Keys, in this order: "version" (always 2),
// "daemonCursor", and "reprojectionToken" and "reprojectionScanID", each left
// out when absent.
struct EncodedEnumerationPage {
    static constexpr std::int64_t currentVersion = 2;

    std::int64_t version = currentVersion;
    std::string daemonCursor;
    std::optional<std::string> reprojectionToken;
    std::optional<std::string> reprojectionScanID;

    friend bool operator==(const EncodedEnumerationPage&, const EncodedEnumerationPage&) = default;

    // Compact JSON, keys in the order above, written as the platform's JSON
    // encoder writes by default: "/" as "\/", non-ASCII text unescaped.
    // Throws platform::json::JsonError for a text that is not well-formed
    // UTF-8.
    std::string encoded() const;
    // The page that `json` holds: an object with an integer "version" and a
    // string "daemonCursor", and, when present and not null, string
    // "reprojectionToken" and "reprojectionScanID"; other keys are ignored.
    // None for anything else (no check of the values). Never throws.
    static std::optional<EncodedEnumerationPage> decode(std::string_view json) noexcept;
};

// What `page` means. The two initial pages start the listing, inside the
// reprojection scan of `activeReprojectionToken` when one is passed (with a
// new scan identifier, lowercase UUID text from `random`); a legacy token, a
// current token that does not decode to version 2 with a non-empty cursor and
// a whole scan identity, or empty bytes, start it outside any scan; any other
// bytes are a bare cursor (ill-formed UTF-8 replaced by U+FFFD). Never fails.
EnumerationPageState decodePageState(std::string_view page, const std::optional<std::string>& activeReprojectionToken,
                                     platform::crypto::RandomSource& random);

// The token of the page after `cursor`, carrying the scan identity unchanged:
// the prefix and the JSON body, or, when the body cannot be written (a text
// that is not well-formed UTF-8), the cursor's bytes alone.
platform::file_provider::FileProviderPage encodePageToken(const std::string& cursor,
                                                          const std::optional<std::string>& reprojectionToken,
                                                          const std::optional<std::string>& reprojectionScanID);

}  // namespace orvel::file_provider
