#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Url/Url.hpp"

namespace orvel::sync_model {

// The sign-in callback the coordinator's desktop sign-in page sends the
// browser to: "quillbank-auth://enroll?coordinator=…&token=…&account=…&state=…".
// A parsed callback always holds a coordinator address that may receive the
// token, a token and coordinator text that stay on one unquoted line of the
// credentials file, a valid account identifier and a valid state.
struct DesktopEnrollCallback {
    static constexpr std::string_view callbackScheme = "quillbank-auth";
    static constexpr std::string_view callbackHost = "enroll";

    DesktopEnrollCallback(platform::url::Url coordinatorURL, std::string token, std::string accountID,
                          std::string state);

    // Nothing when the URL is not a well-formed, safe sign-in callback; no
    // reason is given. Scheme and host are compared without letter case; the
    // query items are percent-decoded ("+" stays "+"), items without "=" are
    // skipped, a repeated name keeps its last value, other names are ignored.
    // Values are kept exactly as decoded, untrimmed.
    static std::optional<DesktopEnrollCallback> parse(const platform::url::Url& url);

    // 1 to 256 characters, each an ASCII letter or digit or one of "-", ".",
    // ":", "_" and "|".
    static bool isValidAccountID(std::string_view text);
    // 16 to 128 characters, each an ASCII letter or digit, "_" or "-": the
    // callback's state and the pending sign-in's nonce.
    static bool isValidState(std::string_view text);
    // Well-formed UTF-8, not empty, no control character (below U+0020 or
    // U+007F), no White_Space character, and not wrapped in double quotes or
    // in apostrophes (a single quote character alone is safe).
    static bool isSafeValue(std::string_view text);

    // The one log line for a URL that did not parse: its scheme and host,
    // never its query (which may hold a token).
    static std::string ignoredCallbackLogLine(const platform::url::Url& url);

    platform::url::Url coordinatorURL;
    std::string token;  // a bearer credential: never logged or printed
    std::string accountID;
    std::string state;

    friend bool operator==(const DesktopEnrollCallback&, const DesktopEnrollCallback&) = default;
};

// Prints every field but the token, which shows only as its length.
std::ostream& operator<<(std::ostream& out, const DesktopEnrollCallback& callback);

}  // namespace orvel::sync_model
