#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/PropertyList/PropertyListError.hpp"
#include "Platform/PropertyList/PropertyListValue.hpp"

namespace orvel::platform::property_list {

// A strict reader of the XML property lists this application writes, and of
// nothing else. Accepted, in UTF-8 without a byte-order mark:
//   an optional declaration exactly <?xml version="1.0" encoding="UTF-8"?>,
//   the root <plist version="1.0"> ... </plist> around one value,
//   <dict> of <key>text</key> value pairs (keys unique), <array> of values,
//   <string>text</string>, <integer>decimal</integer> (64-bit, optional minus,
//   no leading zeros), <true/> and <false/>,
//   white space (space, tab, line feed) between elements, and in text the
//   entities &amp; &lt; &gt; &quot; &apos;.
// Everything else (comments, document types, CDATA, other elements, other
// attributes, numeric character references, carriage returns and other
// control characters, self-closing strings or containers, real, date and
// data values) is refused with a PropertyListError; nothing is guessed.
class PropertyListReader {
public:
    static constexpr std::size_t maximumSize = 1024 * 1024;
    static constexpr int maximumDepth = 32;

    static PropertyListValue parse(std::string_view text);
    // Reads a regular file of at most maximumSize bytes and parses it.
    static PropertyListValue readFile(const std::filesystem::path& path);
};

// Writes a value as a property list the reader accepts: the declaration, a
// line feed, then the root element with no white space inside. Strings and
// keys get the five entity escapes.
std::string writePropertyList(const PropertyListValue& value);

}  // namespace orvel::platform::property_list
