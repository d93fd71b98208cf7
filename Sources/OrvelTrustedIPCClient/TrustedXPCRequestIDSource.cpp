#include "OrvelTrustedIPCClient/TrustedXPCRequestIDSource.hpp"

#include <utility>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::trusted_ipc_client {

TrustedUUIDRequestIDSource::TrustedUUIDRequestIDSource()
    : TrustedUUIDRequestIDSource(std::make_shared<platform::system::SystemClock>(),
                                 std::make_shared<platform::crypto::SystemRandomSource>()) {}

TrustedUUIDRequestIDSource::TrustedUUIDRequestIDSource(std::shared_ptr<platform::system::Clock> clock,
                                                       std::shared_ptr<platform::crypto::RandomSource> random)
    : clock_(clock ? std::move(clock) : std::make_shared<platform::system::SystemClock>()),
      random_(random ? std::move(random) : std::make_shared<platform::crypto::SystemRandomSource>()) {}

std::string TrustedUUIDRequestIDSource::requestID() {
    // The minting clamps the time into its 13 digits.
    const std::int64_t milliseconds = clock_->wallMillis();
    const std::string seed = platform::crypto::Uuid::random(*random_).lowercase();
    return trusted_ipc::TrustedWireRequestID::minted(milliseconds, seed).rawValue();
}

}  // namespace orvel::trusted_ipc_client
