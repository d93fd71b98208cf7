/*
 * Passes the scope record through the volume wire codec in both directions and hashes what
 * `encoded()` yields, so a change in the encoded bytes changes the digest.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedWriteAssemblyScopeBinding.hpp"

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"

namespace orvel::trusted_core_service {

platform::crypto::Bytes TrustedUnifiedWriteAssemblyScopeBinding::encoded() const {
    return trusted_ipc::TrustedXPCVolumeWireCodec::encode(*this);
}

std::string TrustedUnifiedWriteAssemblyScopeBinding::digest() const {
    // The temporary bytes live until this full expression ends, so the view outlasts the hashing.
    return trusted_ipc::TrustedIPCSHA256::hex(platform::crypto::ByteView(encoded()));
}

TrustedUnifiedWriteAssemblyScopeBinding TrustedUnifiedWriteAssemblyScopeBinding::decoded(
    platform::crypto::ByteView bytes) {
    return trusted_ipc::TrustedXPCVolumeWireCodec::decode<TrustedUnifiedWriteAssemblyScopeBinding>(bytes);
}

}  // namespace orvel::trusted_core_service
