#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAccess.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The field checks that several volume payloads share. Each stops at its
// first failure and throws TrustedXPCDataPlaneFailure(invalidArgument) whose
// message is the failing field's text, never which rule it broke.
struct TrustedVolumePayloadValidation {
    TrustedVolumePayloadValidation() = delete;

    // sessionID, mountID, leaseID identifiers; viewHash, generationID hashes;
    // "payload.access.<field>".
    static void access(const TrustedVolumeAccess& access);
    // Its access as above, then openID and handleID identifiers
    // ("payload.open.openID", "payload.open.handleID") and an inode of at
    // least 2 ("payload.open.inode"). The mode is not checked.
    static void open(const TrustedVolumeOpenHandle& open);
    // An entry name: not empty, "." or ".."; in canonical composed form (NFC);
    // at most 255 UTF-8 bytes; no "/", "\" or NUL. Fails with `field`.
    static void name(std::string_view name, std::string_view field);
    // A descriptor whose binding digest is the one its other fields give and
    // whose two digests have 64 bytes ("payload.cartridge"); then each digest
    // is a hash ("payload.cartridge.namespaceDigest", ".expectedViewHash",
    // ".bindingDigest").
    static void cartridge(const TrustedCartridgeDescriptor& cartridge);

    // The envelope rule of payloads that name an open: the request's openID
    // and the payload's are both absent, or both present and equal; else
    // "openID-payload".
    static void sameOpenID(const TrustedXPCDataPlaneRequest& request, const std::optional<std::string>& payloadOpenID);
    static void sameOpenID(const TrustedXPCDataPlaneRequest& request,
                           const std::optional<TrustedVolumeOpenHandle>& payloadOpen);

    // offset + count does not exceed 2^63 - 1, computed without wrap-around;
    // else `field`.
    static void endWithinSignedRange(std::uint64_t offset, std::uint64_t count, std::string_view field);

    // The shared pieces: an identifier (the wire rule) or a hash (64 lowercase
    // hexadecimal characters), else the failure naming `field`.
    static void identifier(std::string_view value, std::string_view field);
    static void hash(std::string_view value, std::string_view field);
    [[noreturn]] static void fail(std::string_view field);
};

}  // namespace orvel::trusted_ipc
