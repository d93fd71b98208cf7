/*
 * Builds the exception's message from the cause's text and the byte count, ending for example in
 * "after 512 bytes".
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePartialReadFailure.hpp"

#include <string>

namespace orvel::trusted_ipc {

// The base class is initialised first, so the message reads cause before it is moved into cause_.
TrustedVolumePartialReadFailure::TrustedVolumePartialReadFailure(std::int64_t bytesRead,
                                                                 TrustedVolumeAuthorityError cause)
    : std::runtime_error(std::string(TrustedVolumeAuthorityError::text(cause.errorCase())) + " after " +
                         std::to_string(bytesRead) + " bytes"),
      bytesRead_(bytesRead),
      cause_(std::move(cause)) {}

}  // namespace orvel::trusted_ipc
