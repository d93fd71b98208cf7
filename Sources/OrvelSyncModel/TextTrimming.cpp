/*
 * Trims text by walking whole UTF-8 scalars inward from both ends, and picks the last component
 * out of a path. Both trimming loops stop at the first scalar that is ill-formed or not a space.
 * The trimmed result is a view into the caller's text, which must outlive it.
 */
#include "OrvelSyncModel/TextTrimming.hpp"

#include <cstdint>

namespace orvel::sync_model {
namespace {

bool isSpaceScalar(std::uint32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes one scalar starting at `i`; returns its length or 0 when ill-formed.
std::size_t decodeAt(std::string_view s, std::size_t i, std::uint32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: E3 >> 4 is 0xE, so U+3000 (E3 80 80) takes
    // three bytes. A stray continuation byte gives 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    out = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        out = (out << 6) | (c & 0x3F);
    }
    return len;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::uint32_t c = 0;
        std::size_t len = decodeAt(text, begin, c);
        if (len == 0 || !isSpaceScalar(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::uint32_t c = 0;
        std::size_t len = decodeAt(text, start, c);
        // The scalar must end exactly at `end`. For the bytes 20 80 the step back lands on the
        // space, whose length 1 does not reach the end, so nothing is cut.
        if (len == 0 || start + len != end || !isSpaceScalar(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string lastPathComponent(std::string_view path) {
    // One character is left standing, so "///" shrinks to "/" and is returned as the root instead
    // of an empty name.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::string_view trimmed = path.substr(0, end);
    if (trimmed == "/") return "/";
    std::size_t slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

}  // namespace orvel::sync_model
