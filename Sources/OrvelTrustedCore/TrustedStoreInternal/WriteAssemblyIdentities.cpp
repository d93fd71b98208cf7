/*
 * Names, measures, encodes and checks the records of a write that arrives in chunks. The locator's
 * digest names the assembly; initial opens a state from chunk 0, placement tells a replay from the
 * next chunk, and appending followed by sealing yields the state that records it. On the way back,
 * the state checks itself, the directory check walks the chunk files against it, and the inventory
 * check compares names alone. The JSON, canonical and length functions describe the same members,
 * so a change to one has to be carried through the others.
 */
#include "OrvelTrustedCore/TrustedStoreInternal/WriteAssemblyIdentities.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonError.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"

namespace orvel::trusted_core::internal {

namespace {

// The exclusive end of file offsets, 2^63: the checks below refuse a position that reaches it, so
// an accepted one is at most 2^63 - 1 and also fits a signed 64-bit integer.
constexpr std::uint64_t kOffsetEnd = std::uint64_t{1} << 63;


// Counts how often the value can be divided by ten, starting at one so that 0 takes one digit.
// 1000 is divided three times and gives 4.
std::uint64_t decimalDigits(std::uint64_t value) {
    std::uint64_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Counts the minus sign as one character: -12 gives 1 + 2 = 3.
std::uint64_t decimalLength(std::int64_t value) {
    if (value >= 0) {
        return decimalDigits(static_cast<std::uint64_t>(value));
    }
    // The magnitude of the most negative value does not fit a signed integer.
    return 1 + decimalDigits(std::uint64_t{0} - static_cast<std::uint64_t>(value));
}

// The index of a chunk file name exactly as fileName writes it ("chunk-",
// sixteen lowercase hexadecimal digits, ".json"); none for any other name.
std::optional<std::uint64_t> chunkIndexOfFileName(const std::string& name) {
    constexpr std::string_view prefix = "chunk-";
    constexpr std::string_view suffix = ".json";
    constexpr std::size_t digits = 16;
    // The length is tested first, 6 + 16 + 5 = 27 characters, so the comparisons and the loop
    // below stay inside the name.
    if (name.size() != prefix.size() + digits + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(prefix.size() + digits, suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = prefix.size(); i < prefix.size() + digits; ++i) {
        const char c = name[i];
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            // Uppercase digits fall through to the refusal, so an index has a single accepted
            // spelling and two names cannot stand for one chunk.
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // Each digit brings four bits, so sixteen fill the 64-bit value exactly and nothing is
        // shifted out. A name ending in "1f.json" after zeros gives 1 * 16 + 15 = 31.
        value = (value << 4) | digit;
    }
    return value;
}

// The length of `"key":value` for a value of `valueLength` characters; every
// key written here is plain ASCII.
std::uint64_t memberLength(std::string_view key, std::uint64_t valueLength) {
    // The 3 is the key's two quotes and the colon: an inode of 42 takes 5 + 3 + 2 = 10 characters.
    return key.size() + 3 + valueLength;
}

// memberLength adds quotes for the key alone, so the length returned here has to hold the value's
// own quotes and escapes.
std::uint64_t stringLength(std::string_view text) { return TrustedCanonical::encodedStringLength(text); }

// The length of the canonical JSON of a state, member by member as toJson
// writes it: {"identity":{…},"stateHash":"…"}, the identity's members in any
// order (the order changes no length), each optional one only when present.
// `nextChunkIndex`, `coveredBytes` and `appendedDigest` stand in for the
// identity's own, so that the state after one more chunk is measured without
// copying its digests.
std::uint64_t encodedStateLength(const TrustedWriteAssemblyStateIdentity& s, std::int64_t nextChunkIndex,
                                 std::int64_t coveredBytes, const std::string* appendedDigest,
                                 std::string_view stateHash) {
    std::uint64_t members = 0;
    std::uint64_t length = 0;
    // Counts the members along with their lengths, since the number of commas depends on how many
    // optional ones are present.
    const auto add = [&](std::string_view key, std::uint64_t valueLength) {
        ++members;
        length += memberLength(key, valueLength);
    };
    // {"generationID":…,"routeHash":…,"viewHash":…}
    const std::uint64_t view = 2 + memberLength("viewHash", stringLength(s.view.viewHash)) + 1 +
                               memberLength("generationID", stringLength(s.view.generationID)) + 1 +
                               memberLength("routeHash", stringLength(s.view.routeHash));
    // ["…","…"]: each digest and a comma between two.
    std::uint64_t digests = 2;
    // Digests are counted here rather than taken from nextChunkIndex, so the appended one is
    // included.
    std::uint64_t digestCount = 0;
    for (const auto& digest : s.chunkDigests) {
        digests += stringLength(digest);
        ++digestCount;
    }
    // Null means the state is measured as it stands; otherwise the digest is counted as one more
    // array element.
    if (appendedDigest != nullptr) {
        digests += stringLength(*appendedDigest);
        ++digestCount;
    }
    // The test for zero keeps the unsigned subtraction from wrapping on an empty list. Three
    // digests of 64 characters take 2 + 3 * 66 + 2 = 202.
    digests += digestCount > 0 ? digestCount - 1 : 0;

    add("version", decimalLength(s.version));
    add("checkoutId", stringLength(s.checkoutID));
    add("assemblyId", stringLength(s.assemblyID));
    add("recoveryIdentityHash", stringLength(s.recoveryIdentityHash));
    add("scopeBindingHash", stringLength(s.scopeBindingHash));
    add("view", view);
    add("mutationId", stringLength(s.mutationID));
    add("logicalID", stringLength(s.logicalID));
    add("handleID", stringLength(s.handleID));
    // The inode and the start offset are unsigned and go through decimalDigits; the signed members
    // need decimalLength, which allows for a sign.
    add("inode", decimalDigits(s.inode));
    add("baseItemVersion", stringLength(s.baseItemVersion));
    add("startOffset", decimalDigits(s.startOffset));
    add("totalBytes", decimalLength(s.totalBytes));
    add("nextChunkIndex", decimalLength(nextChunkIndex));
    add("coveredBytes", decimalLength(coveredBytes));
    add("chunkDigests", digests);
    // An absent optional adds neither key, value nor comma, just as the encoders leave it out.
    if (s.ownerMountID) add("ownerMountID", stringLength(*s.ownerMountID));
    if (s.ownerLeaseID) add("ownerLeaseID", stringLength(*s.ownerLeaseID));
    if (s.createdAtMilliseconds) add("createdAtMilliseconds", decimalLength(*s.createdAtMilliseconds));
    if (s.expiresAtMilliseconds) add("expiresAtMilliseconds", decimalLength(*s.expiresAtMilliseconds));
    if (s.openID) add("openID", stringLength(*s.openID));
    // Two braces, the members, and a comma between neighbours. The members added unconditionally
    // keep the count above zero, so the subtraction cannot wrap.
    const std::uint64_t identity = 2 + length + (members - 1);
    // The outer object has two braces, two members and the one comma between them.
    return 2 + memberLength("identity", identity) + 1 + memberLength("stateHash", stringLength(stateHash));
}

// The four owner fields come together or not at all: a state with three of them does not agree.
// The count is handed back so that validate can tell an ownerless state from an owned one without
// testing again; openID is independent and not counted.
bool ownerFieldsAgree(const TrustedWriteAssemblyStateIdentity& state, int& present) {
    present = int{state.ownerMountID.has_value()} + int{state.ownerLeaseID.has_value()} +
              int{state.createdAtMilliseconds.has_value()} + int{state.expiresAtMilliseconds.has_value()};
    return present == 0 || present == 4;
}

}  // namespace

// --- Locator -----------------------------------------------------------------

Json TrustedWriteAssemblyLocator::toJson() const {
    return Json{{"version", version},
                {"checkoutId", checkoutID},
                {"recoveryIdentityHash", recoveryIdentityHash},
                {"mutationId", mutationID}};
}

TrustedWriteAssemblyLocator TrustedWriteAssemblyLocator::fromJson(const JsonView& view) {
    TrustedWriteAssemblyLocator locator;
    locator.version = view.int64("version");
    locator.checkoutID = view.string("checkoutId");
    locator.recoveryIdentityHash = view.string("recoveryIdentityHash");
    locator.mutationID = view.string("mutationId");
    return locator;
}

std::string TrustedWriteAssemblyLocator::digest() const {
    return TrustedCanonical::digest(*this);
}

// Derives the ID from its inputs alone, so a resent chunk with the same checkout, recovery
// identity and mutation leads back to the same assembly. The recovery hash and the mutation ID are
// checked before hashing, so a malformed one raises an error instead of naming an assembly of its
// own.
std::string TrustedWriteAssemblyLocator::assemblyID(const std::string& checkoutID,
                                                    const std::string& recoveryIdentityHash,
                                                    const std::string& mutationID) {
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(recoveryIdentityHash)) {
        throw TrustedViewStoreError::invalidInput("write recovery identity");
    }
    TrustedStoreDisk::validateToken(mutationID, "write mutation id", 160);
    // The schema version is hashed as well, so another version of the locator would give other IDs
    // for the same write.
    return TrustedWriteAssemblyLocator{schemaVersion, checkoutID, recoveryIdentityHash, mutationID}.digest();
}

// --- State identity ----------------------------------------------------------

Json TrustedWriteAssemblyStateIdentity::toJson() const {
    // The keys mix "Id" and "ID" endings, as in "mutationId" and "logicalID". They have to stay as
    // they are, because stored states are looked up and hashed under these exact spellings.
    Json object{{"version", version},
                {"checkoutId", checkoutID},
                {"assemblyId", assemblyID},
                {"recoveryIdentityHash", recoveryIdentityHash},
                {"scopeBindingHash", scopeBindingHash},
                {"view", view.toJson()},
                {"mutationId", mutationID},
                {"logicalID", logicalID},
                {"handleID", handleID},
                {"inode", inode},
                {"baseItemVersion", baseItemVersion},
                {"startOffset", startOffset},
                {"totalBytes", totalBytes},
                {"nextChunkIndex", nextChunkIndex},
                {"coveredBytes", coveredBytes},
                {"chunkDigests", chunkDigests}};
    // Absent optionals add no key, so a state without an owner hashes differently from one whose
    // owner fields are present but empty or zero.
    putOptional(object, "ownerMountID", ownerMountID);
    putOptional(object, "ownerLeaseID", ownerLeaseID);
    putOptional(object, "createdAtMilliseconds", createdAtMilliseconds);
    putOptional(object, "expiresAtMilliseconds", expiresAtMilliseconds);
    putOptional(object, "openID", openID);
    return object;
}

// Writes the members in ascending byte order of their keys, the order readCanonical then expects,
// without building a JSON document. "checkoutId" precedes "chunkDigests", and "version" precedes
// "view"; a new member has to go to its sorted place here and in the reader.
void TrustedWriteAssemblyStateIdentity::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.key("assemblyId");
    writer.string(assemblyID);
    writer.key("baseItemVersion");
    writer.string(baseItemVersion);
    writer.key("checkoutId");
    writer.string(checkoutID);
    writer.key("chunkDigests");
    writer.beginArray();
    // The array keeps chunk order: the digest at position i belongs to the chunk of index i, which
    // the directory check relies on.
    for (const auto& digest : chunkDigests) {
        writer.string(digest);
    }
    writer.endArray();
    writer.key("coveredBytes");
    writer.integer(coveredBytes);
    // The key is skipped together with its value; readOptionalInteger is the counterpart that
    // accepts the gap.
    if (createdAtMilliseconds) {
        writer.key("createdAtMilliseconds");
        writer.integer(*createdAtMilliseconds);
    }
    if (expiresAtMilliseconds) {
        writer.key("expiresAtMilliseconds");
        writer.integer(*expiresAtMilliseconds);
    }
    writer.key("handleID");
    writer.string(handleID);
    writer.key("inode");
    // The unsigned form is needed here and for startOffset, since both fields can hold values
    // above the signed maximum.
    writer.unsignedInteger(inode);
    writer.key("logicalID");
    writer.string(logicalID);
    writer.key("mutationId");
    writer.string(mutationID);
    writer.key("nextChunkIndex");
    writer.integer(nextChunkIndex);
    writer.optionalString("openID", openID);
    writer.optionalString("ownerLeaseID", ownerLeaseID);
    writer.optionalString("ownerMountID", ownerMountID);
    writer.key("recoveryIdentityHash");
    writer.string(recoveryIdentityHash);
    writer.key("scopeBindingHash");
    writer.string(scopeBindingHash);
    writer.key("startOffset");
    writer.unsignedInteger(startOffset);
    writer.key("totalBytes");
    writer.integer(totalBytes);
    writer.key("version");
    writer.integer(version);
    writer.key("view");
    view.writeCanonical(writer);
    writer.endObject();
}

namespace {

// Looks at the next key without requiring it. When it is another key, the value is cleared, so an
// identity that is being reused keeps no old number, and the result is the reader's state: a
// missing member is no failure, but an earlier failure still counts.
bool readOptionalInteger(TrustedCanonicalReader& reader, std::string_view key, std::optional<std::int64_t>& value) {
    if (!reader.nextKeyIs(key)) {
        value.reset();
        return reader.ok();
    }
    // The key is consumed before emplace creates the number to read into. If the number cannot be
    // read, the optional may already be set, so a caller has to discard the result on false.
    return reader.key(key) && reader.integer(value.emplace());
}

}  // namespace

// Reads the members in the fixed order in which writeCanonical puts them and stops at the first
// that does not match, so the same members in another order are refused here. On false the
// identity may be partly filled and must not be used. Counts, limits and the hash are left to
// TrustedWriteAssemblyState::validate.
bool TrustedWriteAssemblyStateIdentity::readCanonical(TrustedCanonicalReader& reader,
                                                      TrustedWriteAssemblyStateIdentity& identity) {
    if (!(reader.beginObject() && reader.key("assemblyId") && reader.string(identity.assemblyID) &&
          reader.key("baseItemVersion") && reader.string(identity.baseItemVersion) && reader.key("checkoutId") &&
          reader.string(identity.checkoutID) && reader.key("chunkDigests") && reader.beginArray())) {
        return false;
    }
    // The identity belongs to the caller and may hold digests from before; without clearing, the
    // new ones would be added behind them.
    identity.chunkDigests.clear();
    while (reader.nextElement()) {
        // The element is appended first and read in place, so a failed read leaves an unfinished
        // last digest behind.
        if (!reader.string(identity.chunkDigests.emplace_back())) {
            return false;
        }
    }
    return reader.endArray() && reader.key("coveredBytes") && reader.integer(identity.coveredBytes) &&
           readOptionalInteger(reader, "createdAtMilliseconds", identity.createdAtMilliseconds) &&
           readOptionalInteger(reader, "expiresAtMilliseconds", identity.expiresAtMilliseconds) &&
           reader.key("handleID") && reader.string(identity.handleID) && reader.key("inode") &&
           reader.unsignedInteger(identity.inode) && reader.key("logicalID") && reader.string(identity.logicalID) &&
           reader.key("mutationId") && reader.string(identity.mutationID) && reader.key("nextChunkIndex") &&
           reader.integer(identity.nextChunkIndex) && reader.optionalString("openID", identity.openID) &&
           reader.optionalString("ownerLeaseID", identity.ownerLeaseID) &&
           reader.optionalString("ownerMountID", identity.ownerMountID) && reader.key("recoveryIdentityHash") &&
           reader.string(identity.recoveryIdentityHash) && reader.key("scopeBindingHash") &&
           reader.string(identity.scopeBindingHash) && reader.key("startOffset") &&
           reader.unsignedInteger(identity.startOffset) && reader.key("totalBytes") &&
           reader.integer(identity.totalBytes) && reader.key("version") && reader.integer(identity.version) &&
           reader.key("view") && TrustedProjectionViewCoordinate::readCanonical(reader, identity.view) &&
           reader.endObject();
}

// Looks members up by key, so their order in the document does not matter, unlike in
// readCanonical.
TrustedWriteAssemblyStateIdentity TrustedWriteAssemblyStateIdentity::fromJson(const JsonView& view) {
    TrustedWriteAssemblyStateIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.assemblyID = view.string("assemblyId");
    identity.recoveryIdentityHash = view.string("recoveryIdentityHash");
    identity.scopeBindingHash = view.string("scopeBindingHash");
    identity.ownerMountID = view.optionalString("ownerMountID");
    identity.ownerLeaseID = view.optionalString("ownerLeaseID");
    identity.createdAtMilliseconds = view.optionalInt64("createdAtMilliseconds");
    identity.expiresAtMilliseconds = view.optionalInt64("expiresAtMilliseconds");
    identity.view = TrustedProjectionViewCoordinate::fromJson(view.at("view"));
    identity.mutationID = view.string("mutationId");
    identity.logicalID = view.string("logicalID");
    identity.handleID = view.string("handleID");
    identity.openID = view.optionalString("openID");
    identity.inode = view.uint64("inode");
    identity.baseItemVersion = view.string("baseItemVersion");
    identity.startOffset = view.uint64("startOffset");
    identity.totalBytes = view.int64("totalBytes");
    identity.nextChunkIndex = view.int64("nextChunkIndex");
    identity.coveredBytes = view.int64("coveredBytes");
    // Pushed in document order, which keeps each digest at the index of its chunk.
    for (const JsonView& digest : view.at("chunkDigests").elements()) {
        identity.chunkDigests.push_back(digest.asString());
    }
    return identity;
}

std::string TrustedWriteAssemblyStateIdentity::digest() const {
    return TrustedCanonical::digest(*this);
}

// Makes a state that describes the write but records no chunk yet: the digests, the next index and
// the covered bytes keep their defaults. The first chunk's bytes count only once appending has
// added them, so it goes through placement like a later one.
TrustedWriteAssemblyStateIdentity TrustedWriteAssemblyStateIdentity::initial(
    const std::string& checkoutID, const std::string& assemblyID, const TrustedProjectionWriteAssemblyChunk& first) {
    // An assembly can be opened by chunk 0 alone; a first chunk of index 2 would leave two unknown
    // ones before it.
    if (first.chunkIndex != 0) {
        throw TrustedViewStoreError::conflict("write chunk gap");
    }
    TrustedWriteAssemblyStateIdentity identity;
    identity.checkoutID = checkoutID;
    identity.assemblyID = assemblyID;
    identity.recoveryIdentityHash = first.recoveryIdentityHash;
    identity.scopeBindingHash = first.scopeBindingHash;
    identity.ownerMountID = first.ownerMountID;
    identity.ownerLeaseID = first.ownerLeaseID;
    identity.createdAtMilliseconds = first.createdAtMilliseconds;
    identity.expiresAtMilliseconds = first.expiresAtMilliseconds;
    identity.view = first.view;
    identity.mutationID = first.mutationID;
    identity.logicalID = first.logicalID;
    identity.handleID = first.handleID;
    identity.openID = first.openID;
    identity.inode = first.inode;
    identity.baseItemVersion = first.baseItemVersion;
    // The first chunk's offset becomes the origin from which the places of later chunks are
    // computed.
    identity.startOffset = first.offset;
    identity.totalBytes = first.totalBytes;
    return identity;
}

// Requires a chunk to repeat what the state was opened with, so that chunks of two different
// writes cannot be mixed in one assembly. Index, offset, bytes and the final flag differ from
// chunk to chunk and are left to placement and requireReplayOf.
void TrustedWriteAssemblyStateIdentity::requireBinding(const std::string& storeCheckoutID,
                                                       const std::string& chunkAssemblyID,
                                                       const TrustedProjectionWriteAssemblyChunk& chunk) const {
    // Optional members compare equal when both are absent or both hold the same value, so a chunk
    // without an owner does not match an owned state.
    const bool bound = checkoutID == storeCheckoutID && assemblyID == chunkAssemblyID &&
                       recoveryIdentityHash == chunk.recoveryIdentityHash &&
                       scopeBindingHash == chunk.scopeBindingHash && ownerMountID == chunk.ownerMountID &&
                       ownerLeaseID == chunk.ownerLeaseID && view == chunk.view && mutationID == chunk.mutationID &&
                       logicalID == chunk.logicalID && handleID == chunk.handleID && openID == chunk.openID &&
                       inode == chunk.inode && baseItemVersion == chunk.baseItemVersion &&
                       totalBytes == chunk.totalBytes;
    if (!bound) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::requestReplayMismatch);
    }
}

