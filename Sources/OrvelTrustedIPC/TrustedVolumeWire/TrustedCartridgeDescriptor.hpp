#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeError.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

class TrustedXPCDataPlaneRequest;

// The fixed 4096-byte header at the start of a cartridge file, as a value:
// the volume's UUID and the namespace and view it was enrolled for, bound
// together by the binding digest.
//
// Header layout (integers little-endian):
//   0   8     magic "QLBKFS01"
//   8   4     version, 1
//   12  4     header size, 4096
//   16  16    volume UUID bytes
//   32  32    namespace digest
//   64  32    expected view hash
//   96  32    binding digest
//   128 32    SHA-256 of the 4096 bytes with this field zeroed
//   160 3936  reserved, zero when written, covered by the checksum
class TrustedCartridgeDescriptor {
public:
    static constexpr std::array<std::uint8_t, 8> magic{'Q', 'L', 'B', 'K', 'F', 'S', '0', '1'};
    static constexpr std::uint32_t version = 1;
    static constexpr std::size_t headerBytes = 4096;

    // Checks, in order: the namespace digest is 64 lowercase hex
    // (invalidNamespace), the view hash likewise (invalidView), a given binding
    // digest equals the computed one (checksumMismatch). An absent binding
    // digest is filled in.
    TrustedCartridgeDescriptor(const platform::crypto::Uuid& volumeUUID, std::string namespaceDigest,
                               std::string expectedViewHash, std::optional<std::string> bindingDigest = std::nullopt);

    // SHA-256 (lowercase hex) of the binding preimage; any texts are accepted.
    static std::string bindingHash(const platform::crypto::Uuid& volumeUUID, std::string_view namespaceDigest,
                                   std::string_view expectedViewHash);
    // "quillbank-trusted-cartridge-binding-v1" 0x00, the lowercase UUID text,
    // 0x00, the namespace digest, 0x00, the view hash.
    static platform::crypto::Bytes bindingPreimage(const platform::crypto::Uuid& volumeUUID,
                                                   std::string_view namespaceDigest, std::string_view expectedViewHash);

    // The 4096 header bytes. A value read from its keyed form is checked as
    // the constructor checks first, so no field can spill into the next.
    platform::crypto::Bytes encode() const;
    // Reads the first 4096 bytes (later bytes are ignored) and checks magic,
    // version and size, checksum and binding, stopping at the first failure.
    static TrustedCartridgeDescriptor decode(platform::crypto::ByteView bytes);

    // Keyed form: "volumeUUID" (keyed UUID text), "namespaceDigest",
    // "expectedViewHash", "bindingDigest". Decoding checks types only, never
    // the texts.
    nlohmann::json toJson() const;
    static TrustedCartridgeDescriptor fromJson(const platform::json::JsonView& view);

    // As the bare payload of "cartridge.check": that operation only, any
    // request, and the cartridge rule of the payload validation
    // ("payload.cartridge...") as its semantic check.
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    const platform::crypto::Uuid& volumeUUID() const noexcept { return volumeUUID_; }
    const std::string& namespaceDigest() const noexcept { return namespaceDigest_; }
    const std::string& expectedViewHash() const noexcept { return expectedViewHash_; }
    const std::string& bindingDigest() const noexcept { return bindingDigest_; }

    friend bool operator==(const TrustedCartridgeDescriptor&, const TrustedCartridgeDescriptor&) = default;

private:
    struct Unchecked {};
    TrustedCartridgeDescriptor(Unchecked, const platform::crypto::Uuid& volumeUUID, std::string namespaceDigest,
                               std::string expectedViewHash, std::string bindingDigest);

    platform::crypto::Uuid volumeUUID_;
    std::string namespaceDigest_;
    std::string expectedViewHash_;
    std::string bindingDigest_;
};

}  // namespace orvel::trusted_ipc
