/*
 * Breaks recovery phrase and kit text into lines, measuring length in user-perceived characters
 * rather than bytes. phraseLines and wrappedLines take their words from kitWords and so lose the
 * original spacing, while kitLines cuts the raw text and keeps its blanks. The three share no
 * state, and each returns at least one line, even for empty text.
 */
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Recovery/RecoveryKitPDF.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

namespace unicode = platform::unicode;

namespace {

// The user-perceived characters of `text`. Ill-formed UTF-8 (which no drawn
// line can hold anyway) is taken a code point or a stray byte at a time.
std::vector<std::string_view> kitCharacters(std::string_view text) {
    if (unicode::isValidUtf8(text)) return unicode::graphemeClusters(text);
    std::vector<std::string_view> units;
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<unicode::Utf8CodePoint> point = unicode::codePointAt(text, at);
        // A stray byte counts as length 1, so the loop moves on and no byte is lost.
        const std::size_t length = point ? point->length : 1;
        units.push_back(text.substr(at, length));
        at += length;
    }
    return units;
}

bool isKitWhiteSpace(std::string_view character) {
    const std::optional<unicode::Utf8CodePoint> first = unicode::codePointAt(character, 0);
    return first && unicode::isWhiteSpace(first->value);
}

// A word and its length in user-perceived characters.
struct KitWord {
    std::string text;
    std::size_t length = 0;
};

// A word is stored only once it has characters, so runs of blanks, and blanks at either end,
// produce no empty words.
std::vector<KitWord> kitWords(std::string_view text) {
    std::vector<KitWord> words;
    KitWord current;
    for (std::string_view character : kitCharacters(text)) {
        if (isKitWhiteSpace(character)) {
            if (current.length > 0) words.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so the word is reset before it is
            // filled again.
            current = {};
            continue;
        }
        current.text.append(character);
        ++current.length;
    }
    if (current.length > 0) words.push_back(std::move(current));
    return words;
}

}  // namespace

std::vector<std::string> RecoveryKitPDF::phraseLines(std::string_view phrase) {
    const std::vector<KitWord> words = kitWords(phrase);
    if (words.empty()) return {std::string(phrase)};
    std::vector<std::string> lines;
    // Takes the words in pairs: ten words make five lines, and an odd last word gets a line to
    // itself.
    for (std::size_t i = 0; i < words.size(); i += 2) {
        std::string line = words[i].text;
        if (i + 1 < words.size()) line += "   " + words[i + 1].text;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> RecoveryKitPDF::wrappedLines(std::string_view text, int width) {
    if (width < 1) return {std::string(text)};
    const std::vector<KitWord> words = kitWords(text);
    if (words.empty()) return {std::string(text)};
    const auto limit = static_cast<std::size_t>(width);
    std::vector<std::string> lines;
    std::string line;
    std::size_t length = 0;
    for (const KitWord& word : words) {
        // The extra 1 is the joining space. With width 10, "able acid" has length 9 and "acorn"
        // would bring it to 9 + 1 + 5 = 15, so a new line starts. A word longer than the width is
        // not cut; it stands alone on a line that exceeds the limit.
        if (length > 0 && length + 1 + word.length > limit) {
            lines.push_back(std::move(line));
            line.clear();
            length = 0;
        }
        if (length > 0) {
            line += ' ';
            ++length;
        }
        line += word.text;
        length += word.length;
    }
    lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> RecoveryKitPDF::kitLines(std::string_view kit, int width) {
    if (width < 1) return {std::string(kit)};
    const auto limit = static_cast<std::size_t>(width);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t feed = kit.find('\n', start);
        const std::string_view piece = kit.substr(start, feed == std::string_view::npos ? kit.size() - start : feed - start);
        const std::vector<std::string_view> characters = kitCharacters(piece);
        // An empty piece still makes a line, so blank lines survive and a final line feed adds an
        // empty last line.
        if (characters.empty()) lines.emplace_back();
        // With a limit of 4, ten characters give lines of 4, 4 and 2.
        for (std::size_t i = 0; i < characters.size(); i += limit) {
            std::string line;
            for (std::size_t k = i; k < characters.size() && k < i + limit; ++k) line.append(characters[k]);
            lines.push_back(std::move(line));
        }
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return lines;
}

}  // namespace orvel::sync_model
