#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform::file_provider {

// Why the request line of an action extension was refused.
class ActionRequestError : public std::runtime_error {
public:
    enum class Code {
        // The input ended before any byte of a line.
        empty,
        // The line grew past maximumActionRequestLineBytes before its end.
        lineTooLong,
        // Not one JSON object of exactly the two keys with their types
        // (duplicate keys, other keys, other types, ill-formed UTF-8).
        malformed,
        // More than maximumActionRequestItems item identifiers.
        tooManyItems,
        // An identifier longer than maximumActionIdentifierBytes.
        identifierTooLong,
        // An empty identifier, or one holding a control character.
        invalidIdentifier,
        // Reading the input failed.
        unreadable,
    };

    ActionRequestError(Code code, const std::string& detail);

    Code code() const noexcept { return code_; }
    // "empty", "line-too-long", "malformed", ...
    static std::string_view codeText(Code code) noexcept;

private:
    Code code_;
};

// The longest request line, its newline not counted.
inline constexpr std::size_t maximumActionRequestLineBytes = 256 * 1024;
// The most items one request may name.
inline constexpr std::size_t maximumActionRequestItems = 1024;
// The longest action or item identifier, in UTF-8 bytes.
inline constexpr std::size_t maximumActionIdentifierBytes = 1024;

// What the file manager asks of an action extension: the chosen action and
// the items it was chosen on, in the file manager's order. One line of JSON:
//   {"actionIdentifier":"<identifier>","itemIdentifiers":["<item>",...]}
// Identifiers are compared and shown exactly as they arrive: no trimming,
// no case folding, no normalisation.
struct ActionRequest {
    std::string actionIdentifier;
    std::vector<std::string> itemIdentifiers;

    friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};

// The request as one line without its newline, keys in byte order, no white
// space. Throws ActionRequestError (identifierTooLong, invalidIdentifier,
// tooManyItems, malformed for ill-formed UTF-8) for a request that
// decodeActionRequest would refuse.
std::string encodeActionRequest(const ActionRequest& request);

// Reads one line strictly: one JSON object (white space around its tokens
// allowed) with exactly "actionIdentifier", a string, and
// "itemIdentifiers", an array of strings; no key twice, no other key, no
// nesting below the array. Every identifier is 1 to
// maximumActionIdentifierBytes bytes of UTF-8 without control characters
// (U+0000-U+001F, U+007F-U+009F). Throws ActionRequestError (lineTooLong,
// malformed, tooManyItems, identifierTooLong, invalidIdentifier). Its
// details name only positions and limits, never the bytes received, so they
// can be written to a log as one line.
ActionRequest decodeActionRequest(std::string_view line);

// Reads the request line from a descriptor (a pipe, a file, a terminal): the
// bytes up to its first newline, or up to the end of the input when no
// newline comes. Refuses a line longer than `maximum` as soon as it gets
// longer, without reading further; anything after the newline is left
// unread or dropped. Throws ActionRequestError (empty, lineTooLong,
// unreadable).
std::string readActionRequestLine(int descriptor, std::size_t maximum = maximumActionRequestLineBytes);

}  // namespace orvel::platform::file_provider
