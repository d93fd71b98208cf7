/*
 * Splits a URI reference into its components, puts them back together as text, resolves references
 * against a base and decodes query items. Parsing first checks the characters of the whole text,
 * then cuts pieces off in a fixed order (fragment, query, scheme, authority), and what remains is
 * the path. Both parsing and resolving fill the component fields and must end with recompose(),
 * because equality and the full text rest on the string it builds. Components stay percent-encoded
 * in the object; decoding happens only when query items are asked for.
 */
#include "Platform/Url/Url.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::url {

namespace {

// These tests compare ASCII ranges directly, so the C locale has no influence and a byte of 0x80
// or above belongs to none of them.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// strchr also finds the terminating NUL of its list, so without the first test a NUL byte would
// count as a delimiter.
bool isSubDelim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }
bool isGenDelim(char c) { return c != '\0' && std::strchr(":/?#[]@", c) != nullptr; }

// Every character a URI reference may hold, and every "%" starting a
// two-digit escape.
bool holdsOnlyUriCharacters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must exist before they are read: "%4" at the end of the text stops here.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && !isGenDelim(c)) return false;
    }
    return true;
}

// Characters of a path segment, a query or a fragment beyond pchar: only "/"
// and (outside the path) "?". Brackets and "#" belong to the host and the
// fragment delimiter alone.
bool holdsOnly(std::string_view text, const char* extra) {
    for (const char c : text) {
        // "%" passes without a look at its digits, because parseReference has already checked the
        // escapes of the whole text.
        if (c == '%' || isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@') continue;
        if (std::strchr(extra, c) != nullptr && c != '\0') continue;
        return false;
    }
    return true;
}

bool isScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text.front())) return false;
    for (const char c : text) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Takes the text between the brackets, without them. It is either the "v" form, checked by hand
// ("v1.a" passes, "v1." does not), or an IPv6 address, which inet_pton judges.
bool isIpLiteral(std::string_view inside) {
    if (inside.empty()) return false;
    if (inside.front() == 'v' || inside.front() == 'V') {
        // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        std::size_t i = 1;
        while (i < inside.size() && isHex(inside[i])) ++i;
        if (i == 1 || i >= inside.size() || inside[i] != '.') return false;
        ++i;
        if (i == inside.size()) return false;
        for (; i < inside.size(); ++i) {
            const char c = inside[i];
            if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
        }
        return true;
    }
    // inet_pton needs a NUL-terminated string and a view has none, so the text is copied. At most
    // 45 characters plus the NUL fill the buffer exactly; this test must stay ahead of the memcpy.
    if (inside.size() > 45) return false;
    char buffer[46];
    std::memcpy(buffer, inside.data(), inside.size());
    buffer[inside.size()] = '\0';
    unsigned char address[16];
    return inet_pton(AF_INET6, buffer, address) == 1;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Works on views into the argument and copies each component as it is cut off. Any failure returns
// at once, so a half-filled Url never gets out.
std::optional<Url> Url::parseReference(std::string_view text) {
    if (text.empty() || !holdsOnlyUriCharacters(text)) return std::nullopt;

    Url url;
    std::string_view rest = text;

    // Fragment and query split off first: "#" ends everything before it.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        const auto fragment = rest.substr(hash + 1);
        // The split was at the first "#", so a second one lands in the fragment and is refused
        // here.
        if (!holdsOnly(fragment, "/?")) return std::nullopt;
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    // Must follow the fragment split, since a "?" after "#" belongs to the fragment. Taking the
    // query off now also keeps its ":" and "/" out of the scheme and authority searches below.
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        const auto query = rest.substr(question + 1);
        if (!holdsOnly(query, "/?")) return std::nullopt;
        url.query_ = std::string(query);
        rest = rest.substr(0, question);
    }

    // A scheme is whatever precedes the first ":" when no "/" comes before it.
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        const auto slash = rest.find('/');
        // In "a/b:c" the slash comes first, so the colon is part of the path. In "1a:b" the prefix
        // counts as a scheme and is refused for its leading digit.
        if (slash == std::string_view::npos || colon < slash) {
            const auto scheme = rest.substr(0, colon);
            // A relative path's first segment may not hold ":", so a
            // prefix that is no scheme makes the reference malformed.
            if (!isScheme(scheme)) return std::nullopt;
            url.scheme_ = lowerAscii(scheme);
            rest = rest.substr(colon + 1);
        }
    }

    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest = rest.substr(2);
        const auto end = rest.find('/');
        const auto authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        url.authority_ = std::string(authority);

        std::string_view hostPort = authority;
        // The last "@" ends the user info, so an earlier unescaped one falls inside it and makes
        // the loop below refuse the text.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const auto userInfo = authority.substr(0, at);
            for (const char c : userInfo) {
                if (c == '@' || c == '[' || c == ']') return std::nullopt;
            }
            url.userInfo_ = std::string(userInfo);
            hostPort = authority.substr(at + 1);
        }

        std::string_view host;
        std::string_view afterHost;
        if (!hostPort.empty() && hostPort.front() == '[') {
            // The closing bracket is looked for before any port, because the colons inside an IPv6
            // address are not port separators.
            const auto close = hostPort.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            const auto inside = hostPort.substr(1, close - 1);
            if (!isIpLiteral(inside)) return std::nullopt;
            host = inside;
            afterHost = hostPort.substr(close + 1);
            // Only a port may follow the bracket: "[::1]x" is refused.
            if (!afterHost.empty() && afterHost.front() != ':') return std::nullopt;
        } else {
            const auto colon = hostPort.find(':');
            host = hostPort.substr(0, colon);
            afterHost = colon == std::string_view::npos ? std::string_view{} : hostPort.substr(colon);
            for (const char c : host) {
                if (c != '%' && !isUnreserved(c) && !isSubDelim(c)) return std::nullopt;
            }
        }
        if (!afterHost.empty()) {
            const auto port = afterHost.substr(1);
            // Leading zeros are allowed; the value is what counts.
            std::uint32_t value = 0;
            for (const char c : port) {
                if (!isDigit(c)) return std::nullopt;
                value = value * 10 + static_cast<std::uint32_t>(c - '0');
                // Tested after each digit, so value is at most 65535 before the next
                // multiplication and cannot overflow 32 bits however long the port is. ":0080"
                // gives 80, while authority_ keeps the zeros.
                if (value > 65535) return std::nullopt;
            }
            // "host:" is accepted and leaves the port absent rather than 0.
            if (!port.empty()) url.port_ = static_cast<std::uint16_t>(value);
        }
        if (!host.empty()) url.host_ = std::string(host);
    }

    if (!holdsOnly(rest, "/")) return std::nullopt;
    url.path_ = std::string(rest);
    url.recompose();
    return url;
}

