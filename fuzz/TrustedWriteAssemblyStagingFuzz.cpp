// Stages a sequence of write chunks built from arbitrary bytes into one
// store and compares every answer, receipt or refusal, with a small model of
// staging kept in memory: the chunk's own shape, the assembly it belongs to
// (its binding, the chunk index, offset and completion) and the area's count
// and byte budget. Every assembly the model holds must read back whole from
// the store after each input; each input starts from an empty area.
//
// Each operation takes bytes from the front of the input: a selector (stage
// or retire, and which of five writes), then for a chunk its index, byte
// count, offset, total, final flag and whether it names another file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlFileFuzzSupport.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"

namespace {

using namespace orvel::trusted_core;
namespace fs = std::filesystem;
using Internals = TrustedProtectedViewStoreInternals;

// The store's clock is pinned to this value, and chunks are dated around it, so an input gives the
// same result whenever it is replayed.
constexpr std::int64_t kNow = 1700000000000;
// The model judges by this bound and the two below it, while limits() hands the same values to the
// store. Changing one here moves both sides together.
constexpr std::int64_t kMaximumChunks = 8;
constexpr std::int64_t kMaximumChunkBytes = 64;
constexpr std::int64_t kMaximumAssemblies = 4;
// One more than the assemblies allowed, so that with four writes live, the first chunk of the
// fifth meets the count limit.
constexpr std::int64_t kWrites = 5;
const std::string kCheckout = "checkout-1";

// Prints both answers, then aborts, which the fuzzer records as a crash together with the input.
[[noreturn]] void finding(const char* what, const std::string& store, const std::string& model) {
    std::fprintf(stderr, "fuzz_trusted_write_assembly_staging: %s: store %s, model %s\n", what, store.c_str(),
                 model.c_str());
    std::abort();
}

// The chunk count is bounded through maximumOverlayOperations and the chunk size through
// maximumReadBytes. Limits not set here keep their canonicalVector values.
TrustedViewStoreLimits limits() {
    TrustedViewStoreLimits value = TrustedViewStoreLimits::canonicalVector();
    value.maximumOverlayOperations = kMaximumChunks;
    value.maximumReadBytes = kMaximumChunkBytes;
    value.maximumWriteAssemblies = kMaximumAssemblies;
    return value;
}

struct Fixture {
    std::unique_ptr<TrustedProtectedViewStore> store;
    // Coordinate of the published view, which every chunk names as its own.
    TrustedProjectionViewCoordinate view;
};

// One store for the whole run, with a published view of the root alone; the
// barrier syncs nothing.
Fixture& fixture() {
    // Built on the first call and kept for the life of the process. The store's contents therefore
    // outlive an input, which is why each run has to retire what it staged.
    static Fixture made = [] {
        const fs::path root = orvel::fuzz_support::scratchDirectory() / "store";
        fs::create_directory(root);
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
        TrustedProtectedViewStore::Configuration configuration;
        configuration.root = root;
        configuration.checkoutID = kCheckout;
        configuration.limits = limits();
        configuration.now = [] { return kNow; };
        configuration.durabilityBarrier =
            orvel::trusted_durability::TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; });
        Fixture value;
        value.store = std::make_unique<TrustedProtectedViewStore>(std::move(configuration));
        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        input.semanticCommitID = TrustedCanonical::hash(std::string_view("first"));
        input.entries = {TrustedGenerationEntryInput::directory(TrustedAuthorityIdentity::rootLogicalID(kCheckout),
                                                                std::nullopt, "",
                                                                TrustedNodeMetadata{2, 0755, 1000, 2000})};
        // The order is fixed by the data: the generation's ID goes into the route and the view,
        // and the view's hash into the published pointer.
        const auto generation = value.store->prepareGeneration(input);
        const auto route = Internals::buildOverlayRoute(*value.store, generation.generationID, {});
        const auto view = Internals::persistView(*value.store, generation.generationID, route);
        Internals::replacePublishedPointer(*value.store, std::nullopt, view.viewHash);
        value.view = {view.viewHash, view.generationID, view.overlayRouteHash};
        return value;
    }();
    return made;
}

