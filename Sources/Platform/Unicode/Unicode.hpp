#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform::unicode {

// All functions take and return UTF-8. Ill-formed UTF-8 makes the predicates
// false and the transforms throw UnicodeError.
class UnicodeError : public std::runtime_error {
public:
    explicit UnicodeError(const std::string& detail) : std::runtime_error(detail) {}
};

bool isValidUtf8(std::string_view text);
bool isNFC(std::string_view text);
std::string toNFC(std::string_view text);

// Extended grapheme clusters (user-perceived characters).
std::size_t graphemeCount(std::string_view text);
// The grapheme clusters of `text` in order, as views into it.
std::vector<std::string_view> graphemeClusters(std::string_view text);
// The longest prefix of at most `maxClusters` grapheme clusters.
std::string truncateGraphemes(std::string_view text, std::size_t maxClusters);

// Unicode default case folding (full), for case-insensitive comparison.
std::string caseFold(std::string_view text);
// A key under which two texts that differ only in letter case, diacritics or
// character width are equal, the same in every locale: fullwidth and
// halfwidth forms become their plain forms ("Ａ" gives "A", halfwidth katakana
// the full ones), then Unicode default case folding (full), then the
// nonspacing and enclosing marks of the canonical decomposition are dropped;
// the result is in NFC. "Résumé", "RESUME" and "ｒｅｓｕｍｅ" all give
// "resume"; "ß" gives "ss". Letters without a decomposition keep their
// strokes ("ø", "ł", "đ" stay).
std::string caseDiacriticWidthFold(std::string_view text);
// The full lower-case mapping of each code point on its own (not tailored
// to a locale, no context): "QUILLBANK" gives "quillbank", U+0130 gives "i"
// and U+0307, "ß" stays, a capital sigma is always the medial small sigma.
std::string toLowercase(std::string_view text);
// The full upper-case mapping of each code point on its own, in the same way:
// "quillbank" gives "QUILLBANK", "ß" gives "SS", U+0149 gives U+02BC and "N".
std::string toUppercase(std::string_view text);

// Whether `text` contains `query` as the locale `localeName` compares text
// (empty: the process's default locale): letter case does not count, accents
// and other diacritics do ("RÉSUMÉ" contains "résumé", "résumé" does not
// contain "resume"), and canonically equivalent spellings are equal. A match
// never starts or ends inside a character. Every text contains the empty
// query; ill-formed UTF-8 in either argument contains nothing.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view query,
                                      std::string_view localeName = {});

// One code point decoded from UTF-8 and the number of bytes it took.
struct Utf8CodePoint {
    char32_t value;
    std::size_t length;
};

// The code point whose UTF-8 sequence starts at byte `offset`, or nothing when
// the bytes there are ill-formed or `offset` is at or past the end.
std::optional<Utf8CodePoint> codePointAt(std::string_view text, std::size_t offset);

// Whether the code point has the Unicode White_Space property: the ASCII
// blanks and controls TAB to CR, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000 (not the zero-width space).
bool isWhiteSpace(char32_t codePoint);

// Whether the code point is a letter, a mark or a number: general categories
// L* (Lu, Ll, Lt, Lm, Lo), M* (Mn, Mc, Me) and N* (Nd, Nl, No). Nothing else
// (punctuation, symbols, separators, controls, unassigned code points).
bool isAlphanumeric(char32_t codePoint);

// The longest prefix of at most `maxBytes` bytes that ends on a code point
// boundary (never splits a UTF-8 sequence).
std::string_view truncateUtf8Bytes(std::string_view text, std::size_t maxBytes);

}  // namespace orvel::platform::unicode
