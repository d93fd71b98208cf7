/*
 * Wraps the identifier text in its own type, so a plain string can't be passed where an operation
 * is expected; equality and hashing both work on that text.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvel::trusted_ipc {

// A release operation's identifier: a canonical lowercase UUID text.
class TrustedReleaseOperationID {
public:
    // Throws TrustedWireIdentityError.malformedIdentity("releaseOperationID").
    static TrustedReleaseOperationID validating(std::string_view text);

    const std::string& rawValue() const noexcept { return rawValue_; }
    const std::string& description() const noexcept { return rawValue_; }
    friend bool operator==(const TrustedReleaseOperationID&, const TrustedReleaseOperationID&) = default;

private:
    // Does no check itself; being private, it leaves `validating` as the way in from text.
    explicit TrustedReleaseOperationID(std::string value) : rawValue_(std::move(value)) {}
    std::string rawValue_;
};

}  // namespace orvel::trusted_ipc

// Lets the identifier serve as a key in unordered containers.
template <>
struct std::hash<orvel::trusted_ipc::TrustedReleaseOperationID> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedReleaseOperationID& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue());
    }
};
