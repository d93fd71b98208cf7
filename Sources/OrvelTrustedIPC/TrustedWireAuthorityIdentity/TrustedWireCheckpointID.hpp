#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvel::trusted_ipc {

// A checkpoint's identifier: a canonical lowercase UUID derived from the
// durable sequence and the journal head hash at that sequence, so a holder of
// both can derive it again.
class TrustedWireCheckpointID {
public:
    // Throws TrustedWireIdentityError.malformedIdentity("checkpointID.journalHeadHash").
    static TrustedWireCheckpointID minted(std::uint64_t durableThroughSequence, std::string_view journalHeadHash);
    // Throws TrustedWireIdentityError.malformedIdentity("checkpointID").
    static TrustedWireCheckpointID validating(std::string_view text);

    const std::string& rawValue() const noexcept { return rawValue_; }
    const std::string& description() const noexcept { return rawValue_; }
    friend bool operator==(const TrustedWireCheckpointID&, const TrustedWireCheckpointID&) = default;

private:
    explicit TrustedWireCheckpointID(std::string value) : rawValue_(std::move(value)) {}
    std::string rawValue_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedWireCheckpointID> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedWireCheckpointID& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue());
    }
};
