#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/UpdateManifest.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Url/Url.hpp"

namespace orvel::orvel_menu_bar {

// A newer build published on the running build's release channel.
struct QuillbankAvailableUpdate {
    std::string version;
    std::string build;
    std::string downloadURL;  // absolute; https, or http to a loopback host
    std::optional<std::string> sha256;
    std::vector<std::string> notes;
    friend bool operator==(const QuillbankAvailableUpdate&, const QuillbankAvailableUpdate&) = default;
};

// The running build, from the bundle information (a value counts only when
// it is a text; otherwise the default applies).
std::string currentUpdateChannel(const platform::bundle::BundleInfo& bundle);  // "compatibility"
std::string updateManifestPath(const platform::bundle::BundleInfo& bundle);    // "/downloads/Quillbank.update.json"
std::string currentShortVersion(const platform::bundle::BundleInfo& bundle);   // "0.0.0"
std::string currentBuildVersion(const platform::bundle::BundleInfo& bundle);   // "0"

// The manifest's address under the API base, or none.
std::optional<std::string> updateManifestURL(const std::optional<std::string>& base,
                                             const platform::bundle::BundleInfo& bundle);
// Whether a manifest's build (or, when the builds do not decide, version) is
// newer than the running build's.
bool isNewerThanRunningBuild(std::string_view version, std::string_view build,
                             const platform::bundle::BundleInfo& bundle);
// 1 when `a` is the greater version, -1 when smaller, 0 when equal.
int compareVersions(std::string_view a, std::string_view b);

// A text that reads as a whole decimal integer: an optional "+" or "-",
// then one or more ASCII digits and nothing else, fitting 64 bits.
std::optional<std::int64_t> readUpdateInteger(std::string_view text);

// The download addresses a found update may carry: "https" to any host, or
// "http" to a loopback host only. Any other scheme (a file, a script, an
// application's own scheme) could start a program when opened.
bool isPermittedDownloadURL(const platform::url::Url& url);
// A SHA-256 digest as published: exactly 64 hexadecimal digits, upper or
// lower case.
bool isSha256Digest(std::string_view text);

// How long the manifest request may take, from connecting to the last byte.
inline constexpr std::chrono::milliseconds updateManifestTimeout{8000};

// Fetches the manifest (one GET, 8 s, nothing cached) and answers the newer
// build it describes, or none. Blocks: call it off the main thread. Throws
// the transport's HttpError, or UpdateManifestError when the manifest does
// not decode (a body over QuillbankUpdateManifest::maxBytes included). A
// found build must carry a permitted download address and a SHA-256 digest;
// otherwise the answer is none.
std::optional<QuillbankAvailableUpdate> fetchAvailableUpdate(const std::optional<std::string>& base,
                                                             const platform::bundle::BundleInfo& bundle,
                                                             platform::http::HttpSession& session);

}  // namespace orvel::orvel_menu_bar
