#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform::url {

// One item of a query: the text before its first "=" and, when it has one,
// the text after it, both percent-decoded. An item without "=" has no value;
// "name=" has the empty value.
struct QueryItem {
    std::string name;
    std::optional<std::string> value;

    friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

// Replaces every "%XX" escape by its byte; "+" stays "+" (no form decoding).
// Nothing when a "%" is not followed by two hexadecimal digits or the decoded
// bytes are not well-formed UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// The items of a query (or of any text in query form, such as a fragment):
// split at every "&", each piece at its first "=", names and values
// percent-decoded. An empty text has no items; an empty piece between two
// "&" is an item with an empty name and no value. Nothing when a name or a
// value does not decode.
std::optional<std::vector<QueryItem>> parseQueryItems(std::string_view text);

// An absolute URL or a relative reference by RFC 3986: the five components
// kept exactly as written (no percent-decoding, no case folding beyond the
// scheme, which is compared case-insensitively). Immutable value.
class Url {
public:
    // Parses a URI reference. Nothing for a text that holds a character a URI
    // may not hold (blanks, controls, non-ASCII, quotes, angle brackets,
    // backslash, braces, "|", "^", "`"), a "%" not followed by two
    // hexadecimal digits, a malformed authority (bad port, unbalanced "[")
    // or an empty text.
    static std::optional<Url> parseReference(std::string_view text);
    // Parses an absolute URL: a reference with a scheme.
    static std::optional<Url> parse(std::string_view text);

    bool isAbsolute() const noexcept { return scheme_.has_value(); }
    // Lower-cased scheme ("https"); absent for a relative reference.
    const std::optional<std::string>& scheme() const noexcept { return scheme_; }
    // Present exactly when the reference has an authority ("//..."), even an
    // empty one ("file:///x" has the empty authority).
    const std::optional<std::string>& authority() const noexcept { return authority_; }
    const std::optional<std::string>& userInfo() const noexcept { return userInfo_; }
    // The host as written; an IPv6 literal without its brackets. Absent
    // without an authority or when the authority's host is empty.
    const std::optional<std::string>& host() const noexcept { return host_; }
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    const std::string& path() const noexcept { return path_; }
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }
    // The query's items (`parseQueryItems`); none without a query. Nothing
    // when a name or a value does not decode.
    std::optional<std::vector<QueryItem>> queryItems() const;

    // The whole text, recomposed from the components (RFC 3986 section 5.3).
    const std::string& absoluteString() const noexcept { return text_; }

    // Resolves a reference against this base (RFC 3986 section 5.2, strict,
    // with dot-segment removal). Nothing when the reference does not parse
    // or this base is not absolute. The empty reference gives the base
    // without its fragment. A percent-encoded dot ("%2E") is no dot segment.
    std::optional<Url> resolve(std::string_view reference) const;
    std::optional<Url> resolve(const Url& reference) const;

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

private:
    Url() = default;
    void recompose();

    std::optional<std::string> scheme_;
    std::optional<std::string> authority_;
    std::optional<std::string> userInfo_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::string text_;
};

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path);

}  // namespace orvel::platform::url
