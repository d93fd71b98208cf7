/*
 * Turns a listing position into Base64 text and back. encode writes two header bytes and then two
 * texts, each behind its length; decode reads them in the same order and returns none at the first
 * part that does not fit. Both directions share the field order and the width of the length, so a
 * change to either must be made on both sides.
 */
#include "OrvelSyncModel/ItemIndex/IndexPageCursor.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model {

namespace {

constexpr std::size_t cursorLengthFieldSize = 4;

void appendLengthPrefixed(platform::encoding::Bytes& out, std::string_view text) {
    // Checked before the cast below, which would keep only the low 32 bits and write a length that
    // does not match the text.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("page cursor field longer than 4 GiB - 1 bytes");
    }
    const auto length = static_cast<std::uint32_t>(text.size());
    // The most significant byte goes first: length 258 is written as 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), text.begin(), text.end());
}

// Reads one length-prefixed field at `offset`, advancing it; none when the
// bytes end too early.
std::optional<std::string> readLengthPrefixed(const platform::encoding::Bytes& bytes, std::size_t& offset) {
    // The subtraction cannot wrap: decode starts at offset 2 with at least two bytes present, and
    // offset moves only past bytes known to exist.
    if (bytes.size() - offset < cursorLengthFieldSize) return std::nullopt;
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < cursorLengthFieldSize; ++i) length = (length << 8) | bytes[offset + i];
    offset += cursorLengthFieldSize;
    if (bytes.size() - offset < length) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(bytes.data() + offset), length);
    offset += length;
    return text;
}

}  // namespace

std::string IndexPageCursor::encode() const {
    platform::encoding::Bytes bytes;
    bytes.reserve(2 + 2 * cursorLengthFieldSize + filename.size() + identifier.size());
    bytes.push_back(formatVersion);
    bytes.push_back(isDirectory ? 1 : 0);
    appendLengthPrefixed(bytes, filename);
    appendLengthPrefixed(bytes, identifier);
    return platform::encoding::base64Encode(bytes);
}

std::optional<IndexPageCursor> IndexPageCursor::decode(std::string_view text) {
    // The strict decoder refuses every text that would not re-encode to itself.
    const auto bytes = platform::encoding::tryBase64Decode(text);
    if (!bytes || bytes->size() < 2) return std::nullopt;
    if ((*bytes)[0] != formatVersion) return std::nullopt;
    const std::uint8_t flag = (*bytes)[1];
    // Another non-zero flag would re-encode as 1 and so give a different text.
    if (flag > 1) return std::nullopt;
    std::size_t offset = 2;
    auto filename = readLengthPrefixed(*bytes, offset);
    if (!filename) return std::nullopt;
    auto identifier = readLengthPrefixed(*bytes, offset);
    // Bytes left after the identifier are refused, since encode never writes them.
    if (!identifier || offset != bytes->size()) return std::nullopt;
    return IndexPageCursor{flag == 1, std::move(*filename), std::move(*identifier)};
}

}  // namespace orvel::sync_model
