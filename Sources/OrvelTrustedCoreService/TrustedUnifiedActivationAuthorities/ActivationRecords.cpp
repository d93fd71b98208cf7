// Canonical bytes, hashes, the identifier rule and the field rules of the
// activation records.

#include <algorithm>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationEnvelope.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationSlottedMarker.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationStateInventory.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core_service {

std::string TrustedActivationCanonical::jsonData(const Json& value) {
    return TrustedUnifiedCanonical::encodeJson(value);
}

std::string TrustedActivationCanonical::digest(std::string_view bytes) {
    return TrustedUnifiedCanonical::hashBytes(bytes);
}

void validateActivationIdentifier(const std::string& value, const std::string& field) {
    if (value.empty() || !platform::unicode::isValidUtf8(value) ||
        platform::unicode::graphemeCount(value) > kActivationIdentifierMaximumGraphemes ||
        value.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) {
        throw TrustedUnifiedActivationError::invalidRequest(field);
    }
}

bool TrustedActivationStateFiles::isPendingLeafName(std::string_view name) {
    return name.starts_with(pendingPrefix) &&
           trusted_durability::TrustedCanonicalUUID::isExactLowercase(name.substr(pendingPrefix.size()));
}

bool isLowercaseHexDigest(std::string_view text) noexcept {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool TrustedActivationSlottedMarker::hasValidContents() const {
    return schemaVersion == currentSchemaVersion &&
           (anchorSlotName == TrustedActivationStateFiles::slotAName ||
            anchorSlotName == TrustedActivationStateFiles::slotBName) &&
           anchorSlotName == TrustedActivationStateFiles::slotName(anchorGeneration) &&
           isLowercaseHexDigest(anchorEnvelopeHash) && (!legacyEnvelopeHash || isLowercaseHexDigest(*legacyEnvelopeHash));
}

TrustedActivationPresence TrustedActivationPresence::of(const platform::files::FileStat& stat) {
    TrustedActivationPresence presence;
    presence.device = stat.device;
    presence.inode = stat.inode;
    presence.generation = stat.generation.value_or(0);
    presence.owner = stat.owner;
    presence.group = stat.group;
    presence.mode = stat.mode;
    presence.linkCount = stat.linkCount;
    presence.flags = stat.flags.value_or(0);
    presence.size = stat.size;
    presence.blockSize = stat.blockSize;
    presence.blocks = stat.blocks;
    presence.modifiedSeconds = stat.modificationTime.seconds;
    presence.modifiedNanoseconds = stat.modificationTime.nanoseconds;
    presence.changedSeconds = stat.statusChangeTime.seconds;
    presence.changedNanoseconds = stat.statusChangeTime.nanoseconds;
    presence.birthSeconds = stat.birthTime.seconds;
    presence.birthNanoseconds = stat.birthTime.nanoseconds;
    return presence;
}

std::string TrustedActivationAtomicStateCore::stateHash(const Json& state) const {
    return canonicalStateHash(canonicalizer_(state));
}

std::string TrustedActivationAtomicStateCore::canonicalStateHash(const Json& canonical) {
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::jsonData(canonical));
}

TrustedActivationDocumentEnvelope TrustedActivationAtomicStateCore::decodeEnvelope(std::string_view bytes) const {
    const Json value = platform::json::parseStrict(bytes);
    TrustedActivationDocumentEnvelope envelope =
        TrustedUnifiedCoding<TrustedActivationDocumentEnvelope>::decode(JsonView(value));
    envelope.state.value = canonicalizer_(envelope.state.value);
    return envelope;
}

std::string TrustedActivationAtomicStateCore::envelopeBytes(const TrustedActivationDocumentEnvelope& envelope) const {
    return TrustedActivationCanonical::data(envelope);
}

}  // namespace orvel::trusted_core_service
