/*
 * Carries an action request over a byte stream as one line of JSON. The receiver calls
 * readActionRequestLine for the raw line and passes it to decodeActionRequest, which parses it and
 * checks its shape and each identifier; encodeActionRequest applies the same identifier and item
 * count checks before writing. Failures leave as an ActionRequestError, whose code tells the kind
 * and whose detail describes it without quoting the input.
 */
#include "Platform/FileProvider/ActionRequest.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::platform::file_provider {
namespace {

using Code = ActionRequestError::Code;

constexpr std::string_view actionKey = "actionIdentifier";
constexpr std::string_view itemsKey = "itemIdentifiers";
// The object and its array of items.
constexpr std::size_t requestDepth = 2;

std::string describeActionRequest(Code code, const std::string& detail) {
    std::string message(ActionRequestError::codeText(code));
    if (!detail.empty()) message += ": " + detail;
    return message;
}

// Marked noreturn so that callers can use it as the last statement of a path that would otherwise
// have to return a value.
[[noreturn]] void refuse(Code code, const std::string& detail) { throw ActionRequestError(code, detail); }

// A C0 or C1 control character or DEL, in text already known to be UTF-8.
bool holdsControlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Bytes of a multi-byte UTF-8 character are all 0x80 or above, so this test can only match
        // real ASCII control characters.
        if (byte < 0x20 || byte == 0x7F) return true;
        // UTF-8 writes U+0080 to U+009F as 0xC2 followed by 0x80 to 0x9F. U+0085 is C2 85 and is
        // caught; U+00A9 is C2 A9 and passes.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// `what` names the identifier by its place ("the action identifier",
// "item identifier 3").
void checkIdentifier(std::string_view identifier, const std::string& what) {
    if (identifier.empty()) refuse(Code::invalidIdentifier, what + " is empty");
    // Counts bytes, not characters: 1024 ASCII letters pass, while 513 two-byte letters make 1026
    // bytes and are refused.
    if (identifier.size() > maximumActionIdentifierBytes) {
        refuse(Code::identifierTooLong, what + " is longer than " + std::to_string(maximumActionIdentifierBytes) +
                                            " bytes");
    }
    if (holdsControlCharacter(identifier)) refuse(Code::invalidIdentifier, what + " holds a control character");
}

// The index counts from 0, so the first item is "item identifier 0".
std::string itemName(std::size_t index) { return "item identifier " + std::to_string(index); }

}  // namespace

ActionRequestError::ActionRequestError(Code code, const std::string& detail)
    : std::runtime_error(describeActionRequest(code, detail)), code_(code) {}

std::string_view ActionRequestError::codeText(Code code) noexcept {
    switch (code) {
        case Code::empty: return "empty";
        case Code::lineTooLong: return "line-too-long";
        case Code::malformed: return "malformed";
        case Code::tooManyItems: return "too-many-items";
        case Code::identifierTooLong: return "identifier-too-long";
        case Code::invalidIdentifier: return "invalid-identifier";
        case Code::unreadable: return "unreadable";
    }
    return "malformed";
}

std::string encodeActionRequest(const ActionRequest& request) {
    checkIdentifier(request.actionIdentifier, "the action identifier");
    if (request.itemIdentifiers.size() > maximumActionRequestItems) {
        refuse(Code::tooManyItems, "more than " + std::to_string(maximumActionRequestItems) + " items");
    }
    for (std::size_t i = 0; i < request.itemIdentifiers.size(); ++i) {
        checkIdentifier(request.itemIdentifiers[i], itemName(i));
    }
    nlohmann::json value = {{std::string(actionKey), request.actionIdentifier},
                            {std::string(itemsKey), request.itemIdentifiers}};
    try {
        // The UTF-8 check is left to the writer; the checks above look only at emptiness, length
        // and control characters.
        return json::writeCanonical(value);
    } catch (const json::JsonError&) {
        refuse(Code::malformed, "an identifier is not UTF-8");
    }
}

ActionRequest decodeActionRequest(std::string_view line) {
    // Comes before parsing, so the parser never works on more than the limit, even for a line that
    // did not come from readActionRequestLine.
    if (line.size() > maximumActionRequestLineBytes) {
        refuse(Code::lineTooLong, "more than " + std::to_string(maximumActionRequestLineBytes) + " bytes");
    }
    json::Json value;
    try {
        value = json::parseStrict(line, json::ParseOptions{requestDepth});
    } catch (const json::JsonError& error) {
        // The case only: the error's path may quote received bytes.
        refuse(Code::malformed, std::string("not one JSON object (") + json::JsonError::text(error.errorCase()) + ")");
    }
    const json::JsonView view(value);
    if (!view.isObject()) refuse(Code::malformed, "not a JSON object");
    // Other keys are refused here; a missing key is caught below, when find() returns nothing.
    for (const auto& [key, member] : view.members()) {
        if (key != actionKey && key != itemsKey) {
            refuse(Code::malformed, "a key other than actionIdentifier and itemIdentifiers");
        }
    }
    const auto action = view.find(actionKey);
    if (!action || !action->isString()) refuse(Code::malformed, "actionIdentifier is not a string");
    const auto items = view.find(itemsKey);
    if (!items || !items->isArray()) refuse(Code::malformed, "itemIdentifiers is not an array");
    // Checked before the reserve below, so the received array cannot make it allocate for more
    // than the limit.
    if (items->size() > maximumActionRequestItems) {
        refuse(Code::tooManyItems, "more than " + std::to_string(maximumActionRequestItems) + " items");
    }

    ActionRequest request;
    request.actionIdentifier = action->asString();
    checkIdentifier(request.actionIdentifier, "the action identifier");
    request.itemIdentifiers.reserve(items->size());
    std::size_t index = 0;
    for (const auto& item : items->elements()) {
        // The elements are checked in order, so the index in the message is that of the first bad
        // one.
        if (!item.isString()) refuse(Code::malformed, itemName(index) + " is not a string");
        std::string identifier = item.asString();
        checkIdentifier(identifier, itemName(index));
        request.itemIdentifiers.push_back(std::move(identifier));
        ++index;
    }
    return request;
}

std::string readActionRequestLine(int descriptor, std::size_t maximum) {
    std::string line;
    std::array<char, 4096> buffer{};
    // Tells an input that ended at once from a last line without a newline. A lone newline sets it
    // too, and gives an empty line rather than Code::empty.
    bool any = false;
    for (;;) {
        // Never more than one byte past the limit of what is still allowed
        // (counted so that no limit, however large, wraps around).
        const std::size_t left = maximum - line.size();
        // The extra byte lets a line of exactly `maximum` bytes still find its newline. With 10
        // bytes left, 11 are asked for; with nothing left, 1 is, and it is either the newline or
        // proof that the line is too long.
        const std::size_t room = left < buffer.size() ? left + 1 : buffer.size();
        const ssize_t got = ::read(descriptor, buffer.data(), room);
        if (got < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            refuse(Code::unreadable, std::strerror(errno));
        }
        if (got == 0) {
            if (!any) refuse(Code::empty, "the input ended before a request line");
            return line;
        }
        any = true;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        const auto end = chunk.find('\n');
        // Without a newline `end` is npos, and substr then takes the whole chunk.
        line.append(chunk.substr(0, end));
        if (line.size() > maximum) {
            refuse(Code::lineTooLong, "more than " + std::to_string(maximum) + " bytes");
        }
        if (end != std::string_view::npos) return line;
    }
}

}  // namespace orvel::platform::file_provider
