#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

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
// The longest prefix of at most `maxClusters` grapheme clusters.
std::string truncateGraphemes(std::string_view text, std::size_t maxClusters);

// Unicode default case folding (full), for case-insensitive comparison.
std::string caseFold(std::string_view text);

// The longest prefix of at most `maxBytes` bytes that ends on a code point
// boundary (never splits a UTF-8 sequence).
std::string_view truncateUtf8Bytes(std::string_view text, std::size_t maxBytes);

}  // namespace orvel::platform::unicode