// Reads the input front to back. Past the end, byte() yields 0 instead of failing, so a truncated
// operation still forms a chunk. If only the selector is left, the chunk has index 0, no bytes,
// offset 100, total 0 and no final flag, which the model refuses as malformed.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return offset_ >= size_; }
    std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }

private:
    // Borrowed from the fuzzer, so an Input must not outlive the call that made it.
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// The recovery identity is the same for all writes, so the mutation ID alone tells their
// assemblies apart.
std::string mutationOf(std::int64_t write) { return "write-" + std::to_string(write); }
const std::string& recovery() {
    static const std::string value = TrustedCanonical::hash(std::string_view("recovery"));
    return value;
}

// Consumes six bytes in a fixed order; reordering the reads changes what saved inputs mean.
// Identity, ownership and time fields are constant, so chunks differ only in what the model
// judges.
TrustedProjectionWriteAssemblyChunk chunkFrom(Input& input, std::int64_t write) {
    TrustedProjectionWriteAssemblyChunk chunk;
    chunk.recoveryIdentityHash = recovery();
    chunk.scopeBindingHash = TrustedCanonical::hash(std::string_view("scope"));
    chunk.ownerMountID = "mount-1";
    chunk.ownerLeaseID = "lease-1";
    chunk.createdAtMilliseconds = kNow - 1000;
    chunk.expiresAtMilliseconds = kNow + 60000;
    chunk.view = fixture().view;
    chunk.mutationID = mutationOf(write);
    chunk.handleID = "handle-1";
    chunk.inode = 4;
    chunk.baseItemVersion = TrustedCanonical::hash(std::string_view("base"));
    // Gives 0 to 9, so 8 and 9 fall outside the limit of eight chunks.
    chunk.chunkIndex = input.byte() % (kMaximumChunks + 2);
    // Gives 0 to 67 bytes; 65 to 67 are over the chunk limit.
    const std::size_t count = input.byte() % (kMaximumChunkBytes + 4);
    // One of three letters, repeated. With so few choices, a resent index often matches the stored
    // bytes and sometimes differs. The letter's byte is consumed even when the count is 0.
    chunk.bytes.assign(count, static_cast<std::uint8_t>('a' + input.byte() % 3));
    chunk.offset = 100 + input.byte();
    static constexpr std::int64_t kTotals[] = {0, 8, 16, 24, 64, 536870912};
    // The small totals can be completed within eight chunks of 64 bytes. The last cannot; it
    // weighs on the area's byte budget, where four of them add up to exactly 2147483648.
    chunk.totalBytes = kTotals[input.byte() % 6];
    const std::uint8_t flags = input.byte();
    chunk.finalChunk = (flags & 1) != 0;
    chunk.logicalID = (flags & 2) != 0 ? "file-2" : "file-1";
    return chunk;
}

// What the model holds of one assembly.
struct ModelAssembly {
    std::string logicalID;
    std::int64_t totalBytes = 0;
    std::uint64_t startOffset = 0;
    // Sum of the accepted chunks' sizes; the next chunk has to start at startOffset plus this.
    std::int64_t coveredBytes = 0;
    // A chunk's position is its index, so the size is also the next index expected.
    std::vector<TrustedProjectionWriteAssemblyChunk> chunks;
};

// Both sides express a receipt through this function, so answers compare as text. A first chunk of
// 8 bytes at offset 100 in a 16-byte write gives "accepted 0 open 100 16".
std::string receiptText(std::int64_t index, bool complete, std::uint64_t start, std::int64_t total) {
    return "accepted " + std::to_string(index) + (complete ? " complete " : " open ") + std::to_string(start) + " " +
           std::to_string(total);
}

