#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::trusted_core {

// The canonical JSON of a record written and read member by member, without
// building a JSON document: the store's large and frequent records (generation
// manifests and their nodes, overlay events, item-version preimages) are
// coded this way, each record listing its members in the canonical key order.
//
// The writer's output is byte for byte what TrustedCanonical::encodeJson
// gives for the record's JSON document. The reader is a quick parser of that
// form only: it accepts what the writer writes and refuses anything it does
// not expect (white space, other escapes, keys out of place) by returning
// false, after which the record must be read the general way. A reader's
// result counts only once the record it produced encodes back to exactly the
// bytes read (TrustedCanonical::decodeExact): that proves the bytes canonical
// and the record the one the general decoder would have given.

namespace canonical_text_detail {

// Whether two short runs of bytes (keys, digests) are the same, compared in
// line eight bytes at a time.
inline bool sameBytes(const char* a, const char* b, std::size_t count) {
    std::uint64_t difference = 0;
    std::size_t at = 0;
    for (; at + 8 <= count; at += 8) {
        std::uint64_t left = 0;
        std::uint64_t right = 0;
        std::memcpy(&left, a + at, 8);
        std::memcpy(&right, b + at, 8);
        difference |= left ^ right;
    }
    for (; at < count; ++at) {
        difference |= static_cast<std::uint64_t>(static_cast<unsigned char>(a[at]) ^ static_cast<unsigned char>(b[at]));
    }
    return difference == 0;
}

}  // namespace canonical_text_detail

class TrustedCanonicalWriter {
public:
    // Appends what it writes to `out`.
    explicit TrustedCanonicalWriter(std::string& out) : out_(&out) {}
    // Writes nothing: compares what it would write with `expected`, which
    // `matchesExpected` then tells.
    struct Comparing {};
    TrustedCanonicalWriter(Comparing, std::string_view expected) : expected_(expected) {}
    // Whether everything written so far is exactly `expected`, whole.
    bool matchesExpected() const { return !mismatch_ && position_ == expected_.size(); }

    void beginObject() {
        separate();
        emit('{');
        needsComma_ = false;
    }
    void endObject() {
        emit('}');
        needsComma_ = true;
    }
    void beginArray() {
        separate();
        emit('[');
        needsComma_ = false;
    }
    void endArray() {
        emit(']');
        needsComma_ = true;
    }
    // A member's key; `key` is written as it is, so it must need no escape.
    void key(std::string_view key) {
        separate();
        emit('"');
        emit(key);
        emit('"');
        emit(':');
        needsComma_ = false;
    }

    // Throws platform::json::JsonError (invalidJson) for text that is not
    // valid UTF-8, as the general writer does.
    void string(std::string_view text);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void boolean(bool value);
    void null();

    // A member with a string value when there is one, left out otherwise.
    void optionalString(std::string_view key, const std::optional<std::string>& text);
    // A member whose absent value is written as null.
    void stringOrNull(std::string_view key, const std::optional<std::string>& text);
    void stringOrNull(std::string_view key, const std::string* text);

private:
    void separate() {
        if (needsComma_) {
            emit(',');
        }
    }
    void emit(std::string_view piece) {
        if (out_ != nullptr) {
            out_->append(piece);
        } else if (!mismatch_ && expected_.size() - position_ >= piece.size() &&
                   canonical_text_detail::sameBytes(expected_.data() + position_, piece.data(), piece.size())) {
            position_ += piece.size();
        } else {
            mismatch_ = true;
        }
    }
    void emit(char c) {
        if (out_ != nullptr) {
            *out_ += c;
        } else if (!mismatch_ && position_ < expected_.size() && expected_[position_] == c) {
            ++position_;
        } else {
            mismatch_ = true;
        }
    }

    std::string* out_ = nullptr;  // none when comparing
    std::string_view expected_;
    std::size_t position_ = 0;
    bool mismatch_ = false;
    bool needsComma_ = false;
};

class TrustedCanonicalReader {
public:
    explicit TrustedCanonicalReader(std::string_view text) : text_(text) {}

    // Every call returns false once anything failed, and keeps failing.
    bool ok() const { return !failed_; }
    bool atEnd() const { return !failed_ && position_ == text_.size(); }
    std::size_t position() const { return position_; }

    bool beginObject() {
        if (!separate() || !consume('{')) {
            return false;
        }
        needsComma_ = false;
        return true;
    }
    bool endObject() {
        if (!consume('}')) {
            return false;
        }
        needsComma_ = true;
        return true;
    }
    bool beginArray() {
        if (!separate() || !consume('[')) {
            return false;
        }
        needsComma_ = false;
        return true;
    }
    bool endArray() {
        if (!consume(']')) {
            return false;
        }
        needsComma_ = true;
        return true;
    }
    // Whether the array goes on with another element; false at its end (the
    // reader stays before the "]") or on a failure (then !ok()).
    bool nextElement() {
        if (failed_ || position_ >= text_.size()) {
            return fail();
        }
        return text_[position_] != ']';
    }

    // The next member's key must be exactly `key`.
    bool key(std::string_view key) {
        if (!nextKeyIs(key)) {
            return fail();
        }
        position_ += (needsComma_ ? 1 : 0) + key.size() + 3;
        needsComma_ = false;
        return true;
    }
    // Whether the next member's key is `key`, reading nothing.
    bool nextKeyIs(std::string_view key) const {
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
        return text_.size() - at >= key.size() + 3 && text_[at] == '"' &&
               canonical_text_detail::sameBytes(text_.data() + at + 1, key.data(), key.size()) &&
               text_[at + 1 + key.size()] == '"' && text_[at + 2 + key.size()] == ':';
    }

    bool string(std::string& text);
    bool integer(std::int64_t& value);
    bool unsignedInteger(std::uint64_t& value);
    bool boolean(bool& value);
    bool null();
    bool nextIsNull() const;

    // A member `key` with a string, when the next key is `key`.
    bool optionalString(std::string_view key, std::optional<std::string>& text);
    // A member `key` with a string or null.
    bool stringOrNull(std::string_view key, std::optional<std::string>& text);

    // Marks the read failed; returns false.
    bool fail() {
        failed_ = true;
        return false;
    }

private:
    bool consume(char c) {
        if (failed_ || position_ >= text_.size() || text_[position_] != c) {
            return fail();
        }
        ++position_;
        return true;
    }
    bool separate() { return !needsComma_ || consume(','); }
    // A number in decimal, as `from_chars` reads it into `Integer`.
    template <typename Integer>
    bool number(Integer& value);

    std::string_view text_;
    std::size_t position_ = 0;
    bool needsComma_ = false;
    bool failed_ = false;
};

}  // namespace orvel::trusted_core
