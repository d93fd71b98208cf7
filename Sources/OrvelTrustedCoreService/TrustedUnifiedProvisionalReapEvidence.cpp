/*
 * Turns a reap record into its wire bytes and back through the volume codec, and hashes those same
 * bytes for the digest.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedProvisionalReapEvidence.hpp"

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"

namespace orvel::trusted_core_service {

platform::crypto::Bytes TrustedUnifiedProvisionalReapEvidence::encoded() const {
    return trusted_ipc::TrustedXPCVolumeWireCodec::encode(*this);
}

std::string TrustedUnifiedProvisionalReapEvidence::digest() const {
    // The bytes are a temporary that lives until the full expression ends, so the view over them
    // holds throughout the hashing.
    return trusted_ipc::TrustedIPCSHA256::hex(platform::crypto::ByteView(encoded()));
}

TrustedUnifiedProvisionalReapEvidence TrustedUnifiedProvisionalReapEvidence::decoded(
    platform::crypto::ByteView bytes) {
    return trusted_ipc::TrustedXPCVolumeWireCodec::decode<TrustedUnifiedProvisionalReapEvidence>(bytes);
}

}  // namespace orvel::trusted_core_service
