/*
 * Builds request paths for the drive service and makes its error replies readable.
 * drivePathSegment escapes one name so that it stays a single path segment, and drivePath puts the
 * escaped repo between a fixed start and a suffix taken as it is, so callers must escape names
 * inside the suffix themselves. Letters and digits outside ASCII stay as UTF-8 here and are
 * escaped later, when DriveConnection makes the URI.
 */
#include <algorithm>

#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"
#include "OrvelSyncModel/Utf8Repair.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, std::string_view bytes) {
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out += '%';
        out += hexDigits[u >> 4];
        out += hexDigits[u & 0x0F];
    }
}

// '/' and '%' are not kept, so "a/b" becomes "a%2Fb" and "50%" becomes "50%25".
bool isKeptAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string drivePathSegment(std::string_view segment) {
    if (segment.empty()) return {};
    // "." and ".." (and any run of dots) would be removed or climb a level
    // when the path is resolved: such a segment is written in full as escapes.
    if (std::all_of(segment.begin(), segment.end(), [](char c) { return c == '.'; })) {
        std::string out;
        out.reserve(segment.size() * 3);
        appendEscaped(out, segment);
        return out;
    }
    std::string out;
    out.reserve(segment.size());
    std::size_t offset = 0;
    while (offset < segment.size()) {
        const auto byte = static_cast<unsigned char>(segment[offset]);
        if (byte < 0x80) {
            if (isKeptAscii(byte)) {
                out += static_cast<char>(byte);
            } else {
                appendEscaped(out, segment.substr(offset, 1));
            }
            ++offset;
            continue;
        }
        const auto cp = platform::unicode::codePointAt(segment, offset);
        if (!cp) {
            // An ill-formed byte is not a character of any category: escaped.
            appendEscaped(out, segment.substr(offset, 1));
            ++offset;
            continue;
        }
        // The character is kept or escaped as a whole, since the category belongs to the code
        // point and not to its single bytes.
        const std::string_view bytes = segment.substr(offset, cp->length);
        if (platform::unicode::isAlphanumeric(cp->value)) {
            out.append(bytes);
        } else {
            appendEscaped(out, bytes);
        }
        offset += cp->length;
    }
    return out;
}

std::string drivePath(std::string_view repo, std::string_view suffix) {
    std::string path = "/api/drive/";
    path += drivePathSegment(repo);
    path.append(suffix);
    return path;
}

std::string driveErrorBodyText(const std::vector<std::uint8_t>& body) {
    // The cut counts bytes and may split a multi-byte character, so repairUtf8 has to run after
    // it.
    const std::size_t n = std::min(body.size(), DriveReplyLimits::errorBodyBytes);
    return repairUtf8(std::string(reinterpret_cast<const char*>(body.data()), n));
}

}  // namespace orvel::sync_model
