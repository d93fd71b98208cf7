#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonError.hpp"

namespace orvel::platform::json {

enum class KeyOrder {
    // Keys compared as UTF-8 bytes (the same as Unicode scalar order):
    // "B" < "a" < "b".
    byteOrder,
    // The platform encoder's sorted-keys order: runs of decimal digits compare
    // by numeric value, letters compare without regard to case, remaining ties
    // by code point. "slot9" < "slot10"; "releasedAfterActivation" <
    // "releaseOperationID". Keys that differ only in letter case or in
    // leading zeros order by code point over the whole key: "A" < "a",
    // "slot01" < "slot1". Only ASCII letters fold and only ASCII digits form
    // numbers; other characters compare by code point.
    platformSorted,
    // The order the keys were put in: an nlohmann::ordered_json object keeps
    // it, so its members are written as listed. A plain nlohmann::json object
    // keeps no such order and is written in byte order.
    listed,
};

enum class ControlEscapes {
    // \b \t \n \f \r for those five, "\u00xx" (lowercase hex) for the rest below U+0020.
    shortForms,
    // "\u00xx" (lowercase hex) for every scalar below U+0020.
    unicodeOnly,
};

struct CanonicalJsonOptions {
    KeyOrder keyOrder = KeyOrder::byteOrder;
    bool escapeSlash = false;  // write "/" as "\/"
    ControlEscapes controlEscapes = ControlEscapes::shortForms;
    // Also escape U+007F as "\u007f".
    bool escapeDelete = false;
};

// Writes one value with no white space. Integers are written exactly;
// floating-point values equal to an integer in the signed 64-bit range are
// written as that integer ("3", and "0" for -0.0); other finite values in the
// shortest form that reads back to the same double (std::to_chars: 2.5,
// 1e-05); non-finite values throw JsonError(notFinite). Booleans and null as
// "true", "false", "null". Discarded and binary values throw
// JsonError(wrongType); a string or key that is not valid UTF-8 throws
// JsonError(invalidJson). Non-ASCII characters are written unescaped.
std::string writeCanonical(const nlohmann::json& value, const CanonicalJsonOptions& options = {});
// The same for a value whose objects remember the order of their keys.
std::string writeCanonical(const nlohmann::ordered_json& value, const CanonicalJsonOptions& options = {});

// A canonical text with one string value of it left out: the text is
// `before`, then that value's literal without its quotes, then `after`.
// `before` ends with the value's opening quote and `after` begins with its
// closing one.
struct CanonicalJsonCut {
    std::string before;
    std::string after;
};
// Writes `value` as writeCanonical does, leaving out `cutValue`, a string
// value inside it named by its address (what the string holds is not read).
// A writer of a large text (a file's content) can then send the text around
// it and write that value in pieces (appendStringContent) as it sends them.
// Throws JsonError(wrongType) when `cutValue` is not a string or is not
// within `value`, and as writeCanonical does.
CanonicalJsonCut writeCanonicalCut(const nlohmann::json& value, const nlohmann::json& cutValue,
                                   const CanonicalJsonOptions& options = {});
// Appends `text` as it stands inside a string literal under the options,
// without the quotes: a literal's pieces, each ending at a whole UTF-8
// sequence, give the literal's own text in turn. Throws JsonError(invalidJson)
// if `text` is not valid UTF-8; `out` may then hold part of it.
void appendStringContent(std::string& out, std::string_view text, const CanonicalJsonOptions& options = {});

// Key comparison under the given order (less-than).
bool keyLess(std::string_view a, std::string_view b, KeyOrder order);

// A JSON string literal of `text` under the options, quotes included.
// Throws JsonError(invalidJson) if `text` is not valid UTF-8.
std::string quoteString(std::string_view text, const CanonicalJsonOptions& options = {});
// The same literal appended to `out`, for writers that build a record's text
// member by member. On invalid UTF-8 it throws, and `out` may hold part of
// the literal.
void appendQuotedString(std::string& out, std::string_view text, const CanonicalJsonOptions& options = {});

}  // namespace orvel::platform::json
