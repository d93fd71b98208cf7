#include "Platform/Unicode/Unicode.hpp"

#include <algorithm>

#include <cstdint>
#include <limits>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace orvel::platform::unicode {

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 if there is none
// (overlong forms, surrogates and values above U+10FFFF are ill-formed).
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const std::size_t remaining = text.size() - at;
    const auto continuation = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return k < remaining && byte(k) >= low && byte(k) <= high;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

void requireValid(std::string_view text) {
    if (!isValidUtf8(text)) throw UnicodeError("the text is not valid UTF-8");
}

// ICU measures text in 32-bit signed lengths.
int32_t icuLength(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw UnicodeError("the text is too long");
    }
    return static_cast<int32_t>(text.size());
}

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw UnicodeError(std::string(what) + ": " + u_errorName(status));
}

const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    check(status, "NFC data unavailable");
    return *instance;
}

// A character break iterator is costly to create, so each thread keeps one
// and points it at new text for every call.
icu::BreakIterator& characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "grapheme break rules unavailable");
        return created;
    }();
    return *iterator;
}

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// Calls `visit(boundary)` for each grapheme cluster end (a UTF-8 byte
// offset) in order until it returns false.
template <typename Visit>
void forEachClusterEnd(std::string_view text, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUTF8(nullptr, text.data(), icuLength(text), &status));
    check(status, "cannot open text");
    icu::BreakIterator& breaks = characterBreaks();
    breaks.setText(utext.get(), status);
    check(status, "cannot set break text");
    breaks.first();
    for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; end = breaks.next()) {
        if (!visit(static_cast<std::size_t>(end))) break;
    }
    // Detach the iterator from the text about to be closed.
    breaks.setText(icu::UnicodeString());
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool isNFC(std::string_view text) {
    if (!isValidUtf8(text)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized =
        nfc().isNormalizedUTF8(icu::StringPiece(text.data(), icuLength(text)), status);
    check(status, "NFC check failed");
    return normalized;
}

std::string toNFC(std::string_view text) {
    requireValid(text);
    std::string result;
    icu::StringByteSink<std::string> sink(&result, icuLength(text));
    UErrorCode status = U_ZERO_ERROR;
    nfc().normalizeUTF8(0, icu::StringPiece(text.data(), icuLength(text)), sink, nullptr, status);
    check(status, "NFC normalisation failed");
    return result;
}

std::size_t graphemeCount(std::string_view text) {
    // ASCII holds no extending, joining, prepended or regional-indicator
    // characters: every byte is a cluster of its own except the LF of CR LF.
    // Identifiers are almost always ASCII, so they skip the break iterator.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::size_t count = text.size();
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] == '\n' && text[i - 1] == '\r') --count;
        }
        return count;
    }
    requireValid(text);
    std::size_t count = 0;
    forEachClusterEnd(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    requireValid(text);
    std::vector<std::string_view> clusters;
    std::size_t start = 0;
    forEachClusterEnd(text, [&](std::size_t end) {
        clusters.push_back(text.substr(start, end - start));
        start = end;
        return true;
    });
    return clusters;
}

std::string truncateGraphemes(std::string_view text, std::size_t maxClusters) {
    requireValid(text);
    std::size_t cut = 0;
    std::size_t clusters = 0;
    if (maxClusters > 0) {
        forEachClusterEnd(text, [&](std::size_t end) {
            cut = end;
            return ++clusters < maxClusters;
        });
    }
    return std::string(text.substr(0, cut));
}

std::string caseFold(std::string_view text) {
    requireValid(text);
    icu::UnicodeString folded =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icuLength(text)));
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    std::string result;
    folded.toUTF8String(result);
    return result;
}