std::optional<Url> Url::parse(std::string_view text) {
    auto url = parseReference(text);
    if (!url || !url->isAbsolute()) return std::nullopt;
    return url;
}

// Rebuilds text_ from the components and has to run after any change to them. Only authority_ is
// written, not the user info, host and port taken from it. An empty query or fragment that is
// present still gets its "?" or "#", so "a?" and "a" stay different.
void Url::recompose() {
    std::string text;
    if (scheme_) {
        text += *scheme_;
        text += ':';
    }
    if (authority_) {
        text += "//";
        text += *authority_;
    }
    text += path_;
    if (query_) {
        text += '?';
        text += *query_;
    }
    if (fragment_) {
        text += '#';
        text += *fragment_;
    }
    text_ = std::move(text);
}

std::optional<Url> Url::resolve(std::string_view reference) const {
    if (!isAbsolute()) return std::nullopt;
    // parseReference refuses empty text, so this case has to be settled before the call.
    if (reference.empty()) {
        // The empty reference is the base itself without its fragment.
        Url target = *this;
        target.fragment_.reset();
        target.recompose();
        return target;
    }
    const auto parsed = parseReference(reference);
    if (!parsed) return std::nullopt;
    return resolve(*parsed);
}

std::optional<Url> Url::resolve(const Url& reference) const {
    if (!isAbsolute()) return std::nullopt;
    const Url& r = reference;
    Url t;
    // The four fields describe the same authority and are copied together; mixing two sources
    // would make host() disagree with the recomposed text.
    auto takeAuthority = [&t](const Url& from) {
        t.authority_ = from.authority_;
        t.userInfo_ = from.userInfo_;
        t.host_ = from.host_;
        t.port_ = from.port_;
    };

    if (r.scheme_) {
        t.scheme_ = r.scheme_;
        takeAuthority(r);
        t.path_ = removeDotSegments(r.path_);
        t.query_ = r.query_;
    } else {
        if (r.authority_) {
            takeAuthority(r);
            t.path_ = removeDotSegments(r.path_);
            t.query_ = r.query_;
        } else {
            if (r.path_.empty()) {
                t.path_ = path_;
                // "?y" replaces the base's query, while "#s" keeps it.
                t.query_ = r.query_ ? r.query_ : query_;
            } else {
                if (r.path_.front() == '/') {
                    t.path_ = removeDotSegments(r.path_);
                } else {
                    std::string merged;
                    if (authority_ && path_.empty()) {
                        merged = "/" + r.path_;
                    } else {
                        const auto slash = path_.rfind('/');
                        // The base's path is kept up to and including its last slash: "/b/c/d"
                        // with "../g" merges to "/b/c/../g", which reduces to "/b/g".
                        merged = (slash == std::string::npos ? std::string{} : path_.substr(0, slash + 1)) + r.path_;
                    }
                    t.path_ = removeDotSegments(merged);
                }
                t.query_ = r.query_;
            }
            takeAuthority(*this);
        }
        t.scheme_ = scheme_;
    }
    t.fragment_ = r.fragment_;

    // Without an authority a path may not start with "//", or the text would
    // read back with the first segment as authority: "/." keeps it a path.
    if (!t.authority_ && t.path_.size() >= 2 && t.path_[0] == '/' && t.path_[1] == '/') {
        t.path_ = "/." + t.path_;
    }
    t.recompose();
    return t;
}

