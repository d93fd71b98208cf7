#include "Platform/Json/CanonicalJsonWriter.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace orvel::platform::json {

namespace {

// MARK: - Key collation

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

unsigned char foldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c; }

// The primary comparison of the platform sorted-keys order; 0 when the keys
// differ at most in letter case or in leading zeros of digit runs.
//
// Both keys are read as a sequence of units: a maximal run of ASCII digits is
// one unit valued by its number (any length; leading zeros do not count), any
// other byte is one unit valued by itself with ASCII letters folded to lower
// case. Units compare pairwise and a key that runs out first is the smaller.
// A digit run against a non-digit byte compares as its first digit against
// that byte, so digit runs sort between '/' and ':', as the digit characters
// do.
//
// Folding to lower case puts "[\]^_`" before the letters ("a_b" < "aB"), as
// Unicode case folding does. Non-ASCII characters are neither folded nor read
// as digits: their UTF-8 bytes compare by value, which is code point order.
// Every key the system writes through this order is ASCII.
int comparePlatformPrimary(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[j]);
        if (isDigit(ca) && isDigit(cb)) {
            std::size_t endA = i;
            while (endA < a.size() && isDigit(static_cast<unsigned char>(a[endA]))) ++endA;
            std::size_t endB = j;
            while (endB < b.size() && isDigit(static_cast<unsigned char>(b[endB]))) ++endB;
            // Significant digits only: equal lengths then compare digit by digit.
            while (i < endA && a[i] == '0') ++i;
            while (j < endB && b[j] == '0') ++j;
            const std::size_t lengthA = endA - i;
            const std::size_t lengthB = endB - j;
            if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
            const int digits = a.substr(i, lengthA).compare(b.substr(j, lengthB));
            if (digits != 0) return digits < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        const unsigned char fa = foldAscii(ca);
        const unsigned char fb = foldAscii(cb);
        if (fa != fb) return fa < fb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool byteLess(std::string_view a, std::string_view b) {
    // std::char_traits<char> compares as unsigned char: UTF-8 byte order.
    return a < b;
}

// MARK: - Strings

// Length of the well-formed UTF-8 sequence at `at`, or 0 if there is none
// (overlong forms, surrogates and values above U+10FFFF are ill-formed).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    const std::size_t remaining = text.size() - at;
    const auto continuation = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return k < remaining && byte(at + k) >= low && byte(at + k) <= high;
    };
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

// A segment of the path to the value being written, kept on the stack and
// turned into text only when an error is reported.
struct PathNode {
    const PathNode* parent;
    const std::string* key;  // member of an object, or
    std::size_t index;       // element of an array when `key` is null
};

std::string pathText(const PathNode* node) {
    if (node == nullptr) return "$";
    const std::string parent = pathText(node->parent);
    return node->key != nullptr ? memberPath(parent, *node->key) : elementPath(parent, node->index);
}

void appendHexEscape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
    out.append(escape, sizeof escape);
}

// Per byte, whether a string literal carries it as it is under the options:
// every ASCII byte from U+0020 up but '"' and '\\', and '/' and U+007F
// unless the options escape them. Bytes from 0x80 up are never plain here:
// they start UTF-8 sequences, which are validated before they are carried.
using PlainBytes = std::array<bool, 256>;

constexpr PlainBytes plainBytes(bool escapeSlash, bool escapeDelete) {
    PlainBytes plain{};
    for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain['"'] = false;
    plain['\\'] = false;
    if (escapeSlash) plain['/'] = false;
    if (escapeDelete) plain[0x7F] = false;
    return plain;
}

constexpr std::array<PlainBytes, 4> kPlainBytes{plainBytes(false, false), plainBytes(true, false),
                                                plainBytes(false, true), plainBytes(true, true)};

const PlainBytes& plainBytesFor(const CanonicalJsonOptions& options) {
    return kPlainBytes[(options.escapeSlash ? 1 : 0) | (options.escapeDelete ? 2 : 0)];
}

// The escape of an ASCII byte that is not plain under the options.
void appendEscape(std::string& out, unsigned char c, const CanonicalJsonOptions& options) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '/': out += "\\/"; return;
        case 0x7F: appendHexEscape(out, c); return;
        default: break;
    }
    if (options.controlEscapes == ControlEscapes::shortForms) {
        const char* shortForm = nullptr;
        switch (c) {
            case '\b': shortForm = "\\b"; break;
            case '\t': shortForm = "\\t"; break;
            case '\n': shortForm = "\\n"; break;
            case '\f': shortForm = "\\f"; break;
            case '\r': shortForm = "\\r"; break;
            default: break;
        }
        if (shortForm != nullptr) {
            out.append(shortForm, 2);
            return;
        }
    }
    appendHexEscape(out, c);
}

