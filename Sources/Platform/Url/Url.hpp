#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform::url {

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
