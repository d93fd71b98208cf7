// The registry's coordinate key over arbitrary bytes. The first byte chooses
// where the rest splits into an account and a checkout. A text that is not
// UTF-8 must be refused as invalidRequest naming it (the account first);
// otherwise the key must be valid UTF-8 and must name exactly one pair: of
// every way of reading the key as "count:account" "count:checkout" with both
// counts in user-perceived characters, only the pair it was built from may
// fit. Two different splits of the same bytes must give different keys.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryKeys.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace {

namespace service = orvel::trusted_core_service;
namespace unicode = orvel::platform::unicode;
using service::TrustedAuthorityRegistryKeys;
using service::TrustedUnifiedActivationError;

constexpr std::size_t kMaximumInput = 512;

[[noreturn]] void finding(const char* what, std::string_view account, std::string_view checkout) {
    std::fprintf(stderr, "fuzz_trusted_registry_coordinate: %s: [%.*s] [%.*s]\n", what,
                 static_cast<int>(account.size()), account.data(), static_cast<int>(checkout.size()), checkout.data());
    std::abort();
}

// A decimal count as the key writes it: digits, no leading zero but "0".
std::optional<std::size_t> count(std::string_view digits) {
    if (digits.empty() || digits.size() > 6 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    std::size_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

bool counts(std::string_view text, std::size_t characters) {
    return unicode::isValidUtf8(text) && unicode::graphemeCount(text) == characters;
}

// How many (account, checkout) pairs the key can be read as.
std::size_t readings(std::string_view key, std::pair<std::string_view, std::string_view>& last) {
    const std::size_t colon = key.find(':');
    if (colon == std::string_view::npos) return 0;
    const auto accountCount = count(key.substr(0, colon));
    if (!accountCount) return 0;
    const std::string_view rest = key.substr(colon + 1);
    std::size_t found = 0;
    for (std::size_t split = 0; split < rest.size(); ++split) {
        const std::size_t next = rest.find(':', split);
        if (next == std::string_view::npos) break;
        const auto checkoutCount = count(rest.substr(split, next - split));
        if (!checkoutCount) continue;
        const std::string_view account = rest.substr(0, split);
        const std::string_view checkout = rest.substr(next + 1);
        if (counts(account, *accountCount) && counts(checkout, *checkoutCount)) {
            ++found;
            last = {account, checkout};
        }
    }
    return found;
}

std::optional<std::string> keyOf(std::string_view account, std::string_view checkout) {
    try {
        const std::string key = TrustedAuthorityRegistryKeys::coordinate(account, checkout);
        if (!unicode::isValidUtf8(account) || !unicode::isValidUtf8(checkout)) {
            finding("text that is not UTF-8 has a key", account, checkout);
        }
        return key;
    } catch (const TrustedUnifiedActivationError& error) {
        const char* expected = !unicode::isValidUtf8(account)    ? "accountID"
                               : !unicode::isValidUtf8(checkout) ? "checkoutID"
                                                                 : nullptr;
        if (expected == nullptr || error.errorCase() != TrustedUnifiedActivationError::Case::invalidRequest ||
            error.detail() != expected) {
            finding("refused with another error", account, checkout);
        }
        return std::nullopt;
    } catch (...) {
        finding("refusal that is no activation error", account, checkout);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kMaximumInput) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = text.empty() ? 0 : data[0] % (text.size() + 1);
    const std::string_view account = text.substr(0, split);
    const std::string_view checkout = text.substr(split);

    const auto key = keyOf(account, checkout);
    if (!key) return 0;
    if (!unicode::isValidUtf8(*key)) finding("key that is not UTF-8", account, checkout);
    std::pair<std::string_view, std::string_view> read;
    if (readings(*key, read) != 1 || read.first != account || read.second != checkout) {
        finding("key that does not name exactly its pair", account, checkout);
    }

    // Another split of the same bytes is another pair, so another key.
    const std::size_t other = text.empty() ? 0 : (split + 1 + data[0] / 7) % (text.size() + 1);
    if (other != split) {
        const auto otherKey = keyOf(text.substr(0, other), text.substr(other));
        if (otherKey && *otherKey == *key) finding("two pairs share a key", account, checkout);
    }
    return 0;
}
