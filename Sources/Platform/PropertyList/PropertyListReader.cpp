/*
 * Turns property list text into a tree of PropertyListValue and such a tree back into text.
 * Parsing checks the whole input for encoding and forbidden characters first, then makes one
 * recursive descent over it with a single cursor, pos_, that only moves forward. A failed check
 * throws a PropertyListError with a byte offset, or with the system's error text when a file
 * cannot be read, so a caller never gets a partial tree. Files are collected under the size cap
 * and go through the same parse. Both directions share the declaration and root tag strings, so
 * the frame written is the frame the parser compares against.
 */
#include "Platform/PropertyList/PropertyListReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

namespace orvel::platform::property_list {

namespace {

using Case = PropertyListError::Case;

constexpr std::string_view declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
constexpr std::string_view rootOpen = R"(<plist version="1.0">)";
constexpr std::string_view rootClose = "</plist>";

// The offset of the first byte that is not valid UTF-8, or npos.
std::size_t invalidUtf8At(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t point = 0;
        // The lead byte gives the sequence length and the top bits; each following byte adds six
        // more. For E2 82 AC: 0x2, then 0x82, then 0x20AC.
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            point = c & 0x07;
        } else {
            // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot begin a sequence.
            return i;
        }
        // Must come before the loop, which reads text[i + k] without a bounds check of its own.
        if (i + length > text.size()) return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return i;
            point = (point << 6) | (next & 0x3F);
        }
        // Refuses overlong forms, values past the Unicode range and surrogates. C0 AF, for
        // example, decodes to 0x2F, which is below the two-byte minimum 0x80.
        const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return i;
        // U+FFFE and U+FFFF are not XML characters.
        if (point == 0xFFFE || point == 0xFFFF) return i;
        i += length;
    }
    return std::string_view::npos;
}

// ASCII letters only, so a digit, space or colon ends a name, and openingTag() then refuses the
// tag at that byte.
bool isNameCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Works on a view, so the text must outlive the parser, and is meant for a single document() call.
// The cursor moves past only what has been matched, which keeps pos_ at or below the text's size,
// as rest() requires.
class Parser {
public:
    explicit Parser(std::string_view text) : in_(text) {}

    PropertyListValue document() {
        // The mark is itself valid UTF-8, so the scan on the next line would let it through.
        if (in_.starts_with("\xEF\xBB\xBF")) fail(Case::invalidEncoding);
        if (const auto bad = invalidUtf8At(in_); bad != std::string_view::npos) fail(Case::invalidEncoding, bad);
        // Testing single bytes is enough here: the text is known to be UTF-8, where all bytes of a
        // multi-byte character are 0x80 or more.
        for (std::size_t i = 0; i < in_.size(); ++i) {
            const auto c = static_cast<unsigned char>(in_[i]);
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) fail(Case::forbiddenCharacter, i);
        }
        // A declaration counts only at offset 0. After leading white space, "<?" gets as far as
        // atMarkup() and is refused there.
        if (in_.starts_with("<?")) {
            if (!in_.starts_with(declaration)) fail(Case::unsupportedMarkup);
            pos_ = declaration.size();
        }
        skipSpace();
        // Sorts the failure: a plist tag with another form is unsupported; atMarkup() throws for
        // the end of the text, plain text, comments and the like; what it lets pass, such as
        // "<dict>", is malformed.
        if (!rest().starts_with(rootOpen)) {
            if (rest().starts_with("<plist")) fail(Case::unsupportedMarkup);
            atMarkup();
            fail(Case::malformedMarkup);
        }
        pos_ += rootOpen.size();
        PropertyListValue root = value(1);
        skipSpace();
        expectClose(rootClose);
        skipSpace();
        if (pos_ != in_.size()) fail(Case::trailingContent);
        return root;
    }

