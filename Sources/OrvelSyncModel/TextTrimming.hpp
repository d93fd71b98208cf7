#pragma once

#include <string>
#include <string_view>

namespace orvel::sync_model {

// Removes leading and trailing white space and line breaks: the ASCII ones
// and the Unicode space separators, U+0085, U+2028 and U+2029. Bytes that are
// not well-formed UTF-8 are kept as they are.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// The text after the last "/", trailing "/" ignored ("/tmp/x/" gives "x",
// "/" gives "/", "" gives "").
std::string lastPathComponent(std::string_view path);

}  // namespace orvel::sync_model