std::string caseDiacriticWidthFold(std::string_view text) {
    requireValid(text);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icuLength(text)));

    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    check(status, "NFKC data unavailable");
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    check(status, "NFD data unavailable");

    // Width: a code point whose compatibility mapping is tagged wide or
    // narrow is replaced by that mapping; no other compatibility mapping is
    // applied.
    icu::UnicodeString plain;
    for (int32_t at = 0; at < source.length();) {
        const UChar32 c = source.char32At(at);
        at += U16_LENGTH(c);
        const int32_t type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
        icu::UnicodeString mapping;
        if ((type == U_DT_WIDE || type == U_DT_NARROW) && nfkc->getRawDecomposition(c, mapping)) {
            plain.append(mapping);
        } else {
            plain.append(c);
        }
    }

    // Case: fold the canonical decomposition and decompose again, since
    // folding can yield decomposable text (U+0130 gives "i" and U+0307).
    icu::UnicodeString decomposed = nfd->normalize(plain, status);
    check(status, "NFD normalisation failed");
    decomposed.foldCase(U_FOLD_CASE_DEFAULT);
    decomposed = nfd->normalize(decomposed, status);
    check(status, "NFD normalisation failed");

    // Diacritics: drop every nonspacing and enclosing mark.
    icu::UnicodeString bare;
    for (int32_t at = 0; at < decomposed.length();) {
        const UChar32 c = decomposed.char32At(at);
        at += U16_LENGTH(c);
        if ((U_GET_GC_MASK(c) & (U_GC_MN_MASK | U_GC_ME_MASK)) == 0) bare.append(c);
    }

    const icu::UnicodeString composed = nfc().normalize(bare, status);
    check(status, "NFC normalisation failed");
    std::string result;
    composed.toUTF8String(result);
    return result;
}

namespace {

// Maps code point by code point, so no mapping depends on its neighbours (a
// capital sigma gives the medial form at the end of a word too), and the
// mapping of a concatenation is the concatenation of the mappings.
template <typename Map>
std::string mapEachCodePoint(std::string_view text, Map map) {
    requireValid(text);
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceLength(text, at);
        icu::UnicodeString one =
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data() + at, static_cast<std::int32_t>(length)));
        map(one);
        one.toUTF8String(result);
        at += length;
    }
    return result;
}

}  // namespace

std::string toLowercase(std::string_view text) {
    return mapEachCodePoint(text, [](icu::UnicodeString& one) { one.toLower(icu::Locale::getRoot()); });
}

std::string toUppercase(std::string_view text) {
    return mapEachCodePoint(text, [](icu::UnicodeString& one) { one.toUpper(icu::Locale::getRoot()); });
}

std::optional<Utf8CodePoint> codePointAt(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return std::nullopt;
    const std::size_t length = sequenceLength(text, offset);
    if (length == 0) return std::nullopt;
    static constexpr unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = static_cast<unsigned char>(text[offset]) & leadMask[length];
    for (std::size_t k = 1; k < length; ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[offset + k]) & 0x3F);
    }
    return Utf8CodePoint{value, length};
}

bool isWhiteSpace(char32_t codePoint) {
    return codePoint <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(codePoint)) != 0;
}

bool isAlphanumeric(char32_t codePoint) {
    if (codePoint > 0x10FFFF) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string_view truncateUtf8Bytes(std::string_view text, std::size_t maxBytes) {
    requireValid(text);
    if (text.size() <= maxBytes) return text;
    std::size_t cut = maxBytes;
    // Step back over continuation bytes to the start of the sequence the cut
    // would split; valid UTF-8 has at most three of them in a row.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view query,
                                      std::string_view localeName) {
    if (!isValidUtf8(text) || !isValidUtf8(query)) return false;
    if (query.empty()) return true;
    if (text.empty()) return false;

    icu::Locale locale = localeName.empty()
        ? icu::Locale::getDefault()
        : icu::Locale::createFromName(std::string(localeName).c_str());
    // The C and POSIX locales (en_US_POSIX to ICU) order text by code point,
    // upper case apart from lower case; they say nothing about language, so
    // the language-neutral root order serves them.
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    check(status, "collation rules unavailable");
    auto* rules = dynamic_cast<icu::RuleBasedCollator*>(collator.get());
    if (rules == nullptr) throw UnicodeError("collation rules unavailable");
    // Secondary strength: base letters and accents count, case does not.
    rules->setStrength(icu::Collator::SECONDARY);
    rules->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
    check(status, "cannot configure collation");

    const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(
        icu::StringPiece(query.data(), icuLength(query)));
    const icu::UnicodeString target = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), icuLength(text)));
    // With a character break iterator a match must begin and end on
    // character boundaries, so "e" is not found in "e" + U+0301.
    icu::BreakIterator& breaks = characterBreaks();
    struct Detach {
        icu::BreakIterator& breaks;
        ~Detach() { breaks.setText(icu::UnicodeString()); }
    } detach{breaks};
    icu::StringSearch search(pattern, target, rules, &breaks, status);
    check(status, "cannot start text search");
    const int32_t found = search.first(status);
    check(status, "text search failed");
    return found != USEARCH_DONE;
}

}  // namespace orvel::platform::unicode
