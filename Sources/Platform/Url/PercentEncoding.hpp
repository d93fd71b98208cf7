#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform::url {

// Percent-encodes an identifier for use as one path segment: letters, marks
// and numbers of any script (Unicode general categories L, M and N) and "-",
// ".", "_" and "~" stay as they are; every other character becomes its UTF-8
// bytes, each written "%" and two upper-case hexadecimal digits ("a/b c" ->
// "a%2Fb%20c", "é" stays "é"). Nothing for ill-formed UTF-8.
std::optional<std::string> percentEncodeKeepingAlphanumerics(std::string_view text);

// Turns an internationalised reference (characters outside ASCII written as
// they are) into a URI reference: every byte outside ASCII becomes "%" and two
// upper-case hexadecimal digits, so "/f/é" -> "/f/%C3%A9"; ASCII is kept
// exactly. Nothing for ill-formed UTF-8.
std::optional<std::string> percentEncodeNonAscii(std::string_view text);

}  // namespace orvel::platform::url
