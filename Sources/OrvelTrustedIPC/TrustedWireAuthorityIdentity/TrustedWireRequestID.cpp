#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_ipc {

namespace {

constexpr std::string_view requestDomain = "quillbank-trusted-wire-request-identity-v1";
constexpr std::string_view requestPrefix = "request";
constexpr std::size_t timeDigits = 13;
constexpr std::size_t tailCharacters = 64;
// The clamped time always fills its digits exactly.
static_assert(TrustedWireRequestID::maximumMilliseconds == 9'999'999'999'999);

std::int64_t clampedMilliseconds(std::int64_t milliseconds) {
    if (milliseconds < 1) return 0;
    if (milliseconds > TrustedWireRequestID::maximumMilliseconds) return TrustedWireRequestID::maximumMilliseconds;
    return milliseconds;
}

// "request-", the clamped time as 13 digits with leading zeros, "-", then
// 64 characters of tail written by `writeTail` into the text's last bytes.
template <typename WriteTail>
std::string requestText(std::int64_t clamped, WriteTail writeTail) {
    std::string raw(requestPrefix.size() + 1 + timeDigits + 1 + tailCharacters, '-');
    raw.replace(0, requestPrefix.size(), requestPrefix);
    std::int64_t rest = clamped;
    for (std::size_t i = requestPrefix.size() + 1 + timeDigits; i-- > requestPrefix.size() + 1;) {
        raw[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    writeTail(raw.data() + raw.size() - tailCharacters);
    return raw;
}

// The tail of a request identifier minted from one seed field: the canonical
// digest of the request domain over that field (its length-prefixed domain,
// the field count 1 and the length-prefixed field), hashed where the parts
// lie instead of first being gathered into one preimage.
void writeSeedTail(std::string_view seed, char* out) {
    std::uint8_t domainLength[8];
    std::uint8_t fieldCount[8];
    std::uint8_t seedLength[8];
    const auto putWord = [](std::uint8_t* word, std::uint64_t value) {
        for (std::size_t i = 0; i < 8; ++i) word[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
        return platform::crypto::ByteView(word, 8);
    };
    const auto digest = platform::crypto::Sha256::hashParts(
        {putWord(domainLength, requestDomain.size()), platform::crypto::bytesOf(requestDomain),
         putWord(fieldCount, 1), putWord(seedLength, seed.size()), platform::crypto::bytesOf(seed)});
    static constexpr char digits[] = "0123456789abcdef";
    for (std::uint8_t byte : digest.bytes) {
        *out++ = digits[byte >> 4];
        *out++ = digits[byte & 0x0f];
    }
}

}  // namespace

TrustedWireRequestID TrustedWireRequestID::minted(std::int64_t milliseconds,
                                                  const std::vector<std::string>& seedFields) {
    const std::int64_t clamped = clampedMilliseconds(milliseconds);
    std::string tail = TrustedWireGrammar::canonicalDigest(requestDomain, seedFields);
    std::string raw = requestText(clamped, [&](char* out) { tail.copy(out, tailCharacters); });
    return TrustedWireRequestID(std::move(raw), clamped, std::move(tail));
}

std::string TrustedWireRequestID::mintedText(std::int64_t milliseconds, std::string_view seed) {
    return requestText(clampedMilliseconds(milliseconds), [&](char* out) { writeSeedTail(seed, out); });
}

TrustedWireRequestID TrustedWireRequestID::mintedFromSeed(std::int64_t milliseconds, std::string_view seed) {
    const std::int64_t clamped = clampedMilliseconds(milliseconds);
    std::string raw = mintedText(clamped, seed);
    std::string tail = raw.substr(raw.size() - tailCharacters);
    return TrustedWireRequestID(std::move(raw), clamped, std::move(tail));
}

TrustedWireRequestID TrustedWireRequestID::validating(std::string_view text) {
    const auto malformed = [] { return TrustedWireIdentityError::malformedIdentity("requestID"); };
    const std::size_t first = text.find('-');
    if (first == std::string_view::npos) throw malformed();
    const std::size_t second = text.find('-', first + 1);
    if (second == std::string_view::npos) throw malformed();
    const std::string_view prefix = text.substr(0, first);
    const std::string_view time = text.substr(first + 1, second - first - 1);
    const std::string_view tail = text.substr(second + 1);
    if (prefix != requestPrefix) throw malformed();
    if (time.size() != timeDigits) throw malformed();
    std::int64_t value = 0;
    for (char c : time) {
        if (c < '0' || c > '9') throw malformed();
        value = value * 10 + (c - '0');
    }
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(tail)) throw malformed();
    if (value < 0) throw malformed();
    return TrustedWireRequestID(std::string(text), value, std::string(tail));
}

}  // namespace orvel::trusted_ipc