// Predicts the store's answer and changes the model only when the chunk is accepted. The order of
// the checks matters as much as the checks: a chunk wrong in two ways must draw the same refusal
// from both sides. The texts have to equal what the store's error renders.
std::string modelStage(std::map<std::int64_t, ModelAssembly>& model, std::int64_t write,
                       const TrustedProjectionWriteAssemblyChunk& chunk) {
    const auto count = static_cast<std::int64_t>(chunk.bytes.size());
    // An empty chunk is well formed only as the final chunk of a write whose total is 0.
    const bool shaped = chunk.chunkIndex < kMaximumChunks && count <= kMaximumChunkBytes &&
                        (count != 0 || (chunk.totalBytes == 0 && chunk.finalChunk));
    if (!shaped) return R"(invalidInput("write chunk"))";
    auto found = model.find(write);
    ModelAssembly fresh;
    ModelAssembly* assembly = nullptr;
    if (found != model.end()) {
        assembly = &found->second;
        // These are the only binding fields compared, because chunkFrom gives the others the same
        // value for a given write. If it starts to vary another one, this test has to follow.
        if (assembly->logicalID != chunk.logicalID || assembly->totalBytes != chunk.totalBytes) {
            return "requestReplayMismatch";
        }
    } else {
        // Tested before the area's limits, so index 3 of a new write is a gap even when the area
        // is full.
        if (chunk.chunkIndex != 0) return R"(conflict("write chunk gap"))";
        // Completed assemblies count as well; a place is freed only by retiring one.
        if (static_cast<std::int64_t>(model.size()) >= kMaximumAssemblies) {
            return R"(limitExceeded("write assembly count"))";
        }
        // The budget is charged with declared totals, not with the bytes staged so far. The
        // comparison is strict, so a sum of exactly 2147483648 is admitted.
        std::int64_t live = 0;
        for (const auto& [other, state] : model) live += state.totalBytes;
        if (live + chunk.totalBytes > 2147483648) return R"(limitExceeded("write assembly bytes"))";
        fresh.logicalID = chunk.logicalID;
        fresh.totalBytes = chunk.totalBytes;
        // The first chunk sets the start, so it meets the offset check below by definition.
        fresh.startOffset = chunk.offset;
        assembly = &fresh;
    }
    const auto next = static_cast<std::int64_t>(assembly->chunks.size());
    if (chunk.chunkIndex > next) return R"(conflict("write chunk gap"))";
    // An index already held is a retry and must repeat the stored chunk exactly. The receipt then
    // reports present progress: with chunks 0 to 2 held, resending chunk 0 answers index 2.
    if (chunk.chunkIndex < next) {
        const auto& stored = assembly->chunks[static_cast<std::size_t>(chunk.chunkIndex)];
        if (stored.offset != chunk.offset || stored.bytes != chunk.bytes || stored.finalChunk != chunk.finalChunk) {
            return "requestReplayMismatch";
        }
        return receiptText(next - 1, assembly->coveredBytes == assembly->totalBytes, assembly->startOffset,
                           assembly->totalBytes);
    }
    if (chunk.offset != assembly->startOffset + static_cast<std::uint64_t>(assembly->coveredBytes)) {
        return R"(conflict("write chunk offset"))";
    }
    const std::int64_t covered = assembly->coveredBytes + count;
    // Without next > 0, a write of total 0 would count as complete before its single empty chunk
    // arrived.
    const bool complete = next > 0 && assembly->coveredBytes == assembly->totalBytes;
    // The final flag must be set exactly when the total is reached. For a total of 16 in chunks of
    // 8, the first covers 8 and must not be final, the second covers 16 and must be.
    if (complete || covered > assembly->totalBytes || chunk.finalChunk != (covered == assembly->totalBytes)) {
        return R"(conflict("write chunk completion"))";
    }
    assembly->chunks.push_back(chunk);
    assembly->coveredBytes = covered;
    const std::string receipt =
        receiptText(next, covered == assembly->totalBytes, assembly->startOffset, assembly->totalBytes);
    // A new assembly enters the map only here, so a refused first chunk leaves no trace. The
    // receipt is made beforehand, while assembly still points at fresh.
    if (assembly == &fresh) model.emplace(write, std::move(fresh));
    return receipt;
}

