// Callback alias store: FileProviderCallbackAliasStore::bind on a store of
// 10^3, 10^4 and 10^5 committed aliases (each with a proposal, a binding and
// a 64-digit revision) against DurableAtomicFile::write of the same store
// bytes. bind loads, decodes and validates the whole file and writes it back
// durably on every call, so the durable write is its floor. Each benchmark
// reports `write_ns`, the plain durable write measured right after it in the
// same process and directory, `ratio`, its own time per bind over that, and
// the store's size in `bytes`.
//
//   Bind/<aliases>                 one process binding in a row: the bytes it
//                                  reads are the bytes it wrote, so the store
//                                  it decoded then is taken again
//   BindAfterOtherWriter/<aliases> the file changed in between: every bind
//                                  decodes and checks the whole file
//
//   CreateInFolder/<files>         one file made in a folder as the drive
//                                  records it (propose, the child's and the
//                                  folder's targets, the creation), on a store
//                                  of that many files made, each with its
//                                  alias and stable receipt; `ratio` is
//                                  against two durable writes, the two of
//                                  its four steps that write
//
//   CreateDeleteCycles             items created and deleted through the
//                                  store as the drive records them (proposed,
//                                  committed by the creation, removed by the
//                                  deletion), some creations given up
//                                  unanswered: `largest_bytes` is the largest
//                                  the store grew, `of_bound` that over its
//                                  fixed bound (the newest maxPendingAliases
//                                  proposals and one live item). By default
//                                  25,000 cycles (about a minute; 10^6 take
//                                  about 37 minutes); ORVEL_ALIAS_CYCLES=1000000
//                                  (or ORVEL_BENCH_FULL=1) runs 10^6. One
//                                  creation in every cycles/2000 (at most 500)
//                                  is given up, so every count gives up about
//                                  twice maxPendingAliases and the cap on
//                                  pending proposals is passed. It runs in
//                                  /dev/shm when there is one: what it
//                                  measures is the size, not the syncs.
//
// The store lives in a fresh folder under $TMPDIR (else /tmp): run it on the
// file system whose figures you want. Run with --benchmark_repetitions=5 for
// medians and spread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"

#include "BenchGoalRun.hpp"