// Decides what an arriving chunk is to this state and changes nothing. With nextChunkIndex at 3,
// chunk 5 is a gap and throws, chunk 1 is a replay, and chunk 3 is accepted as next if offset,
// length, completion and file size all fit.
TrustedWriteAssemblyChunkPlacement TrustedWriteAssemblyStateIdentity::placement(
    const std::string& storeCheckoutID, const std::string& chunkAssemblyID,
    const TrustedProjectionWriteAssemblyChunk& chunk) const {
    // Comes first, so a chunk of another write is reported as a mismatch and not as a gap or a
    // replay.
    requireBinding(storeCheckoutID, chunkAssemblyID, chunk);
    if (chunk.chunkIndex > nextChunkIndex) {
        throw TrustedViewStoreError::conflict("write chunk gap");
    }
    // A replay is judged here by its index alone; whether its content equals the recorded chunk is
    // for requireReplayOf to tell.
    if (chunk.chunkIndex < nextChunkIndex) {
        return TrustedWriteAssemblyChunkPlacement::replay;
    }
    // A valid state has 0 <= coveredBytes <= totalBytes; the checks below do
    // not rely on it.
    if (coveredBytes < 0) {
        throw TrustedViewStoreError::invalidInput("write offset");
    }
    // The minimum keeps the subtraction from wrapping when startOffset lies beyond the end: the
    // room is then 0 and even 0 covered bytes are refused. With startOffset at 2^63 - 10, 9
    // covered bytes pass and 10 do not. Passing also means that the sum below cannot wrap.
    if (static_cast<std::uint64_t>(coveredBytes) >= kOffsetEnd - std::min(startOffset, kOffsetEnd)) {
        throw TrustedViewStoreError::limitExceeded("write offset");
    }
    // Chunks have to join without hole or overlap: a start of 4096 with 1000 bytes covered
    // requires offset 5096.
    if (chunk.offset != startOffset + static_cast<std::uint64_t>(coveredBytes)) {
        throw TrustedViewStoreError::conflict("write chunk offset");
    }
    const auto length = static_cast<std::uint64_t>(chunk.bytes.size());
    // Compared by subtraction, which cannot overflow as coveredBytes is not negative here; it
    // makes the conversion and the sum that follow fit a signed integer.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - coveredBytes)) {
        throw TrustedViewStoreError::limitExceeded("write assembly bytes");
    }
    const std::int64_t covered = coveredBytes + static_cast<std::int64_t>(length);
    // A complete assembly takes no further chunk, not even an empty final
    // one, so only its last chunk is ever final.
    const bool complete = nextChunkIndex > 0 && coveredBytes == totalBytes;
    // The final flag must be set exactly when the chunk reaches the total. With 6 of 10 bytes
    // covered, 4 more must be final, 3 more must not be, and 5 are refused. An empty write still
    // takes one chunk: at index 0 the assembly does not count as complete, so an empty final chunk
    // passes.
    if (complete || covered > totalBytes || chunk.finalChunk != (covered == totalBytes)) {
        throw TrustedViewStoreError::conflict("write chunk completion");
    }
    // The state file grows by a digest with every chunk and is read back with
    // a fixed bound: a chunk after which it would not fit could be accepted,
    // but its assembly could never be read again.
    // Measured as encoded, digest and hash as 64 characters each, without
    // encoding the whole state.
    const std::string digestShaped(64, '0');
    // The index and the covered bytes are those after this chunk, since both may gain a digit.
    // Only the length of the placeholder matters: it adds 66 characters with its quotes, and a
    // comma if another digest precedes it. A state of exactly the bound is still accepted.
    if (encodedStateLength(*this, nextChunkIndex + 1, covered, &digestShaped, digestShaped) >
        static_cast<std::uint64_t>(TrustedWriteAssemblyState::fileReadBound)) {
        throw TrustedViewStoreError::limitExceeded("write assembly chunks");
    }
    return TrustedWriteAssemblyChunkPlacement::next;
}