std::optional<std::vector<QueryItem>> Url::queryItems() const {
    if (!query_) return std::vector<QueryItem>{};
    return parseQueryItems(*query_);
}

std::optional<std::string> percentDecode(std::string_view text) {
    // Expects a hexadecimal digit; the isHex tests below run before it is called.
    const auto hexValue = [](char c) {
        if (isDigit(c)) return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    };
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    // Tested on the whole result, because one character may be spread over several escapes:
    // "%C3%A9" is the two bytes of "é".
    if (!unicode::isValidUtf8(decoded)) return std::nullopt;
    return decoded;
}

// Splits before decoding, so an escaped "%26" or "%3D" ends up as data in a name or value and
// never separates items.
std::optional<std::vector<QueryItem>> parseQueryItems(std::string_view text) {
    std::vector<QueryItem> items;
    if (text.empty()) return items;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('&', start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        QueryItem item;
        const auto equals = piece.find('=');
        auto name = percentDecode(piece.substr(0, equals));
        if (!name) return std::nullopt;
        item.name = std::move(*name);
        if (equals != std::string_view::npos) {
            auto value = percentDecode(piece.substr(equals + 1));
            if (!value) return std::nullopt;
            item.value = std::move(*value);
        }
        items.push_back(std::move(item));
        if (end == std::string_view::npos) break;
        // After a trailing "&" start equals the text's size, which substr allows, so "a&" gives a
        // second item with an empty name.
        start = end + 1;
    }
    return items;
}

// Reads the input from the left and moves whole segments to output. Each pass advances i or leaves
// the loop. For "/a/b/../c/." output grows to "/a/b", falls back to "/a", then becomes "/a/c" and
// finally "/a/c/".
std::string removeDotSegments(std::string_view path) {
    const std::string_view input = path;
    std::string output;
    std::size_t i = 0;  // read position in input
    const auto rest = [&]() { return input.substr(i); };
    const auto dropLastSegment = [&output]() {
        const auto slash = output.rfind('/');
        // Removes the segment with its leading slash. On empty output nothing happens, so surplus
        // ".." steps stop at the root: "/../g" gives "/g".
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (i < input.size()) {
        const auto in = rest();
        if (in.starts_with("../")) {
            i += 3;
        } else if (in.starts_with("./")) {
            i += 2;
        } else if (in.starts_with("/./")) {
            // Skips two of the three characters; the remaining "/" begins the next segment. The
            // "/../" case leaves its last slash in the same way.
            i += 2;
        } else if (in == "/.") {
            // Replaced by "/", which is then the last segment moved.
            output += '/';
            break;
        } else if (in.starts_with("/../")) {
            i += 3;
            dropLastSegment();
        } else if (in == "/..") {
            dropLastSegment();
            output += '/';
            break;
        } else if (in == "." || in == "..") {
            break;
        } else {
            // Move the first segment (with its leading "/", if any) to output.
            std::size_t end = in.find('/', in.front() == '/' ? 1 : 0);
            if (end == std::string_view::npos) end = in.size();
            output.append(in.substr(0, end));
            i += end;
        }
    }
    return output;
}

}  // namespace orvel::platform::url
