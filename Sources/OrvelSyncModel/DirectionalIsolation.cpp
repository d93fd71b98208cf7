#include "OrvelSyncModel/DirectionalIsolation.hpp"

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

constexpr char32_t lri = 0x2066;
constexpr char32_t rli = 0x2067;
constexpr char32_t fsi = 0x2068;
constexpr char32_t pdi = 0x2069;

bool isDirectional(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) ||  // embeddings, overrides, pop directional formatting
           (c >= lri && c <= pdi) ||        // isolates
           c == 0x200F ||                   // right-to-left mark
           (c >= 0x0590 && c <= 0x08FF) ||  // Hebrew, Arabic, Syriac, Thaana, NKo, Samaritan, Mandaic
           (c >= 0xFB1D && c <= 0xFDFF) ||  // Hebrew and Arabic presentation forms
           (c >= 0xFE70 && c <= 0xFEFC) ||  // Arabic presentation forms B (not the byte order mark)
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// Each code point of `text` in turn, or each ill-formed byte on its own.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto point = platform::unicode::codePointAt(text, offset);
        const std::size_t length = point ? point->length : 1;
        visit(point ? std::optional<char32_t>(point->value) : std::nullopt, text.substr(offset, length));
        offset += length;
    }
}

}  // namespace

bool DirectionalIsolation::affectsDirection(char32_t codePoint) { return isDirectional(codePoint); }

bool DirectionalIsolation::affectsDirection(std::string_view text) {
    bool affects = false;
    forEachCodePoint(text, [&](std::optional<char32_t> c, std::string_view) {
        affects = affects || (c && isDirectional(*c));
    });
    return affects;
}

std::string DirectionalIsolation::isolated(std::string_view text) {
    if (!affectsDirection(text)) return std::string(text);
    std::string out(firstStrongIsolate);
    out.reserve(text.size() + 2 * firstStrongIsolate.size());
    int open = 0;  // isolates the text opened and has not closed
    forEachCodePoint(text, [&](std::optional<char32_t> c, std::string_view bytes) {
        if (c == lri || c == rli || c == fsi) {
            ++open;
        } else if (c == pdi) {
            // One that closes nothing of the text's would close the isolate
            // around it.
            if (open == 0) return;
            --open;
        }
        out.append(bytes);
    });
    for (; open > 0; --open) out.append(popDirectionalIsolate);
    out.append(popDirectionalIsolate);
    return out;
}

}  // namespace orvel::sync_model
