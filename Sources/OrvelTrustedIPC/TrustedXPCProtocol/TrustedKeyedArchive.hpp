#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

using Bytes = platform::crypto::Bytes;
using ByteView = platform::crypto::ByteView;

// Our keyed archive: one object of a named class holding typed values under
// keys. Its byte form is bounded and tagged:
//
//   "QKA1", u16 class-name length, class name, u16 entry count,
//   per entry: u16 key length, key, u8 tag, value
//   tags: 0 null object, 1 string object (u32 length + UTF-8), 2 data object
//   (u32 length + bytes), 3 64-bit integer, 4 platform-word integer (8 bytes
//   big-endian each), 5 flag (one byte 0 or 1), 6 object (u32 length + the
//   object's own archive), 7 array of objects (u32 count, then per element
//   u32 length + the element's archive).
//
// A reader asks for each value by its class; a value of another class reads
// as a class mismatch, never as a conversion. A nested object is handed back
// as its archive bytes, which the reader opens for the class it expects.
class TrustedKeyedArchiver {
public:
    explicit TrustedKeyedArchiver(std::string className);

    void encodeString(std::string_view key, std::string_view value);
    void encodeData(std::string_view key, ByteView value);
    void encodeInt64(std::string_view key, std::int64_t value);
    void encodeInteger(std::string_view key, std::int64_t value);
    void encodeBool(std::string_view key, bool value);
    void encodeNull(std::string_view key);
    void encodeOptionalString(std::string_view key, const std::optional<std::string>& value);
    void encodeOptionalData(std::string_view key, const std::optional<Bytes>& value);
    // A nested object, given as its finished archive.
    void encodeObject(std::string_view key, ByteView archive);
    void encodeObjectArray(std::string_view key, const std::vector<Bytes>& archives);

    Bytes finish() const;

private:
    friend class TrustedKeyedUnarchiver;
    struct Null {};
    struct Int64 {
        std::int64_t value;
    };
    struct Integer {
        std::int64_t value;
    };
    struct Object {
        Bytes archive;
    };
    struct ObjectArray {
        std::vector<Bytes> archives;
    };
    using Value = std::variant<Null, std::string, Bytes, Int64, Integer, bool, Object, ObjectArray>;
    std::string className_;
    std::map<std::string, Value, std::less<>> values_;
};

class TrustedKeyedUnarchiver {
public:
    static constexpr std::size_t maximumArchiveBytes = 65536;
    static constexpr std::size_t maximumEntries = 64;

    // Nothing when the bytes are no well-formed archive of exactly this class,
    // or are longer than `maximumBytes`.
    static std::optional<TrustedKeyedUnarchiver> open(ByteView bytes, std::string_view expectedClassName,
                                                      std::size_t maximumBytes = maximumArchiveBytes);

    bool contains(std::string_view key) const;
    // A required string/data object: nothing when missing or of another class.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Bytes> data(std::string_view key) const;
    // An optional object: the outer optional is empty when the value is of
    // another class; the inner one when it is missing or null.
    std::optional<std::optional<std::string>> optionalString(std::string_view key) const;
    std::optional<std::optional<Bytes>> optionalData(std::string_view key) const;
    // A nested object's archive: nothing when missing or of another class.
    std::optional<Bytes> object(std::string_view key) const;
    // An optional nested object: the outer optional is empty when the value
    // is of another class; the inner one when it is missing or null.
    std::optional<std::optional<Bytes>> optionalObject(std::string_view key) const;
    // The archives of an array of objects: nothing when missing or of
    // another class.
    std::optional<std::vector<Bytes>> objectArray(std::string_view key) const;
    // Integers and flags read as 0/false when missing or of another class.
    std::int64_t int64(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    bool flag(std::string_view key) const;

private:
    TrustedKeyedUnarchiver() = default;
    using Value = TrustedKeyedArchiver::Value;
    const Value* find(std::string_view key) const;
    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace orvel::trusted_ipc
