/*
 * Gathers hash input in bytes_ through chainable calls that add to its end, so the order of the
 * calls decides the digest. digest() and hex() hash what is there so far and leave it in place; a
 * later call covers the longer buffer.
 */
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedDigestPreimage.hpp"

#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_ipc {

void TrustedDigestPreimage::appendWord(Bytes& buffer, std::uint64_t value) {
    // Shifts of 56 down to 0 put the high byte first on any host: 258 becomes six zero bytes, then
    // 1 and 2.
    for (int i = 7; i >= 0; --i) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void TrustedDigestPreimage::appendLengthPrefixed(Bytes& buffer, ByteView bytes) {
    // With the count in front, "ab" then "c" differs from "a" then "bc"; raw() would give the same
    // bytes for both.
    appendWord(buffer, bytes.size());
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

TrustedDigestPreimage& TrustedDigestPreimage::raw(ByteView bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

TrustedDigestPreimage& TrustedDigestPreimage::raw(std::string_view text) {
    return raw(platform::crypto::bytesOf(text));
}

TrustedDigestPreimage& TrustedDigestPreimage::purpose(std::string_view text) {
    raw(text);
    bytes_.push_back(0);
    return *this;
}

TrustedDigestPreimage& TrustedDigestPreimage::word(std::uint64_t value) {
    appendWord(bytes_, value);
    return *this;
}

TrustedDigestPreimage& TrustedDigestPreimage::lengthPrefixed(ByteView bytes) {
    appendLengthPrefixed(bytes_, bytes);
    return *this;
}

TrustedDigestPreimage& TrustedDigestPreimage::lengthPrefixed(std::string_view text) {
    return lengthPrefixed(platform::crypto::bytesOf(text));
}

std::array<std::uint8_t, 32> TrustedDigestPreimage::digest() const {
    return platform::crypto::Sha256::hash(ByteView(bytes_.data(), bytes_.size())).bytes;
}

std::string TrustedDigestPreimage::hex() const { return TrustedIPCSHA256::hex(ByteView(bytes_.data(), bytes_.size())); }

}  // namespace orvel::trusted_ipc