// Returns the state after one more chunk and leaves this one as it was. It checks nothing, so
// placement must have answered next for the chunk before. The result has no hash until sealing
// gives it one.
TrustedWriteAssemblyStateIdentity TrustedWriteAssemblyStateIdentity::appending(
    const TrustedWriteAssemblyPersistedChunk& chunk) const {
    TrustedWriteAssemblyStateIdentity next = *this;
    // Digest list, next index and covered bytes move together; validate refuses a state whose
    // digest count differs from its next index.
    next.chunkDigests.push_back(chunk.chunkDigest);
    next.nextChunkIndex += 1;
    next.coveredBytes += static_cast<std::int64_t>(chunk.bytes.size());
    return next;
}

// --- State -------------------------------------------------------------------

Json TrustedWriteAssemblyState::toJson() const {
    // The hash stands beside the identity and not inside it, so it can be computed over the
    // identity without covering itself.
    return Json{{"identity", identity.toJson()}, {"stateHash", stateHash}};
}

void TrustedWriteAssemblyState::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.key("identity");
    identity.writeCanonical(writer);
    writer.key("stateHash");
    writer.string(stateHash);
    writer.endObject();
}

// Takes the hash as written without recomputing it; validate compares it with the identity's
// digest.
bool TrustedWriteAssemblyState::readCanonical(TrustedCanonicalReader& reader, TrustedWriteAssemblyState& state) {
    return reader.beginObject() && reader.key("identity") &&
           TrustedWriteAssemblyStateIdentity::readCanonical(reader, state.identity) && reader.key("stateHash") &&
           reader.string(state.stateHash) && reader.endObject();
}