private:
    [[noreturn]] void fail(Case errorCase) const { throw PropertyListError(errorCase, pos_); }
    [[noreturn]] void fail(Case errorCase, std::size_t at) const { throw PropertyListError(errorCase, at); }

    std::string_view rest() const { return in_.substr(pos_); }

    void skipSpace() {
        while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n')) ++pos_;
    }

    // At the start of markup, or fails: the end of the text, or text where
    // only markup may stand, or markup the form never uses.
    void atMarkup() const {
        // The end has to be ruled out before in_[pos_] is read.
        if (pos_ >= in_.size()) fail(Case::unexpectedEnd);
        if (in_[pos_] != '<') fail(Case::unexpectedText);
        if (rest().starts_with("<!") || rest().starts_with("<?")) fail(Case::unsupportedMarkup);
    }

    // Compares the whole closing tag byte for byte, so "</string >" is refused.
    void expectClose(std::string_view closing) {
        atMarkup();
        if (!rest().starts_with(closing)) fail(Case::malformedMarkup);
        pos_ += closing.size();
    }

    struct Tag {
        std::string_view name;
        bool selfClosing = false;
    };

    // An opening tag: "<" name ">" or "<" name "/>", nothing else.
    Tag openingTag() {
        atMarkup();
        if (rest().starts_with("</")) fail(Case::malformedMarkup);
        std::size_t end = pos_ + 1;
        while (end < in_.size() && isNameCharacter(in_[end])) ++end;
        // The name is a view into the input, not a copy. A lone "<" gives an empty name and is
        // malformed, while "<dict" cut off at the end of the text is an unexpected end.
        const std::string_view name = in_.substr(pos_ + 1, end - pos_ - 1);
        if (name.empty()) fail(Case::malformedMarkup);
        if (end >= in_.size()) fail(Case::unexpectedEnd);
        Tag tag{name, false};
        if (in_[end] == '>') {
            pos_ = end + 1;
        } else if (in_.substr(end).starts_with("/>")) {
            tag.selfClosing = true;
            pos_ = end + 2;
        } else {
            // Attributes or white space inside a tag.
            fail(Case::unsupportedMarkup, end);
        }
        return tag;
    }

    // Character data up to the next "<", with its entities replaced.
    std::string text() {
        std::string out;
        while (pos_ < in_.size() && in_[pos_] != '<') {
            const char c = in_[pos_];
            if (c != '&') {
                out += c;
                ++pos_;
                continue;
            }
            static constexpr std::pair<std::string_view, char> entities[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool matched = false;
            for (const auto& [entity, replacement] : entities) {
                // The cursor jumps past the entity and the replacement is not scanned again, so
                // "&amp;lt;" yields the text "&lt;" and not "<".
                if (rest().starts_with(entity)) {
                    out += replacement;
                    pos_ += entity.size();
                    matched = true;
                    break;
                }
            }
            // Reached by a bare "&" as well as by numeric references such as "&#65;".
            if (!matched) fail(Case::unsupportedEntity);
        }
        // Text must be followed by a closing tag, so running out of input is an error. The "<"
        // itself is left for expectClose().
        if (pos_ >= in_.size()) fail(Case::unexpectedEnd);
        return out;
    }

    // The caller passes the offset of the number's first byte, because by now pos_ is already past
    // the closing tag.
    std::int64_t integer(std::string_view digits, std::size_t at) const {
        bool negative = false;
        if (digits.starts_with('-')) {
            negative = true;
            digits.remove_prefix(1);
        }
        // The largest 64-bit signed value has 19 digits, and even nineteen nines stay below 2^64,
        // so the sum below cannot wrap.
        if (digits.empty() || digits.size() > 19) fail(Case::invalidInteger, at);
        if (digits.size() > 1 && digits.front() == '0') fail(Case::invalidInteger, at);
        // With leading zeros and "-0" refused, each number has exactly one accepted spelling.
        if (negative && digits == "0") fail(Case::invalidInteger, at);
        std::uint64_t magnitude = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') fail(Case::invalidInteger, at);
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        }
        const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (negative) {
            // The negative range reaches one further than the positive: -9223372036854775808 has
            // magnitude limit + 1. It is returned directly, since that magnitude does not fit the
            // signed type and could not be cast and then negated.
            if (magnitude > limit + 1) fail(Case::invalidInteger, at);
            return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
        }
        if (magnitude > limit) fail(Case::invalidInteger, at);
        return static_cast<std::int64_t>(magnitude);
    }

    // Reads one element and everything inside it, calling itself for the members of containers.
    // The depth is that of this element, 1 for the root's value.
    PropertyListValue value(int depth) {
        skipSpace();
        // openingTag() moves the cursor, so the tag's own offset is kept for the errors that
        // concern the tag.
        const std::size_t start = pos_;
        const Tag tag = openingTag();
        const bool container = tag.name == "dict" || tag.name == "array";
        const bool leaf = tag.name == "string" || tag.name == "integer";
        if (tag.name == "true" || tag.name == "false") {
            if (!tag.selfClosing) fail(Case::unsupportedMarkup, start);
            return PropertyListValue::makeBoolean(tag.name == "true");
        }
        // A key is an element of the form standing in the wrong place, hence malformed; an unknown
        // name is unsupported.
        if (!container && !leaf) fail(tag.name == "key" ? Case::malformedMarkup : Case::unsupportedMarkup, start);
        if (tag.selfClosing) fail(Case::unsupportedMarkup, start);
        if (tag.name == "string") {
            std::string content = text();
            expectClose("</string>");
            return PropertyListValue::makeString(std::move(content));
        }
        if (tag.name == "integer") {
            const std::size_t at = pos_;
            std::string content = text();
            expectClose("</integer>");
            return PropertyListValue::makeInteger(integer(content, at));
        }
        // Bounds the recursion. Only containers are tested: with a maximum of 32, a container at
        // depth 32 is refused but a string there is accepted, so containers nest at most 31 deep.
        if (depth >= PropertyListReader::maximumDepth) fail(Case::nestingTooDeep, start);
        if (tag.name == "array") {
            PropertyListValue::Array items;
            for (;;) {
                skipSpace();
                // Tested before value(), which fails on any closing tag. An empty array ends here
                // on the first pass.
                if (rest().starts_with("</array>")) {
                    pos_ += 8;
                    return PropertyListValue::makeArray(std::move(items));
                }
                items.push_back(value(depth + 1));
            }
        }
        PropertyListValue::Dictionary entries;
        // The set only detects repeats; entries keeps the document order.
        std::set<std::string> keys;
        for (;;) {
            skipSpace();
            if (rest().starts_with("</dict>")) {
                pos_ += 7;
                return PropertyListValue::makeDictionary(std::move(entries));
            }
            const std::size_t keyStart = pos_;
            const Tag keyTag = openingTag();
            if (keyTag.name != "key") {
                const bool known = keyTag.name == "dict" || keyTag.name == "array" || keyTag.name == "string" ||
                                   keyTag.name == "integer" || keyTag.name == "true" || keyTag.name == "false";
                fail(known ? Case::malformedMarkup : Case::unsupportedMarkup, keyStart);
            }
            if (keyTag.selfClosing) fail(Case::unsupportedMarkup, keyStart);
            std::string key = text();
            expectClose("</key>");
            // Keys are compared after entity replacement, so a key written with "&quot;" and one
            // with a plain quotation mark are duplicates. insert() copies the key, which leaves it
            // intact for the move below.
            if (!keys.insert(key).second) fail(Case::duplicateKey, keyStart);
            // A key without a value fails here, because "</dict>" is not an opening tag.
            PropertyListValue item = value(depth + 1);
            entries.emplace_back(std::move(key), std::move(item));
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
};

// Replaces in one pass over the input, so the "&" of an inserted entity is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// Appends to one shared string through the whole recursion. Each accessor is dereferenced only
// under its own kind, where it is not null.
void write(const PropertyListValue& value, std::string& out) {
    switch (value.kind()) {
        case PropertyListValue::Kind::string:
            out += "<string>" + escaped(*value.string()) + "</string>";
            return;
        case PropertyListValue::Kind::integer:
            out += "<integer>" + std::to_string(*value.integer()) + "</integer>";
            return;
        case PropertyListValue::Kind::boolean:
            out += *value.boolean() ? "<true/>" : "<false/>";
            return;
        case PropertyListValue::Kind::array:
            out += "<array>";
            for (const auto& item : *value.array()) write(item, out);
            out += "</array>";
            return;
        case PropertyListValue::Kind::dictionary:
            out += "<dict>";
            for (const auto& [key, item] : *value.dictionary()) {
                out += "<key>" + escaped(key) + "</key>";
                write(item, out);
            }
            out += "</dict>";
            return;
    }
}

}  // namespace

