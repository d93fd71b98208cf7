// Namespace inventory: the namespace and metadata summaries of a balanced
// tree of 10^4 and 10^5 entries, against SHA-256 over the same two preimages,
// each already in one buffer, measured in the same run.
//
//   PlainSha256/<n>         the floor: SHA-256 of both preimages
//   InventorySummaries/<n>  both summaries (validation, order, parents,
//                           coverage and the length-prefixed items); its
//                           `ratio` is its mean time per run over the floor's
//                           of the same size, measured just before it;
//                           `heapPerRecord` is the most heap both summaries
//                           hold at once beyond their inputs, per record
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "Platform/Crypto/Sha256.hpp"

#include "BenchGoalRun.hpp"

namespace {

// Heap bytes held now and the most held since `resetPeak`, kept by the
// replaced global allocation functions below.
std::atomic<std::size_t> liveHeapBytes{0};
// Only ever raised by allocations; InventorySummaries sets it back to the live count before the
// run whose peak it wants.
std::atomic<std::size_t> peakHeapBytes{0};

// Counts the block's usable size, not the size asked for, because the release side has only the
// pointer to go by and must subtract exactly what was added here. A null block becomes
// std::bad_alloc, as operator new must not return null.
void* countedAllocation(void* block) {
    if (block == nullptr) throw std::bad_alloc();
    const std::size_t live = liveHeapBytes += malloc_usable_size(block);
    std::size_t peak = peakHeapBytes.load();
    // A failed exchange reloads `peak`, so the loop ends once this thread has stored its figure or
    // another thread has stored one at least as high.
    while (live > peak && !peakHeapBytes.compare_exchange_weak(peak, live)) {
    }
    return block;
}

// The size has to be read before the block is freed. Deleting null is allowed and leaves the count
// alone.
void countedRelease(void* block) noexcept {
    if (block == nullptr) return;
    liveHeapBytes -= malloc_usable_size(block);
    std::free(block);
}

}  // namespace