TrustedWriteAssemblyState TrustedWriteAssemblyState::fromJson(const JsonView& view) {
    TrustedWriteAssemblyState state;
    state.identity = TrustedWriteAssemblyStateIdentity::fromJson(view.at("identity"));
    state.stateHash = view.string("stateHash");
    return state;
}

// Pairs an identity with its digest. An identity changed afterwards no longer matches its hash and
// has to be sealed again.
TrustedWriteAssemblyState TrustedWriteAssemblyState::sealing(TrustedWriteAssemblyStateIdentity identity) {
    TrustedWriteAssemblyState state;
    // Taken before the move on the next line, which leaves the parameter without dependable
    // content.
    state.stateHash = identity.digest();
    state.identity = std::move(identity);
    return state;
}

// Gives the length of the encoded state without encoding it. The hash is a parameter because just
// its length counts, so a size can be asked for before the identity is sealed.
std::uint64_t TrustedWriteAssemblyState::encodedSize(const TrustedWriteAssemblyStateIdentity& identity,
                                                     std::string_view stateHash) {
    // Passes the identity's own counters and no further digest, where placement passes those of
    // the state to come.
    return encodedStateLength(identity, identity.nextChunkIndex, identity.coveredBytes, nullptr, stateHash);
}

// Checks a stored state against itself, its checkout and the limits, without looking at chunk
// files. All failures are reported as a corrupt store, since the values come from the store and
// not from a request.
void TrustedWriteAssemblyState::validate(const std::string& checkoutID, const TrustedViewStoreLimits& limits) const {
    const auto& s = identity;
    int owners = 0;
    // The order matters: nextChunkIndex is known not to be negative before it is compared as
    // unsigned, and the digest, the costly part, is computed only when the other conditions hold.
    const bool ok = s.checkoutID == checkoutID && s.version == TrustedWriteAssemblyStateIdentity::schemaVersion &&
                    ownerFieldsAgree(s, owners) && s.nextChunkIndex >= 0 &&
                    s.nextChunkIndex <= limits.maximumOverlayOperations && s.coveredBytes >= 0 &&
                    s.coveredBytes <= s.totalBytes && s.totalBytes <= limits.maximumObjectBytes &&
                    static_cast<std::uint64_t>(s.chunkDigests.size()) == static_cast<std::uint64_t>(s.nextChunkIndex) &&
                    stateHash == s.digest();
    if (!ok) {
        throw TrustedViewStoreError::corruptStore("write assembly state");
    }
    // With no owner field present there is no token or lifetime to check. Beyond this point all
    // four are set, since ownerFieldsAgree admits 0 or 4, so they can be dereferenced.
    if (owners == 0) {
        return;
    }
    // validateToken reports a bad token as its own kind of store error; it is replaced here
    // because a bad token in a stored state means a damaged store.
    try {
        TrustedStoreDisk::validateToken(*s.ownerMountID, "write owner mount", 160);
        TrustedStoreDisk::validateToken(*s.ownerLeaseID, "write owner lease", 160);
    } catch (const TrustedViewStoreError&) {
        throw TrustedViewStoreError::corruptStore("write assembly owner");
    }
    const std::int64_t created = *s.createdAtMilliseconds;
    const std::int64_t expires = *s.expiresAtMilliseconds;
    // The tests run left to right, so the subtraction sees 0 <= created < expires and cannot
    // overflow. Equal times are refused, while a lifetime of exactly the limit passes.
    if (created < 0 || expires <= created || expires - created > limits.maximumWriteAssemblyLifetimeMilliseconds) {
        throw TrustedViewStoreError::corruptStore("write assembly lifetime");
    }
}

