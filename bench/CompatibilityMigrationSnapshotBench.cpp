// Compatibility migration snapshot: the supported-metadata summary and the
// timestamp-fidelity summary of a 10^5-record snapshot, against the canonical
// writer alone writing the same fidelity array (already built as a JSON
// value) and SHA-256 over its bytes, measured in the same run.
//
//   WriterBaseline        the floor: canonical writer over the prebuilt
//                         fidelity array plus SHA-256 of the bytes;
//                         `encodedBytes` is the length of that array
//   SnapshotSummaries     supportedMetadataSummary() + timestampFidelitySummary();
//                         `ratio` is its mean time per run over the floor's;
//                         `peakHeapOverEncoded` is the most heap both hold at
//                         once beyond the snapshot, over the encoded array's
//                         length
//   SupportedMetadataSummaryOnly, TimestampFidelitySummaryOnly
//                         each summary alone
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceSnapshot.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"

#include "BenchGoalRun.hpp"

namespace {

// Sum of the usable sizes of the blocks now held through the replaced operator new, over all
// threads. Memory taken by calling malloc directly is not counted. Both totals are atomic because
// any thread of the process may allocate.
std::atomic<std::size_t> liveHeapBytes{0};
std::atomic<std::size_t> peakHeapBytes{0};

// Shared end of every operator new below. It counts the block's usable size, which may exceed the
// size asked for, because countedRelease can read the same figure back from the block without a
// stored header, so each block adds and subtracts equal amounts.
void* countedAllocation(void* block) {
    if (block == nullptr) throw std::bad_alloc();
    // The atomic += yields the total after this addition, so the value compared with the peak
    // includes this block.
    const std::size_t live = liveHeapBytes += malloc_usable_size(block);
    std::size_t peak = peakHeapBytes.load();
    // A failed exchange reloads `peak`, so the loop ends either when this thread has stored its
    // value or when another has stored one at least as high. With live 500 and peak 300, a thread
    // that raises the peak to 600 first makes the exchange fail, and 500 > 600 ends the loop.
    while (live > peak && !peakHeapBytes.compare_exchange_weak(peak, live)) {
    }
    return block;
}

void countedRelease(void* block) noexcept {
    if (block == nullptr) return;
    // The size has to be read before the free, since the block may not be examined afterwards.
    liveHeapBytes -= malloc_usable_size(block);
    std::free(block);
}

}  // namespace

