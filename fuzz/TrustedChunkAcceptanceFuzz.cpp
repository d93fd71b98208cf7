// Decodes arbitrary bytes as {"chunk":{…},"limits":…,"now":…}, a staged write
// chunk with the store's read limit and clock, and runs chunk acceptance. A
// decoding refusal must be a platform::json::JsonError, an acceptance refusal
// an invalidInput or the limitExceeded "write offset" of the view store. An
// accepted chunk must give a chunk file that fits the chunk file read bound,
// is exactly as long as computed, reads back equal and passes the stored
// chunk checks; as the first chunk of an assembly it must start the new state
// (or be refused by its completion or the state file bound), whose file then
// passes the stored state checks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/EncodingError.hpp"
#include "Platform/Json/JsonError.hpp"

namespace {

using namespace orvel::trusted_core;
using internal::TrustedWriteAssemblyChunkPlacement;
using internal::TrustedWriteAssemblyPersistedChunk;
using internal::TrustedWriteAssemblyState;
using internal::TrustedWriteAssemblyStateIdentity;

// Prints at most the first 2000 bytes of the input, since a generated report could otherwise be
// huge. The precision in "%.*s" also bounds the read, because fuzz input carries no terminating
// zero; a zero byte inside the input ends the printed text early. It aborts instead of throwing,
// so a call made inside a try block cannot be swallowed by the catch that follows.
[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_chunk_acceptance: %s: %.*s\n", what,
                 static_cast<int>(input.size() > 2000 ? 2000 : input.size()), input.data());
    std::abort();
}

// Large chunks come from a count and a fill byte rather than from the input,
// so that the read bound is reached without megabytes of input.
constexpr std::uint64_t kLargestGeneratedChunk = 5000000;

// Reads the fields only; whether their values make an acceptable chunk is left to validate() in
// the entry point. A refusal here leaves as a JsonError or, from the base64 text, an
// EncodingError, and the caller ends the input quietly on both.
TrustedProjectionWriteAssemblyChunk decodeChunk(const JsonView& view) {
    TrustedProjectionWriteAssemblyChunk chunk;
    chunk.recoveryIdentityHash = view.string("recoveryIdentityHash");
    chunk.scopeBindingHash = view.string("scopeBindingHash");
    chunk.ownerMountID = view.optionalString("ownerMountID");
    chunk.ownerLeaseID = view.optionalString("ownerLeaseID");
    chunk.createdAtMilliseconds = view.optionalInt64("createdAtMilliseconds");
    chunk.expiresAtMilliseconds = view.optionalInt64("expiresAtMilliseconds");
    chunk.view = TrustedProjectionViewCoordinate::fromJson(view.at("view"));
    chunk.mutationID = view.string("mutationID");
    chunk.logicalID = view.string("logicalID");
    chunk.handleID = view.string("handleID");
    chunk.openID = view.optionalString("openID");
    chunk.inode = view.uint64("inode");
    chunk.baseItemVersion = view.string("baseItemVersion");
    chunk.offset = view.uint64("offset");
    chunk.totalBytes = view.int64("totalBytes");
    chunk.chunkIndex = view.int64("chunkIndex");
    // When "byteCount" is present it wins and "bytes" is not looked at. For example "byteCount":3
    // with "fill":7 gives the bytes 7, 7, 7, and without "fill" three zero bytes. The bound of 255
    // on "fill" keeps the narrowing cast from losing anything.
    if (const auto count = view.optionalUInt64("byteCount", kLargestGeneratedChunk)) {
        const auto fill = static_cast<std::uint8_t>(view.optionalUInt64("fill", 255).value_or(0));
        chunk.bytes.assign(static_cast<std::size_t>(*count), fill);
    } else {
        chunk.bytes = orvel::platform::encoding::base64Decode(view.string("bytes"));
    }
    chunk.finalChunk = view.boolean("finalChunk");
    return chunk;
}

// Only the exact text "canonical" selects the canonical limits; a missing "limits" or any other
// string falls back to the production ones.
TrustedViewStoreLimits decodeLimits(const JsonView& root) {
    TrustedViewStoreLimits limits = root.optionalString("limits").value_or("production") == "canonical"
                                        ? TrustedViewStoreLimits::canonicalVector()
                                        : TrustedViewStoreLimits::production();
    // The override lets an input move the read limit close to its own chunk size, so both sides of
    // the bound can be reached with small chunks.
    if (const auto readBytes =
            root.optionalInt64("maximumReadBytes", 1, TrustedViewStoreLimits::fixedD3MaximumObjectBytes)) {
        limits.maximumReadBytes = *readBytes;
    }
    return limits;
}

