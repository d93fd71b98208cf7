// Start-up of a protected view store with a history: opening the store and
// rebuilding every view (each read and verified with one history and its
// node map materialised), against reading every file of the same store once
// with plain read(2), measured in the same run on the same seeded store.
//
//   PlainRead/<writes>    every regular file below the store root opened,
//                         read to its end and closed, in directory order
//   StartupPath/<writes>  the store opened (lock, layout, open-time checks),
//                         the views directory listed and every view rebuilt
//                         within one shared-locked call
//   ReadinessPath/<writes> the store opened, its chunked content activation
//                         readiness proved and its published view read: the
//                         daemon's start-up
//
// Each store holds one generation of a tree of 200 files and <writes>
// committed writes (see ProtectedViewStoreSeeding.hpp), seeded once per size
// under a barrier that syncs nothing, in a directory below $TMPDIR (or /tmp).
// Counters: `ratio` (StartupPath's mean time over PlainRead's of the same
// size), `opening_ms` (the part of StartupPath spent opening), `seeding_s`, `files`, `peak_heap_MB` (the most heap bytes live at
// once during the row, above what was live when it began) and `maxrss_MB`
// (the process's peak resident size so far). 10^5 writes are seeded only
// with ORVEL_STARTUP_BENCH_LARGE=1 or ORVEL_BENCH_FULL=1 (about a million
// files; the seeding alone takes over twenty minutes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ProtectedViewStoreSeeding.hpp"

#include "BenchGoalRun.hpp"

namespace {

// --- Counting allocator --------------------------------------------------------------------

std::atomic<std::size_t> liveHeapBytes{0};
std::atomic<std::size_t> peakHeapBytes{0};

void noteAllocation(void* pointer) {
    const std::size_t now = liveHeapBytes.fetch_add(malloc_usable_size(pointer)) + malloc_usable_size(pointer);
    std::size_t peak = peakHeapBytes.load();
    while (now > peak && !peakHeapBytes.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    noteAllocation(pointer);
    return pointer;
}

void operator delete(void* pointer) noexcept {
    if (pointer != nullptr) {
        liveHeapBytes.fetch_sub(malloc_usable_size(pointer));
        std::free(pointer);
    }
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

namespace fs = std::filesystem;
namespace seeding = orvel::trusted_core::bench_seeding;
using Internals = orvel::trusted_core::TrustedProtectedViewStoreInternals;

constexpr std::int64_t kTreeFiles = 200;

// --- Seeded stores, one per size, removed at exit ------------------------------------------------

fs::path benchDirectory() {
    static const fs::path directory = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/quillbank-startup-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        return fs::canonical(pattern);
    }();
    return directory;
}

// Runs before `benchDirectory`'s path is destroyed: registered once the
// path is made.
void removeBenchDirectoryAtExit() {
    static const bool registered = [] {
        static_cast<void>(benchDirectory());
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(benchDirectory(), ignored);
        });
        return true;
    }();
    static_cast<void>(registered);
}

const seeding::SeededStore& seededStore(std::int64_t writes) {
    static std::map<std::int64_t, seeding::SeededStore> stores;
    if (const auto found = stores.find(writes); found != stores.end()) {
        return found->second;
    }
    removeBenchDirectoryAtExit();
    const fs::path root = benchDirectory() / ("store-" + std::to_string(writes));
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    return stores.emplace(writes, seeding::seedProtectedViewStore(root, writes, kTreeFiles)).first->second;
}

double maxResidentMegabytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Peak heap above the live bytes at the start of the measured part.
struct HeapWindow {
    std::size_t startBytes = liveHeapBytes.load();
    HeapWindow() { peakHeapBytes.store(startBytes); }
    double peakMegabytes() const {
        return static_cast<double>(peakHeapBytes.load() - startBytes) / (1024.0 * 1024.0);
    }
};

std::map<std::int64_t, double> plainReadSeconds;

// Every regular file below `root` read once; the number of files.
std::int64_t readEveryFile(const fs::path& root) {
    std::array<char, 65536> buffer{};
    std::int64_t files = 0;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        if (!entry->is_regular_file()) {
            continue;
        }
        const int descriptor = ::open(entry->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            throw std::system_error(errno, std::generic_category(), entry->path().string());
        }
        while (::read(descriptor, buffer.data(), buffer.size()) > 0) {
        }
        ::close(descriptor);
        ++files;
    }
    return files;
}