// malloc(0) may return null, which countedAllocation would take for exhausted memory, so an empty
// request becomes one byte.
void* operator new(std::size_t size) { return countedAllocation(std::malloc(size == 0 ? 1 : size)); }
void* operator new[](std::size_t size) { return countedAllocation(std::malloc(size == 0 ? 1 : size)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    // Rounds the size up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
    // alignment 64 give (100 + 63) / 64 * 64 = 128, and 0 bytes count as 1 and give 64.
    return countedAllocation(std::aligned_alloc(align, (std::max<std::size_t>(size, 1) + align - 1) / align * align));
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
// All delete forms end in the same release: free accepts blocks from both malloc and
// aligned_alloc, and the size comes from the block, so the size and alignment arguments are
// ignored.
void operator delete(void* block) noexcept { countedRelease(block); }
void operator delete[](void* block) noexcept { countedRelease(block); }
void operator delete(void* block, std::size_t) noexcept { countedRelease(block); }
void operator delete[](void* block, std::size_t) noexcept { countedRelease(block); }
void operator delete(void* block, std::align_val_t) noexcept { countedRelease(block); }
void operator delete[](void* block, std::align_val_t) noexcept { countedRelease(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { countedRelease(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { countedRelease(block); }

namespace {

namespace ts = orvel::trusted_core_service;
using orvel::trusted_core::TrustedNodeKind;
using orvel::trusted_core::TrustedSupportedNamespaceRecord;
using BenchClock = std::chrono::steady_clock;

constexpr std::size_t kRecords = 100000;
// Must divide kRecords evenly. Each directory accounts for kRecords / kDirectories = 1000 records,
// itself included; a remainder would leave the snapshot short of the kRecords that makeFixture
// checks for.
constexpr std::size_t kDirectories = 100;

std::string itemID(std::size_t number) {
    // 64 hexadecimal digits and the terminating null. Number 255 becomes "item:", 62 zeros and
    // "ff".
    char digits[65];
    std::snprintf(digits, sizeof digits, "%064zx", number);
    return std::string("item:") + digits;
}

struct Fixture {
    ts::TrustedCompatibilitySourceSnapshot snapshot;
    nlohmann::json fidelityArray;  // what the summary writes, as one value
    std::string expectedDigest;
    std::size_t encodedBytes = 0;
};

// 100 top-level directories of 999 files each, in canonical path order;
// every seventh file was modified before its recorded birth (lowered).
Fixture makeFixture() {
    Fixture fixture;
    auto& snapshot = fixture.snapshot;
    snapshot.version = ts::TrustedCompatibilitySourceSnapshot::schemaVersion;
    std::vector<std::pair<std::string, ts::TrustedCompatibilitySourceMetadata>> sorted;
    // One counter for directories and files keeps the IDs unique: project-000 takes 0, its files 1
    // to 999, and project-001 takes 1000.
    std::size_t next = 0;
    for (std::size_t d = 0; d < kDirectories; ++d) {
        char dir[32];
        std::snprintf(dir, sizeof dir, "project-%03zu", d);
        const std::string dirID = itemID(next++);
        snapshot.records.push_back({1, dir, dirID, "root", TrustedNodeKind::directory, 0, std::nullopt});
        snapshot.metadataByPath.insert(dir, ts::TrustedCompatibilitySourceMetadata::make(0755, 1700000000000, 1700000001000));
        for (std::size_t f = 0; f < kRecords / kDirectories - 1; ++f) {
            char file[64];
            // The zero padding makes string order agree with number order; without it document-10
            // would sort before document-2.
            std::snprintf(file, sizeof file, "%s/document-%04zu.txt", dir, f);
            const bool lowered = f % 7 == 0;
            const std::int64_t birth = 1700000000000 + static_cast<std::int64_t>(f);
            const std::int64_t modified = lowered ? birth - 500 : birth + 500;
            snapshot.records.push_back({1, file, itemID(next++), dirID, TrustedNodeKind::file, 4096 + f,
                                        std::string(64, 'c')});
            // The second argument is the earlier of the two times. For f = 7 the birth ends in 007
            // and the modification is 500 ms earlier, so the modification time is passed; for f =
            // 1 the birth is.
            snapshot.metadataByPath.insert(
                file, ts::TrustedCompatibilitySourceMetadata::make(0644, std::min(birth, modified), modified, birth, modified));
        }
    }
    fixture.fidelityArray = nlohmann::json::array();
    for (const auto& record : snapshot.records) {
        // The lookup is dereferenced unchecked because the loops above insert metadata under the
        // path of every record they add.
        const auto& m = snapshot.metadataByPath.find(record.path)->metadata;
        fixture.fidelityArray.push_back({{"path", record.path},
                                         {"logicalID", record.logicalID},
                                         {"sourceBirthMilliseconds", m.sourceBirthMilliseconds},
                                         {"sourceModifiedMilliseconds", m.sourceModifiedMilliseconds},
                                         {"importedCreatedMilliseconds", m.createdMilliseconds},
                                         {"importedModifiedMilliseconds", m.modifiedMilliseconds},
                                         {"decision", std::string(ts::rawValue(m.timestampFidelityDecision))}});
    }
    const std::string bytes = ts::TrustedCompatibilityMigrationCanonical::encoder().encode(fixture.fidelityArray);
    fixture.encodedBytes = bytes.size();
    fixture.expectedDigest = orvel::platform::crypto::Sha256::hex(std::string_view(bytes));
    // The floor must write exactly the bytes the summary hashes.
    if (snapshot.timestampFidelitySummary().digest != fixture.expectedDigest ||
        snapshot.supportedMetadataSummary().count != static_cast<std::int64_t>(kRecords)) {
        std::fprintf(stderr, "fixture mismatch\n");
        std::abort();
    }
    return fixture;
}

// Built on the first call and shared afterwards. WriterBaseline and SnapshotSummaries call it
// before starting their clocks, so the building stays out of their means.
const Fixture& fixture() {
    static const Fixture instance = makeFixture();
    return instance;
}

// Mean wall-clock seconds per run of the floor, handed from WriterBaseline to SnapshotSummaries.
// It stays 0 when the floor has not run, for instance when a filter leaves it out.
double baselineSeconds = 0;

void WriterBaseline(benchmark::State& state) {
    const Fixture& f = fixture();
    const auto& options = ts::TrustedCompatibilityMigrationCanonical::encoder().options();
    const auto start = BenchClock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        const std::string bytes = orvel::platform::json::writeCanonical(f.fidelityArray, options);
        benchmark::DoNotOptimize(orvel::platform::crypto::Sha256::hash(std::string_view(bytes)));
        ++runs;
    }
    baselineSeconds = std::chrono::duration<double>(BenchClock::now() - start).count() / static_cast<double>(runs);
    state.counters["encodedBytes"] = static_cast<double>(f.encodedBytes);
}

void SnapshotSummaries(benchmark::State& state) {
    const Fixture& f = fixture();
    const auto start = BenchClock::now();
    std::int64_t runs = 0;
    std::size_t peakOver = 0;
    for (auto _ : state) {
        const std::size_t before = liveHeapBytes.load();
        // Lowers the peak to the current level, so that neither building the fixture nor an
        // earlier iteration counts. From here it can only rise, which keeps the unsigned
        // subtraction below from wrapping.
        peakHeapBytes = before;
        // Each result is a temporary destroyed at the end of its statement, so the first summary's
        // result is gone before the second begins.
        benchmark::DoNotOptimize(f.snapshot.supportedMetadataSummary());
        benchmark::DoNotOptimize(f.snapshot.timestampFidelitySummary());
        peakOver = std::max(peakOver, peakHeapBytes.load() - before);
        ++runs;
    }
    const double seconds = std::chrono::duration<double>(BenchClock::now() - start).count() / static_cast<double>(runs);
    // Without a floor the counter is left out instead of dividing by zero. Means of 30 ms here and
    // 20 ms for the floor would give 1.5.
    if (baselineSeconds > 0) state.counters["ratio"] = seconds / baselineSeconds;
    state.counters["peakHeapBytes"] = static_cast<double>(peakOver);
    state.counters["peakHeapOverEncoded"] = static_cast<double>(peakOver) / static_cast<double>(f.encodedBytes);
}

// Each summary on its own, to show where the time goes.
void SupportedMetadataSummaryOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fixture().snapshot.supportedMetadataSummary());
}

void TimestampFidelitySummaryOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fixture().snapshot.timestampFidelitySummary());
}

// Registration order matters: the floor has to run before SnapshotSummaries, which reads
// baselineSeconds.
BENCHMARK(WriterBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(SnapshotSummaries)->Unit(benchmark::kMillisecond);
BENCHMARK(SupportedMetadataSummaryOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(TimestampFidelitySummaryOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        // The benchmark and counter names are matched as strings, so renaming a function or a
        // counter key above means changing it here too.
        runs.reportCounter("summaries / canonical writer + SHA-256", "SnapshotSummaries", "ratio", Goal::atMost(2));
        runs.reportCounter("peak heap / encoded fidelity array", "SnapshotSummaries", "peakHeapOverEncoded",
                           Goal::atMost(3));
    });
}
