#include "OrvelTrustedIPCClient/TrustedXPCRequestIDSource.hpp"

#include <utility>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::trusted_ipc_client {

namespace {

// Every call takes 16 fresh bytes: drawn from the kernel a page at a time
// rather than one system call per request.
std::shared_ptr<platform::crypto::RandomSource> defaultRandom() {
    return platform::crypto::BufferedSystemRandomSource::shared();
}

}  // namespace

TrustedUUIDRequestIDSource::TrustedUUIDRequestIDSource()
    : TrustedUUIDRequestIDSource(std::make_shared<platform::system::SystemClock>(), defaultRandom()) {}

TrustedUUIDRequestIDSource::TrustedUUIDRequestIDSource(std::shared_ptr<platform::system::Clock> clock,
                                                       std::shared_ptr<platform::crypto::RandomSource> random)
    : clock_(clock ? std::move(clock) : std::make_shared<platform::system::SystemClock>()),
      random_(random ? std::move(random) : defaultRandom()) {}

std::string TrustedUUIDRequestIDSource::requestID() {
    // The minting clamps the time into its 13 digits.
    const std::int64_t milliseconds = clock_->wallMillis();
    const std::string seed = platform::crypto::Uuid::random(*random_).lowercase();
    return trusted_ipc::TrustedWireRequestID::mintedText(milliseconds, seed);
}

}  // namespace orvel::trusted_ipc_client