// malloc(0) may return null, which would be taken for exhausted memory, so an empty request asks
// for one byte.
void* operator new(std::size_t size) { return countedAllocation(std::malloc(size == 0 ? 1 : size)); }
void* operator new[](std::size_t size) { return countedAllocation(std::malloc(size == 0 ? 1 : size)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes
    // at alignment 64 become (100 + 63) / 64 * 64 = 128, and 0 bytes become 64.
    return countedAllocation(std::aligned_alloc(align, (std::max<std::size_t>(size, 1) + align - 1) / align * align));
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
// Every form of delete ends in the same release, since blocks from malloc and from aligned_alloc
// both go back through free. The sizes and alignments passed in are not needed.
void operator delete(void* block) noexcept { countedRelease(block); }
void operator delete[](void* block) noexcept { countedRelease(block); }
void operator delete(void* block, std::size_t) noexcept { countedRelease(block); }
void operator delete[](void* block, std::size_t) noexcept { countedRelease(block); }
void operator delete(void* block, std::align_val_t) noexcept { countedRelease(block); }
void operator delete[](void* block, std::align_val_t) noexcept { countedRelease(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { countedRelease(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { countedRelease(block); }

namespace {

using orvel::trusted_core::TrustedNodeKind;
using orvel::trusted_core::TrustedSupportedNamespaceInventoryHasher;
using orvel::trusted_core::TrustedSupportedNamespaceMetadataInventoryHasher;
using orvel::trusted_core::TrustedSupportedNamespaceMetadataRecord;
using orvel::trusted_core::TrustedSupportedNamespaceRecord;
using BenchClock = std::chrono::steady_clock;

constexpr std::size_t fanOut = 10;

// Both lists hold the same entries in the same order, and each preimage is written from its list
// in that order.
struct Inventory {
    std::vector<TrustedSupportedNamespaceRecord> records;
    std::vector<TrustedSupportedNamespaceMetadataRecord> metadata;
    std::string namespacePreimage;
    std::string metadataPreimage;
};

// Writes the length as eight bytes, most significant first, then the bytes themselves. "record"
// thus starts with seven zero bytes and a 6, and an empty item still adds eight zero bytes. The
// lengths keep "ab", "c" distinct from "a", "bc".
void appendItem(std::string& out, std::string_view item) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((item.size() >> shift) & 0xFF));
    out.append(item);
}

// The number as 64 hexadecimal digits padded with zeros, which with the terminator fill the
// 65-byte buffer exactly. 255 gives 62 zeros and "ff".
std::string itemID(std::size_t number) {
    char digits[65];
    std::snprintf(digits, sizeof digits, "%064zx", number);
    return std::string("item:") + digits;
}

// `count` entries, breadth first, ten to a directory; entries without
// children are files. Sorted in canonical path order.
Inventory makeInventory(std::size_t count) {
    struct Node {
        std::string path;
        std::size_t parent;  // index + 1, 0 for the root
    };
    std::vector<Node> nodes;
    // A parent always has a lower index than its children, so its path is already built when a
    // child needs it. Entry 37 has parent value 37 / 10 = 3, meaning entry 2, and gets the path
    // "entry-02/entry-07".
    for (std::size_t i = 0; i < count; ++i) {
        // The children of entry k are entries 10(k+1) to 10(k+1)+9.
        const std::size_t parent = i < fanOut ? 0 : i / fanOut;
        char name[16];
        std::snprintf(name, sizeof name, "entry-%02zu", i % fanOut);
        nodes.push_back({parent == 0 ? std::string(name) : nodes[parent - 1].path + "/" + name, parent});
    }
    // Decides which entries are directories. With 10000 entries the last parent is entry 998, with
    // children 9990 to 9999, which makes 999 directories and 9001 files.
    std::vector<bool> hasChildren(count, false);
    for (const auto& node : nodes) {
        if (node.parent != 0) hasChildren[node.parent - 1] = true;
    }
    Inventory inventory;
    const std::string digest(64, 'c');
    for (std::size_t i = 0; i < count; ++i) {
        const bool isDirectory = hasChildren[i];
        const std::string parentID = nodes[i].parent == 0 ? "root" : itemID(nodes[i].parent - 1);
        inventory.records.push_back({1, nodes[i].path, itemID(i), parentID,
                                     isDirectory ? TrustedNodeKind::directory : TrustedNodeKind::file,
                                     isDirectory ? 0u : 4096u + i,
                                     isDirectory ? std::nullopt : std::optional<std::string>(digest)});
    }
    // Must come before the metadata and the preimages are made, since both follow this order. From
    // here on a position in `records` no longer matches an index in `nodes`.
    std::sort(inventory.records.begin(), inventory.records.end(),
              [](const auto& a, const auto& b) { return TrustedSupportedNamespaceInventoryHasher::canonicalPathOrder(a, b); });
    for (const auto& record : inventory.records) {
        const bool isDirectory = record.kind == TrustedNodeKind::directory;
        inventory.metadata.push_back(
            {1, record.path, record.logicalID, record.kind, isDirectory ? 0755u : 0644u, 1700000000000, 1700000001000});
    }

    std::string& ns = inventory.namespacePreimage;
    // Layout of the preimage: the domain, eight items for each record, then "count" and the number
    // of records. Item order and text form must match what the hasher feeds to SHA-256, or the
    // digest comparison below aborts.
    appendItem(ns, TrustedSupportedNamespaceInventoryHasher::domain);
    for (const auto& r : inventory.records) {
        appendItem(ns, "record");
        appendItem(ns, "1");
        appendItem(ns, r.path);
        appendItem(ns, r.logicalID);
        appendItem(ns, r.parentLogicalID);
        appendItem(ns, rawValue(r.kind));
        appendItem(ns, std::to_string(r.byteCount));
        // A directory has no digest and contributes an empty item, so its record still has eight
        // items.
        appendItem(ns, r.contentSHA256.value_or(""));
    }
    appendItem(ns, "count");
    appendItem(ns, std::to_string(count));
    std::string& md = inventory.metadataPreimage;
    appendItem(md, TrustedSupportedNamespaceMetadataInventoryHasher::domain);
    for (const auto& m : inventory.metadata) {
        appendItem(md, "record");
        appendItem(md, "1");
        appendItem(md, m.path);
        appendItem(md, m.logicalID);
        appendItem(md, rawValue(m.kind));
        // The mode goes in as decimal text: 0755 is written as "493" and 0644 as "420".
        appendItem(md, std::to_string(m.mode));
        appendItem(md, std::to_string(m.createdMilliseconds));
        appendItem(md, std::to_string(m.modifiedMilliseconds));
    }
    appendItem(md, "count");
    appendItem(md, std::to_string(count));

    // The floor must hash exactly the bytes the hashers do.
    const auto nsSummary = TrustedSupportedNamespaceInventoryHasher::summarize(inventory.records);
    const auto mdSummary = TrustedSupportedNamespaceMetadataInventoryHasher::summarize(inventory.metadata, inventory.records);
    // A difference in either digest stops the whole process, so no ratio is reported against a
    // floor that hashes other bytes.
    if (nsSummary.digest != orvel::platform::crypto::Sha256::hex(std::string_view(ns)) ||
        mdSummary.digest != orvel::platform::crypto::Sha256::hex(std::string_view(md))) {
        std::fprintf(stderr, "preimage mismatch\n");
        std::abort();
    }
    return inventory;
}

// Each size is built once and kept, because the library may call a benchmark function several
// times while it settles on an iteration count. References into a std::map stay valid when another
// size is added.
const Inventory& inventoryOf(std::size_t count) {
    static std::map<std::size_t, Inventory> inventories;
    auto found = inventories.find(count);
    if (found == inventories.end()) found = inventories.emplace(count, makeInventory(count)).first;
    return found->second;
}

// Mean seconds per run of the floor, keyed by record count. PlainSha256 writes it and
// InventorySummaries reads it; a later call for the same size overwrites the earlier figure.
std::map<std::size_t, double> plainSeconds;

void PlainSha256(benchmark::State& state) {
    const Inventory& inventory = inventoryOf(static_cast<std::size_t>(state.range(0)));
    // Timed by hand alongside the library's own timing, so that the mean can be handed to the
    // other benchmark. The inventory is fetched first to keep its construction out of the figure.
    const auto start = BenchClock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvel::platform::crypto::Sha256::hash(std::string_view(inventory.namespacePreimage)));
        benchmark::DoNotOptimize(orvel::platform::crypto::Sha256::hash(std::string_view(inventory.metadataPreimage)));
        ++runs;
    }
    plainSeconds[inventory.records.size()] =
        std::chrono::duration<double>(BenchClock::now() - start).count() / static_cast<double>(runs);
    state.counters["bytes"] =
        static_cast<double>(inventory.namespacePreimage.size() + inventory.metadataPreimage.size());
}

void InventorySummaries(benchmark::State& state) {
    const Inventory& inventory = inventoryOf(static_cast<std::size_t>(state.range(0)));
    const auto start = BenchClock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        // The metadata summary checks the namespace records once more itself.
        benchmark::DoNotOptimize(TrustedSupportedNamespaceInventoryHasher::summarize(inventory.records));
        benchmark::DoNotOptimize(
            TrustedSupportedNamespaceMetadataInventoryHasher::summarize(inventory.metadata, inventory.records));
        ++runs;
    }
    const double seconds =
        std::chrono::duration<double>(BenchClock::now() - start).count() / static_cast<double>(runs);
    // If the floor has not run for this size, for instance because a filter left it out, the
    // lookup yields 0 and the ratio is omitted instead of dividing by zero.
    const double floor = plainSeconds[inventory.records.size()];
    if (floor > 0) state.counters["ratio"] = seconds / floor;

    // One more run outside the timing, for the heap it holds at its peak.
    const std::size_t before = liveHeapBytes.load();
    // Starting the peak at the live count discards the higher peak left from building the
    // inventories and keeps the subtraction below from going under zero. Each result is a
    // temporary that ends with its statement, so its memory is not carried into the next call.
    peakHeapBytes = before;
    benchmark::DoNotOptimize(TrustedSupportedNamespaceInventoryHasher::summarize(inventory.records));
    benchmark::DoNotOptimize(
        TrustedSupportedNamespaceMetadataInventoryHasher::summarize(inventory.metadata, inventory.records));
    state.counters["heapPerRecord"] =
        static_cast<double>(peakHeapBytes.load() - before) / static_cast<double>(inventory.records.size());
}

// Registration order matters: the library runs benchmarks in this order by default, and each floor
// must precede the summaries of its size to supply their ratio.
BENCHMARK(PlainSha256)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(InventorySummaries)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(PlainSha256)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(InventorySummaries)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        // A ratio of 3 means that if hashing both preimages takes 40 ms, both summaries together
        // may take up to 120 ms.
        runs.reportCounter("summaries / SHA-256 of the preimages, 10^4", "InventorySummaries/10000", "ratio",
                           Goal::atMost(3));
        runs.reportCounter("summaries / SHA-256 of the preimages, 10^5", "InventorySummaries/100000", "ratio",
                           Goal::atMost(3));
        // Memory linear in the records: the heap per record does not grow.
        runs.reportCounterRatio("heap per record, 10^5 / 10^4", "InventorySummaries/100000", "heapPerRecord",
                                "InventorySummaries/10000", "heapPerRecord", Goal::atMost(1.25));
    });
}