// Finds the first byte at or after `i` that is not plain, eight bytes at a
// time while whole words are plain; `size` if there is none.
class PlainScanner {
public:
    explicit PlainScanner(const CanonicalJsonOptions& options)
        : plain_(plainBytesFor(options)),
          slash_(options.escapeSlash ? kOnes * '/' : 0),
          delete_(options.escapeDelete ? kOnes * 0x7F : 0) {}

    std::size_t skip(const char* data, std::size_t i, std::size_t size) const {
        for (;;) {
            while (size - i >= sizeof(std::uint64_t)) {
                std::uint64_t word = 0;
                std::memcpy(&word, data + i, sizeof word);
                if (mayHoldNonPlain(word)) break;
                i += sizeof word;
            }
            // Byte by byte through at most one word: the one that may hold a
            // byte that is not plain, or the tail.
            const std::size_t stop = std::min(size, i + sizeof(std::uint64_t));
            while (i < stop && plain_[static_cast<unsigned char>(data[i])]) ++i;
            if (i < stop || i == size) return i;
        }
    }

private:
    static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    static constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

    // Nonzero exactly when some byte of `word` is below `n` (n <= 0x80).
    static constexpr std::uint64_t anyBelow(std::uint64_t word, std::uint64_t n) {
        return (word - kOnes * n) & ~word & kHighs;
    }
    static constexpr std::uint64_t anyEqual(std::uint64_t word, std::uint64_t pattern) {
        return anyBelow(word ^ pattern, 1);
    }
    // False only when every byte of `word` is plain: ASCII from U+0020 up,
    // none of '"', '\\', and neither '/' nor U+007F where the options escape them.
    bool mayHoldNonPlain(std::uint64_t word) const {
        std::uint64_t found = (word & kHighs) | anyBelow(word, 0x20) | anyEqual(word, kOnes * '"') |
                              anyEqual(word, kOnes * '\\');
        if (slash_ != 0) found |= anyEqual(word, slash_);
        if (delete_ != 0) found |= anyEqual(word, delete_);
        return found != 0;
    }

    const PlainBytes& plain_;
    std::uint64_t slash_;   // '/' in every byte when it is escaped, else 0
    std::uint64_t delete_;  // U+007F in every byte when it is escaped, else 0
};

// Appends a literal's text without its quotes. Whole runs of bytes that need
// no escape go at once; a run ends only at a byte to escape (or at the end),
// and well-formed UTF-8 sequences stay in the run.
void appendEscaped(std::string& out, std::string_view text, const CanonicalJsonOptions& options,
                   const PathNode* path) {
    const PlainScanner scanner(options);
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < size) {
        i = scanner.skip(data, i, size);
        if (i == size) break;
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                throw JsonError(JsonError::Case::invalidJson, pathText(path),
                                "string is not valid UTF-8 at byte " + std::to_string(i));
            }
            i += length;
            continue;
        }
        out.append(data + runStart, i - runStart);
        appendEscape(out, c, options);
        runStart = ++i;
    }
    out.append(data + runStart, size - runStart);
}

void appendQuoted(std::string& out, std::string_view text, const CanonicalJsonOptions& options, const PathNode* path) {
    out += '"';
    appendEscaped(out, text, options, path);
    out += '"';
}

// MARK: - Values

constexpr double kTwoPow63 = 9223372036854775808.0;

template <typename Number>
void appendNumber(std::string& out, Number number) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

void appendDouble(std::string& out, double value, const PathNode* path) {
    if (!std::isfinite(value)) throw JsonError(JsonError::Case::notFinite, pathText(path), "JSON has no form for this number");
    if (std::trunc(value) == value && value >= -kTwoPow63 && value < kTwoPow63) {
        // Also turns -0.0 into 0.
        appendNumber(out, static_cast<std::int64_t>(value));
        return;
    }
    // Shortest text that reads back as the same double.
    appendNumber(out, value);
}

// Where the writer leaves one string value out: `value` is that value, and
// `at` takes the offset in the text just past its opening quote.
struct Cut {
    const void* value = nullptr;
    std::size_t at = 0;
    bool found = false;
};

