// Encodes arbitrary bytes as a drive path segment. The result holds only
// unreserved ASCII, "%XX" escapes and whole UTF-8 letters, marks and digits;
// it is never a segment of dots alone (which resolution would remove or
// climb with) and never holds "/"; percent-decoding it gives the input back.
// Resolved against a base with a path of its own, the drive path made from it
// keeps exactly its place: "/api/drive/<segment>/tree".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"
#include "Platform/Unicode/Unicode.hpp"
#include "Platform/Url/Url.hpp"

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

    // Letters and digits beyond ASCII travel as the escapes of their bytes.
    std::string uriPath;
    for (char c : orvel::sync_model::drivePath(input, "/tree")) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            uriPath += c;
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            uriPath += '%';
            uriPath += digits[u >> 4];
            uriPath += digits[u & 0x0F];
        }
    }
    static const auto base = orvel::platform::url::Url::parse("https://drive.example.com/service/v2/?q=1");
    const auto resolved = base->resolve(uriPath);
    if (!input.empty()) {
        check(resolved.has_value());
        check(resolved->path() == uriPath);
        check(resolved->host() == "drive.example.com" && !resolved->query());
    }
    return 0;
}
