/*
 * Reads a sign-in callback out of a URL's fragment and gives nothing when a required part is
 * absent or invalid. The fragment is first split into a map of decoded names and values, from
 * which the three required texts are taken. The endpoint then has to pass the shared coordinator
 * address rule and the expiry a strict decimal parse before the callback is built.
 */
#include "OrvelSyncModel/Accounts/MobileAuthCallback.hpp"

#include <charconv>
#include <map>

#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"

namespace orvel::sync_model {
namespace {

// Optional "+" or "-", then only the digits 0 to 9, within the signed 64-bit
// range; nothing else, no blanks.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        // std::from_chars takes no leading plus, so the sign is cut off here and only a minus is
        // put back: "+42" is parsed as "42".
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        // Also stops a second sign: "--5" arrives here as "-5" and fails on its minus.
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parsed with its sign so that the smallest value fits.
    const std::string signedText = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc{} || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

// The fragment's parameters; a later value of a name replaces an earlier one.
std::map<std::string, std::string> fragmentParameters(std::string_view fragment) {
    std::map<std::string, std::string> parameters;
    while (!fragment.empty()) {
        const auto amp = fragment.find('&');
        const auto piece = fragment.substr(0, amp);
        // The npos test is needed for the loop to end: npos + 1 wraps to 0, which would leave the
        // last piece in place for ever.
        fragment = amp == std::string_view::npos ? std::string_view{} : fragment.substr(amp + 1);
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        const auto name = platform::url::percentDecode(piece.substr(0, equals));
        const auto value =
            platform::url::percentDecode(equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1));
        if (!name || name->empty() || !value) continue;
        // An empty value replaces too: "token=a&token=" ends with an empty token, which valueOf
        // treats as missing, so the callback is refused.
        parameters[*name] = *value;
    }
    return parameters;
}

}  // namespace

std::optional<MobileAuthCallback> MobileAuthCallback::parse(const platform::url::Url& url) {
    if (url.scheme() != std::string(callbackScheme)) return std::nullopt;
    if (!url.fragment() || url.fragment()->empty()) return std::nullopt;

    const auto parameters = fragmentParameters(*url.fragment());
    const auto valueOf = [&parameters](const char* name) -> std::optional<std::string> {
        const auto found = parameters.find(name);
        if (found == parameters.end() || found->second.empty()) return std::nullopt;
        return found->second;
    };
    auto token = valueOf("token");
    const auto endpointText = valueOf("endpoint");
    const auto expiresText = valueOf("expires");
    if (!token || !endpointText || !expiresText) return std::nullopt;

    auto endpoint = platform::url::Url::parse(*endpointText);
    if (!endpoint || !TrustedCoordinatorEndpoint::accepts(*endpoint)) return std::nullopt;
    const auto expires = signedDecimal(*expiresText);
    // signedDecimal lets zero and negative numbers through, so the lower bound is set here. No
    // clock is read, so a moment already past parses as well.
    if (!expires || *expires <= 0) return std::nullopt;
    return MobileAuthCallback(std::move(*token), std::move(*endpoint), *expires);
}

}  // namespace orvel::sync_model
