#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::platform::xpc {

using crypto::Bytes;
using crypto::ByteView;

enum class XpcType : std::uint8_t { uint64 = 1, data = 2 };

// One typed value of a message dictionary.
using XpcValue = std::variant<std::uint64_t, Bytes>;

inline XpcType typeOf(const XpcValue& value) {
    return std::holds_alternative<std::uint64_t>(value) ? XpcType::uint64 : XpcType::data;
}

// The typed message dictionary of the trusted channel: keys (non-empty byte
// strings without NUL, at most `maximumKeyBytes`) to unsigned 64-bit integers
// or byte strings. Keys keep their insertion order, which is the order in
// which `visit` walks them; setting an existing key replaces its value in
// place.
class XpcDictionary {
public:
    static constexpr std::size_t maximumKeyBytes = 255;

    XpcDictionary() = default;

    void setUInt64(std::string_view key, std::uint64_t value);
    void setData(std::string_view key, ByteView bytes);
    void setValue(std::string_view key, XpcValue value);
    bool remove(std::string_view key);

    std::size_t count() const noexcept { return entries_.size(); }
    const XpcValue* value(std::string_view key) const noexcept;
    // The value under `key` when it is an unsigned integer; nothing otherwise.
    std::optional<std::uint64_t> uint64(std::string_view key) const noexcept;
    // The bytes under `key`, in place, when it is a data value; nothing
    // otherwise. The view lives as long as the dictionary is not changed.
    std::optional<ByteView> dataBytes(std::string_view key) const noexcept;
    // The bytes under `key`, moved out when it is a data value (the entry
    // stays, with an empty data value); nothing otherwise.
    std::optional<Bytes> takeData(std::string_view key) noexcept;

    // Calls `visitor` for every entry in order until it returns false.
    // Returns false when the visit was stopped.
    bool visit(const std::function<bool(std::string_view key, const XpcValue& value)>& visitor) const;

    friend bool operator==(const XpcDictionary&, const XpcDictionary&) = default;

private:
    // Decoding into a dictionary reuses its entries in place.
    friend class XpcMessageCodec;

    std::vector<std::pair<std::string, XpcValue>> entries_;
};

}  // namespace orvel::platform::xpc
