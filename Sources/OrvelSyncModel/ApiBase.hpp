#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Bundle/BundleInfo.hpp"

namespace orvel::sync_model {

// The parts of an absolute URL that the drive service rules look at.
struct ParsedUrl {
    std::string scheme;  // as written
    std::string host;    // as written; IPv6 literals without brackets
    std::string text;    // the whole URL text
};

// Parses an absolute URL ("scheme:" then anything); nullopt for a text that
// holds a character a URL may not hold (blanks, controls, non-ASCII, quotes,
// angle brackets, backslash, braces, "|", "^", "`"), a "%" not followed by two
// hexadecimal digits, or no scheme.
std::optional<ParsedUrl> parseUrl(std::string_view text);

// True for the loopback hosts: the name "localhost", any IPv4 address in
// 127.0.0.0/8 and the IPv6 address ::1, with or without its brackets ("[::1]").
// Letter case does not count. The one rule for where a bearer token may
// travel in the clear.
bool isLoopbackHost(std::string_view host);

// The base address of the drive service used for the web sign-in.
struct ApiBase {
    static constexpr std::string_view infoPlistKey = "ORVEL_API_BASE_URL";
    // Marks a build whose drive service address was never configured.
    static constexpr std::string_view placeholder = "https://quillbank-drive.local";

    static std::optional<std::string> fromBundle(const platform::bundle::BundleInfo& bundle);
    // "https" for any public host; "http" only for a loopback host, so that a
    // bearer token never travels in the clear over the network.
    static bool isConfigured(const std::optional<std::string>& base);
    static std::optional<std::string> mobileAuthURL(const std::optional<std::string>& base);
    static std::optional<std::string> desktopAuthURL(const std::optional<std::string>& base);
    // The desktop sign-in address with "?state=" and the percent-encoded
    // state (Unicode letters, marks and numbers kept as they are, everything
    // else as "%XX" escapes of its UTF-8 bytes), then "&native=1" when asked.
    // Nothing for an unconfigured base, an empty state or ill-formed UTF-8.
    static std::optional<std::string> desktopAuthURL(const std::optional<std::string>& base, std::string_view state,
                                                     bool nativeRedirect);
};

}  // namespace orvel::sync_model
