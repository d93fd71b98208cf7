// Hands back to the view store what a caller may hold on to between calls,
// chosen by the input's top-level key, and checks what acceptance makes of it.
//
// {"cursor":{…},"viewHash":…,"parentLogicalID":…}: an enumeration cursor is
// handed back for the listing of that directory in that view (the cursor's own
// view and directory when the two are left out). A decoding refusal must be a
// platform::json::JsonError, and a decoded cursor must read back equal from
// its own canonical bytes. Acceptance may only refuse with one of its shape
// reasons or the cursor mismatch; an accepted cursor must name the requested
// view and directory and carry the SHA-256 of its identity's bytes written
// here plainly. The same four fields with a freshly made hash must meet the
// same shape refusal, or else be accepted for their own view and directory.
//
// {"chunk":{…},"limits":…,"now":…}: a staged write chunk with the store's read
// limit and clock goes through chunk acceptance. A decoding refusal must be a
// platform::json::JsonError, an acceptance refusal an invalidInput or the
// limitExceeded "write offset" or "write chunk bytes" of the view store. An
// accepted chunk must give a chunk file that fits the chunk file read bound,
// is exactly as long as computed, reads back equal and passes the stored
// chunk checks; as the first chunk of an assembly it must start the new state
// (or be refused by its completion or the state file bound), whose file then
// passes the stored state checks.
//
// A document with both keys is taken as a cursor.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/EncodingError.hpp"
#include "Platform/Json/JsonError.hpp"

namespace {

using namespace orvel::trusted_core;
using Cursor = TrustedProjectionEnumerationCursor;
using internal::TrustedWriteAssemblyChunkPlacement;
using internal::TrustedWriteAssemblyPersistedChunk;
using internal::TrustedWriteAssemblyState;
using internal::TrustedWriteAssemblyStateIdentity;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_cursor_chunk_acceptance: %s: %.*s\n", what,
                 static_cast<int>(input.size() > 2000 ? 2000 : input.size()), input.data());
    std::abort();
}

// Enumeration cursors.

// "ok" or the rendered refusal; anything but a view-store error is a finding.
std::string acceptance(const Cursor& cursor, std::string_view viewHash, std::string_view parentLogicalID,
                       std::string_view input) {
    try {
        cursor.accept(viewHash, parentLogicalID);
        return "ok";
    } catch (const TrustedViewStoreError& error) {
        return error.rendered();
    } catch (const std::exception& error) {
        finding(error.what(), input);
    }
}

const std::string kMismatch = "conflict(\"projection enumeration cursor mismatch\")";
const std::string kHashShape = "invalidInput(\"cursor hash\")";

const std::set<std::string>& shapeRefusals() {
    static const std::set<std::string> refusals = {
        "invalidInput(\"cursor view hash\")", "invalidInput(\"cursor parent logical id\")",
        "invalidInput(\"node name\")", "invalidInput(\"cursor logical id\")", kHashShape};
    return refusals;
}

// The cursor hash from the identity's keys and values, written out here.
std::string plainCursorHash(const Cursor& cursor) {
    const Json identity{{"lastLogicalId", cursor.lastLogicalID},
                        {"lastName", cursor.lastName},
                        {"parentLogicalId", cursor.parentLogicalID},
                        {"version", 1},
                        {"viewHash", cursor.viewHash}};
    return TrustedCanonical::hash(TrustedCanonical::encodeJson(identity));
}

// {"cursor":{…},"viewHash":…,"parentLogicalID":…}
void cursorAcceptance(const JsonView& root, std::string_view input) {
    Cursor cursor;
    std::string viewHash;
    std::string parentLogicalID;
    try {
        cursor = Cursor::fromJson(root.at("cursor"));
        viewHash = root.optionalString("viewHash").value_or(cursor.viewHash);
        parentLogicalID = root.optionalString("parentLogicalID").value_or(cursor.parentLogicalID);
    } catch (const orvel::platform::json::JsonError&) {
        return;
    } catch (const std::bad_alloc&) {
        return;
    } catch (const std::exception& error) {
        finding(error.what(), input);
    }

    try {
        const std::string text = TrustedCanonical::encode(cursor);
        const Cursor again = TrustedCanonical::decode<Cursor>(text);
        if (!(again == cursor) || TrustedCanonical::encode(again) != text) finding("round trip", input);
    } catch (const std::exception& error) {
        finding(error.what(), input);
    }

    const std::string outcome = acceptance(cursor, viewHash, parentLogicalID, input);
    if (outcome == "ok") {
        if (cursor.viewHash != viewHash || cursor.parentLogicalID != parentLogicalID ||
            cursor.cursorHash != plainCursorHash(cursor)) {
            finding("accepted a cursor of another listing", input);
        }
        if (acceptance(cursor, viewHash, parentLogicalID + "x", input) != kMismatch) {
            finding("accepted for another directory", input);
        }
    } else if (outcome != kMismatch && shapeRefusals().count(outcome) == 0) {
        finding("unexpected refusal", input);
    }

    const Cursor remade = Cursor::after(cursor.viewHash, cursor.parentLogicalID, cursor.lastName, cursor.lastLogicalID);
    if (remade.cursorHash != plainCursorHash(cursor)) finding("cursor hash differs from its identity's", input);
    const std::string remadeOutcome = acceptance(remade, remade.viewHash, remade.parentLogicalID, input);
    const bool shapeRefused = outcome != "ok" && outcome != kMismatch && outcome != kHashShape;
    if (shapeRefused ? remadeOutcome != outcome : remadeOutcome != "ok") {
        finding("a remade cursor is judged otherwise", input);
    }
}