// Reports the last recorded chunk, one below the next index: after three chunks it gives 2. A
// state fresh from initial would give one below its starting index, so a receipt makes sense after
// the first appending.
TrustedProjectionWriteAssemblyReceipt TrustedWriteAssemblyState::receipt() const {
    return {identity.assemblyID, identity.nextChunkIndex - 1, identity.coveredBytes == identity.totalBytes,
            identity.startOffset, identity.totalBytes};
}

// --- Persisted chunk ---------------------------------------------------------

Json TrustedWriteAssemblyPersistedChunk::toJson() const {
    // The bytes are carried as Base64 because JSON strings hold text, not arbitrary bytes.
    return Json{{"version", version},
                {"chunkIndex", chunkIndex},
                {"offset", offset},
                {"totalBytes", totalBytes},
                {"bytes", platform::encoding::base64Encode(bytes)},
                {"finalChunk", finalChunk},
                {"chunkDigest", chunkDigest}};
}

// Writes the keys in ascending byte order, which readCanonical follows. encodedSize counts exactly
// this layout, so a change here has to be made there too.
void TrustedWriteAssemblyPersistedChunk::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.key("bytes");
    writer.string(platform::encoding::base64Encode(bytes));
    writer.key("chunkDigest");
    writer.string(chunkDigest);
    writer.key("chunkIndex");
    writer.integer(chunkIndex);
    writer.key("finalChunk");
    writer.boolean(finalChunk);
    writer.key("offset");
    writer.unsignedInteger(offset);
    writer.key("totalBytes");
    writer.integer(totalBytes);
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

