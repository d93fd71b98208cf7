/*
 * Reads big-endian integers, one-byte flags and length-prefixed fields from a payload, moving one
 * offset forward past each field. The copying readers go through the view readers, so both apply
 * the same checks, and the optional readers take a flag first. Nothing in the bytes names a field,
 * so callers must read in the order of writing and call finish() last.
 */
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/CanonicalPayloadRules.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCDecoder.hpp"

#include <cstring>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"

namespace orvel::trusted_ipc {

namespace {
using canonical_payload_rules::nonCanonical;
}  // namespace

std::uint64_t TrustedCanonicalXPCDecoder::uint64() {
    // The subtraction cannot wrap, because each reader checks the remaining bytes before it
    // advances and offset_ so never passes the size.
    if (payload_.size() - offset_ < 8) nonCanonical();
    std::uint64_t value = 0;
    // The first byte ends up most significant: 00 00 00 00 00 00 01 02 gives 0x0102, or 258.
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | payload_[offset_ + i];
    offset_ += 8;
    return value;
}

std::uint64_t TrustedCanonicalXPCDecoder::uint63() {
    const std::uint64_t value = uint64();
    if (value >> 63) nonCanonical();
    return value;
}

bool TrustedCanonicalXPCDecoder::flag() {
    if (offset_ >= payload_.size()) nonCanonical();
    const std::uint8_t byte = payload_[offset_++];
    // A byte of 2 is refused rather than read as true, so each flag value has one encoding.
    if (byte > 1) nonCanonical();
    return byte == 1;
}

ByteView TrustedCanonicalXPCDecoder::bytesView(std::size_t maximum) {
    if (payload_.size() - offset_ < 4) nonCanonical();
    const std::size_t length = (std::size_t{payload_[offset_]} << 24) | (std::size_t{payload_[offset_ + 1]} << 16) |
                               (std::size_t{payload_[offset_ + 2]} << 8) | std::size_t{payload_[offset_ + 3]};
    offset_ += 4;
    // A length equal to the maximum passes. A prefix of 00 00 01 00 means 256 bytes, which a
    // maximum of 64 refuses however much payload remains.
    if (length > maximum) nonCanonical();
    if (payload_.size() - offset_ < length) nonCanonical();
    const ByteView view = payload_.subspan(offset_, length);
    offset_ += length;
    return view;
}

Bytes TrustedCanonicalXPCDecoder::bytes(std::size_t maximum) {
    const ByteView view = bytesView(maximum);
    return Bytes(view.begin(), view.end());
}

std::string_view TrustedCanonicalXPCDecoder::stringView(std::size_t maximum) {
    const ByteView view = bytesView(maximum);
    if (!isWellFormedUtf8(view)) nonCanonical();
    // A zero byte is well-formed UTF-8, so it needs its own test. An empty field passes both
    // checks.
    for (std::uint8_t byte : view) {
        if (byte == 0) nonCanonical();
    }
    return std::string_view(reinterpret_cast<const char*>(view.data()), view.size());
}

std::string TrustedCanonicalXPCDecoder::string(std::size_t maximum) { return std::string(stringView(maximum)); }

std::optional<Bytes> TrustedCanonicalXPCDecoder::optionalBytes(std::size_t maximum) {
    if (!flag()) return std::nullopt;
    return bytes(maximum);
}

std::optional<std::string> TrustedCanonicalXPCDecoder::optionalString(std::size_t maximum) {
    if (!flag()) return std::nullopt;
    return string(maximum);
}

void TrustedCanonicalXPCDecoder::finish() const {
    if (!atEnd()) nonCanonical();
}

bool TrustedCanonicalXPCDecoder::isWellFormedUtf8(ByteView bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Eight ASCII bytes at a time while there are.
        std::uint64_t word = 0;
        // memcpy allows a load at any alignment, and the mask tests the top bit of every byte, so
        // byte order does not matter. A word with a non-ASCII byte is left to the steps below,
        // which take one character and come back here.
        while (n - i >= sizeof word) {
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += sizeof word;
        }
        if (i == n) break;
        const std::uint8_t b0 = bytes[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80, high = 0xbf;
        // 0x80 to 0xbf are continuation bytes, and 0xc0 and 0xc1 could start nothing but overlong
        // forms, so these lead bytes reach the final refusal.
        if (b0 >= 0xc2 && b0 <= 0xdf) {
            length = 2;
        } else if (b0 >= 0xe0 && b0 <= 0xef) {
            length = 3;
            if (b0 == 0xe0) low = 0xa0;   // no overlong forms
            if (b0 == 0xed) high = 0x9f;  // no surrogates
        } else if (b0 >= 0xf0 && b0 <= 0xf4) {
            length = 4;
            if (b0 == 0xf0) low = 0x90;   // no overlong forms
            if (b0 == 0xf4) high = 0x8f;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (n - i < length) return false;
        // The lead byte narrows the range of the second byte alone: E0 80 80 fails because 0x80 is
        // below 0xa0, while E0 A0 80 passes as U+0800.
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace orvel::trusted_ipc
