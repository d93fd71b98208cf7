#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"

#include <algorithm>
#include <vector>

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isMountNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// The pieces of well-formed UTF-8 `text` between the characters that are
// exactly "/", empty pieces kept ("a//b" has three pieces, "" has one).
std::vector<std::string_view> splitAtSlashes(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    if (isAscii(text)) {
        // An ASCII "/" is always a character of its own.
        for (std::size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', start)) {
            pieces.push_back(text.substr(start, at - start));
            start = at + 1;
        }
    } else {
        std::size_t offset = 0;
        for (std::string_view cluster : platform::unicode::graphemeClusters(text)) {
            if (cluster == "/") {
                pieces.push_back(text.substr(start, offset - start));
                start = offset + 1;
            }
            offset += cluster.size();
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

bool containsCharacter(std::string_view piece, std::string_view character) {
    if (isAscii(piece)) return piece.find(character) != std::string_view::npos;
    for (std::string_view cluster : platform::unicode::graphemeClusters(piece)) {
        if (cluster == character) return true;
    }
    return false;
}

}  // namespace

bool isLowerHex64(std::string_view text) {
    return text.size() == FileProviderStableIdentifier::itemDigitCount &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isHexDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool FileProviderStableIdentifier::isItem(std::string_view text) {
    return text.starts_with(itemPrefix) && isLowerHex64(text.substr(itemPrefix.size()));
}

bool FileProviderStableIdentifier::isValid(std::string_view text) {
    if (isItem(text)) return true;
    if (!text.starts_with(mountPrefix)) return false;
    const std::string_view path = text.substr(mountPrefix.size());
    if (!platform::unicode::isValidUtf8(path)) return false;
    const std::vector<std::string_view> pieces = splitAtSlashes(path);
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        const std::string_view piece = pieces[index];
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (index == 0) {
            if (!std::all_of(piece.begin(), piece.end(), isMountNameCharacter)) return false;
        } else if (piece.find('\0') != std::string_view::npos || containsCharacter(piece, "\\")) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> itemIdentifier(std::string_view logicalID) {
    if (FileProviderStableIdentifier::isItem(logicalID)) return std::string(logicalID);
    if (!logicalID.starts_with(FileProviderStableIdentifier::mountPrefix)) return std::nullopt;
    if (!platform::unicode::isValidUtf8(logicalID)) return std::nullopt;
    const std::vector<std::string_view> pieces = splitAtSlashes(logicalID);
    if (pieces.size() < 2) return std::nullopt;
    // Everything after the first "/", which must be one item identifier.
    const std::size_t afterFirstSlash = pieces[0].size() + 1;
    const std::string_view rest = logicalID.substr(afterFirstSlash);
    if (!FileProviderStableIdentifier::isItem(rest)) return std::nullopt;
    return std::string(rest);
}

}  // namespace orvel::sync_model
