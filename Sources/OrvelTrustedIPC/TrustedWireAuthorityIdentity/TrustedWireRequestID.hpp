#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::trusted_ipc {

// A request's identifier: "request-" + 13 decimal digits of milliseconds +
// "-" + the 64-character digest of its seed fields (86 characters in all).
// The time is not part of the digest: the same seed fields give the same
// tail at any time.
class TrustedWireRequestID {
public:
    static constexpr std::int64_t maximumMilliseconds = 9'999'999'999'999;

    // Milliseconds below 1 become 0, above `maximumMilliseconds` become it.
    static TrustedWireRequestID minted(std::int64_t milliseconds, const std::vector<std::string>& seedFields);
    template <typename... More>
    static TrustedWireRequestID minted(std::int64_t milliseconds, std::string_view seed, const More&... more) {
        if constexpr (sizeof...(more) == 0) {
            return mintedFromSeed(milliseconds, seed);
        } else {
            std::vector<std::string> fields;
            fields.reserve(1 + sizeof...(more));
            fields.emplace_back(seed);
            (fields.emplace_back(std::string_view(more)), ...);
            return minted(milliseconds, fields);
        }
    }
    // The text of minted(milliseconds, seed), made without the identifier
    // around it: what a client that mints one per call sends.
    static std::string mintedText(std::int64_t milliseconds, std::string_view seed);
    // Throws TrustedWireIdentityError.malformedIdentity("requestID").
    static TrustedWireRequestID validating(std::string_view text);

    const std::string& rawValue() const noexcept { return rawValue_; }
    std::int64_t milliseconds() const noexcept { return milliseconds_; }
    const std::string& tail() const noexcept { return tail_; }
    const std::string& description() const noexcept { return rawValue_; }
    friend bool operator==(const TrustedWireRequestID&, const TrustedWireRequestID&) = default;

private:
    static TrustedWireRequestID mintedFromSeed(std::int64_t milliseconds, std::string_view seed);

    TrustedWireRequestID(std::string raw, std::int64_t ms, std::string tailText)
        : rawValue_(std::move(raw)), milliseconds_(ms), tail_(std::move(tailText)) {}
    std::string rawValue_;
    std::int64_t milliseconds_ = 0;
    std::string tail_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedWireRequestID> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedWireRequestID& id) const noexcept {
        const std::size_t a = std::hash<std::string>{}(id.rawValue());
        const std::size_t b = std::hash<std::int64_t>{}(id.milliseconds());
        const std::size_t c = std::hash<std::string>{}(id.tail());
        return ((a * 31) ^ b) * 31 ^ c;
    }
};
