/*
 * Compares identifiers by the NFC text that key produces, so that lookups in a map keyed this way
 * and direct comparisons through equal agree.
 */
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"

#include <algorithm>

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string FileProviderIdentifierText::key(std::string_view text) {
    if (isAscii(text) || !platform::unicode::isValidUtf8(text)) return std::string(text);
    return platform::unicode::toNFC(text);
}

bool FileProviderIdentifierText::equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two ASCII texts are their own keys, so differing bytes already settle the answer without
    // normalizing.
    if (isAscii(a) && isAscii(b)) return false;
    return key(a) == key(b);
}

}  // namespace orvel::sync_model
