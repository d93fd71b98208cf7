#pragma once

// The encoding of message entries exactly as they are given: a key named
// twice, more entries than any bound, or a value no dictionary would hold
// are kept. A dictionary cannot hold such a message, so tests put its bytes
// together with this.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/XPC/XpcDictionary.hpp"

namespace orvel::test_support {

struct RawXpcEntry {
    std::string key;
    std::optional<std::uint64_t> number;  // a uint64 value; a data value otherwise
    platform::crypto::Bytes data;
};

inline platform::crypto::Bytes rawXpcMessage(const std::vector<RawXpcEntry>& entries) {
    platform::crypto::Bytes out;
    const auto put = [&](std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(entries.size(), 4);
    for (const auto& entry : entries) {
        put(entry.key.size(), 2);
        out.insert(out.end(), entry.key.begin(), entry.key.end());
        if (entry.number) {
            out.push_back(static_cast<std::uint8_t>(platform::xpc::XpcType::uint64));
            put(*entry.number, 8);
        } else {
            out.push_back(static_cast<std::uint8_t>(platform::xpc::XpcType::data));
            put(entry.data.size(), 4);
            out.insert(out.end(), entry.data.begin(), entry.data.end());
        }
    }
    return out;
}

}  // namespace orvel::test_support
