#include "OrvelSyncModel/Utf8Repair.hpp"

#include <cstddef>

namespace orvel::sync_model {
namespace {

// Length of the well-formed sequence at `i`, or 0; `valid` receives the length
// of the longest well-formed prefix (at least 1) when it is ill-formed.
std::size_t sequenceAt(const std::string& s, std::size_t i, std::size_t& prefix) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    prefix = 1;
    if (b < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char c = byte(i + k);
        unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
        if (c < low || c > high) return 0;
        prefix = k + 1;
    }
    return len;
}

}  // namespace

std::string repairUtf8(std::string bytes) {
    std::size_t i = 0;
    std::size_t prefix = 0;
    while (i < bytes.size()) {
        std::size_t len = sequenceAt(bytes, i, prefix);
        if (len == 0) break;
        i += len;
    }
    if (i == bytes.size()) return bytes;
    std::string out = bytes.substr(0, i);
    while (i < bytes.size()) {
        std::size_t len = sequenceAt(bytes, i, prefix);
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