// Staged write chunks.

// Large chunks come from a count and a fill byte rather than from the input,
// so that the read bound is reached without megabytes of input.
constexpr std::uint64_t kLargestGeneratedChunk = 5000000;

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
    if (const auto count = view.optionalUInt64("byteCount", kLargestGeneratedChunk)) {
        const auto fill = static_cast<std::uint8_t>(view.optionalUInt64("fill", 255).value_or(0));
        chunk.bytes.assign(static_cast<std::size_t>(*count), fill);
    } else {
        chunk.bytes = orvel::platform::encoding::base64Decode(view.string("bytes"));
    }
    chunk.finalChunk = view.boolean("finalChunk");
    return chunk;
}

TrustedViewStoreLimits decodeLimits(const JsonView& root) {
    TrustedViewStoreLimits limits = root.optionalString("limits").value_or("production") == "canonical"
                                        ? TrustedViewStoreLimits::canonicalVector()
                                        : TrustedViewStoreLimits::production();
    if (const auto readBytes =
            root.optionalInt64("maximumReadBytes", 1, TrustedViewStoreLimits::fixedD3MaximumObjectBytes)) {
        limits.maximumReadBytes = *readBytes;
    }
    return limits;
}

const std::set<std::string> kInvalidInputReasons = {
    "write recovery identity", "write scope binding",     "projection view hash", "projection generation id",
    "projection route hash",   "write mutation id",       "write logical id",     "write handle id",
    "write open id",           "write base version",      "write assembly owner", "write owner mount",
    "write owner lease",       "write assembly lifetime", "write chunk",
};

void checkAccepted(const TrustedProjectionWriteAssemblyChunk& chunk, const TrustedViewStoreLimits& limits,
                   std::string_view input) {
    const auto file = TrustedWriteAssemblyPersistedChunk::of(chunk);
    const std::string bytes = TrustedCanonical::encode(file);
    if (static_cast<std::int64_t>(bytes.size()) > TrustedWriteAssemblyPersistedChunk::fileReadBound(limits)) {
        finding("accepted chunk's file exceeds the read bound", input);
    }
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
    if (chunk.chunkIndex != 0) return;

    const std::string assembly =
        internal::TrustedWriteAssemblyLocator::assemblyID("c", chunk.recoveryIdentityHash, chunk.mutationID);
    const auto initial = TrustedWriteAssemblyStateIdentity::initial("c", assembly, chunk);
    try {
        if (initial.placement("c", assembly, chunk) != TrustedWriteAssemblyChunkPlacement::next) {
            finding("first chunk is not the next one", input);
        }
    } catch (const TrustedViewStoreError& error) {
        const bool expected =
            (error.errorCase() == TrustedViewStoreError::Case::conflict && error.text() == "write chunk completion") ||
            (error.errorCase() == TrustedViewStoreError::Case::limitExceeded && error.text() == "write assembly chunks");
        if (!expected) finding("first chunk refused other than by its completion or the state file bound", input);
        return;
    }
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

// {"chunk":{…},"limits":…,"now":…}
void chunkAcceptance(const JsonView& root, std::string_view input) {
    TrustedProjectionWriteAssemblyChunk chunk;
    TrustedViewStoreLimits limits;
    std::int64_t now = 0;
    try {
        chunk = decodeChunk(root.at("chunk"));
        limits = decodeLimits(root);
        now = root.optionalInt64("now").value_or(0);
    } catch (const orvel::platform::json::JsonError&) {
        return;
    } catch (const orvel::platform::encoding::EncodingError&) {
        return;
    }
    try {
        chunk.validate(limits, now);
    } catch (const TrustedViewStoreError& error) {
        const bool typed =
            (error.errorCase() == TrustedViewStoreError::Case::invalidInput &&
             kInvalidInputReasons.count(error.text()) != 0) ||
            (error.errorCase() == TrustedViewStoreError::Case::limitExceeded &&
             (error.text() == "write offset" || error.text() == "write chunk bytes"));
        if (!typed) finding("untyped refusal", input);
        return;
    }
    checkAccepted(chunk, limits, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Json document;
    try {
        document = orvel::platform::json::parseStrict(input);
    } catch (const orvel::platform::json::JsonError&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const JsonView root(document);
    if (!root.isObject()) return 0;
    if (root.has("cursor")) {
        cursorAcceptance(root, input);
    } else if (root.has("chunk")) {
        chunkAcceptance(root, input);
    }
    return 0;
}
