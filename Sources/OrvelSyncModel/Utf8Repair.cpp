#include "OrvelSyncModel/Utf8Repair.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvel::sync_model {
namespace {

// The top bit of every byte in a 64-bit word; a word of ASCII has none set.
constexpr std::uint64_t highBits = 0x8080808080808080u;

std::uint64_t loadWord(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Offset within a word of its first byte in memory order that has its top bit
// set; `high` is the word masked with highBits and is not zero.
std::size_t firstHighByte(std::uint64_t high) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(high)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(high)) / 8;
    }
}

// Index of the first byte at or after `i` that is not ASCII, or `n`. Replies
// are mostly ASCII (JSON with Base64 payloads), so whole words are skipped.
std::size_t skipAscii(const unsigned char* p, std::size_t i, std::size_t n) {
    while (n - i >= 32) {
        const std::uint64_t any = loadWord(p + i) | loadWord(p + i + 8) | loadWord(p + i + 16) | loadWord(p + i + 24);
        if ((any & highBits) != 0) break;
        i += 32;
    }
    while (n - i >= 8) {
        const std::uint64_t high = loadWord(p + i) & highBits;
        if (high != 0) return i + firstHighByte(high);
        i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

// Length of the well-formed sequence at `i` (i < n), or 0; `prefix` receives
// the length of the longest well-formed prefix (at least 1) when it is
// ill-formed: the maximal subpart that one U+FFFD replaces.
std::size_t sequenceAt(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& prefix) {
    const unsigned char b = p[i];
    prefix = 1;
    if (b < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;  // overlong below U+10000
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n) return 0;
        const unsigned char c = p[i + k];
        const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
        if (c < low || c > high) return 0;
        prefix = k + 1;
    }
    return len;
}

// Length of the longest well-formed prefix of p[0, n).
std::size_t wellFormedPrefix(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    std::size_t prefix = 0;
    for (;;) {
        i = skipAscii(p, i, n);
        if (i == n) return n;
        const std::size_t len = sequenceAt(p, n, i, prefix);
        if (len == 0) return i;
        i += len;
    }
}

}  // namespace

std::string repairUtf8(std::string bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = wellFormedPrefix(p, n);
    if (i == n) return bytes;

    std::string out;
    out.reserve(n + 2);  // each replacement of a single byte adds two
    out.append(bytes, 0, i);
    std::size_t prefix = 0;
    while (i < n) {
        const std::size_t ascii = skipAscii(p, i, n);
        out.append(bytes, i, ascii - i);
        i = ascii;
        if (i == n) break;
        const std::size_t len = sequenceAt(p, n, i, prefix);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += prefix;
        } else {
            out.append(bytes, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace orvel::sync_model
