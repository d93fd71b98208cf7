/*
 * Draws a token's UUID from a random source at construction and hashes tokens by that UUID's
 * bytes, so they can key unordered containers.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenToken.hpp"

#include <string_view>

namespace orvel::trusted_ipc {

namespace {
platform::crypto::Uuid systemRandomUuid() {
    platform::crypto::SystemRandomSource source;
    return platform::crypto::Uuid::random(source);
}
}  // namespace

TrustedVolumeOpenToken::TrustedVolumeOpenToken() : value_(systemRandomUuid()) {}

TrustedVolumeOpenToken::TrustedVolumeOpenToken(platform::crypto::RandomSource& source)
    : value_(platform::crypto::Uuid::random(source)) {}

}  // namespace orvel::trusted_ipc

std::size_t std::hash<orvel::trusted_ipc::TrustedVolumeOpenToken>::operator()(
    const orvel::trusted_ipc::TrustedVolumeOpenToken& token) const noexcept {
    const auto& bytes = token.value().bytes();
    // The length is passed explicitly, so a zero byte inside the UUID does not cut the hashed
    // range short.
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
