/*
 * Turns fields into bytes that all pass through append(), which adds them to the buffer or, in
 * verifying mode, compares them with the expected payload. A mismatch is remembered rather than
 * thrown, so the caller must ask matchesExpected() after the last field.
 */
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/CanonicalPayloadRules.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCEncoder.hpp"

#include <cstring>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"

namespace orvel::trusted_ipc {

namespace {
using canonical_payload_rules::nonCanonical;
}  // namespace

TrustedCanonicalXPCEncoder TrustedCanonicalXPCEncoder::verifying(ByteView expected) {
    TrustedCanonicalXPCEncoder encoder;
    encoder.verifying_ = true;
    // Held as a view, so the expected bytes must outlive the encoder.
    encoder.expected_ = expected;
    return encoder;
}

void TrustedCanonicalXPCEncoder::append(const std::uint8_t* data, std::size_t count) {
    if (count == 0) return;
    if (!verifying_) {
        buffer_.insert(buffer_.end(), data, data + count);
        return;
    }
    // mismatch_ is tested first because offset_ may already be past the end, where the subtraction
    // would wrap. With 10 bytes expected and offset_ at 8, a word mismatches and leaves offset_ at
    // 16.
    if (mismatch_ || expected_.size() - offset_ < count ||
        std::memcmp(expected_.data() + offset_, data, count) != 0) {
        mismatch_ = true;
    }
    // Advances after a mismatch too, so size() still counts everything written.
    offset_ += count;
}

void TrustedCanonicalXPCEncoder::word(std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
    append(bytes, 8);
}

void TrustedCanonicalXPCEncoder::bytes(ByteView value) {
    // The length must fit the 4-byte prefix, or the cast below would cut it short.
    if (value.size() > 0xffffffffULL) nonCanonical();
    const auto n = static_cast<std::uint32_t>(value.size());
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    append(prefix, 4);
    append(value.data(), value.size());
}

void TrustedCanonicalXPCEncoder::string(std::string_view value) {
    if (value.find('\0') != std::string_view::npos) nonCanonical();
    bytes(platform::crypto::bytesOf(value));
}

void TrustedCanonicalXPCEncoder::optionalString(const std::optional<std::string>& value) {
    flag(value.has_value());
    if (value) string(*value);
}

void TrustedCanonicalXPCEncoder::optionalBytes(const std::optional<Bytes>& value) {
    flag(value.has_value());
    if (value) bytes(*value);
}

}  // namespace orvel::trusted_ipc
