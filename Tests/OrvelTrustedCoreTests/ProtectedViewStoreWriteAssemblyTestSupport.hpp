#pragma once

// Helpers of the write-assembly tests: a store of checkout "checkout-1" with
// a published view and a clock the test moves, owned chunks of a write on
// that view, and assemblies of many chunks written by hand as staging would
// leave them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreAdmissionTestSupport.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_write_assembly_test_support {

namespace fs = std::filesystem;
using protected_view_store_test_support::hashOf;

inline constexpr std::int64_t kAssemblyNow = TrustedProtectedViewStore::canonicalVectorMilliseconds;

// Chunk indexes up to the production bound, the rest as the vectors have it.
inline TrustedViewStoreLimits assemblyLimits() {
    auto limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumOverlayOperations = 100000;
    return limits;
}

// A store at `root` whose clock reads `*clock`.
struct AssemblyStore {
    fs::path root;
    std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(kAssemblyNow);
    TrustedViewStoreLimits limits = assemblyLimits();
    TrustedProjectionViewCoordinate view;
    // Off for tests that write thousands of files and whose point is not
    // durability: the store's barrier then syncs nothing.
    bool syncing = true;

    TrustedProtectedViewStore open(TrustedProtectedViewStore::FaultInjector injector = {}) const {
        auto configuration = protected_view_store_admission_test_support::admissionConfiguration(
            root, clock, limits, std::move(injector));
        if (!syncing) {
            configuration.durabilityBarrier =
                trusted_durability::TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; });
        }
        return TrustedProtectedViewStore(std::move(configuration));
    }
    fs::path area() const { return root / "write-assemblies"; }
};

// Creates the store and publishes its first view, on which chunks are
// written; its file "a.txt" holds `fileContent`.
inline AssemblyStore makeAssemblyStore(const fs::path& root, TrustedViewStoreLimits limits = assemblyLimits(),
                                       bool syncing = true, const std::string& fileContent = "hello") {
    protected_view_store_test_support::makeDirectory(root);
    AssemblyStore made;
    made.root = root;
    made.limits = limits;
    made.syncing = syncing;
    const auto store = made.open();
    const auto view = protected_view_store_admission_test_support::publishFirstView(store, 4, fileContent);
    made.view = {view.viewHash, view.generationID, view.overlayRouteHash};
    return made;
}

inline const std::string& assemblyRecovery() {
    static const std::string recovery = hashOf("recovery");
    return recovery;
}

// Chunk `index` of an owned write of `total` bytes from file offset 4096 on
// `view`: `bytes` at `offset`, final when it ends the range.
inline TrustedProjectionWriteAssemblyChunk ownedChunk(const TrustedProjectionViewCoordinate& view,
                                                      const std::string& mutationID, std::int64_t index,
                                                      std::uint64_t offset, std::int64_t total,
                                                      const std::string& bytes) {
    TrustedProjectionWriteAssemblyChunk chunk;
    chunk.recoveryIdentityHash = assemblyRecovery();
    chunk.scopeBindingHash = hashOf("scope");
    chunk.ownerMountID = "mount-1";
    chunk.ownerLeaseID = "lease-1";
    chunk.createdAtMilliseconds = kAssemblyNow - 1000;
    chunk.expiresAtMilliseconds = kAssemblyNow + 60000;
    chunk.view = view;
    chunk.mutationID = mutationID;
    chunk.logicalID = protected_view_store_test_support::idOf("a");
    chunk.handleID = "handle-1";
    chunk.inode = 4;
    chunk.baseItemVersion = hashOf("base");
    chunk.offset = offset;
    chunk.totalBytes = total;
    chunk.chunkIndex = index;
    chunk.bytes = Bytes(bytes.begin(), bytes.end());
    chunk.finalChunk = offset - 4096 + bytes.size() == static_cast<std::uint64_t>(total);
    return chunk;
}

