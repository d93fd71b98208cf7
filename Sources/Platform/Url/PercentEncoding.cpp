/*
 * Turns UTF-8 text into percent-encoded form in two ways: one function decides per code point what
 * to escape, the other per byte. Both escape through the same helper and give nothing for
 * ill-formed input.
 */
#include "Platform/Url/PercentEncoding.hpp"

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::url {

namespace {

void appendEscaped(std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        // Where char is signed, byte 0xC3 would be a negative index; as unsigned it gives 12 and
        // 3, so "%C3".
        const auto u = static_cast<unsigned char>(c);
        out += '%';
        out += digits[u >> 4];
        out += digits[u & 0x0F];
    }
}

}  // namespace

std::optional<std::string> percentEncodeKeepingAlphanumerics(std::string_view text) {
    std::string encoded;
    encoded.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto cp = unicode::codePointAt(text, offset);
        if (!cp) return std::nullopt;
        const std::string_view bytes = text.substr(offset, cp->length);
        const char32_t v = cp->value;
        // "%" is not kept, so text that is already encoded gets encoded again: "%20" becomes
        // "%2520".
        if (v == '-' || v == '.' || v == '_' || v == '~' || unicode::isAlphanumeric(v)) {
            encoded.append(bytes);
        } else {
            appendEscaped(encoded, bytes);
        }
        offset += cp->length;
    }
    return encoded;
}

std::optional<std::string> percentEncodeNonAscii(std::string_view text) {
    // Checked up front because the loop sees single bytes and would escape a broken sequence
    // unnoticed.
    if (!unicode::isValidUtf8(text)) return std::nullopt;
    std::string encoded;
    encoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            encoded += text[i];
        } else {
            appendEscaped(encoded, text.substr(i, 1));
        }
    }
    return encoded;
}

}  // namespace orvel::platform::url