template <typename JsonValue>
void appendValue(std::string& out, const JsonValue& value, const CanonicalJsonOptions& options,
                 const PathNode* path, Cut* cut = nullptr) {
    using ValueType = typename JsonValue::value_t;
    using ObjectType = typename JsonValue::object_t;
    switch (value.type()) {
        case ValueType::null: out += "null"; return;
        case ValueType::boolean: out += value.template get<bool>() ? "true" : "false"; return;
        case ValueType::number_integer: appendNumber(out, value.template get<std::int64_t>()); return;
        case ValueType::number_unsigned: appendNumber(out, value.template get<std::uint64_t>()); return;
        case ValueType::number_float: appendDouble(out, value.template get<double>(), path); return;
        case ValueType::string:
            if (cut != nullptr && cut->value == static_cast<const void*>(&value)) {
                out += '"';
                cut->at = out.size();
                cut->found = true;
                out += '"';
                return;
            }
            appendQuoted(out, value.template get_ref<const std::string&>(), options, path);
            return;
        case ValueType::array: {
            out += '[';
            std::size_t index = 0;
            for (const auto& element : value) {
                if (index != 0) out += ',';
                const PathNode node{path, nullptr, index};
                appendValue(out, element, options, &node, cut);
                ++index;
            }
            out += ']';
            return;
        }
        case ValueType::object: {
            const auto& members = value.template get_ref<const ObjectType&>();
            out += '{';
            bool first = true;
            const auto appendMember = [&](const typename ObjectType::value_type& member) {
                if (!first) out += ',';
                first = false;
                const PathNode node{path, &member.first, 0};
                appendQuoted(out, member.first, options, &node);
                out += ':';
                appendValue(out, member.second, options, &node, cut);
            };
            if (options.keyOrder == KeyOrder::listed || options.keyOrder == KeyOrder::byteOrder) {
                // A plain object's own map is already in byte order; an
                // ordered one holds its keys as they were listed. For byte
                // order an ordered object is sorted below.
                if constexpr (std::is_same_v<JsonValue, nlohmann::ordered_json>) {
                    if (options.keyOrder == KeyOrder::listed) {
                        for (const auto& member : members) appendMember(member);
                        out += '}';
                        return;
                    }
                } else {
                    for (const auto& member : members) appendMember(member);
                    out += '}';
                    return;
                }
            }
            {
                std::vector<const typename ObjectType::value_type*> sorted;
                sorted.reserve(members.size());
                for (const auto& member : members) sorted.push_back(&member);
                std::sort(sorted.begin(), sorted.end(), [&](const auto* a, const auto* b) {
                    return keyLess(a->first, b->first, options.keyOrder);
                });
                for (const auto* member : sorted) appendMember(*member);
            }
            out += '}';
            return;
        }
        case ValueType::binary:
        case ValueType::discarded: break;
    }
    throw JsonError(JsonError::Case::wrongType, pathText(path), "the value has no JSON text form");
}

}  // namespace

bool keyLess(std::string_view a, std::string_view b, KeyOrder order) {
    if (order == KeyOrder::platformSorted) {
        const int primary = comparePlatformPrimary(a, b);
        if (primary != 0) return primary < 0;
        // Keys equal but for case or leading zeros: code point order, which
        // for UTF-8 is byte order ("A" < "a", "slot01" < "slot1").
    }
    return byteLess(a, b);
}

std::string writeCanonical(const nlohmann::json& value, const CanonicalJsonOptions& options) {
    std::string out;
    appendValue(out, value, options, nullptr);
    return out;
}

std::string writeCanonical(const nlohmann::ordered_json& value, const CanonicalJsonOptions& options) {
    std::string out;
    appendValue(out, value, options, nullptr);
    return out;
}

CanonicalJsonCut writeCanonicalCut(const nlohmann::json& value, const nlohmann::json& cutValue,
                                   const CanonicalJsonOptions& options) {
    if (!cutValue.is_string()) {
        throw JsonError(JsonError::Case::wrongType, "$", "the value to leave out is not a string");
    }
    Cut cut{&cutValue};
    std::string text;
    appendValue(text, value, options, nullptr, &cut);
    if (!cut.found) throw JsonError(JsonError::Case::wrongType, "$", "the value to leave out is not in the value written");
    CanonicalJsonCut parts;
    parts.after = text.substr(cut.at);
    text.resize(cut.at);
    parts.before = std::move(text);
    return parts;
}

void appendStringContent(std::string& out, std::string_view text, const CanonicalJsonOptions& options) {
    appendEscaped(out, text, options, nullptr);
}

std::string quoteString(std::string_view text, const CanonicalJsonOptions& options) {
    std::string out;
    out.reserve(text.size() + 2);
    appendQuoted(out, text, options, nullptr);
    return out;
}

void appendQuotedString(std::string& out, std::string_view text, const CanonicalJsonOptions& options) {
    appendQuoted(out, text, options, nullptr);
}

}  // namespace orvel::platform::json
