#include "OrvelTrustedIPCClient/TrustedXPCTransportFailure.hpp"

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_ipc_client {

// The limit counts graphemes, so a kept reason can take well over 512 bytes in UTF-8.
TrustedXPCTransportFailure::TrustedXPCTransportFailure(std::string_view reason)
    : reason_(platform::unicode::truncateGraphemes(reason, maximumReasonCharacters)) {}

}  // namespace orvel::trusted_ipc_client