bool TrustedWriteAssemblyPersistedChunk::readCanonical(TrustedCanonicalReader& reader,
                                                       TrustedWriteAssemblyPersistedChunk& chunk) {
    // "bytes" sorts first, so the encoded text is read and decoded before the smaller members are
    // looked at.
    std::string encoded;
    if (!(reader.beginObject() && reader.key("bytes") && reader.string(encoded))) {
        return false;
    }
    // Standard Base64 with padding, as the general reader takes it (the
    // decoder refuses unused bits set, so the text is the bytes' own; the
    // comparison every quick read ends with would refuse any other).
    auto decoded = platform::encoding::tryBase64Decode(encoded);
    // Marks the reader as failed, so text that is well-formed JSON but not valid Base64 ends the
    // read like a syntax error.
    if (!decoded) {
        return reader.fail();
    }
    chunk.bytes = std::move(*decoded);
    return reader.key("chunkDigest") && reader.string(chunk.chunkDigest) && reader.key("chunkIndex") &&
           reader.integer(chunk.chunkIndex) && reader.key("finalChunk") && reader.boolean(chunk.finalChunk) &&
           reader.key("offset") && reader.unsignedInteger(chunk.offset) && reader.key("totalBytes") &&
           reader.integer(chunk.totalBytes) && reader.key("version") && reader.integer(chunk.version) &&
           reader.endObject();
}

TrustedWriteAssemblyPersistedChunk TrustedWriteAssemblyPersistedChunk::fromJson(const JsonView& view) {
    TrustedWriteAssemblyPersistedChunk chunk;
    chunk.version = view.int64("version");
    chunk.chunkIndex = view.int64("chunkIndex");
    chunk.offset = view.uint64("offset");
    chunk.totalBytes = view.int64("totalBytes");
    // The view is kept because its path goes into the error, which then points at the member at
    // fault.
    const JsonView bytes = view.at("bytes");
    auto decoded = platform::encoding::tryBase64Decode(bytes.asString());
    if (!decoded) {
        throw platform::json::JsonError(platform::json::JsonError::Case::wrongType, bytes.path(),
                                        "not standard Base64 with padding");
    }
    chunk.bytes = std::move(*decoded);
    chunk.finalChunk = view.boolean("finalChunk");
    chunk.chunkDigest = view.string("chunkDigest");
    return chunk;
}

// Makes the record that is stored for an arriving chunk, with the digest taken over the raw bytes
// and not over their Base64 text. This is the value that appending adds to the state's digest
// list.
TrustedWriteAssemblyPersistedChunk TrustedWriteAssemblyPersistedChunk::of(
    const TrustedProjectionWriteAssemblyChunk& chunk) {
    // Filled by position, so the order has to follow the declaration of the fields.
    return {schemaVersion,
            chunk.chunkIndex,
            chunk.offset,
            chunk.totalBytes,
            chunk.bytes,
            chunk.finalChunk,
            TrustedCanonical::hash(ByteView(chunk.bytes))};
}

// Writes the index as sixteen lowercase hexadecimal digits with leading zeros, so names sort in
// chunk order: index 10 gives "chunk-000000000000000a.json". chunkIndexOfFileName accepts exactly
// this form, so the two have to change together.
std::string TrustedWriteAssemblyPersistedChunk::fileName(std::int64_t chunkIndex) {
    // A name takes 27 characters and a terminating zero, which fits.
    char name[32];
    std::snprintf(name, sizeof name, "chunk-%016llx.json", static_cast<unsigned long long>(chunkIndex));
    return name;
}

std::int64_t TrustedWriteAssemblyPersistedChunk::fileReadBound(const TrustedViewStoreLimits& limits) {
    return limits.maximumReadBytes + fileReadAllowance;
}

