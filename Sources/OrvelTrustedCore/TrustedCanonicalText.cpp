/*
 * Implements the value-level half of the canonical JSON coder: the writer emits strings, numbers,
 * booleans and nulls, and the reader parses the same forms back. Both keep a needsComma_ flag that
 * each finished value sets and each key clears, so separators follow from the order of calls
 * alone. Strings share one scan that finds the first byte needing special treatment, which lets
 * plain text be copied whole. The reader may accept slightly more than the writer writes, so its
 * result has to be confirmed by encoding the record again.
 */
#include "OrvelTrustedCore/TrustedCanonicalText.hpp"

#include <charconv>
#include <cstring>

#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_core {

namespace {

// The options of TrustedCanonical::encodeJson.
const platform::json::CanonicalJsonOptions& canonicalTextOptions() {
    // Built once on first use and then shared; initialization of a local static is thread-safe.
    // These values must stay equal to those of encodeJson, or the two encodings of a record, and
    // so their digests, would differ.
    static const platform::json::CanonicalJsonOptions options = [] {
        platform::json::CanonicalJsonOptions chosen;
        chosen.keyOrder = platform::json::KeyOrder::platformSorted;
        chosen.escapeSlash = false;
        return chosen;
    }();
    return options;
}

// Eight bytes at a time: whether any byte of the word is below 0x20, at or
// above 0x80, a quote or a backslash.
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

constexpr std::uint64_t anyByteBelow(std::uint64_t word, std::uint64_t bound) {
    // Subtracting the bound sets a byte's high bit when the byte is smaller, and ~word drops bytes
    // that had that bit already. With bound 0x20, 0x1F gives 0xFF and is flagged, while 0x41 gives
    // 0x21 and is not. The bound must not exceed 0x80.
    return (word - kEveryByte * bound) & ~word & kHighBits;
}

constexpr std::uint64_t anyByteEqual(std::uint64_t word, std::uint64_t byte) {
    // The XOR turns a matching byte into zero, the only value below 1.
    return anyByteBelow(word ^ (kEveryByte * byte), 1);
}

// Only zero or non-zero is meaningful: a borrow out of a flagged byte can also flag its neighbour,
// so the position is never taken from the mask. That also makes the answer independent of byte
// order.
bool wordNeedsCare(std::uint64_t word) {
    return ((word & kHighBits) | anyByteBelow(word, 0x20) | anyByteEqual(word, '"') | anyByteEqual(word, '\\')) != 0;
}

bool byteNeedsCare(unsigned char byte) { return byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\'; }

// The first byte from `at` that is not printable ASCII or is a quote or a
// backslash; `end` when there is none.
const char* firstCarefulByte(const char* at, const char* end) {
    while (end - at >= 8) {
        std::uint64_t word = 0;
        // memcpy because the text may start at any address, where reading through a uint64_t
        // pointer would be undefined.
        std::memcpy(&word, at, sizeof word);
        if (wordNeedsCare(word)) {
            break;
        }
        at += 8;
    }
    // Finds the exact byte within the word that stopped the loop above, or checks the last zero to
    // seven bytes.
    while (at != end && !byteNeedsCare(static_cast<unsigned char>(*at))) {
        ++at;
    }
    return at;
}

int canonicalHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// --- Writer --------------------------------------------------------------------------------------

void TrustedCanonicalWriter::string(std::string_view text) {
    separate();
    // Printable ASCII but the quote and the backslash is carried as it is;
    // anything else goes through the general writer's escapes and UTF-8
    // checks.
    if (firstCarefulByte(text.data(), text.data() + text.size()) == text.data() + text.size()) {
        emit('"');
        emit(text);
        emit('"');
    } else if (out_ != nullptr) {
        platform::json::appendQuotedString(*out_, text, canonicalTextOptions());
    } else {
        // When comparing there is no output to append to, so the literal is built aside and
        // matched as one piece.
        std::string literal;
        platform::json::appendQuotedString(literal, text, canonicalTextOptions());
        emit(literal);
    }
    needsComma_ = true;
}

void TrustedCanonicalWriter::integer(std::int64_t value) {
    separate();
    // Room enough for the longest value, the 20 characters of -9223372036854775808, so to_chars
    // cannot fail.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    emit(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
    needsComma_ = true;
}

void TrustedCanonicalWriter::unsignedInteger(std::uint64_t value) {
    separate();
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    emit(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
    needsComma_ = true;
}

void TrustedCanonicalWriter::boolean(bool value) {
    separate();
    emit(value ? std::string_view("true") : std::string_view("false"));
    needsComma_ = true;
}

void TrustedCanonicalWriter::null() {
    separate();
    emit("null");
    needsComma_ = true;
}

void TrustedCanonicalWriter::optionalString(std::string_view key, const std::optional<std::string>& text) {
    if (text) {
        // The parameter hides the method of the same name, hence this->.
        this->key(key);
        string(*text);
    }
}

void TrustedCanonicalWriter::stringOrNull(std::string_view key, const std::optional<std::string>& text) {
    stringOrNull(key, text ? &*text : nullptr);
}

void TrustedCanonicalWriter::stringOrNull(std::string_view key, const std::string* text) {
    this->key(key);
    if (text != nullptr) {
        string(*text);
    } else {
        null();
    }
}

// --- Reader --------------------------------------------------------------------------------------

bool TrustedCanonicalReader::string(std::string& text) {
    if (!separate() || !consume('"')) {
        return false;
    }
    // Most texts hold nothing to unescape: up to the next quote, no
    // backslash and no control character.
    const char* const begin = text_.data() + position_;
    const char* const end = text_.data() + text_.size();
    const char* stop = firstCarefulByte(begin, end);
    // Bytes of UTF-8 sequences are taken as they are; writing the text
    // again checks them.
    while (stop != end && static_cast<unsigned char>(*stop) >= 0x80) {
        // Steps past the byte just accepted; without the + 1 the scan would stop on it forever.
        stop = firstCarefulByte(stop + 1, end);
    }
    if (stop != end && *stop == '"') {
        text.assign(begin, stop);
        position_ = static_cast<std::size_t>(stop - text_.data()) + 1;
        needsComma_ = true;
        return true;
    }
    // Reached on a backslash, a control character or the end of the text. position_ has not moved
    // since the opening quote, so the string is read again from its start.
    text.clear();
    // Unescaped bytes are collected as a run and appended together when a quote or an escape ends
    // it. For a\nb the run "a" is copied, then the line feed, then the run "b".
    std::size_t runStart = position_;
    while (true) {
        if (position_ >= text_.size()) {
            return fail();
        }
        const auto c = static_cast<unsigned char>(text_[position_]);
        if (c == '"') {
            text.append(text_.data() + runStart, position_ - runStart);
            ++position_;
            needsComma_ = true;
            return true;
        }
        if (c < 0x20) {
            return fail();
        }
        if (c != '\\') {
            ++position_;
            continue;
        }
        text.append(text_.data() + runStart, position_ - runStart);
        if (text_.size() - position_ < 2) {
            return fail();
        }
        const char escaped = text_[position_ + 1];
        position_ += 2;
        switch (escaped) {
            case '"': text += '"'; break;
            case '\\': text += '\\'; break;
            case 'b': text += '\b'; break;
            case 't': text += '\t'; break;
            case 'n': text += '\n'; break;
            case 'f': text += '\f'; break;
            case 'r': text += '\r'; break;
            case 'u': {
                // Only the ASCII escapes the writer can produce; anything
                // else is read the general way.
                if (text_.size() - position_ < 4) {
                    return fail();
                }
                int value = 0;
                for (std::size_t digit = 0; digit < 4; ++digit) {
                    const int nibble = canonicalHexValue(text_[position_ + digit]);
                    if (nibble < 0) {
                        return fail();
                    }
                    value = value * 16 + nibble;
                }
                // For example, 001f gives 1 * 16 + 15 = 31 and is taken, while 0080 gives 128 and
                // is refused, since one char could not hold it as UTF-8.
                if (value >= 0x80) {
                    return fail();
                }
                text += static_cast<char>(value);
                position_ += 4;
                break;
            }
            // This includes an escaped slash, which the writer leaves plain.
            default: return fail();
        }
        runStart = position_;
    }
}

template <typename Integer>
bool TrustedCanonicalReader::number(Integer& value) {
    if (!separate() || position_ >= text_.size()) {
        return fail();
    }
    const char* begin = text_.data() + position_;
    const auto read = std::from_chars(begin, text_.data() + text_.size(), value);
    // Out-of-range values and, for unsigned targets, a minus sign fail here. Parsing stops at the
    // first character that does not belong: 1.5 reads as 1 and leaves ".5" for the next call to
    // refuse. Leading zeros pass, so 007 reads as 7 and only encoding the record again exposes it.
    if (read.ec != std::errc{} || read.ptr == begin) {
        return fail();
    }
    position_ += static_cast<std::size_t>(read.ptr - begin);
    needsComma_ = true;
    return true;
}

bool TrustedCanonicalReader::integer(std::int64_t& value) { return number(value); }

bool TrustedCanonicalReader::unsignedInteger(std::uint64_t& value) { return number(value); }

bool TrustedCanonicalReader::nextIsNull() const {
    // Looks at the current position without skipping a comma, so callers first consume the
    // separator or a key. position_ never exceeds the text's size, so compare cannot throw; a
    // shorter remainder just compares unequal.
    return !failed_ && text_.compare(position_, 4, "null") == 0;
}

bool TrustedCanonicalReader::boolean(bool& value) {
    if (failed_ || !separate()) {
        return fail();
    }
    if (text_.compare(position_, 4, "true") == 0) {
        value = true;
        position_ += 4;
    } else if (text_.compare(position_, 5, "false") == 0) {
        value = false;
        position_ += 5;
    } else {
        return fail();
    }
    needsComma_ = true;
    return true;
}

bool TrustedCanonicalReader::null() {
    if (!separate() || !nextIsNull()) {
        return fail();
    }
    position_ += 4;
    needsComma_ = true;
    return true;
}

bool TrustedCanonicalReader::optionalString(std::string_view key, std::optional<std::string>& text) {
    if (!nextKeyIs(key)) {
        text.reset();
        // An absent member is a success, but nextKeyIs also answers false after an earlier
        // failure, which ok() keeps from passing as absence.
        return ok();
    }
    this->key(key);
    // Reads straight into the new string, so after a failure the optional may hold an empty or
    // partial text.
    return string(text.emplace());
}

bool TrustedCanonicalReader::stringOrNull(std::string_view key, std::optional<std::string>& text) {
    if (!this->key(key)) {
        return false;
    }
    // The key has just cleared needsComma_, so the value starts exactly at the current position.
    if (nextIsNull()) {
        text.reset();
        return null();
    }
    return string(text.emplace());
}

}  // namespace orvel::trusted_core
