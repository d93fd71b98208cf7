#pragma once

#include <mutex>
#include <set>
#include <string>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedConsumeDurability.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseCompletionAuthority.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

// Lets each release completion be used once. Neither operation verifies the
// authority: its completion digest alone is the key.
class TrustedReleaseCompletionConsuming {
public:
    virtual ~TrustedReleaseCompletionConsuming() = default;
    virtual TrustedConsumeDurability durability() const = 0;
    virtual void consume(const TrustedReleaseCompletionAuthority& authority) = 0;
    virtual void requireConsumed(const TrustedReleaseCompletionAuthority& authority) = 0;
};

// Remembers consumed completion digests in memory for the object's lifetime.
// Safe to share between threads: of two concurrent consumptions of one
// digest exactly one succeeds.
class TrustedProcessLocalReleaseCompletionConsumer : public TrustedReleaseCompletionConsuming {
public:
    TrustedProcessLocalReleaseCompletionConsumer() = default;

    TrustedConsumeDurability durability() const final { return TrustedConsumeDurability::volatileProcessLocal; }
    // replayedNonce("releaseCompletion") for a digest already consumed.
    void consume(const TrustedReleaseCompletionAuthority& authority) final;
    // unboundAuthority("releaseCompletion.notConsumed") before it was consumed.
    void requireConsumed(const TrustedReleaseCompletionAuthority& authority) final;

private:
    std::mutex lock_;
    std::set<std::string, std::less<>> consumed_;
};

// Would record into the operated authority, which this process does not
// carry: refuses every call with operatedAuthorityUnavailable.
class TrustedOperatedReleaseCompletionConsumer final : public TrustedReleaseCompletionConsuming {
public:
    TrustedConsumeDurability durability() const override { return TrustedConsumeDurability::durableTransactional; }
    void consume(const TrustedReleaseCompletionAuthority& authority) override;
    void requireConsumed(const TrustedReleaseCompletionAuthority& authority) override;

    // No fields: every operated consumer equals every other.
    friend bool operator==(const TrustedOperatedReleaseCompletionConsumer&,
                           const TrustedOperatedReleaseCompletionConsumer&) noexcept {
        return true;
    }
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedOperatedReleaseCompletionConsumer> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedOperatedReleaseCompletionConsumer&) const noexcept {
        return 0;
    }
};