// Computes the length of what writeCanonical would write, without the bytes themselves. The fixed
// text is summed from string literals, less one for each literal's terminating zero, and comes to
// 92 characters. Four bytes at index 0 and offset 0, final, with total 4 and version 1, take 92 +
// 8 + 64 + 1 + 4 + 1 + 1 + 1 = 172.
std::uint64_t TrustedWriteAssemblyPersistedChunk::encodedSize(std::int64_t version, std::int64_t chunkIndex,
                                                              std::uint64_t offset, std::int64_t totalBytes,
                                                              std::uint64_t byteCount, bool finalChunk) {
    // {"bytes":"…","chunkDigest":"…","chunkIndex":…,"finalChunk":…,"offset":…,"totalBytes":…,"version":…}
    constexpr std::uint64_t kPunctuation = sizeof R"({"bytes":")" - 1 + sizeof R"(","chunkDigest":")" - 1 +
                                           sizeof R"(","chunkIndex":)" - 1 + sizeof R"(,"finalChunk":)" - 1 +
                                           sizeof R"(,"offset":)" - 1 + sizeof R"(,"totalBytes":)" - 1 +
                                           sizeof R"(,"version":)" - 1 + sizeof "}" - 1;
    // A digest is counted as 64 characters, the same length placement assumes for the state file.
    constexpr std::uint64_t kDigest = 64;
    // Three bytes become four characters and a started group is padded to four: 4 bytes give 8
    // characters, 0 bytes give none.
    const std::uint64_t base64 = (byteCount / 3 + (byteCount % 3 != 0 ? 1 : 0)) * 4;
    // The 4 and 5 are the lengths of "true" and "false".
    return kPunctuation + base64 + kDigest + decimalLength(chunkIndex) + (finalChunk ? 4 : 5) + decimalDigits(offset) +
           decimalLength(totalBytes) + decimalLength(version);
}

// Checks what a chunk file can show on its own: its version, the index its name promises, the
// limits, and its bytes against its digest. Offset and final flag need the state and are compared
// in validateWriteAssemblyDirectory.
void TrustedWriteAssemblyPersistedChunk::validate(std::int64_t expectedIndex,
                                                  const TrustedViewStoreLimits& limits) const {
    // The size is compared before the hash, so bytes above the limit are refused without being
    // hashed.
    const bool ok = version == schemaVersion && chunkIndex == expectedIndex && totalBytes >= 0 &&
                    totalBytes <= limits.maximumObjectBytes &&
                    static_cast<std::uint64_t>(bytes.size()) <= static_cast<std::uint64_t>(limits.maximumReadBytes) &&
                    chunkDigest == TrustedCanonical::hash(ByteView(bytes));
    if (!ok) {
        throw TrustedViewStoreError::corruptStore("write assembly chunk");
    }
}

// Builds the record the arriving chunk would have been stored as and compares the two whole. A
// resend with the same bytes but another offset, total or final flag is therefore refused as well.
void TrustedWriteAssemblyPersistedChunk::requireReplayOf(const TrustedProjectionWriteAssemblyChunk& chunk) const {
    if (!(*this == of(chunk))) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::requestReplayMismatch);
    }
}

// --- Assembly directory ------------------------------------------------------

void validateWriteAssemblyDirectory(const std::string& directoryName, const TrustedWriteAssemblyState& state,
                                    const std::vector<std::string>& entryNames,
                                    const TrustedWriteAssemblyChunkReader& readChunk, const std::string& checkoutID,
                                    const TrustedViewStoreLimits& limits) {
    // Has to come first: the loop indexes chunkDigests by chunk, which is within range because a
    // checked state holds as many digests as its next index says.
    state.validate(checkoutID, limits);
    const auto& s = state.identity;
    // The directory is named by the assembly ID, so a state moved into another directory is
    // refused even if its hash is right.
    if (s.assemblyID != directoryName) {
        throw TrustedViewStoreError::corruptStore("write assembly identity");
    }
    // Offset and total run along with the loop: one is the place where the next chunk must start,
    // the other the bytes seen so far.
    std::uint64_t offset = s.startOffset;
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < s.nextChunkIndex; ++i) {
        // Chunks are read one at a time and dropped at the end of each round, so memory holds one
        // chunk's bytes and not the whole write.
        const auto chunk = readChunk(i);
        chunk.validate(i, limits);
        // Where chunk i must start: the start offset and the bytes before it.
        if (offset >= kOffsetEnd) {
            throw TrustedViewStoreError::limitExceeded("write offset");
        }
        const bool last = i + 1 == s.nextChunkIndex;
        // With a start of 100 and chunks of 40 and 30 bytes, the offsets must be 100 and 140. The
        // final flag may be set on the last recorded chunk alone, and there only if the state
        // covers the total; an unfinished assembly has none. Comparing digests ties the file to
        // the state, as a swapped file could still match its own digest.
        const bool follows = chunk.offset == offset && chunk.totalBytes == s.totalBytes &&
                             chunk.finalChunk == (last && s.coveredBytes == s.totalBytes) &&
                             chunk.chunkDigest == s.chunkDigests[static_cast<std::size_t>(i)];
        if (!follows) {
            throw TrustedViewStoreError::corruptStore("write assembly sequence");
        }
        const auto length = static_cast<std::uint64_t>(chunk.bytes.size());
        // Tested by subtraction before adding, so the signed total cannot overflow.
        if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - total)) {
            throw TrustedViewStoreError::limitExceeded("write assembly bytes");
        }
        total += static_cast<std::int64_t>(length);
        // The offset is below the end here, so the subtraction cannot wrap, and the sum that
        // follows stays below 2^63.
        if (length >= kOffsetEnd - offset) {
            throw TrustedViewStoreError::limitExceeded("write offset");
        }
        offset += length;
    }

    // Passes the reader on, so a chunk that was published but not yet recorded is read and checked
    // too. Its bytes do not enter the total.
    requireWriteAssemblyNames(state, entryNames, &readChunk, limits);
    // The recorded chunks must add up to exactly what the state claims to cover.
    if (total != s.coveredBytes) {
        throw TrustedViewStoreError::corruptStore("write assembly inventory");
    }
}

void validateWriteAssemblyInventory(const std::string& directoryName, const TrustedWriteAssemblyState& state,
                                    const std::vector<std::string>& entryNames, const std::string& checkoutID,
                                    const TrustedViewStoreLimits& limits) {
    // The check without chunk files: the state vouches for itself and the directory listing must
    // fit it, but the chunks' contents stay unread.
    state.validate(checkoutID, limits);
    if (state.identity.assemblyID != directoryName) {
        throw TrustedViewStoreError::corruptStore("write assembly identity");
    }
    // Null stands for no reader, so an unrecorded next chunk is accepted by its name alone.
    requireWriteAssemblyNames(state, entryNames, nullptr, limits);
}