// Turns the store's answer into the model's wording. Another standard exception becomes text
// starting with "other: ", which no model answer does, so it surfaces as a mismatch along with its
// message.
std::string storeStage(const TrustedProtectedViewStore& store, const TrustedProjectionWriteAssemblyChunk& chunk) {
    try {
        const auto receipt = store.stageProjectionWriteChunk(chunk);
        return receiptText(receipt.acceptedChunkIndex, receipt.complete, receipt.startOffset, receipt.totalBytes);
    } catch (const TrustedViewStoreError& error) {
        return error.rendered();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// Goes through all five writes, staged or not, so retiring a write that has no assembly must not
// throw.
void retireAll(const TrustedProtectedViewStore& store) {
    for (std::int64_t write = 0; write < kWrites; ++write) {
        store.retireProjectionWriteAssembly(recovery(), mutationOf(write));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TrustedProtectedViewStore& store = *fixture().store;
    Input input(data, size);
    std::map<std::int64_t, ModelAssembly> model;
    // The cap of 24 bounds the store work per input. The end of input is tested only between
    // operations, so the last chunk may be filled up with zeros.
    for (int operation = 0; operation < 24 && !input.done(); ++operation) {
        const std::uint8_t selector = input.byte();
        const std::int64_t write = selector % kWrites;
        // Selectors 0 to 4 and 40 to 44 retire, 5 to 39 stage. For example, 12 gives write 12 % 5
        // = 2, and 12 / 5 = 2 is not 0 modulo 8, so it stages.
        if ((selector / kWrites) % 8 == 0) {
            store.retireProjectionWriteAssembly(recovery(), mutationOf(write));
            model.erase(write);
            continue;
        }
        const auto chunk = chunkFrom(input, write);
        const std::string expected = modelStage(model, write, chunk);
        const std::string answered = storeStage(store, chunk);
        if (answered != expected) finding("staging answered other than the model", answered, expected);
    }
    // What the store holds reads back whole, and only the model's assemblies.
    const fs::path area = store.root() / "write-assemblies";
    std::size_t directories = 0;
    for (const auto& entry : fs::directory_iterator(area)) {
        static_cast<void>(entry);
        ++directories;
    }
    // Finds directories left by a refused chunk or a retirement, which the loop below cannot see
    // because it walks the model only.
    if (directories != model.size()) finding("assembly count", std::to_string(directories), std::to_string(model.size()));
    for (const auto& [write, assembly] : model) {
        const std::string id = Internals::writeAssemblyID(store, recovery(), mutationOf(write));
        // Nothing catches here, so a stored assembly that the store itself refuses ends the run as
        // a crash.
        const auto state = Internals::validatedWriteAssembly(store, area / id, id);
        const auto& identity = state.identity;
        if (identity.nextChunkIndex != static_cast<std::int64_t>(assembly.chunks.size()) ||
            identity.coveredBytes != assembly.coveredBytes || identity.logicalID != assembly.logicalID ||
            identity.totalBytes != assembly.totalBytes || identity.startOffset != assembly.startOffset ||
            identity.chunkDigests.size() != assembly.chunks.size()) {
            finding("stored state", TrustedCanonical::encode(state), std::to_string(assembly.chunks.size()));
        }
        // The staged bytes, read as an assembled write reads them, are the
        // model's chunks in order.
        std::vector<std::uint8_t> expected;
        for (const auto& chunk : assembly.chunks) {
            expected.insert(expected.end(), chunk.bytes.begin(), chunk.bytes.end());
        }
        std::vector<std::uint8_t> staged;
        const auto read = Internals::writeAssemblyPatchReader(store, area / id, state);
        // A read may return less than was asked, so the loop continues from the position reached.
        // It stops at the covered bytes, not the total, so unfinished assemblies are checked too.
        // An empty piece would make it spin forever and is reported instead.
        while (static_cast<std::int64_t>(staged.size()) < assembly.coveredBytes) {
            const auto position = static_cast<std::int64_t>(staged.size());
            const auto piece = read(position, assembly.coveredBytes - position);
            if (piece.empty()) {
                finding("staged bytes end early", std::to_string(position), std::to_string(expected.size()));
            }
            staged.insert(staged.end(), piece.begin(), piece.end());
        }
        if (staged != expected) finding("staged bytes", std::to_string(staged.size()), std::to_string(expected.size()));
    }
    // The next input begins with an empty model, so the store has to be emptied before returning.
    // The mismatches above abort the process and need no such step.
    retireAll(store);
    return 0;
}
