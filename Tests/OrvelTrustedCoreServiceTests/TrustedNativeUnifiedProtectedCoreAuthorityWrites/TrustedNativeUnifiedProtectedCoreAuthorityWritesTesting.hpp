#pragma once

// What the tests of chunked writes and truncation through the composed
// mutation frame share: the chunk and truncate requests and a whole write
// sent as them, an open of a file on the session's lease, and what the
// published view, the journal and the view store then hold.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedTruncatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkPayload.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_writes_tests {

using namespace native_authority_test_support;
using trusted_ipc::TrustedVolumeOpenHandle;
using trusted_ipc::TrustedVolumeOpenMode;
using trusted_ipc::TrustedXPCVolumeWireCodec;
using ChunkPayload = trusted_ipc::TrustedWriteChunkPayload;
using TruncatePayload = trusted_ipc::TrustedTruncatePayload;

constexpr std::size_t kChunkBytes = 2048;

// A chunk of a write of `total` bytes to `handleID`, through `open` when given.
inline Request writeChunk(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                   const std::string& handleID, std::uint64_t offset, const std::string& bytes, std::int64_t total,
                   const std::string& mutationID, std::int64_t chunkIndex, bool finalChunk,
                   const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt) {
    ChunkPayload payload;
    payload.handleID = handleID;
    payload.open = open;
    payload.offset = offset;
    payload.bytes = bytesOf(bytes);
    payload.totalBytes = total;
    std::optional<std::string> openID;
    if (open) openID = open->openID;
    return volume.request(session, Operation::write, TrustedXPCVolumeWireCodec::encode(payload),
                          mutationID + "-chunk-" + std::to_string(chunkIndex), openID, mutationID, chunkIndex,
                          finalChunk);
}

inline Request truncateRequest(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                        const std::string& handleID, std::uint64_t size, const std::string& mutationID,
                        const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt) {
    TruncatePayload payload;
    payload.handleID = handleID;
    payload.open = open;
    payload.size = size;
    std::optional<std::string> openID;
    if (open) openID = open->openID;
    return volume.request(session, Operation::truncate, TrustedXPCVolumeWireCodec::encode(payload),
                          mutationID + "-truncate", openID, mutationID);
}

// The requests of a whole write of `content` at offset 0, in chunks of `chunkBytes`.
inline std::vector<Request> writeRequests(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                                   const std::string& handleID, const std::string& content,
                                   const std::string& mutationID,
                                   const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt,
                                   std::size_t chunkBytes = kChunkBytes) {
    std::vector<Request> requests;
    const auto total = static_cast<std::int64_t>(content.size());
    std::size_t offset = 0;
    std::int64_t index = 0;
    do {
        const std::size_t count = std::min(chunkBytes, content.size() - offset);
        const bool last = offset + count == content.size();
        requests.push_back(writeChunk(volume, session, handleID, offset, content.substr(offset, count), total,
                                      mutationID, index++, last, open));
        offset += count;
    } while (offset < content.size());
    return requests;
}

// Sends every chunk of the write and answers the final chunk's reply.
inline Reply writeWhole(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                 const std::string& handleID, const std::string& content, const std::string& mutationID,
                 const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt) {
    const auto requests = writeRequests(volume, session, handleID, content, mutationID, open);
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) volume.send(session, requests[i]);
    return volume.send(session, requests.back());
}

// Opens `handleID` in `mode` on the session's lease.
inline TrustedVolumeOpenHandle openFile(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                                 const std::string& handleID, std::uint64_t inode, TrustedVolumeOpenMode mode,
                                 const std::string& seed) {
    trusted_ipc::TrustedOpenPayload payload;
    payload.inode = inode;
    payload.handleID = handleID;
    payload.mode = mode;
    const Reply reply = volume.send(session, volume.request(session, Operation::openFile, payload, seed));
    return TrustedXPCVolumeWireCodec::decode<TrustedVolumeOpenHandle>(reply.payload());
}

// The content of `logicalID` in the published view, read from the view store.
inline std::string publishedContent(const NativeAuthorityVolume& volume, const std::string& logicalID) {
    const Coordinate published = unified_projection_coordinator_test_support::coordinateOfPublished(
        volume.store().publishedView());
    const auto record = volume.view().projectionAttributes(published, logicalID);
    if (record.size == 0) return {};
    return textOf(volume.view().projectionRead(published, logicalID, 0, record.size));
}

// The decisions of committed mutations ("xpc-overlay.<operation>-<mutation>");
// the acknowledgements of write chunks are named after their requests instead.
inline std::vector<std::string> mutationDecisions(const NativeAuthorityVolume& volume) {
    std::vector<std::string> found;
    for (const auto& id : volume.decisionIDs()) {
        if (id.starts_with("xpc-overlay.") && !id.starts_with("xpc-overlay.write-request-")) found.push_back(id);
    }
    return found;
}

// What the view store holds of unfinished work: staged write assemblies and
// prepared transactions, by name.
inline std::vector<std::vector<std::string>> viewStoreWork(const NativeAuthorityVolume& volume) {
    std::vector<std::vector<std::string>> work;
    for (const char* area : {"write-assemblies", "transactions", "transactions/pending"}) {
        const fs::path directory = volume.stores().viewRoot() / area;
        work.push_back(fs::exists(directory) ? test_support::namesIn(directory) : std::vector<std::string>{});
    }
    return work;
}

inline std::string patterned(std::size_t size, char seed = 'a') {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return text;
}

}  // namespace native_authority_writes_tests
}  // namespace orvel::trusted_core_service
