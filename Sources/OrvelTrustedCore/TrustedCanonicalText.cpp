#include "OrvelTrustedCore/TrustedCanonicalText.hpp"

#include <charconv>

#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_core {

namespace {

// The options of TrustedCanonical::encodeJson.
const platform::json::CanonicalJsonOptions& canonicalTextOptions() {
    static const platform::json::CanonicalJsonOptions options = [] {
        platform::json::CanonicalJsonOptions chosen;
        chosen.keyOrder = platform::json::KeyOrder::platformSorted;
        chosen.escapeSlash = false;
        return chosen;
    }();
    return options;
}

template <typename Number>
void appendCanonicalNumber(std::string& out, Number value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

int canonicalHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// --- Writer --------------------------------------------------------------------------------------

void TrustedCanonicalWriter::separate() {
    if (needsComma_) {
        out_ += ',';
    }
}

void TrustedCanonicalWriter::beginObject() {
    separate();
    out_ += '{';
    needsComma_ = false;
}

void TrustedCanonicalWriter::endObject() {
    out_ += '}';
    needsComma_ = true;
}

void TrustedCanonicalWriter::beginArray() {
    separate();
    out_ += '[';
    needsComma_ = false;
}

void TrustedCanonicalWriter::endArray() {
    out_ += ']';
    needsComma_ = true;
}

void TrustedCanonicalWriter::key(std::string_view key) {
    separate();
    out_ += '"';
    out_ += key;
    out_ += "\":";
    needsComma_ = false;
}

void TrustedCanonicalWriter::string(std::string_view text) {
    separate();
    platform::json::appendQuotedString(out_, text, canonicalTextOptions());
    needsComma_ = true;
}

void TrustedCanonicalWriter::integer(std::int64_t value) {
    separate();
    appendCanonicalNumber(out_, value);
    needsComma_ = true;
}

void TrustedCanonicalWriter::unsignedInteger(std::uint64_t value) {
    separate();
    appendCanonicalNumber(out_, value);
    needsComma_ = true;
}

void TrustedCanonicalWriter::null() {
    separate();
    out_ += "null";
    needsComma_ = true;
}

void TrustedCanonicalWriter::optionalString(std::string_view key, const std::optional<std::string>& text) {
    if (text) {
        this->key(key);
        string(*text);
    }
}

void TrustedCanonicalWriter::stringOrNull(std::string_view key, const std::optional<std::string>& text) {
    this->key(key);
    if (text) {
        string(*text);
    } else {
        null();
    }
}

// --- Reader --------------------------------------------------------------------------------------

bool TrustedCanonicalReader::fail() {
    failed_ = true;
    return false;
}

bool TrustedCanonicalReader::consume(char c) {
    if (failed_ || position_ >= text_.size() || text_[position_] != c) {
        return fail();
    }
    ++position_;
    return true;
}

bool TrustedCanonicalReader::separate() {
    return !needsComma_ || consume(',');
}

bool TrustedCanonicalReader::beginObject() {
    if (!separate() || !consume('{')) {
        return false;
    }
    needsComma_ = false;
    return true;
}

bool TrustedCanonicalReader::endObject() {
    if (!consume('}')) {
        return false;
    }
    needsComma_ = true;
    return true;
}

bool TrustedCanonicalReader::beginArray() {
    if (!separate() || !consume('[')) {
        return false;
    }
    needsComma_ = false;
    return true;
}

bool TrustedCanonicalReader::endArray() {
    if (!consume(']')) {
        return false;
    }
    needsComma_ = true;
    return true;
}

bool TrustedCanonicalReader::nextElement() {
    if (failed_ || position_ >= text_.size()) {
        return fail();
    }
    if (text_[position_] == ']') {
        return false;
    }
    return true;
}

bool TrustedCanonicalReader::nextKeyIs(std::string_view key) const {
    if (failed_) {
        return false;
    }
    std::size_t at = position_;
    if (needsComma_) {
        if (at >= text_.size() || text_[at] != ',') {
            return false;
        }
        ++at;
    }
    // '"', the key, '"', ':'
    return text_.size() - at >= key.size() + 3 && text_[at] == '"' && text_.compare(at + 1, key.size(), key) == 0 &&
           text_[at + 1 + key.size()] == '"' && text_[at + 2 + key.size()] == ':';
}

bool TrustedCanonicalReader::key(std::string_view key) {
    if (!nextKeyIs(key)) {
        return fail();
    }
    position_ += (needsComma_ ? 1 : 0) + key.size() + 3;
    needsComma_ = false;
    return true;
}

bool TrustedCanonicalReader::string(std::string& text) {
    if (!separate() || !consume('"')) {
        return false;
    }
    text.clear();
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
                if (value >= 0x80) {
                    return fail();
                }
                text += static_cast<char>(value);
                position_ += 4;
                break;
            }
            default: return fail();
        }
        runStart = position_;
    }
}

bool TrustedCanonicalReader::integer(std::int64_t& value) {
    if (!separate() || position_ >= text_.size()) {
        return fail();
    }
    const char* begin = text_.data() + position_;
    const auto read = std::from_chars(begin, text_.data() + text_.size(), value);
    if (read.ec != std::errc{} || read.ptr == begin) {
        return fail();
    }
    position_ += static_cast<std::size_t>(read.ptr - begin);
    needsComma_ = true;
    return true;
}

bool TrustedCanonicalReader::unsignedInteger(std::uint64_t& value) {
    if (!separate() || position_ >= text_.size()) {
        return fail();
    }
    const char* begin = text_.data() + position_;
    const auto read = std::from_chars(begin, text_.data() + text_.size(), value);
    if (read.ec != std::errc{} || read.ptr == begin) {
        return fail();
    }
    position_ += static_cast<std::size_t>(read.ptr - begin);
    needsComma_ = true;
    return true;
}

bool TrustedCanonicalReader::nextIsNull() const {
    return !failed_ && text_.compare(position_, 4, "null") == 0;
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
        return ok();
    }
    this->key(key);
    return string(text.emplace());
}

bool TrustedCanonicalReader::stringOrNull(std::string_view key, std::optional<std::string>& text) {
    if (!this->key(key)) {
        return false;
    }
    if (nextIsNull()) {
        text.reset();
        return null();
    }
    return string(text.emplace());
}

}  // namespace orvel::trusted_core
