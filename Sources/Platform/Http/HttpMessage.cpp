/*
 * Looks up a header by name for both requests and responses through one linear search that ignores
 * ASCII case.
 */
#include "Platform/Http/HttpSession.hpp"

namespace orvel::platform::http {

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        // Folds A to Z only, whatever the locale; other bytes must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string> firstHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // With duplicates the earliest wins. A header with an empty value gives an empty string,
        // not nullopt.
        if (equalsIgnoringAsciiCase(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const { return firstHeader(headers, name); }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return firstHeader(headers, name); }

}  // namespace orvel::platform::http