void PlainRead(benchmark::State& state) {
    const seeding::SeededStore& seeded = seededStore(state.range(0));
    const HeapWindow heap;
    std::int64_t runs = 0;
    std::int64_t files = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        files = readEveryFile(seeded.root);
        ++runs;
    }
    plainReadSeconds[state.range(0)] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(runs);
    state.counters["files"] = static_cast<double>(files);
    state.counters["seeding_s"] = seeded.seedingSeconds;
    state.counters["peak_heap_MB"] = heap.peakMegabytes();
    state.counters["maxrss_MB"] = maxResidentMegabytes();
}

void StartupPath(benchmark::State& state) {
    const seeding::SeededStore& seeded = seededStore(state.range(0));
    const HeapWindow heap;
    std::int64_t runs = 0;
    std::int64_t rebuilt = 0;
    const auto start = std::chrono::steady_clock::now();
    double openingSeconds = 0;
    for (auto _ : state) {
        const auto opening = std::chrono::steady_clock::now();
        const orvel::trusted_core::TrustedProtectedViewStore store(seeding::seededStoreConfiguration(seeded.root));
        openingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
        std::vector<std::string> viewHashes;
        for (const auto& entry : fs::directory_iterator(seeded.root / "views")) {
            viewHashes.push_back(entry.path().stem().string());
        }
        rebuilt = 0;
        std::size_t nodes = 0;
        Internals::materializeViews(store, viewHashes, false, [&](const auto&, const auto& map) {
            nodes += map.size();
            ++rebuilt;
        });
        benchmark::DoNotOptimize(nodes);
        ++runs;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(runs);
    if (rebuilt != static_cast<std::int64_t>(seeded.viewHashes.size())) {
        state.SkipWithError("not every seeded view was rebuilt");
        return;
    }
    state.counters["ratio"] = seconds / plainReadSeconds[state.range(0)];
    state.counters["opening_ms"] = 1000 * openingSeconds / static_cast<double>(runs);
    state.counters["views"] = static_cast<double>(rebuilt);
    state.counters["tree_nodes"] = static_cast<double>(seeded.nodeCount);
    state.counters["seeding_s"] = seeded.seedingSeconds;
    state.counters["peak_heap_MB"] = heap.peakMegabytes();
    state.counters["maxrss_MB"] = maxResidentMegabytes();
}

void ReadinessPath(benchmark::State& state) {
    const seeding::SeededStore& seeded = seededStore(state.range(0));
    const HeapWindow heap;
    std::int64_t runs = 0;
    bool published = false;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const orvel::trusted_core::TrustedProtectedViewStore store(seeding::seededStoreConfiguration(seeded.root));
        store.validateChunkedContentActivationReadiness();
        published = store.currentView().has_value();
        ++runs;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(runs);
    if (!published) {
        state.SkipWithError("no published view");
        return;
    }
    state.counters["ratio"] = seconds / plainReadSeconds[state.range(0)];
    state.counters["seeding_s"] = seeded.seedingSeconds;
    state.counters["peak_heap_MB"] = heap.peakMegabytes();
    state.counters["maxrss_MB"] = maxResidentMegabytes();
}

std::vector<std::int64_t> rowSizes() {
    std::vector<std::int64_t> sizes{1000, 10000};
    const char* large = std::getenv("ORVEL_STARTUP_BENCH_LARGE");
    if ((large != nullptr && std::string(large) == "1") || orvel::bench::fullSizesRequested()) {
        sizes.push_back(100000);
    }
    return sizes;
}

void registerRows() {
    for (const std::int64_t writes : rowSizes()) {
        benchmark::RegisterBenchmark("PlainRead", PlainRead)->Arg(writes)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("StartupPath", StartupPath)
            ->Arg(writes)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("ReadinessPath", ReadinessPath)
            ->Arg(writes)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerRows();
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        const std::vector<std::int64_t> sizes = rowSizes();
        for (const std::int64_t writes : sizes) {
            const std::string size = std::to_string(writes);
            runs.reportCounter("start-up (open, readiness, view) / plain read, " + size + " writes",
                               "ReadinessPath/" + size, "ratio", writes == 10000 ? Goal::atMost(5) : Goal::none());
            runs.reportCounter("every view rebuilt / plain read, " + size + " writes", "StartupPath/" + size, "ratio",
                               Goal::none());
        }
        // The ratio at the largest size at most 1.5 times the one at the size before it.
        const std::string last = std::to_string(sizes.back());
        const std::string before = std::to_string(sizes[sizes.size() - 2]);
        runs.reportCounterRatio("start-up ratio, " + last + " / " + before + " writes", "ReadinessPath/" + last, "ratio",
                                "ReadinessPath/" + before, "ratio", Goal::atMost(1.5));
    });
}
