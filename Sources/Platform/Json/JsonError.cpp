/*
 * Turns a failure's case, JSON path and detail into the exception's message, and spells the paths
 * themselves. Callers grow a path from the outside in: memberPath and elementPath take the
 * parent's path and return it with one more step.
 */
#include "Platform/Json/JsonError.hpp"

#include <cstdio>

namespace orvel::platform::json {

namespace {

// An empty detail leaves out the colon, so the text ends at the path, as in "missing-key at $.a".
std::string describe(JsonError::Case c, const std::string& path, const std::string& detail) {
    std::string message = JsonError::text(c);
    message += " at ";
    message += path;
    if (!detail.empty()) {
        message += ": ";
        message += detail;
    }
    return message;
}

bool isPlainName(std::string_view key) {
    // An empty key counts as not plain, so it is written as $[""] instead of leaving a path that
    // ends in a bare dot.
    if (key.empty()) return false;
    for (const char c : key) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        if (!plain) return false;
    }
    return true;
}

}  // namespace

// The base class is initialised first, so describe reads `path` before it is moved into path_.
JsonError::JsonError(Case c, std::string path, const std::string& detail)
    : std::runtime_error(describe(c, path, detail)), case_(c), path_(std::move(path)) {}

const char* JsonError::text(Case c) noexcept {
    switch (c) {
        case Case::invalidJson: return "invalid-json";
        case Case::duplicateKey: return "duplicate-key";
        case Case::missingKey: return "missing-key";
        case Case::wrongType: return "wrong-type";
        case Case::outOfRange: return "out-of-range";
        case Case::fractional: return "fractional";
        case Case::notFinite: return "not-finite";
        case Case::tooDeep: return "too-deep";
    }
    return "unknown";
}

std::string memberPath(std::string_view parent, std::string_view key) {
    std::string path(parent);
    if (isPlainName(key)) {
        path += '.';
        path += key;
        return path;
    }
    // Only '"', '\\' and control characters need escaping to keep the
    // bracketed key unambiguous; other bytes are kept as they are.
    path += "[\"";
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            path += '\\';
            path += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
            path += escaped;
        } else {
            path += c;
        }
    }
    path += "\"]";
    return path;
}

std::string elementPath(std::string_view parent, std::size_t index) {
    std::string path(parent);
    path += '[';
    path += std::to_string(index);
    path += ']';
    return path;
}

}  // namespace orvel::platform::json
