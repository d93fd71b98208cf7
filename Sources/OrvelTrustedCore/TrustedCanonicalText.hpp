#pragma once

#include <cstddef>
#include <cstdint>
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

class TrustedCanonicalWriter {
public:
    explicit TrustedCanonicalWriter(std::string& out) : out_(out) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // A member's key; `key` is written as it is, so it must need no escape.
    void key(std::string_view key);

    // Throws platform::json::JsonError (invalidJson) for text that is not
    // valid UTF-8, as the general writer does.
    void string(std::string_view text);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void null();

    // A member with a string value when there is one, left out otherwise.
    void optionalString(std::string_view key, const std::optional<std::string>& text);
    // A member whose absent value is written as null.
    void stringOrNull(std::string_view key, const std::optional<std::string>& text);

private:
    void separate();

    std::string& out_;
    bool needsComma_ = false;
};

class TrustedCanonicalReader {
public:
    explicit TrustedCanonicalReader(std::string_view text) : text_(text) {}

    // Every call returns false once anything failed, and keeps failing.
    bool ok() const { return !failed_; }
    bool atEnd() const { return !failed_ && position_ == text_.size(); }
    std::size_t position() const { return position_; }

    bool beginObject();
    bool endObject();
    bool beginArray();
    bool endArray();
    // Whether the array goes on with another element; false at its end (the
    // reader stays before the "]") or on a failure (then !ok()).
    bool nextElement();

    // The next member's key must be exactly `key`.
    bool key(std::string_view key);
    // Whether the next member's key is `key`, reading nothing.
    bool nextKeyIs(std::string_view key) const;

    bool string(std::string& text);
    bool integer(std::int64_t& value);
    bool unsignedInteger(std::uint64_t& value);
    bool null();
    bool nextIsNull() const;

    // A member `key` with a string, when the next key is `key`.
    bool optionalString(std::string_view key, std::optional<std::string>& text);
    // A member `key` with a string or null.
    bool stringOrNull(std::string_view key, std::optional<std::string>& text);

    // Marks the read failed; returns false.
    bool fail();

private:
    bool consume(char c);
    bool separate();

    std::string_view text_;
    std::size_t position_ = 0;
    bool needsComma_ = false;
    bool failed_ = false;
};

}  // namespace orvel::trusted_core