PropertyListValue PropertyListReader::parse(std::string_view text) {
    if (text.size() > maximumSize) throw PropertyListError(Case::tooLarge, maximumSize);
    return Parser(text).document();
}

PropertyListValue PropertyListReader::readFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both matter because the file type is checked
    // only afterwards.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw PropertyListError(Case::unreadableFile, std::string(std::strerror(errno)));
    std::string bytes;
    struct stat info {};
    // Checked on the open descriptor, so the answer concerns the very file that is read. When
    // fstat succeeds on a directory or device there is no errno to report, and EINVAL stands in.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = ::fstat(fd, &info) != 0 ? errno : EINVAL;
        ::close(fd);
        throw PropertyListError(Case::unreadableFile, std::string(std::strerror(error)));
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw PropertyListError(Case::unreadableFile, std::string(std::strerror(error)));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Counts the bytes actually read, so a file that grows meanwhile is still stopped, at most
        // one buffer past the limit.
        if (bytes.size() > maximumSize) {
            ::close(fd);
            throw PropertyListError(Case::tooLarge, maximumSize);
        }
    }
    ::close(fd);
    return parse(bytes);
}

std::string writePropertyList(const PropertyListValue& value) {
    std::string out(declaration);
    out += '\n';
    out += rootOpen;
    write(value, out);
    out += rootClose;
    return out;
}

}  // namespace orvel::platform::property_list
