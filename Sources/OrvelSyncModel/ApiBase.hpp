#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Url/Url.hpp"

namespace orvel::sync_model {

// The one loopback rule of every client that may send a token in the clear:
// any IPv4 address in 127.0.0.0/8, the IPv6 address ::1 in any spelling,
// with or without brackets ("[::1]"), and the name "localhost" (which the
// HTTP transport always resolves to this machine, never through a name
// server). Letter case does not count.
bool isLoopbackHost(std::string_view host);

// The one address rule of every HTTP client of the system (drive service,
// coordinator, update manifest and download, sign-in base): "https" with a
// host, or "http" with a loopback host, so a token or a download never
// crosses the network in the clear.
bool isPermittedHttpAddress(const platform::url::Url& url);

// The base address of the drive service used for the web sign-in.
struct ApiBase {
    static constexpr std::string_view infoPlistKey = "ORVEL_API_BASE_URL";
    // Marks a build whose drive service address was never configured.
    static constexpr std::string_view placeholder = "https://quillbank-drive.local";

    static std::optional<std::string> fromBundle(const platform::bundle::BundleInfo& bundle);
    // A base that passes isPermittedHttpAddress and is neither the
    // placeholder nor a host under ".local".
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
