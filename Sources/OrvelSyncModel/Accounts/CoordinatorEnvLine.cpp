/*
 * Splits credentials text into lines and sorts each into a kind, with key and value cut out as
 * views. No step copies text, so results stay valid only as long as the text they were cut from.
 */
#include "OrvelSyncModel/Accounts/CoordinatorEnvLine.hpp"

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

// U+0009 and the space separators (general category Zs): White_Space
// without the line breaks LF, VT, FF, CR, U+0085, U+2028 and U+2029.
bool isSpaceOrTab(char32_t cp) {
    if (cp == 0x09) return true;
    // These count as White_Space too, so they must be ruled out before the general test; the CR of
    // a CRLF line therefore stays in the value.
    if ((cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029) return false;
    return platform::unicode::isWhiteSpace(cp);
}

}  // namespace

std::string_view CoordinatorEnvLine::trim(std::string_view text) {
    // `first` equal to the size means no content seen yet. `end` moves past each content
    // character, so inner blanks survive and trailing ones fall off.
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto cp = platform::unicode::codePointAt(text, offset);
        // A byte that is no well-formed character is kept, as content.
        const std::size_t length = cp ? cp->length : 1;
        if (!cp || !isSpaceOrTab(cp->value)) {
            if (first == text.size()) first = offset;
            end = offset + length;
        }
        offset += length;
    }
    if (first == text.size()) return text.substr(0, 0);
    return text.substr(first, end - first);
}

CoordinatorEnvLine CoordinatorEnvLine::classify(std::string_view line) {
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) return {Kind::blank, {}, {}};
    if (trimmed.front() == '#') return {Kind::comment, {}, {}};
    const auto equals = trimmed.find('=');
    if (equals == std::string_view::npos || equals == 0) return {Kind::other, {}, {}};
    std::string_view key = trim(trimmed.substr(0, equals));
    // "export A=1" has the key text "export A" and yields "A". The prefix needs a plain space:
    // after a tab instead, the key stays whole.
    if (key.starts_with("export ")) key = trim(key.substr(7));
    return {Kind::assignment, key, trim(trimmed.substr(equals + 1))};
}

std::vector<std::string_view> CoordinatorEnvLine::split(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace orvel::sync_model