// The chunks of `text` written from 4096 in pieces of `piece` bytes.
inline std::vector<TrustedProjectionWriteAssemblyChunk> chunksOf(const TrustedProjectionViewCoordinate& view,
                                                                 const std::string& mutationID,
                                                                 const std::string& text, std::size_t piece) {
    std::vector<TrustedProjectionWriteAssemblyChunk> chunks;
    for (std::size_t at = 0; at < text.size() || chunks.empty(); at += piece) {
        chunks.push_back(ownedChunk(view, mutationID, static_cast<std::int64_t>(chunks.size()), 4096 + at,
                                    static_cast<std::int64_t>(text.size()), text.substr(at, piece)));
        if (text.empty()) break;
    }
    return chunks;
}

// The chunks of `text` written from file offset `start` in pieces of `piece` bytes.
inline std::vector<TrustedProjectionWriteAssemblyChunk> chunksFrom(const TrustedProjectionViewCoordinate& view,
                                                                   const std::string& mutationID,
                                                                   std::uint64_t start, const std::string& text,
                                                                   std::size_t piece) {
    auto chunks = chunksOf(view, mutationID, text, piece);
    for (auto& chunk : chunks) {
        chunk.offset = chunk.offset - 4096 + start;
    }
    return chunks;
}

// The assembly directory of a chunk's write in checkout "checkout-1".
inline fs::path assemblyDirectory(const AssemblyStore& store, const TrustedProjectionWriteAssemblyChunk& chunk) {
    return store.area() / internal::TrustedWriteAssemblyLocator::assemblyID(
                              protected_view_store_admission_test_support::admissionCheckout(),
                              chunk.recoveryIdentityHash, chunk.mutationID);
}

// The state staging leaves after the first `count` of `chunks`, all of one
// write, were accepted; with none, the state a new assembly starts with
// before its first chunk is published.
inline internal::TrustedWriteAssemblyState stateAfter(const std::vector<TrustedProjectionWriteAssemblyChunk>& chunks,
                                                      std::size_t count) {
    const auto& first = chunks.front();
    const std::string id = internal::TrustedWriteAssemblyLocator::assemblyID(
        protected_view_store_admission_test_support::admissionCheckout(), first.recoveryIdentityHash,
        first.mutationID);
    auto identity = internal::TrustedWriteAssemblyStateIdentity::initial(
        protected_view_store_admission_test_support::admissionCheckout(), id, first);
    for (std::size_t index = 0; index < count; ++index) {
        identity = identity.appending(internal::TrustedWriteAssemblyPersistedChunk::of(chunks[index]));
    }
    return internal::TrustedWriteAssemblyState::sealing(identity);
}

// The state staging leaves after `chunks`, all of one write, were accepted.
inline internal::TrustedWriteAssemblyState stateAfter(const std::vector<TrustedProjectionWriteAssemblyChunk>& chunks) {
    return stateAfter(chunks, chunks.size());
}

// Writes the assembly of `chunks` by hand, state and chunk files, as
// staging leaves it; returns its directory.
inline fs::path writeAssemblyByHand(const AssemblyStore& store,
                                    const std::vector<TrustedProjectionWriteAssemblyChunk>& chunks) {
    const fs::path directory = assemblyDirectory(store, chunks.front());
    protected_view_store_test_support::makeDirectory(directory);
    test_support::writeFile(directory / internal::TrustedWriteAssemblyState::fileName,
                            TrustedCanonical::encode(stateAfter(chunks)), 0600);
    for (const auto& chunk : chunks) {
        test_support::writeFile(directory / internal::TrustedWriteAssemblyPersistedChunk::fileName(chunk.chunkIndex),
                                TrustedCanonical::encode(internal::TrustedWriteAssemblyPersistedChunk::of(chunk)),
                                0400);
    }
    return directory;
}

}  // namespace orvel::trusted_core::protected_view_store_write_assembly_test_support