namespace {

using namespace orvel::sync_model;
using Clock = std::chrono::steady_clock;

std::string hex64(unsigned long number) {
    static const char digits[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (std::size_t at = 64; at-- > 0 && number != 0; number /= 16) hex[at] = digits[number % 16];
    return hex;
}

std::string callbackID(long number) { return "__fp/fs/fileID(" + std::to_string(number) + ")"; }
std::string logicalID(long number) { return "item:" + hex64(static_cast<unsigned long>(number) * 2654435761UL); }

class BenchDirectory {
public:
    explicit BenchDirectory(const char* preferred = nullptr) {
        const char* base = std::getenv("TMPDIR");
        std::string parent = base != nullptr && *base != '\0' ? base : "/tmp";
        if (preferred != nullptr && std::filesystem::is_directory(preferred)) parent = preferred;
        std::string pattern = parent + "/qb-alias-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~BenchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The time of one plain durable write of `bytes`, over `times` writes in
// `directory`: the floor a store operation that rewrites the file is
// measured against.
double plainDurableWriteNanos(const BenchDirectory& directory, const std::string& bytes, std::int64_t times) {
    const std::filesystem::path plain = directory.path() / "plain-durable-write.json";
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < times; ++i) DurableAtomicFile::write(bytes, plain, 0600);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(times);
}

// `afterOtherWriter`: before each bind (outside the timing) the same store is
// written again as other bytes (one trailing space), as a write by another
// process would, so that every bind decodes and checks the whole file.
void runBind(benchmark::State& state, bool afterOtherWriter) {
    const long aliases = state.range(0);
    BenchDirectory directory;
    const FileProviderCallbackAliasStore::ContainerURL container = directory.path();
    FileProviderCallbackAliasStore::Store store;
    for (long number = 0; number < aliases; ++number) {
        store.aliases.emplace(callbackID(number),
                              CallbackAliasEntry{logicalID(number), logicalID(number), hex64(number + 1),
                                                 CallbackAliasEntryState::committed});
    }
    FileProviderCallbackAliasStore::saveStore(store, container);
    const std::string bytes = FileProviderCallbackAliasStoreFile::encode(store);

    // Re-binding an alias to its own binding rewrites the whole store with the
    // same content, so every call sees a store of the same size.
    long next = 0;
    const auto start = Clock::now();
    double paused = 0;
    const std::filesystem::path storeFile = directory.path() / FileProviderCallbackAliasStoreFile::fileName;
    for (auto _ : state) {
        if (afterOtherWriter) {
            const auto pauseStart = Clock::now();
            state.PauseTiming();
            DurableAtomicFile::write(bytes + " ", storeFile, 0600);
            state.ResumeTiming();
            paused += std::chrono::duration<double, std::nano>(Clock::now() - pauseStart).count();
        }
        const long number = next++ % aliases;
        FileProviderCallbackAliasStore::bind(callbackID(number), logicalID(number), hex64(7), container);
    }
    const double own = (std::chrono::duration<double, std::nano>(Clock::now() - start).count() - paused) /
                       static_cast<double>(state.iterations());

    const double write = plainDurableWriteNanos(directory, bytes, state.iterations());

    state.counters["write_ns"] = write;
    state.counters["ratio"] = own / write;
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.counters["aliases"] = static_cast<double>(aliases);
}
void BM_Bind(benchmark::State& state) { runBind(state, false); }
BENCHMARK(BM_Bind)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BindAfterOtherWriter(benchmark::State& state) { runBind(state, true); }
BENCHMARK(BM_BindAfterOtherWriter)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One file made in a folder, as the drive records it: the proposal, the
// child's and the folder's targets, then the creation with the folder's new
// revision; on a store of `items` files already made (each a committed alias
// and a stable receipt, as a drive holds them). Two of the four write the
// store, so `ratio` is against two durable writes of the same bytes.
void BM_CreateInFolder(benchmark::State& state) {
    using Store = FileProviderCallbackAliasStore;
    const long items = state.range(0);
    BenchDirectory directory;
    const Store::ContainerURL container = directory.path();
    Store::Store store;
    const std::string folder = logicalID(-1);
    store.stableReceipts.emplace();
    (*store.stableReceipts)[folder] = hex64(1);
    for (long number = 0; number < items; ++number) {
        const CallbackAliasEntry made{logicalID(number), logicalID(number), hex64(number + 1),
                                      CallbackAliasEntryState::committed};
        store.aliases.emplace(callbackID(number), made);
        (*store.stableReceipts)[logicalID(number)] = hex64(number + 1);
    }
    Store::saveStore(store, container);
    const std::string bytes = FileProviderCallbackAliasStoreFile::encode(store);

    long next = items;
    const auto start = Clock::now();
    for (auto _ : state) {
        const std::string made = callbackID(next);
        const std::string logical = Store::propose(made, logicalID(next), container);
        const auto child = Store::createMutationReceiptTarget(made, logical, container);
        const auto parent = Store::uniqueMutationReceiptTarget(folder, container);
        Store::recordSuccessfulCreate(child, logical, parent, folder, hex64(next + 1), hex64(next + 2), container);
        ++next;
    }
    const double own =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());

    const double write = plainDurableWriteNanos(directory, bytes, state.iterations());

    state.counters["write_ns"] = write;
    state.counters["ratio"] = own / (2 * write);
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_CreateInFolder)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateDeleteCycles(benchmark::State& state) {
    using Store = FileProviderCallbackAliasStore;
    const char* configured = std::getenv("ORVEL_ALIAS_CYCLES");
    const char* full = std::getenv("ORVEL_BENCH_FULL");
    const long fallback = full != nullptr && std::string(full) == "1" ? 1'000'000 : 25'000;
    const long asked = configured != nullptr && *configured != '\0' ? std::atol(configured) : fallback;
    const long cycles = asked > 0 ? asked : fallback;
    const long givenUpEvery = std::clamp(cycles / 2000, 1L, 500L);
    const std::uintmax_t bound = Store::maxPendingAliases * 131 + 512;
    BenchDirectory directory("/dev/shm");
    const Store::ContainerURL container = directory.path();
    const std::filesystem::path storeFile = directory.path() / FileProviderCallbackAliasStoreFile::fileName;
    const std::string root(Store::rootContainerIdentifier);
    std::uintmax_t largest = 0;
    for (auto _ : state) {
        for (long cycle = 0; cycle < cycles; ++cycle) {
            const std::string made = callbackID(2'000'000 + 2 * cycle);
            const std::string item = logicalID(cycle + 1);
            const std::string logical = Store::propose(made, item, container);
            const auto target = Store::createMutationReceiptTarget(made, logical, container);
            Store::recordSuccessfulCreate(target, logical, std::nullopt, root, hex64(3), std::nullopt, container);
            Store::removeAliases(logical, container);
            if (cycle % givenUpEvery == givenUpEvery - 1) Store::propose(callbackID(2'000'001 + 2 * cycle), logicalID(-cycle), container);
            largest = std::max(largest, std::filesystem::file_size(storeFile));
        }
    }
    state.counters["cycles"] = static_cast<double>(cycles);
    state.counters["given_up"] = static_cast<double>(cycles / givenUpEvery);
    state.counters["largest_bytes"] = static_cast<double>(largest);
    state.counters["of_bound"] = static_cast<double>(largest) / static_cast<double>(bound);
}
BENCHMARK(BM_CreateDeleteCycles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportCounter("bind / durable write, 10^3 aliases", "BM_Bind/1000", "ratio", Goal::none());
        runs.reportCounter("bind / durable write, 10^4 aliases", "BM_Bind/10000", "ratio", Goal::atMost(2));
        runs.reportCounter("bind / durable write, 10^5 aliases", "BM_Bind/100000", "ratio", Goal::none());
        runs.reportCounter("bind after another writer / durable write, 10^4", "BM_BindAfterOtherWriter/10000", "ratio",
                           Goal::none());
        runs.reportCounter("a file made in a folder / two durable writes, 10^4 files", "BM_CreateInFolder/10000",
                           "ratio", Goal::none());
        runs.reportCounter("largest alias store over create/delete cycles (ORVEL_ALIAS_CYCLES, default 25000) / its bound",
                           "BM_CreateDeleteCycles", "of_bound", Goal::atMost(1));
    });
}
