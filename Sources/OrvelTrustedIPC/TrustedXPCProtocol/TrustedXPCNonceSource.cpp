/*
 * Draws the server nonce from a shared random source, the system one by default, with the length
 * fixed by TrustedXPC::nonceBytes.
 */
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_ipc {

TrustedSystemNonceSource::TrustedSystemNonceSource()
    : random_(std::make_shared<platform::crypto::SystemRandomSource>()) {}

TrustedSystemNonceSource::TrustedSystemNonceSource(std::shared_ptr<platform::crypto::RandomSource> random)
    : random_(std::move(random)) {}

platform::crypto::Bytes TrustedSystemNonceSource::nonce() {
    try {
        return random_->bytes(static_cast<std::size_t>(TrustedXPC::nonceBytes));
    } catch (const std::exception&) {
        // The generator's own error is dropped: a caller sees the same denial whatever went wrong.
        throw TrustedXPCError(TrustedXPCError::Case::sessionDenied);
    }
}

}  // namespace orvel::trusted_ipc
