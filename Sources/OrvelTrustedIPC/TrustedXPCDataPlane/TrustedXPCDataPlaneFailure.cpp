#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_ipc {

namespace unicode = platform::unicode;

std::string TrustedDataPlaneText::firstCharacters(std::string_view text, std::size_t characters) {
    // Every character has at least one byte, so a short text is kept whole.
    if (text.size() <= characters) return std::string(text);
    if (!unicode::isValidUtf8(text)) return std::string(text.substr(0, characters));
    return unicode::truncateGraphemes(text, characters);
}

std::string TrustedDataPlaneText::firstCharactersWithinBytes(std::string_view text, std::size_t characters,
                                                             std::size_t bytes) {
    std::string cut = firstCharacters(text, characters);
    if (cut.size() <= bytes) return cut;
    if (!unicode::isValidUtf8(cut)) return cut.substr(0, bytes);
    // The byte cut ends on a code point; its last character may be partial,
    // so keep only the characters that fit whole.
    const std::string_view within = unicode::truncateUtf8Bytes(cut, bytes);
    const std::size_t count = unicode::graphemeCount(within);
    std::string whole = unicode::truncateGraphemes(cut, count);
    if (whole.size() <= bytes) return whole;
    return count == 0 ? std::string() : unicode::truncateGraphemes(cut, count - 1);
}

TrustedXPCDataPlaneFailure::TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode code, std::string_view message)
    : std::runtime_error(std::string(wireText(code))),
      code_(code),
      message_(TrustedDataPlaneText::firstCharacters(message, maximumMessageCharacters)) {}

}  // namespace orvel::trusted_ipc
