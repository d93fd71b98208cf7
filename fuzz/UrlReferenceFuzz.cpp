// Parses arbitrary bytes as a URI reference and resolves it against fixed
// bases. Whatever parses must recompose to the text it came from (scheme
// lower-cased) and read back to the same components; every resolution must
// give an absolute URL without dot segments that reads back unchanged and
// resolves to itself again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/Url/Url.hpp"

namespace {

using orvel::platform::url::Url;

[[noreturn]] void finding(const char* what, std::string_view input, const std::string& detail) {
    std::fprintf(stderr, "fuzz_url_reference: %s\ninput: %.*s\n%s\n", what, static_cast<int>(input.size()),
                 input.data(), detail.c_str());
    std::abort();
}

bool sameComponents(const Url& a, const Url& b) {
    return a.scheme() == b.scheme() && a.authority() == b.authority() && a.userInfo() == b.userInfo() &&
           a.host() == b.host() && a.port() == b.port() && a.path() == b.path() && a.query() == b.query() &&
           a.fragment() == b.fragment() && a == b;
}

void checkReadsBack(const Url& url, std::string_view input, const char* what) {
    const auto reread = Url::parseReference(url.absoluteString());
    if (!reread) finding(what, input, "does not parse again: " + url.absoluteString());
    if (!sameComponents(*reread, url)) finding(what, input, "reads back differently: " + url.absoluteString());
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void checkResolution(const Url& base, const Url& reference, std::string_view input) {
    const auto resolved = base.resolve(reference);
    if (!resolved) finding("a parsed reference does not resolve", input, base.absoluteString());
    if (!resolved->isAbsolute()) finding("a resolved URL is relative", input, resolved->absoluteString());
    checkReadsBack(*resolved, input, "resolved URL");

    // No "." or ".." segment survives, except the "/." that keeps a path
    // starting with "//" from reading as an authority.
    std::string_view path = resolved->path();
    if (!resolved->authority() && path.starts_with("/.//")) path.remove_prefix(2);
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") finding("a dot segment survived", input, resolved->absoluteString());
        start = end + 1;
    }

    const auto again = base.resolve(resolved->absoluteString());
    if (!again || !sameComponents(*again, *resolved)) {
        finding("resolving a resolved URL changes it", input, resolved->absoluteString());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const Url rfcBase = *Url::parse("http://a/b/c/d;p?q");
    static const Url driveBase = *Url::parse("https://h:8443/some/path?x");
    static const Url opaqueBase = *Url::parse("foo:a/b");

    const auto reference = Url::parseReference(input);
    if (!reference) {
        // Refused text resolves against nothing either.
        if (!input.empty() && rfcBase.resolve(input)) finding("a refused reference resolves", input, "");
        return 0;
    }
    const auto& text = reference->absoluteString();
    if (text.size() != input.size()) finding("recomposition changes the length", input, text);
    const std::size_t schemeLength = reference->scheme() ? reference->scheme()->size() : 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i < schemeLength ? lower(input[i]) != text[i] : input[i] != text[i]) {
            finding("recomposition changes the text", input, text);
        }
    }
    checkReadsBack(*reference, input, "parsed reference");
    if (reference->isAbsolute() != Url::parse(input).has_value()) finding("parse and parseReference disagree", input, "");

    checkResolution(rfcBase, *reference, input);
    checkResolution(driveBase, *reference, input);
    checkResolution(opaqueBase, *reference, input);
    return 0;
}
