#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// A position in request time: milliseconds first (signed), then the request
// identifier, in byte order (a proper prefix first), to break ties within
// one millisecond. Coded as {"milliseconds", "requestID"}.
struct TrustedProtectedReplayCursor {
    std::int64_t milliseconds = 0;
    std::string requestID;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing key or a wrong type.
    static TrustedProtectedReplayCursor fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedReplayCursor&, const TrustedProtectedReplayCursor&) = default;
    friend std::strong_ordering operator<=>(const TrustedProtectedReplayCursor& a,
                                            const TrustedProtectedReplayCursor& b) noexcept {
        if (const auto order = a.milliseconds <=> b.milliseconds; order != 0) {
            return order;
        }
        // std::string compares its characters as unsigned bytes; for UTF-8
        // that is the order of Unicode scalar values.
        const int compared = a.requestID.compare(b.requestID);
        return compared < 0 ? std::strong_ordering::less
                            : (compared > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
};

}  // namespace orvel::trusted_core
