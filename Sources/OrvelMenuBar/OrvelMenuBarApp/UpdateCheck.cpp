/*
 * Decides whether a published build should be offered. fetchAvailableUpdate builds the manifest
 * address from the API base and the bundle, sends one GET, decodes the body and puts the result
 * through channel, version, address and digest checks in turn. Failing one of these checks answers
 * none, while transport and decoding errors are thrown. The bundle supplies the running build's
 * side of each comparison, and nothing is kept between calls.
 */
#include "OrvelMenuBar/OrvelMenuBarApp/UpdateCheck.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "OrvelSyncModel/ApiBase.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using platform::bundle::BundleInfo;

std::string bundleText(const BundleInfo& bundle, std::string_view key, std::string_view fallback) {
    auto value = bundle.string(key);
    return value ? std::move(*value) : std::string(fallback);
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty pieces are skipped and a piece that is not an integer becomes 0, so "1..2" gives {1, 2}
// and "1.2b.3" gives {1, 0, 3}. An empty version gives an empty list.
std::vector<std::int64_t> versionNumbers(std::string_view version) {
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    // After a trailing dot start equals the size, which substr still accepts, answering with an
    // empty piece.
    while (start <= version.size()) {
        const auto dot = version.find('.', start);
        const auto end = dot == std::string_view::npos ? version.size() : dot;
        const auto piece = version.substr(start, end - start);
        if (!piece.empty()) numbers.push_back(readUpdateInteger(piece).value_or(0));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return numbers;
}

}  // namespace

std::string currentUpdateChannel(const BundleInfo& bundle) {
    return bundleText(bundle, "ORVELUpdateChannel", "compatibility");
}

std::string updateManifestPath(const BundleInfo& bundle) {
    return bundleText(bundle, "ORVELUpdateManifestPath", "/downloads/Quillbank.update.json");
}

std::string currentShortVersion(const BundleInfo& bundle) {
    return bundleText(bundle, "CFBundleShortVersionString", "0.0.0");
}

std::string currentBuildVersion(const BundleInfo& bundle) { return bundleText(bundle, "CFBundleVersion", "0"); }

std::optional<std::string> updateManifestURL(const std::optional<std::string>& base, const BundleInfo& bundle) {
    if (!base || !sync_model::ApiBase::isConfigured(base)) return std::nullopt;
    std::string text(sync_model::trimWhitespaceAndNewlines(*base));
    if (text.empty()) return std::nullopt;
    // The default manifest path brings its own leading slash, so one at the end of the base is
    // dropped: a base ending in "/api/" leads to "/api/downloads/Quillbank.update.json".
    if (text.back() == '/') text.pop_back();
    text += updateManifestPath(bundle);
    const auto url = platform::url::Url::parse(text);
    if (!url) return std::nullopt;
    return url->absoluteString();
}

std::optional<std::int64_t> readUpdateInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        // from_chars takes a leading minus but no plus, so the sign comes off here and only a
        // minus is put back: "+12" is read from "12".
        text.remove_prefix(1);
    }
    // With one sign removed only digits may remain, which refuses "+-5", " 7" and a lone "-".
    if (text.empty() || !std::all_of(text.begin(), text.end(), isAsciiDigit)) return std::nullopt;
    // Read the magnitude with its sign so that the most negative value fits.
    std::string digits = negative ? "-" : "";
    digits.append(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits alone can still overflow: 9223372036854775808 is one past the largest value and gives
    // nothing, while the same digits after a minus just fit.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool isNewerThanRunningBuild(std::string_view version, std::string_view build, const BundleInfo& bundle) {
    const std::string runningBuild = currentBuildVersion(bundle);
    const auto published = readUpdateInteger(build);
    const auto running = readUpdateInteger(runningBuild);
    // Builds that differ decide alone; otherwise the versions do.
    if (published && running && *published != *running) return *published > *running;
    return compareVersions(version, currentShortVersion(bundle)) == 1;
}

int compareVersions(std::string_view a, std::string_view b) {
    const auto left = versionNumbers(a);
    const auto right = versionNumbers(b);
    const auto count = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < count; ++i) {
        // The shorter list is filled up with zeros, so "1.2" equals "1.2.0". Pieces compare as
        // numbers, not as text, which puts "1.10" above "1.9".
        const std::int64_t x = i < left.size() ? left[i] : 0;
        const std::int64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

bool isPermittedDownloadURL(const platform::url::Url& url) { return sync_model::isPermittedHttpAddress(url); }

bool isSha256Digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), isHexDigit);
}

std::optional<QuillbankAvailableUpdate> fetchAvailableUpdate(const std::optional<std::string>& base,
                                                             const BundleInfo& bundle,
                                                             platform::http::HttpSession& session) {
    const auto address = updateManifestURL(base, bundle);
    if (!address) return std::nullopt;
    const auto manifestURL = platform::url::Url::parse(*address);
    if (!manifestURL) return std::nullopt;

    // No header beyond the session's own, no body, and never a cached reply
    // (the session keeps none).
    const platform::http::HttpRequest request{.method = "GET",
                                              .url = *manifestURL,
                                              .timeout = updateManifestTimeout,
                                              .maxBodyBytes = QuillbankUpdateManifest::maxBytes};
    platform::http::HttpResponse response;
    try {
        response = session.send(request);
    } catch (const platform::http::HttpError& error) {
        // Only the size limit is translated, so that a body the session refuses raises the same
        // error case as one that decode finds too long. Other transport errors pass through
        // unchanged.
        if (error.errorCase() != platform::http::HttpError::Case::bodyTooLarge) throw;
        throw UpdateManifestError(UpdateManifestError::Case::tooLarge, error.detail());
    }
    // Any other status ends here, before the body is looked at, so an error page is not reported
    // as a broken manifest.
    if (response.status != 200) return std::nullopt;

    // Borrows the response's bytes, so response has to stay alive and unchanged until decode
    // returns.
    const std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    auto manifest = QuillbankUpdateManifest::decode(body);

    // A manifest and a bundle that both name no channel match, as each falls back to
    // "compatibility". The comparison is exact, letter case included.
    if (manifest.channel.value_or("compatibility") != currentUpdateChannel(bundle)) return std::nullopt;
    if (!isNewerThanRunningBuild(manifest.version, manifest.build, bundle)) return std::nullopt;
    const auto download = manifestURL->resolve(manifest.downloadUrl);
    // The check follows the resolving because a relative "downloadUrl" has no scheme or host of
    // its own to judge.
    if (!download || !isPermittedDownloadURL(*download)) return std::nullopt;
    // The decoder accepts a manifest without a digest; it is here that one becomes a condition for
    // offering the update.
    if (!manifest.sha256 || !isSha256Digest(*manifest.sha256)) return std::nullopt;

    return QuillbankAvailableUpdate{std::move(manifest.version), std::move(manifest.build),
                                    download->absoluteString(), std::move(manifest.sha256),
                                    std::move(manifest.notes)};
}

}  // namespace orvel::orvel_menu_bar
