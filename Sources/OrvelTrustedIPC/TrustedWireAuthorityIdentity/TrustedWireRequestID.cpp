#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

namespace {

constexpr std::string_view requestDomain = "quillbank-trusted-wire-request-identity-v1";
constexpr std::string_view requestPrefix = "request";
constexpr std::size_t timeDigits = 13;
// The clamped time always fills its digits exactly.
static_assert(TrustedWireRequestID::maximumMilliseconds == 9'999'999'999'999);

}  // namespace

TrustedWireRequestID TrustedWireRequestID::minted(std::int64_t milliseconds,
                                                  const std::vector<std::string>& seedFields) {
    std::int64_t clamped = milliseconds;
    if (clamped < 1) clamped = 0;
    if (clamped > maximumMilliseconds) clamped = maximumMilliseconds;
    std::string tail = TrustedWireGrammar::canonicalDigest(requestDomain, seedFields);
    // "request-", the time as 13 digits with leading zeros, "-", the tail.
    std::string raw;
    raw.reserve(requestPrefix.size() + 1 + timeDigits + 1 + tail.size());
    raw.append(requestPrefix).push_back('-');
    char time[timeDigits];
    std::int64_t rest = clamped;
    for (std::size_t i = timeDigits; i-- > 0;) {
        time[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    raw.append(time, timeDigits).push_back('-');
    raw.append(tail);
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