// These texts are compared exactly with the error's own text, so a reason that chunk validation
// gains or rewords must be changed here too, or the target aborts on an ordinary refusal. "write
// offset" is left out because it is accepted only together with limitExceeded.
const std::set<std::string> kInvalidInputReasons = {
    "write recovery identity", "write scope binding",     "projection view hash", "projection generation id",
    "projection route hash",   "write mutation id",       "write logical id",     "write handle id",
    "write open id",           "write base version",      "write assembly owner", "write owner mount",
    "write owner lease",       "write assembly lifetime", "write chunk",
};

// Expects a chunk that has already passed validate() under the same limits; with other limits the
// bound and the stored checks could fail without a defect.
void checkAccepted(const TrustedProjectionWriteAssemblyChunk& chunk, const TrustedViewStoreLimits& limits,
                   std::string_view input) {
    const auto file = TrustedWriteAssemblyPersistedChunk::of(chunk);
    const std::string bytes = TrustedCanonical::encode(file);
    if (static_cast<std::int64_t>(bytes.size()) > TrustedWriteAssemblyPersistedChunk::fileReadBound(limits)) {
        finding("accepted chunk's file exceeds the read bound", input);
    }
    // The size is computed from the field values and the byte count alone, so it must match the
    // real encoding exactly, not merely bound it.
    if (bytes.size() != TrustedWriteAssemblyPersistedChunk::encodedSize(file.version, file.chunkIndex, file.offset,
                                                                        file.totalBytes, file.bytes.size(),
                                                                        file.finalChunk)) {
        finding("computed chunk file size differs", input);
    }
    if (!(TrustedCanonical::decode<TrustedWriteAssemblyPersistedChunk>(bytes) == file)) {
        finding("chunk file does not read back equal", input);
    }
    try {
        file.validate(chunk.chunkIndex, limits);
    } catch (const TrustedViewStoreError&) {
        finding("accepted chunk's file fails the stored chunk checks", input);
    }
    // A later chunk needs the state left by its predecessors, which a single input does not
    // supply, so the assembly checks run for index 0 only.
    if (chunk.chunkIndex != 0) return;

    // The same "c" goes into the assembly ID, the initial state, the placement and the final state
    // check; they have to agree for the first chunk to be placed.
    const std::string assembly =
        internal::TrustedWriteAssemblyLocator::assemblyID("c", chunk.recoveryIdentityHash, chunk.mutationID);
    const auto initial = TrustedWriteAssemblyStateIdentity::initial("c", assembly, chunk);
    try {
        if (initial.placement("c", assembly, chunk) != TrustedWriteAssemblyChunkPlacement::next) {
            finding("first chunk is not the next one", input);
        }
    } catch (const TrustedViewStoreError& error) {
        // Case and text must both match. Either refusal leaves no state to append to, so the
        // checks end here.
        const bool expected =
            (error.errorCase() == TrustedViewStoreError::Case::conflict && error.text() == "write chunk completion") ||
            (error.errorCase() == TrustedViewStoreError::Case::limitExceeded && error.text() == "write assembly state");
        if (!expected) finding("first chunk refused other than by its completion or the state file bound", input);
        return;
    }
    // The chunk's file record is appended to the identity first and the result is then sealed, so
    // the sealed state covers the first chunk.
    const auto state = TrustedWriteAssemblyState::sealing(initial.appending(file));
    try {
        state.validate("c", limits);
    } catch (const TrustedViewStoreError&) {
        finding("state after the first chunk fails the stored state checks", input);
    }
    if (!(TrustedCanonical::decode<TrustedWriteAssemblyState>(TrustedCanonical::encode(state)) == state)) {
        finding("state does not read back equal", input);
    }
}

}  // namespace

// Decoding, acceptance and the follow-up checks run in separate steps, so a JsonError thrown after
// decoding is not mistaken for malformed input: it escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    TrustedProjectionWriteAssemblyChunk chunk;
    TrustedViewStoreLimits limits;
    std::int64_t now = 0;
    try {
        const Json value = orvel::platform::json::parseStrict(input);
        const JsonView root(value);
        chunk = decodeChunk(root.at("chunk"));
        limits = decodeLimits(root);
        now = root.optionalInt64("now").value_or(0);
    } catch (const orvel::platform::json::JsonError&) {
        return 0;
    } catch (const orvel::platform::encoding::EncodingError&) {
        return 0;
    }
    try {
        chunk.validate(limits, now);
    } catch (const TrustedViewStoreError& error) {
        // An invalidInput with the text "write offset", or a limitExceeded with any other text,
        // counts as a finding.
        const bool typed =
            (error.errorCase() == TrustedViewStoreError::Case::invalidInput &&
             kInvalidInputReasons.count(error.text()) != 0) ||
            (error.errorCase() == TrustedViewStoreError::Case::limitExceeded && error.text() == "write offset");
        if (!typed) finding("untyped refusal", input);
        return 0;
    }
    checkAccepted(chunk, limits, input);
    return 0;
}