void requireWriteAssemblyNames(const TrustedWriteAssemblyState& state, const std::vector<std::string>& entryNames,
                               const TrustedWriteAssemblyChunkReader* readExtraChunk,
                               const TrustedViewStoreLimits& limits) {
    requireWriteAssemblyNames(state.identity.nextChunkIndex, entryNames, readExtraChunk, limits);
}

// Requires a listing to hold the state file and the chunk files 0 up to nextChunkIndex, each once,
// with one further chunk of the next index allowed. The listing may be in any order.
void requireWriteAssemblyNames(std::int64_t nextChunkIndex, const std::vector<std::string>& entryNames,
                               const TrustedWriteAssemblyChunkReader* readExtraChunk,
                               const TrustedViewStoreLimits& limits) {
    // A checked state never has a negative count; nothing can match one.
    if (nextChunkIndex < 0) {
        throw TrustedViewStoreError::corruptStore("write assembly inventory");
    }
    // "state.json" and one file per recorded chunk.
    const auto recorded = static_cast<std::uint64_t>(nextChunkIndex);
    bool extra = false;
    // With 3 recorded chunks, 4 entries are the normal case, 5 are allowed if one is the file of
    // index 3, and 6 are refused. Too few entries pass on to the last check.
    if (entryNames.size() > recorded + 1) {
        // At most one chunk published before its state was updated; a second
        // unrecorded entry, or one of another name, is an orphan.
        const std::string next = TrustedWriteAssemblyPersistedChunk::fileName(nextChunkIndex);
        if (entryNames.size() != recorded + 2 ||
            std::find(entryNames.begin(), entryNames.end(), next) == entryNames.end()) {
            throw TrustedViewStoreError::corruptStore("write assembly orphan");
        }
        if (readExtraChunk != nullptr) {
            (*readExtraChunk)(nextChunkIndex).validate(nextChunkIndex, limits);
        }
        extra = true;
    }
    // Chunk files of the indices below `accepted`, each once, and the state:
    // slot `accepted` stands for "state.json".
    const std::uint64_t accepted = recorded + (extra ? 1 : 0);
    // One slot for each accepted chunk and one for the state, so duplicates are found in a single
    // pass without sorting.
    std::vector<bool> seen(static_cast<std::size_t>(accepted) + 1, false);
    for (const auto& name : entryNames) {
        std::uint64_t slot = accepted;
        if (name != TrustedWriteAssemblyState::fileName) {
            const auto index = chunkIndexOfFileName(name);
            // Refuses names that are not chunk files and indices beyond the accepted ones, which
            // also keeps the slot inside the vector.
            if (!index || *index >= accepted) {
                throw TrustedViewStoreError::corruptStore("write assembly inventory");
            }
            slot = *index;
        }
        // Catches a name listed twice, which could otherwise make up for a missing file in the
        // final count.
        if (seen[static_cast<std::size_t>(slot)]) {
            throw TrustedViewStoreError::corruptStore("write assembly inventory");
        }
        seen[static_cast<std::size_t>(slot)] = true;
    }
    // The entries fill different slots by now, so an equal count means that no slot is empty. With
    // 2 recorded chunks, a listing of the state and chunk 0 fills two slots where three are
    // needed.
    if (entryNames.size() != accepted + 1) {
        throw TrustedViewStoreError::corruptStore("write assembly inventory");
    }
}

// --- Summary -----------------------------------------------------------------

TrustedWriteAssemblySummary TrustedWriteAssemblySummary::of(const TrustedWriteAssemblyState& state) {
    const auto& s = state.identity;
    // Filled by position like the receipt, so the order is bound to the declaration. The next
    // index serves as the number of recorded chunks.
    return {s.assemblyID,
            s.ownerMountID,
            s.ownerLeaseID,
            s.createdAtMilliseconds,
            s.expiresAtMilliseconds,
            s.totalBytes,
            s.nextChunkIndex};
}

// --- Chunked content mutation request ----------------------------------------

Json ChunkedContentMutationRequestIdentity::toJson() const {
    // Here the key is "logicalId", while the assembly state writes "logicalID"; the two encodings
    // are hashed separately and their spellings cannot be exchanged.
    Json object{{"version", version},
                {"requestId", requestID},
                {"view", view.toJson()},
                {"logicalId", logicalID},
                {"expectedItemVersion", expectedItemVersion},
                {"operation", operation},
                {"targetLength", targetLength},
                {"metadata", metadata.toJson()}};
    // A request without an assembly has neither key. When both are present, the digest binds the
    // request to one exact state, since the state hash covers the chunk digests.
    putOptional(object, "assemblyId", assemblyID);
    putOptional(object, "assemblyStateHash", assemblyStateHash);
    return object;
}

ChunkedContentMutationRequestIdentity ChunkedContentMutationRequestIdentity::fromJson(const JsonView& view) {
    ChunkedContentMutationRequestIdentity identity;
    identity.version = view.int64("version");
    identity.requestID = view.string("requestId");
    identity.view = TrustedProjectionViewCoordinate::fromJson(view.at("view"));
    identity.logicalID = view.string("logicalId");
    identity.expectedItemVersion = view.string("expectedItemVersion");
    identity.operation = view.string("operation");
    identity.targetLength = view.int64("targetLength");
    // Each is read as optional on its own, so one without the other is decoded as it stands.
    identity.assemblyID = view.optionalString("assemblyId");
    identity.assemblyStateHash = view.optionalString("assemblyStateHash");
    identity.metadata = TrustedNodeMetadata::fromJson(view.at("metadata"));
    return identity;
}

std::string ChunkedContentMutationRequestIdentity::digest() const {
    return TrustedCanonical::digest(*this);
}

}  // namespace orvel::trusted_core::internal
