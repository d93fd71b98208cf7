/*
 * Builds, writes and reads the cartridge header, guarding it with two SHA-256 values: a binding
 * digest over the identity fields and a checksum over the whole header. The public constructor
 * checks the texts and computes the binding; decode() ends in that constructor, so a decoded value
 * meets the same rules. fromJson() bypasses them, which is why encode() checks again before it
 * writes.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"

#include <algorithm>
#include <cstring>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeKeyedUUID.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Hex.hpp"

namespace orvel::trusted_ipc {

namespace {

using platform::crypto::Bytes;
using platform::crypto::ByteView;
using platform::crypto::Uuid;
using Case = TrustedCartridgeError::Case;

// Part of the hashed binding input: changing this text changes every binding digest, and headers
// written before would no longer decode.
constexpr std::string_view bindingDomain = "quillbank-trusted-cartridge-binding-v1";
constexpr std::size_t versionOffset = 8;
constexpr std::size_t sizeOffset = 12;
constexpr std::size_t uuidOffset = 16;
constexpr std::size_t namespaceOffset = 32;
constexpr std::size_t viewOffset = 64;
constexpr std::size_t bindingOffset = 96;
// The fields before this one are contiguous: the binding digest starts at 96 and takes 32 bytes,
// so it ends at 128, where the checksum begins.
constexpr std::size_t checksumOffset = 128;
constexpr std::size_t digestBytes = 32;

// Exactly 64 characters, each 0-9 or a-f.
bool isDigest(std::string_view text) { return platform::encoding::isLowerHex(text, 2 * digestBytes); }

std::string trustedCartridgeHex(ByteView bytes) { return platform::encoding::hexLower(bytes); }

// Shared by the public constructor and encode(). The two shape checks come first, so a malformed
// digest is reported as such and not as a binding mismatch; without a binding digest the
// comparison is skipped.
void checkBinding(const Uuid& volumeUUID, const std::string& namespaceDigest, const std::string& expectedViewHash,
                  const std::optional<std::string>& bindingDigest) {
    if (!isDigest(namespaceDigest)) throw TrustedCartridgeError(Case::invalidNamespace);
    if (!isDigest(expectedViewHash)) throw TrustedCartridgeError(Case::invalidView);
    if (bindingDigest &&
        *bindingDigest != TrustedCartridgeDescriptor::bindingHash(volumeUUID, namespaceDigest, expectedViewHash)) {
        throw TrustedCartridgeError(Case::checksumMismatch);
    }
}

// Writes the 32 bytes a digest text denotes; anything else is a geometry
// fault, and nothing is written outside the field.
void writeDigest(Bytes& header, std::size_t offset, std::string_view text) {
    const auto bytes = platform::encoding::tryHexDecode(text, platform::encoding::HexCase::either);
    // The size test keeps the copy inside its field: 66 hex digits would decode to 33 bytes and
    // overwrite the first byte of the next one.
    if (!bytes || bytes->size() != digestBytes) throw TrustedCartridgeError(Case::invalidGeometry);
    std::copy(bytes->begin(), bytes->end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Lowest byte first, whatever the host's byte order: 4096 is 0x1000, so the size field at offset
// 12 receives 00 10 00 00.
void writeLittleEndianUInt32(Bytes& header, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) header[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t readTrustedLittleEndianUInt32(ByteView bytes, std::size_t offset) {
    std::uint32_t value = 0;
    // The cast to 32 bits comes before the shift; a byte promoted to signed int could otherwise be
    // shifted into the sign bit.
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

// Needs at least headerBytes of input and ignores what follows them. The checksum cannot cover
// itself, so its field is zeroed as it was when encode() hashed the header; the work is done on a
// copy because the view is read-only.
platform::crypto::Sha256Digest checksumOf(ByteView header) {
    Bytes copy(header.begin(), header.begin() + TrustedCartridgeDescriptor::headerBytes);
    std::fill_n(copy.begin() + checksumOffset, digestBytes, std::uint8_t{0});
    return platform::crypto::Sha256::hash(copy);
}

}  // namespace

TrustedCartridgeDescriptor::TrustedCartridgeDescriptor(const Uuid& volumeUUID, std::string namespaceDigest,
                                                       std::string expectedViewHash,
                                                       std::optional<std::string> bindingDigest)
    : volumeUUID_(volumeUUID) {
    checkBinding(volumeUUID, namespaceDigest, expectedViewHash, bindingDigest);
    // Has to run before the two moves below, which leave the parameters with unspecified contents.
    // A supplied digest has already been found equal to this value.
    bindingDigest_ = bindingHash(volumeUUID, namespaceDigest, expectedViewHash);
    namespaceDigest_ = std::move(namespaceDigest);
    expectedViewHash_ = std::move(expectedViewHash);
}

// The tag selects this overload, which stores the texts unchecked; only fromJson() uses it.
TrustedCartridgeDescriptor::TrustedCartridgeDescriptor(Unchecked, const Uuid& volumeUUID, std::string namespaceDigest,
                                                       std::string expectedViewHash, std::string bindingDigest)
    : volumeUUID_(volumeUUID),
      namespaceDigest_(std::move(namespaceDigest)),
      expectedViewHash_(std::move(expectedViewHash)),
      bindingDigest_(std::move(bindingDigest)) {}

Bytes TrustedCartridgeDescriptor::bindingPreimage(const Uuid& volumeUUID, std::string_view namespaceDigest,
                                                  std::string_view expectedViewHash) {
    Bytes preimage;
    const std::string uuidText = volumeUUID.lowercase();
    // The 3 counts the zero separators. With two 64-character digests the preimage takes 38 + 36 +
    // 64 + 64 + 3 = 205 bytes.
    preimage.reserve(bindingDomain.size() + uuidText.size() + namespaceDigest.size() + expectedViewHash.size() + 3);
    preimage.insert(preimage.end(), bindingDomain.begin(), bindingDomain.end());
    preimage.push_back(0);
    preimage.insert(preimage.end(), uuidText.begin(), uuidText.end());
    // The separators mark where each text ends; without them "ab" followed by "c" would hash the
    // same as "a" followed by "bc".
    preimage.push_back(0);
    preimage.insert(preimage.end(), namespaceDigest.begin(), namespaceDigest.end());
    preimage.push_back(0);
    preimage.insert(preimage.end(), expectedViewHash.begin(), expectedViewHash.end());
    return preimage;
}

std::string TrustedCartridgeDescriptor::bindingHash(const Uuid& volumeUUID, std::string_view namespaceDigest,
                                                    std::string_view expectedViewHash) {
    return platform::crypto::Sha256::hex(ByteView(bindingPreimage(volumeUUID, namespaceDigest, expectedViewHash)));
}

Bytes TrustedCartridgeDescriptor::encode() const {
    // A value read from its keyed form may hold any texts: check them first,
    // as the constructor does, before a single byte is laid out.
    checkBinding(volumeUUID_, namespaceDigest_, expectedViewHash_, bindingDigest_);

    // Zero filling supplies both the reserved area and the empty checksum field that the hash
    // below relies on.
    Bytes header(headerBytes, 0);
    std::copy(magic.begin(), magic.end(), header.begin());
    writeLittleEndianUInt32(header, versionOffset, version);
    writeLittleEndianUInt32(header, sizeOffset, static_cast<std::uint32_t>(headerBytes));
    const auto& uuid = volumeUUID_.bytes();
    std::copy(uuid.begin(), uuid.end(), header.begin() + uuidOffset);
    writeDigest(header, namespaceOffset, namespaceDigest_);
    writeDigest(header, viewOffset, expectedViewHash_);
    writeDigest(header, bindingOffset, bindingDigest_);
    // Must follow all other writes, since a field changed afterwards would no longer match the
    // checksum.
    const auto checksum = platform::crypto::Sha256::hash(header);
    std::copy(checksum.bytes.begin(), checksum.bytes.end(), header.begin() + checksumOffset);
    return header;
}

TrustedCartridgeDescriptor TrustedCartridgeDescriptor::decode(ByteView bytes) {
    // Every fixed-offset read below depends on this length check.
    if (bytes.size() < headerBytes) throw TrustedCartridgeError(Case::shortRead);
    if (!std::equal(magic.begin(), magic.end(), bytes.begin())) throw TrustedCartridgeError(Case::badMagic);
    // Both numbers must match exactly; a version 1 header that states another size is refused as
    // unsupported too.
    if (readTrustedLittleEndianUInt32(bytes, versionOffset) != version ||
        readTrustedLittleEndianUInt32(bytes, sizeOffset) != headerBytes) {
        throw TrustedCartridgeError(Case::unsupportedVersion);
    }
    std::array<std::uint8_t, 16> uuidBytes{};
    std::copy_n(bytes.begin() + uuidOffset, uuidBytes.size(), uuidBytes.begin());
    const Uuid volumeUUID = Uuid::fromBytes(uuidBytes);
    std::string namespaceDigest = trustedCartridgeHex(bytes.subspan(namespaceOffset, digestBytes));
    std::string expectedViewHash = trustedCartridgeHex(bytes.subspan(viewOffset, digestBytes));
    std::string bindingDigest = trustedCartridgeHex(bytes.subspan(bindingOffset, digestBytes));

    // Compared before the descriptor is built, so damage anywhere in the 4096 bytes, reserved area
    // included, is caught here.
    const auto checksum = checksumOf(bytes);
    if (!std::equal(checksum.bytes.begin(), checksum.bytes.end(), bytes.begin() + checksumOffset)) {
        throw TrustedCartridgeError(Case::checksumMismatch);
    }
    // Goes through the checking constructor. The texts are freshly made lowercase hex of 32 bytes
    // each, so only the binding comparison can still fail; it reports checksumMismatch as well,
    // even when the checksum itself was right.
    return TrustedCartridgeDescriptor(volumeUUID, std::move(namespaceDigest), std::move(expectedViewHash),
                                      std::move(bindingDigest));
}

nlohmann::json TrustedCartridgeDescriptor::toJson() const {
    return nlohmann::json{{"volumeUUID", TrustedVolumeKeyedUUID::encode(volumeUUID_)},
                          {"namespaceDigest", namespaceDigest_},
                          {"expectedViewHash", expectedViewHash_},
                          {"bindingDigest", bindingDigest_}};
}

TrustedCartridgeDescriptor TrustedCartridgeDescriptor::fromJson(const platform::json::JsonView& view) {
    // Separate locals fix the order in which the keys are read; inside the argument list below it
    // would be unspecified.
    const Uuid volumeUUID = TrustedVolumeKeyedUUID::decode(view.at("volumeUUID"));
    std::string namespaceDigest = view.string("namespaceDigest");
    std::string expectedViewHash = view.string("expectedViewHash");
    std::string bindingDigest = view.string("bindingDigest");
    return TrustedCartridgeDescriptor(Unchecked{}, volumeUUID, std::move(namespaceDigest), std::move(expectedViewHash),
                                      std::move(bindingDigest));
}

std::span<const TrustedXPCDataPlaneOperation> TrustedCartridgeDescriptor::operations() {
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::checkCartridge};
    return ops;
}

void TrustedCartridgeDescriptor::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    // Needed because a descriptor read by fromJson() has had none of its texts checked.
    TrustedVolumePayloadValidation::cartridge(*this);
}

}  // namespace orvel::trusted_ipc
