/*
 * Judges configured base addresses and builds the sign-in page addresses from them. A base must
 * normalise, parse and pass isPermittedHttpAddress before it loses one trailing slash and gains a
 * fixed path; the desktop form with a state then adds an encoded query. A refusal at one step is
 * an empty optional that the later builders pass on, so an unusable base gives no address. The
 * loopback and address tests keep no state and also serve callers that have no base.
 */
#include "OrvelSyncModel/ApiBase.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "Platform/Unicode/Unicode.hpp"
#include "Platform/Url/PercentEncoding.hpp"
#include "Platform/Url/Url.hpp"

namespace orvel::sync_model {
namespace {

std::string lowercase(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}


// Accepts only four decimal parts with single dots between them, so the short form "127.1" gives
// nothing.
std::optional<std::array<int, 4>> parseIPv4(std::string_view host) {
    std::array<int, 4> parts{};
    std::size_t index = 0;
    std::size_t pos = 0;
    while (index < 4) {
        std::size_t start = pos;
        int value = 0;
        while (pos < host.size() && std::isdigit(static_cast<unsigned char>(host[pos]))) {
            value = value * 10 + (host[pos] - '0');
            // Tested after each digit, so a long run cannot overflow value: "256" ends here, while
            // "0000" passes and is refused by the length test below.
            if (value > 255) return std::nullopt;
            ++pos;
        }
        if (pos == start || pos - start > 3) return std::nullopt;
        parts[index++] = value;
        if (index < 4) {
            if (pos >= host.size() || host[pos] != '.') return std::nullopt;
            ++pos;
        }
    }
    // Text after the fourth part is refused, so "127.0.0.1.example" is treated as a name and not
    // as a loopback address.
    if (pos != host.size()) return std::nullopt;
    return parts;
}

std::optional<std::string> trimmedSingleSlashBase(const std::optional<std::string>& base) {
    if (!ApiBase::isConfigured(base)) return std::nullopt;
    // The dereference relies on isConfigured, which returns true only when the same normalising
    // gave a text.
    std::string text = *normalizedConfiguredText(*base);
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::optional<std::string> authURL(const std::optional<std::string>& base, std::string_view path) {
    auto text = trimmedSingleSlashBase(base);
    if (!text) return std::nullopt;
    std::string url = *text + std::string(path);
    if (!platform::url::Url::parse(url)) return std::nullopt;
    return url;
}

// Percent-encodes `state` for a query value: letters, marks and numbers of
// any script stay as they are (UTF-8), every other character becomes the
// "%XX" escapes of its UTF-8 bytes. Ill-formed UTF-8 gives nothing.
std::optional<std::string> percentEncodedState(std::string_view state) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(state.size());
    std::size_t offset = 0;
    while (offset < state.size()) {
        // Works on whole code points, because a letter outside ASCII spans several bytes that must
        // be kept or escaped together.
        auto cp = platform::unicode::codePointAt(state, offset);
        if (!cp) return std::nullopt;
        const std::string_view bytes = state.substr(offset, cp->length);
        if (platform::unicode::isAlphanumeric(cp->value)) {
            encoded.append(bytes);
        } else {
            for (char c : bytes) {
                auto u = static_cast<unsigned char>(c);
                encoded += '%';
                // The high four bits come first: "-" is 0x2D, giving digits 2 and 13, written
                // "%2D".
                encoded += digits[u >> 4];
                encoded += digits[u & 0x0F];
            }
        }
        offset += cp->length;
    }
    return encoded;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    if (auto parts = parseIPv4(host)) return (*parts)[0] == 127;
    if (lowercase(host) == "localhost") return true;
    // inet_pton does not accept the brackets that a URL puts around an IPv6 host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Any spelling of ::1 ("0:0:0:0:0:0:0:1", "::0:1"); inet_pton wants a
    // terminated text of at most 45 characters.
    if (host.empty() || host.size() > 45 || host.find('\0') != std::string_view::npos) return false;
    const std::string text(host);
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
}

bool isPermittedHttpAddress(const platform::url::Url& url) {
    // The parser gives the scheme lower-cased and no host for an empty one.
    if (!url.scheme() || !url.host() || url.host()->empty()) return false;
    if (*url.scheme() == "https") return true;
    return *url.scheme() == "http" && isLoopbackHost(*url.host());
}

// Only normalises: the placeholder or a refused address is still returned here and is turned down
// later by isConfigured.
std::optional<std::string> ApiBase::fromBundle(const platform::bundle::BundleInfo& bundle) {
    auto value = bundle.string(infoPlistKey);
    return value ? normalizedConfiguredText(*value) : std::nullopt;
}

bool ApiBase::isConfigured(const std::optional<std::string>& base) {
    if (!base) return false;
    auto normalized = normalizedConfiguredText(*base);
    if (!normalized || *normalized == placeholder) return false;
    auto url = platform::url::Url::parse(*normalized);
    if (!url || !isPermittedHttpAddress(*url)) return false;
    return !std::string_view(lowercase(*url->host())).ends_with(".local");
}

std::optional<std::string> ApiBase::mobileAuthURL(const std::optional<std::string>& base) {
    return authURL(base, "/api/drive/mobile-auth");
}

std::optional<std::string> ApiBase::desktopAuthURL(const std::optional<std::string>& base) {
    return authURL(base, "/api/drive/desktop-auth");
}

std::optional<std::string> ApiBase::desktopAuthURL(const std::optional<std::string>& base, std::string_view state,
                                                   bool nativeRedirect) {
    auto desktop = desktopAuthURL(base);
    if (!desktop) return std::nullopt;
    auto encoded = percentEncodedState(state);
    // An empty state is refused, so an address with "?state=" carries a value. State "a-1" with
    // nativeRedirect ends in "?state=a%2D1&native=1".
    if (!encoded || encoded->empty()) return std::nullopt;
    std::string text = *desktop + "?state=" + *encoded + (nativeRedirect ? "&native=1" : "");
    // The kept letters, marks and numbers may be non-ASCII; the address is
    // then an internationalised one.
    const auto uri = platform::url::percentEncodeNonAscii(text);
    // The encoded copy serves only as a check; the returned text keeps its non-ASCII letters, and
    // a caller that needs a plain ASCII address must encode them itself.
    if (!uri || !platform::url::Url::parse(*uri)) return std::nullopt;
    return text;
}

}  // namespace orvel::sync_model
