#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// Places a request in time: the milliseconds its request identifier carries
// and the identifier text. Ordered by milliseconds, then by the text
// compared by Unicode scalar value (for UTF-8 the same as byte order).
struct TrustedUnifiedReplayCursor {
    std::int64_t milliseconds = 0;
    std::string requestID;

    // The identifier of a floor built from a time: U+10FFFF, which sorts
    // after every request identifier of its millisecond.
    static constexpr std::string_view floorRequestID = "\xf4\x8f\xbf\xbf";
    static TrustedUnifiedReplayCursor floor(std::int64_t milliseconds) {
        return TrustedUnifiedReplayCursor{milliseconds, std::string(floorRequestID)};
    }

    static constexpr auto unifiedFields() {
        using C = TrustedUnifiedReplayCursor;
        return std::tuple{
            unifiedField("milliseconds", &C::milliseconds),
            unifiedField("requestID", &C::requestID),
        };
    }
    friend bool operator==(const TrustedUnifiedReplayCursor&, const TrustedUnifiedReplayCursor&) = default;
    friend std::strong_ordering operator<=>(const TrustedUnifiedReplayCursor& a, const TrustedUnifiedReplayCursor& b) {
        if (const auto order = a.milliseconds <=> b.milliseconds; order != 0) return order;
        // std::string compares its characters as unsigned char: byte order.
        const int text = a.requestID.compare(b.requestID);
        return text < 0 ? std::strong_ordering::less
                        : (text > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
};

}  // namespace orvel::trusted_core_service
