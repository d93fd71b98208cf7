#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// Where the next page of a folder listing starts: the sort key of the last
// child handed out. The next page holds the children strictly after this key
// in listing order (isDirectory descending, filename and identifier ascending,
// byte by byte), so rows added or removed between two pages neither repeat
// nor hide the others.
//
// The text form is opaque to callers: the standard Base64 of
//   0x01 (format version), isDirectory (0x00 or 0x01),
//   filename length (4 bytes, big-endian), filename bytes,
//   identifier length (4 bytes, big-endian), identifier bytes.
// Texts may hold any bytes, NUL included. Decoding accepts exactly the texts
// that encoding produces; everything else is refused.
struct IndexPageCursor {
    bool isDirectory = false;
    std::string filename;
    std::string identifier;

    static constexpr unsigned char formatVersion = 0x01;

    // Throws std::length_error when a text is longer than 4 GiB - 1 bytes.
    std::string encode() const;
    static std::optional<IndexPageCursor> decode(std::string_view text);

    bool operator==(const IndexPageCursor&) const = default;
};

}  // namespace orvel::sync_model
