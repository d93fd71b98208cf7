// Canonical bytes, hashes, the identifier rule and the field rules of the
// activation records.

#include <algorithm>
#include <utility>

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

// Turns activation records into canonical bytes and hashes and checks the form of their fields.
// Stored bytes pass through a strict parse, the record decoder and the canonicalizer on the way
// in, and are rebuilt around the already serialized state on the way out. Hashes are taken over
// the encoded text, so equal records need equal bytes. The name, digest and marker checks are pure
// tests that return false, while the identifier check throws with the name of the field.
std::string TrustedActivationCanonical::jsonData(const Json& value) {
    return TrustedUnifiedCanonical::encodeJson(value);
}

std::string TrustedActivationCanonical::digest(std::string_view bytes) {
    return TrustedUnifiedCanonical::hashBytes(bytes);
}

void validateActivationIdentifier(const std::string& value, const std::string& field) {
    // The order of the tests matters: the byte limit bounds the work, and UTF-8 is verified before
    // graphemes are counted. The explicit length 3 keeps the leading NUL in the search set;
    // without it the view would end at that NUL and be empty, and no separator would be found.
    if (value.empty() || value.size() > kActivationIdentifierMaximumBytes || !platform::unicode::isValidUtf8(value) ||
        platform::unicode::graphemeCount(value) > kActivationIdentifierMaximumGraphemes ||
        value.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) {
        throw TrustedUnifiedActivationError::invalidRequest(field);
    }
}

// The rest after the prefix must be exactly one lowercase UUID, so the bare prefix, a suffix or
// uppercase letters are refused. substr runs only after the prefix matched, so its offset is
// within the name.
bool TrustedActivationStateFiles::isPendingLeafName(std::string_view name) {
    return name.starts_with(pendingPrefix) &&
           trusted_durability::TrustedCanonicalUUID::isExactLowercase(name.substr(pendingPrefix.size()));
}

// Uppercase digits are refused because hashes are compared as plain strings, where "AB" and "ab"
// would count as different.
bool isLowercaseHexDigest(std::string_view text) noexcept {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The slot name must also be the one slotName gives for the anchor generation, so a marker naming
// a real slot with a generation that belongs in the other slot is invalid. A missing legacy hash
// is valid and stands for a write that had no legacy state.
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
    // A generation or flags value the platform does not report becomes 0, so it compares equal to
    // a reported 0.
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

// For a state that has not been canonicalized yet. canonicalStateHash skips that step, so passing
// it a raw state would hash whatever form the caller had.
std::string TrustedActivationAtomicStateCore::stateHash(const Json& state) const {
    return canonicalStateHash(canonicalizer_(state));
}

std::string TrustedActivationAtomicStateCore::canonicalStateHash(const Json& canonical) {
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::jsonData(canonical));
}

// Throws on malformed JSON or fields. The stateHash is decoded but not compared with the state
// here, so that comparison is left to the caller.
TrustedActivationDocumentEnvelope TrustedActivationAtomicStateCore::decodeEnvelope(std::string_view bytes) const {
    Json value = platform::json::parseStrict(bytes);
    // The state is taken out of the parsed tree rather than copied: the
    // envelope's own fields decode with a null in its place (the document
    // accepts any value), and the state itself goes to the canonicalizer.
    Json state;
    const bool tookState = value.is_object() && value.contains("state");
    // The exchange leaves a null under the key instead of removing it, so the decoder still finds
    // a "state" member.
    if (tookState) state = std::exchange(value["state"], Json());
    TrustedActivationDocumentEnvelope envelope =
        TrustedUnifiedCoding<TrustedActivationDocumentEnvelope>::decode(JsonView(value));
    // When the tree had no "state" member, the canonicalizer gets the value the decoder left in
    // the envelope.
    envelope.state.value = canonicalizer_(tookState ? state : envelope.state.value);
    return envelope;
}

std::string TrustedActivationAtomicStateCore::envelopeBytes(const TrustedActivationDocumentEnvelope& envelope) const {
    return envelopeBytes(envelope, TrustedActivationCanonical::jsonData(envelope.state.value));
}

// The writer writes a member's value exactly as it writes that value alone,
// so the envelope's bytes are those of its other fields around the state's
// own bytes, written once. Inside a JSON string every quote is escaped, so
// the text "state":null is only ever the member itself.
std::string TrustedActivationAtomicStateCore::envelopeBytes(const TrustedActivationDocumentEnvelope& envelope,
                                                            std::string_view stateBytes) const {
    TrustedActivationDocumentEnvelope outer;
    outer.generation = envelope.generation;
    outer.previousEnvelopeHash = envelope.previousEnvelopeHash;
    outer.schemaVersion = envelope.schemaVersion;
    outer.stateHash = envelope.stateHash;
    // The state is left unset in outer, so the search below looks for it written as null. A field
    // added to the envelope must be copied to outer as well, or it would be lost from the bytes.
    const std::string around = TrustedActivationCanonical::data(outer);
    constexpr std::string_view placeholder = "\"state\":null";
    const std::size_t at = around.find(placeholder);
    // If the placeholder is not found, the whole envelope is encoded the ordinary way.
    if (at == std::string::npos) return TrustedActivationCanonical::data(envelope);
    // The placeholder has 12 characters, the last 4 being null. For {"state":null} it starts at 1,
    // so the value starts at 9 and the tail at 13; state bytes {"k":1} then give
    // {"state":{"k":1}}, which is the reserved 14 - 4 + 7 = 17 bytes.
    const std::size_t valueAt = at + placeholder.size() - 4;
    std::string bytes;
    bytes.reserve(around.size() - 4 + stateBytes.size());
    bytes.append(around, 0, valueAt);
    bytes.append(stateBytes);
    bytes.append(around, at + placeholder.size());
    return bytes;
}

}  // namespace orvel::trusted_core_service
