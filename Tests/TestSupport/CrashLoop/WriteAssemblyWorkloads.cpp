// The workload of the protected view store's write assemblies: large writes
// staged chunk by chunk on the published view and retired once whole, so
// that a kill lands in a chunk's publication, in the replaced state, in an
// assembly's creation or in its removal.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmissionTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreWriteAssemblyTestSupport.hpp"
#include "TestSupport/CrashLoop/CrashLoopWorkload.hpp"

namespace orvel::test_support::crash_loop {

namespace write_assembly_workloads {

namespace admission = trusted_core::protected_view_store_admission_test_support;
namespace assembly = trusted_core::protected_view_store_write_assembly_test_support;
using Internals = trusted_core::TrustedProtectedViewStoreInternals;
using ViewStore = trusted_core::TrustedProtectedViewStore;
using Chunk = trusted_core::TrustedProjectionWriteAssemblyChunk;

// Each write is staged in this many chunks and then retired: operation 0
// publishes the first view, and operation n > 0 is step (n - 1) % (kChunks
// + 1) of write (n - 1) / (kChunks + 1), a chunk or, last, the retirement.
constexpr std::uint64_t kChunks = 4;
constexpr std::size_t kChunkBytes = 2048;

struct Step {
    std::uint64_t write = 0;
    std::uint64_t step = 0;  // kChunks: the retirement
};
Step stepOf(std::uint64_t n) { return {(n - 1) / (kChunks + 1), (n - 1) % (kChunks + 1)}; }

std::string mutationOf(std::uint64_t write) { return "write-" + std::to_string(write); }

fs::path storeRoot(const fs::path& storeFolder) { return storeFolder / "view"; }

std::unique_ptr<const ViewStore> openStore(const fs::path& storeFolder) {
    const auto clock = std::make_shared<std::int64_t>(assembly::kAssemblyNow);
    return std::make_unique<const ViewStore>(
        admission::admissionConfiguration(storeRoot(storeFolder), clock, assembly::assemblyLimits()));
}

trusted_core::TrustedProjectionViewCoordinate publishedCoordinate(const ViewStore& store) {
    const auto view = store.currentView();
    require(view.has_value(), "no view is published");
    return {view->viewHash, view->generationID, view->overlayRouteHash};
}

// The chunks of a write: more than three and at most four chunks' worth of
// its own bytes, so always four, the last one short or full.
std::vector<Chunk> chunksOf(const trusted_core::TrustedProjectionViewCoordinate& view, std::uint64_t seed,
                            std::uint64_t write) {
    const std::string text =
        patternBytes(seed, write, patternLength(seed, write, 3 * kChunkBytes + 1, kChunks * kChunkBytes));
    auto chunks = assembly::chunksOf(view, mutationOf(write), text, kChunkBytes);
    require(chunks.size() == kChunks, std::to_string(chunks.size()) + " chunks of write " + std::to_string(write));
    return chunks;
}

std::string identityOf(std::uint64_t n) {
    if (n == 0) return "published 0";
    const Step at = stepOf(n);
    return (at.step == kChunks ? "retired " : "staged ") + std::to_string(n) + " " + mutationOf(at.write) + " " +
           std::to_string(at.step);
}

// Performs operation n on the store.
void perform(const ViewStore& store, std::uint64_t seed, std::uint64_t n) {
    if (n == 0) {
        if (!store.currentView()) admission::publishFirstView(store, 4, "hello");
        return;
    }
    const Step at = stepOf(n);
    if (at.step == kChunks) {
        store.retireProjectionWriteAssembly(assembly::assemblyRecovery(), mutationOf(at.write));
        return;
    }
    const auto chunks = chunksOf(publishedCoordinate(store), seed, at.write);
    const auto receipt = store.stageProjectionWriteChunk(chunks[at.step]);
    require(receipt.acceptedChunkIndex == static_cast<std::int64_t>(at.step),
            "chunk " + std::to_string(at.step) + " of " + mutationOf(at.write) + " was answered as chunk " +
                std::to_string(receipt.acceptedChunkIndex));
    require(receipt.complete == (at.step + 1 == kChunks),
            mutationOf(at.write) + " is " + (receipt.complete ? "" : "not ") + "complete after chunk " +
                std::to_string(at.step));
}

void writeAssemblyWork(WorkSession& session) {
    makePrivateDirectory(storeRoot(session.storeFolder()));
    const auto store = openStore(session.storeFolder());
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        perform(*store, session.seed(), n);
        session.acknowledge(identityOf(n));
    }
}

// The assemblies the area holds, by directory name.
std::set<std::string> assembliesIn(const fs::path& storeFolder) {
    std::set<std::string> names;
    const fs::path area = storeRoot(storeFolder) / "write-assemblies";
    if (!fs::exists(area)) return names;
    for (const auto& entry : fs::directory_iterator(area)) names.insert(entry.path().filename().string());
    return names;
}

std::string assemblyNameOf(std::uint64_t write) {
    return trusted_core::internal::TrustedWriteAssemblyLocator::assemblyID(
        admission::admissionCheckout(), assembly::assemblyRecovery(), mutationOf(write));
}

// Requires the assembly of `write` to be whole, to hold exactly the state
// and the files of its first `count` chunks and, only when `ahead` allows
// it, the file of the next chunk published before the state named it.
void requireAssemblyOf(const ViewStore& store, const fs::path& storeFolder, std::uint64_t seed, std::uint64_t write,
                       std::uint64_t count, bool ahead) {
    const fs::path directory = storeRoot(storeFolder) / "write-assemblies" / assemblyNameOf(write);
    const auto state = Internals::validatedWriteAssembly(store, directory, assemblyNameOf(write));
    const auto next = static_cast<std::uint64_t>(state.identity.nextChunkIndex);
    require(next == count, mutationOf(write) + " holds " + std::to_string(next) + " chunks, not " +
                               std::to_string(count));
    const auto chunks = chunksOf(publishedCoordinate(store), seed, write);
    for (std::uint64_t index = 0; index < next; ++index) {
        const auto stored = Internals::readWriteAssemblyChunk(store, directory, static_cast<std::int64_t>(index));
        require(stored == trusted_core::internal::TrustedWriteAssemblyPersistedChunk::of(chunks[index]),
                "chunk " + std::to_string(index) + " of " + mutationOf(write) + " holds other bytes");
    }
    require(state == assembly::stateAfter(chunks, next),
            "the state of " + mutationOf(write) + " is not the one its " + std::to_string(next) + " chunks leave");
    const auto aheadName = trusted_core::internal::TrustedWriteAssemblyPersistedChunk::fileName(
        static_cast<std::int64_t>(next));
    if (fs::exists(directory / aheadName)) {
        require(ahead && next < kChunks, mutationOf(write) + " holds chunk " + std::to_string(next) +
                                             ", which was never sent");
        const auto stored = Internals::readWriteAssemblyChunk(store, directory, static_cast<std::int64_t>(next));
        require(stored == trusted_core::internal::TrustedWriteAssemblyPersistedChunk::of(chunks[next]),
                "chunk " + std::to_string(next) + " of " + mutationOf(write) + ", published ahead of its state, " +
                    "holds other bytes");
    }
}

void writeAssemblyCheck(const CheckContext& context) {
    if (!fs::exists(storeRoot(context.storeFolder()))) {
        require(context.acknowledged.empty(), "the store is gone");
        return;
    }
    // The daemon's opening: the open finishes or removes what a killed
    // call left, and the readiness check reaps and judges the whole area.
    const auto store = openStore(context.storeFolder());
    store->validateProjectionWriteAssemblyReadiness();
    const std::uint64_t acknowledged = context.acknowledged.size();
    for (std::uint64_t n = 0; n < acknowledged; ++n) {
        require(context.acknowledged[n] == identityOf(n),
                "acknowledgement " + std::to_string(n + 1) + " is '" + context.acknowledged[n] + "'");
    }
    const auto temporaries = trusted_core::protected_view_store_test_support::temporariesBelow(
        storeRoot(context.storeFolder()));
    require(temporaries.empty(), "temporary " + (temporaries.empty() ? std::string() : temporaries.front()) +
                                     " left after the opening");
    if (acknowledged == 0) {
        require(assembliesIn(context.storeFolder()).empty(), "an assembly before the first view");
        // The first view is published again (a killed run got that far) or now.
        perform(*store, context.seed, 0);
        require(assembliesIn(context.storeFolder()).empty(), "an assembly after the first view");
        return;
    }

    // What the area may hold: the assembly of the running write only, with
    // its acknowledged chunks and the one the running operation was
    // staging, that chunk's file published ahead of its state, or nothing
    // when no chunk of it was acknowledged or its retirement is running.
    const std::uint64_t running = acknowledged;
    const Step at = stepOf(running);
    const auto names = assembliesIn(context.storeFolder());
    for (const auto& name : names) {
        require(name == assemblyNameOf(at.write), "the area holds the assembly " + name + " of no open write");
    }
    const fs::path directory = storeRoot(context.storeFolder()) / "write-assemblies" / assemblyNameOf(at.write);
    const bool present = names.contains(assemblyNameOf(at.write));
    // Chunks of the running write acknowledged so far, and whether the
    // running operation is its retirement.
    const std::uint64_t staged = at.step;
    const bool retiring = at.step == kChunks;
    if (staged > 0 && !retiring) {
        require(present, "the assembly of " + mutationOf(at.write) + " is gone after " + std::to_string(staged) +
                             " acknowledged chunks");
    }
    if (present) {
        const auto state = Internals::validatedWriteAssembly(*store, directory, assemblyNameOf(at.write));
        const auto next = static_cast<std::uint64_t>(state.identity.nextChunkIndex);
        require(next == staged || (!retiring && next == staged + 1),
                mutationOf(at.write) + " holds " + std::to_string(next) + " chunks after " + std::to_string(staged) +
                    " acknowledged");
        requireAssemblyOf(*store, context.storeFolder(), context.seed, at.write, next, !retiring && next == staged);
    }
    // The running operation still answers, as the next run will send it: a
    // chunk again or for the first time, or the retirement.
    perform(*store, context.seed, running);
    if (retiring) {
        require(assembliesIn(context.storeFolder()).empty(),
                "the retired assembly of " + mutationOf(at.write) + " is still there");
    } else {
        requireAssemblyOf(*store, context.storeFolder(), context.seed, at.write, staged + 1, false);
    }
}

// Damages the acknowledged chunks of the running write behind the
// acknowledgement log's back: the write is retired and its chunks staged
// again with one byte of the first changed, which the store takes as any new
// write of that name. With no chunk of it acknowledged yet, the write
// retired last is staged again instead. Either way only the log can tell.
void writeAssemblyCorrupt(const CheckContext& context) {
    const auto store = openStore(context.storeFolder());
    const Step at = stepOf(context.acknowledged.size());
    require(context.acknowledged.size() > 1, "no write acknowledged yet");
    const auto view = publishedCoordinate(*store);
    if (at.step == 0) {
        store->stageProjectionWriteChunk(chunksOf(view, context.seed, at.write - 1).front());
        return;
    }
    store->retireProjectionWriteAssembly(assembly::assemblyRecovery(), mutationOf(at.write));
    auto chunks = chunksOf(view, context.seed, at.write);
    chunks.front().bytes.front() ^= 0x01;
    for (std::uint64_t index = 0; index < at.step; ++index) store->stageProjectionWriteChunk(chunks[index]);
}

}  // namespace write_assembly_workloads

std::vector<Workload> writeAssemblyWorkloads() {
    using namespace write_assembly_workloads;
    return {
        {"write-assemblies", "large writes staged chunk by chunk on the published view, each retired once whole",
         1000000, writeAssemblyWork, writeAssemblyCheck, writeAssemblyCorrupt},
    };
}

}  // namespace orvel::test_support::crash_loop
