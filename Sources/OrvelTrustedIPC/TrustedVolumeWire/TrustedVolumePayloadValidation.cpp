/*
 * Checks the parts that volume payloads have in common and reports a broken rule by throwing
 * through fail(), with the field's text as the message. The larger checks are built from the small
 * ones: open() runs access(), and both rest on identifier() and hash(). Nothing is stored between
 * calls, and the order of the checks decides which field is named when several are bad.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

#include <limits>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeLimits.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_ipc {

void TrustedVolumePayloadValidation::fail(std::string_view field) {
    throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument, field);
}

void TrustedVolumePayloadValidation::identifier(std::string_view value, std::string_view field) {
    // The identifier rule's own error is replaced by the payload's.
    try {
        validateIdentifier(value, field);
    } catch (const TrustedXPCError&) {
        fail(field);
    }
}

void TrustedVolumePayloadValidation::hash(std::string_view value, std::string_view field) {
    if (!TrustedWirePatterns::hash(value)) fail(field);
}

void TrustedVolumePayloadValidation::access(const TrustedVolumeAccess& access) {
    identifier(access.sessionID, "payload.access.sessionID");
    identifier(access.mountID, "payload.access.mountID");
    identifier(access.leaseID, "payload.access.leaseID");
    hash(access.viewHash, "payload.access.viewHash");
    hash(access.generationID, "payload.access.generationID");
}

void TrustedVolumePayloadValidation::open(const TrustedVolumeOpenHandle& open) {
    // The access part comes first, so a bad sessionID is reported even when the inode is bad too.
    access(open.access);
    identifier(open.openID, "payload.open.openID");
    identifier(open.handleID, "payload.open.handleID");
    if (open.inode < 2) fail("payload.open.inode");
}

void TrustedVolumePayloadValidation::name(std::string_view name, std::string_view field) {
    if (name.empty() || name == "." || name == "..") fail(field);
    // Ill-formed UTF-8 has no canonical composition and fails here too.
    if (!platform::unicode::isNFC(name)) fail(field);
    // The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and fail
    // although the name has only 128 characters.
    if (name.size() > static_cast<std::size_t>(trustedVolumeMaximumNameBytes)) fail(field);
    // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
    // view would end before it and NUL would go unnoticed.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) fail(field);
}

void TrustedVolumePayloadValidation::sameOpenID(const TrustedXPCDataPlaneRequest& request,
                                                const std::optional<std::string>& payloadOpenID) {
    // Comparing the optionals directly covers absence: two empty ones are equal, and an empty one
    // never equals a present one, not even a present empty string.
    if (request.fields().openID != payloadOpenID) fail("openID-payload");
}

void TrustedVolumePayloadValidation::sameOpenID(const TrustedXPCDataPlaneRequest& request,
                                                const std::optional<TrustedVolumeOpenHandle>& payloadOpen) {
    const auto& requested = request.fields().openID;
    // Presence is compared first, so once the right-hand side finds requested set, payloadOpen is
    // known to be set and can be dereferenced.
    if (requested.has_value() != payloadOpen.has_value() || (requested && *requested != payloadOpen->openID)) {
        fail("openID-payload");
    }
}

void TrustedVolumePayloadValidation::endWithinSignedRange(std::uint64_t offset, std::uint64_t count,
                                                          std::string_view field) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Testing count first keeps limit - count from wrapping. With count 10, offset limit - 10
    // passes because the end is exactly limit, while limit - 9 fails.
    if (count > limit || offset > limit - count) fail(field);
}

void TrustedVolumePayloadValidation::cartridge(const TrustedCartridgeDescriptor& cartridge) {
    // The binding is recomputed from whatever the texts hold.
    const std::string binding = TrustedCartridgeDescriptor::bindingHash(
        cartridge.volumeUUID(), cartridge.namespaceDigest(), cartridge.expectedViewHash());
    // Wrong lengths and a mismatched binding share one field text. A 63-byte namespace digest
    // fails here, while one of 64 bytes with an uppercase letter and a matching binding gets past
    // this and is named by its own hash check below.
    if (cartridge.namespaceDigest().size() != 64 || cartridge.expectedViewHash().size() != 64 ||
        cartridge.bindingDigest() != binding) {
        fail("payload.cartridge");
    }
    hash(cartridge.namespaceDigest(), "payload.cartridge.namespaceDigest");
    hash(cartridge.expectedViewHash(), "payload.cartridge.expectedViewHash");
    hash(cartridge.bindingDigest(), "payload.cartridge.bindingDigest");
}

}  // namespace orvel::trusted_ipc
