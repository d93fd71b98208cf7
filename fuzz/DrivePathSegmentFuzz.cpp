// Encodes arbitrary bytes as a drive path segment. The result holds only
// unreserved ASCII, "%XX" escapes and whole UTF-8 letters, marks and digits;
// it is never a segment of dots alone (which resolution would remove or
// climb with) and never holds "/"; percent-decoding it gives the input back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/ContentCloudClient.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string encoded = orvel::sync_model::drivePathSegment(input);
    check(input.empty() == encoded.empty());
    if (!encoded.empty()) check(encoded.find_first_not_of('.') != std::string::npos);

    std::string decoded;
    std::size_t i = 0;
    while (i < encoded.size()) {
        const char c = encoded[i];
        if (c == '%') {
            check(i + 2 < encoded.size());
            const int hi = hexValue(encoded[i + 1]);
            const int lo = hexValue(encoded[i + 2]);
            check(hi >= 0 && lo >= 0);
            decoded += static_cast<char>(hi * 16 + lo);
            i += 3;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            check(isUnreserved(c));
            decoded += c;
            ++i;
        } else {
            const auto cp = orvel::platform::unicode::codePointAt(encoded, i);
            check(cp.has_value() && orvel::platform::unicode::isAlphanumeric(cp->value));
            decoded.append(encoded, i, cp->length);
            i += cp->length;
        }
    }
    check(decoded == input);
    return 0;
}
