#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

using Bytes = platform::crypto::Bytes;
using ByteView = platform::crypto::ByteView;

// Appends canonical payload fields: 8-byte big-endian integers, one-byte
// flags and presence bytes, 4-byte length-prefixed byte strings and texts.
// A text holding U+0000 or a byte string over 2^32-1 bytes throws
// TrustedBoundedXPCFrameError(nonCanonicalPayload).
//
// A verifying encoder writes nothing: it compares every appended byte with
// the expected payload, so a decoder's canonical check costs no copy.
class TrustedCanonicalXPCEncoder {
public:
    TrustedCanonicalXPCEncoder() = default;
    explicit TrustedCanonicalXPCEncoder(std::size_t reserve) { buffer_.reserve(reserve); }
    // Writes into `buffer`, emptied first, whose capacity is kept; `take`
    // hands it back.
    explicit TrustedCanonicalXPCEncoder(Bytes&& buffer) : buffer_(std::move(buffer)) { buffer_.clear(); }
    static TrustedCanonicalXPCEncoder verifying(ByteView expected);

    void bytes(ByteView value);
    void string(std::string_view value);
    void word(std::uint64_t value);
    void int64(std::int64_t value) { word(static_cast<std::uint64_t>(value)); }
    void flag(bool value) {
        const std::uint8_t byte = value ? 1 : 0;
        append(&byte, 1);
    }
    void optionalString(const std::optional<std::string>& value);
    void optionalBytes(const std::optional<Bytes>& value);

    std::size_t size() const noexcept { return verifying_ ? offset_ : buffer_.size(); }
    const Bytes& buffer() const noexcept { return buffer_; }
    Bytes take() noexcept { return std::move(buffer_); }
    // Verifying mode: every byte matched and the whole expected payload was written.
    bool matchesExpected() const noexcept { return verifying_ && !mismatch_ && offset_ == expected_.size(); }

private:
    void append(const std::uint8_t* data, std::size_t count);

    Bytes buffer_;
    bool verifying_ = false;
    bool mismatch_ = false;
    ByteView expected_;
    std::size_t offset_ = 0;
};

}  // namespace orvel::trusted_ipc
