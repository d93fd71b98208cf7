#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Url/Url.hpp"

namespace orvel::sync_model {

// The parsed callback of a mobile sign-in: a URL with scheme "quillbank"
// whose fragment carries "token", "endpoint" and "expires". The token is a
// credential: it is never written to a log or an error text.
struct MobileAuthCallback {
    static constexpr std::string_view callbackScheme = "quillbank";
    static constexpr std::string_view callbackHost = "auth";

    std::string token;
    // Always accepted by TrustedCoordinatorEndpoint: "https" with any host,
    // "http" only for a loopback host, so the drive token never travels in
    // the clear over the network.
    platform::url::Url endpoint;
    // Milliseconds since 1970; always greater than 0.
    std::int64_t expiresAtMs = 0;

    MobileAuthCallback(std::string token, platform::url::Url endpoint, std::int64_t expiresAtMs)
        : token(std::move(token)), endpoint(std::move(endpoint)), expiresAtMs(expiresAtMs) {}

    // The callback, or nothing when `url` is not a valid mobile sign-in
    // callback. The scheme is compared without letter case, the host is not
    // examined and the query is not consulted. The fragment splits at every
    // "&" (empty pieces dropped), each piece at its first "=" (none: an
    // empty value); names and values are percent-decoded with "+" kept, a
    // piece that does not decode or has an empty name is skipped, and a later
    // value of a name replaces an earlier one. "token", "endpoint" and
    // "expires" must be present and not empty; the endpoint must be an
    // absolute URL that TrustedCoordinatorEndpoint accepts; "expires" must
    // be a decimal signed 64-bit integer (optional sign, digits only) above 0.
    static std::optional<MobileAuthCallback> parse(const platform::url::Url& url);

    friend bool operator==(const MobileAuthCallback&, const MobileAuthCallback&) = default;
};

}  // namespace orvel::sync_model
