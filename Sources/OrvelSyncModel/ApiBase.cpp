#include "OrvelSyncModel/ApiBase.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "OrvelSyncModel/AppGroup.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// `allowNonAscii` admits the bytes of non-ASCII characters, as an
// internationalised resource identifier carries them unencoded.
bool isUrlCharacter(char c, bool allowNonAscii = false) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return allowNonAscii;
    if (u <= 0x20 || u == 0x7F) return false;
    switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
            return false;
        default:
            return true;
    }
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::array<int, 4>> parseIPv4(std::string_view host) {
    std::array<int, 4> parts{};
    std::size_t index = 0;
    std::size_t pos = 0;
    while (index < 4) {
        std::size_t start = pos;
        int value = 0;
        while (pos < host.size() && std::isdigit(static_cast<unsigned char>(host[pos]))) {
            value = value * 10 + (host[pos] - '0');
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
    if (pos != host.size()) return std::nullopt;
    return parts;
}

std::optional<std::string> trimmedSingleSlashBase(const std::optional<std::string>& base) {
    if (!ApiBase::isConfigured(base)) return std::nullopt;
    std::string text = *normalizedConfiguredText(*base);
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::optional<std::string> authURL(const std::optional<std::string>& base, std::string_view path) {
    auto text = trimmedSingleSlashBase(base);
    if (!text) return std::nullopt;
    std::string url = *text + std::string(path);
    if (!parseUrl(url)) return std::nullopt;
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
        auto cp = platform::unicode::codePointAt(state, offset);
        if (!cp) return std::nullopt;
        const std::string_view bytes = state.substr(offset, cp->length);
        if (platform::unicode::isAlphanumeric(cp->value)) {
            encoded.append(bytes);
        } else {
            for (char c : bytes) {
                auto u = static_cast<unsigned char>(c);
                encoded += '%';
                encoded += digits[u >> 4];
                encoded += digits[u & 0x0F];
            }
        }
        offset += cp->length;
    }
    return encoded;
}

std::optional<ParsedUrl> parseUrlText(std::string_view text, bool allowNonAscii) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isUrlCharacter(text[i], allowNonAscii)) return std::nullopt;
        if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
            return std::nullopt;
        }
    }
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    ParsedUrl url{std::string(text.substr(0, colon)), {}, std::string(text)};
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return url;
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.starts_with("[")) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return std::nullopt;
    } else {
        url.host = std::string(authority.substr(0, authority.find(':')));
    }
    return url;
}

}  // namespace

std::optional<ParsedUrl> parseUrl(std::string_view text) { return parseUrlText(text, false); }

bool isLoopbackHost(std::string_view host) {
    if (auto parts = parseIPv4(host)) return (*parts)[0] == 127;
    std::string lower = lowercase(host);
    return lower == "localhost" || lower == "::1" || lower == "[::1]" || lower == "0:0:0:0:0:0:0:1";
}

std::optional<std::string> ApiBase::fromBundle(const platform::bundle::BundleInfo& bundle) {
    auto value = bundle.string(infoPlistKey);
    return value ? normalizedConfiguredText(*value) : std::nullopt;
}

bool ApiBase::isConfigured(const std::optional<std::string>& base) {
    if (!base) return false;
    auto normalized = normalizedConfiguredText(*base);
    if (!normalized || *normalized == placeholder) return false;
    auto url = parseUrl(*normalized);
    if (!url || url->scheme.empty()) return false;
    std::string scheme = lowercase(url->scheme);
    if (scheme != "https" && scheme != "http") return false;
    std::string host = lowercase(url->host);
    if (host.empty() || host == "localhost") return false;
    if (endsWith(host, ".local")) return false;
    if (scheme == "http" && !isLoopbackHost(host)) return false;
    return true;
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
    if (!encoded || encoded->empty()) return std::nullopt;
    std::string text = *desktop + "?state=" + *encoded + (nativeRedirect ? "&native=1" : "");
    // The kept letters, marks and numbers may be non-ASCII; the address is
    // then an internationalised one.
    if (!parseUrlText(text, true)) return std::nullopt;
    return text;
}

}  // namespace orvel::sync_model
