// Staging of write chunks with a populated write-assembly area, against
// appending the same bytes to one file with one fsync per chunk, measured in
// the same run on the same disk.
//
//   Store/<live>   `stageProjectionWriteChunk` of 200 owned 4 KiB chunks, in
//                  order, of one new write, on a fresh store object over an
//                  area that already holds <live> chunks: 100 assemblies of
//                  <live>/100 chunks each, open and owned. The system
//                  durability barrier (fsync, fdatasync as its fallback) is
//                  wrapped in a counter.
//                  `open_ms` is that store object's opening, whose recovery
//                  proves every live chunk file, before the chunks are staged.
//                  `cpu_ms/chunk` is the processor time, user and system,
//                  the staging took per chunk; the rest of `ms/chunk` is
//                  mostly waiting for the syncs.
//   Append         200 appends of the same 4 KiB to one file, each followed
//                  by fsync of the file.
//
// The area is seeded by hand, state and chunk files written as staging
// writes them, without syncing; the store's first view (a root directory
// alone) through the store's own routines under a barrier that syncs
// nothing. Each row runs in a child process of its own, so that `rss_MB`
// (the child's peak resident size) belongs to the row alone.
//
// The stores live in a directory made below $ORVEL_BENCH_DIR, or the
// current directory when unset; the program refuses a tmpfs. Everything it
// made is removed at the end. ORVEL_STAGING_BENCH_SIZES="10000,100000"
// (comma-separated) picks the live chunk counts.
//
// Figures (release preset, ext4 on a virtio disk, other builds running; one
// quiet run, the two append rows before and after the store rows):
//
//   row            ms/chunk  full/chunk  rss_MB
//   Append            0.202         1.0     2.4
//   Store/10000       5.211         8.0     9.9
//   Store/100000      5.513         8.0    10.2
//   Append            0.216         1.0     2.4
//
//   Before reaping remembered what it had checked, the same machine gave
//   73.1 and 344.7 ms per chunk (rss 10.6 and 20.9 MB), appends 0.3 ms.
//
// With the lock file adopted without a flush, the area flushed once per
// call, the state's bound measured without encoding it and the assembly
// directory's status taken once per pass, four interleaved runs of the old
// and the new program on a busy machine (load 6 to 12; ratio to the mean of
// the run's two append rows):
//
//   run  program  append  Store/10000        Store/100000   full/chunk
//   1    old       2.06   29.9 ms  14.5x     19.9 ms   9.6x    8
//   1    new       1.95   12.9 ms   6.6x     11.1 ms   5.7x    5
//   2    old       0.86   11.2 ms  13.0x     10.3 ms  12.0x    8
//   2    new       0.66   10.0 ms  15.2x     12.2 ms  18.6x    5
//   3    old       0.64   11.5 ms  17.9x     12.3 ms  19.2x    8
//   3    new       0.58    7.7 ms  13.4x     11.5 ms  19.9x    5
//   4    old       0.57   13.3 ms  23.4x     11.6 ms  20.5x    8
//   4    new       0.52    8.0 ms  15.5x      8.0 ms  15.4x    5
//
//   rss 9.5 to 10.3 MB in every store row, old and new.
//
// The opening (open_ms) with every chunk file read member by member and
// compared with its own writing, against parsed as a JSON document and
// encoded again: three interleaved runs beside a full test run (load 10),
// 918-1,230 ms against 389-485 ms at 10^4 live chunks, 10.8-22.5 s against
// 4.0-4.3 s at 10^5; on a quieter machine, 1.0 s against 0.4 s and 10.1 s
// against 3.9 s. Staging itself did not move past the noise.
//
// Staging does not grow with the chunks of the area: reaping keeps, per
// live assembly, the summary of the "state.json" it last checked and the
// identity of that file and of the assembly directory as fstat saw them, and
// reads or lists again only what changed. What is left is fixed per call:
// about 350 system calls at 100 live assemblies, two status lookups per
// unchanged assembly (its directory and its state file) and the rest for the
// assembly written (its state read once, by the pass or by staging, and its
// names listed), the walks from "/" of each directory opened by path, the
// write's own state re-encoded, the view verified, and 4 full syncs: the
// chunk's temporary and the assembly directory (the chunk durable before
// the state names it), the state's temporary and the assembly directory
// (the state durable before the receipt). The area is flushed only when an
// assembly is made, before its first state is written, so a later chunk
// does not flush it again. The four are the least this layout of one file
// per chunk and a replaced state can be made crash-safe with, against one
// for an append; the temporaries' fsyncs, new files with their blocks, cost
// two to three times an append's. In the reaping pass's share of the
// processor time (about half of a call's), the two status lookups per live
// assembly take three fifths.
//
// The file system matters: on an ext4 without a journal every file created
// steps over the inodes freed in the last 30 seconds, which the seeding of
// each row and the staging's own replaced states provide. Store/10000 on
// one virtio disk in one session, two builds in turn: 27 runs on a
// journaled ext4 image (loop-mounted) and 11 on the disk's own ext4, which
// has no journal (processor time from 3 of those):
//
//   file system     ms/chunk   cpu_ms/chunk   ratio to append + fsync
//   journaled       4.2-7.1    1.6-2.4        6.4-8.6x
//   no journal      2.8-4.7    2.8-3.1        10.6-18.3x
//
// Dropping the area's flush for a chunk of an existing assembly (5 full
// syncs a chunk to 4), on the journaled image, 8 runs of each build in
// turn: medians 5.51 to 4.89 ms a chunk, 1.90 to 1.86 ms of processor time,
// 7.17x to 6.81x (6.56-8.45x to 5.92-8.03x).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"

#include "BenchGoals.hpp"

namespace {

using namespace orvel::trusted_core;
namespace fs = std::filesystem;
using Internals = TrustedProtectedViewStoreInternals;
using orvel::trusted_durability::TrustedDurabilityBarrier;

constexpr std::size_t kChunkBytes = 4096;
constexpr int kMeasuredChunks = 200;
constexpr int kAssemblies = 100;
constexpr std::int64_t kNow = 1700000000000;
constexpr long kTmpfsMagic = 0x01021994;
const std::string kCheckout = "bench-checkout";

std::atomic<long> fullSyncs{0};

fs::path makeScratchDirectory() {
    const char* base = std::getenv("ORVEL_BENCH_DIR");
    const fs::path parent = base != nullptr && *base != '\0' ? fs::path(base) : fs::current_path();
    std::string pattern = (parent / "quillbank-staging-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    struct statfs description {};
    if (::statfs(pattern.c_str(), &description) == 0 && static_cast<long>(description.f_type) == kTmpfsMagic) {
        fs::remove_all(pattern);
        throw std::runtime_error(pattern + " is on a tmpfs; set ORVEL_BENCH_DIR to a directory on a disk");
    }
    return fs::canonical(pattern);
}

TrustedProtectedViewStore::Configuration configurationAt(const fs::path& root, bool syncing) {
    TrustedProtectedViewStore::Configuration configuration;
    configuration.root = root;
    configuration.checkoutID = kCheckout;
    configuration.limits = TrustedViewStoreLimits::production();
    configuration.now = [] { return kNow; };
    configuration.durabilityBarrier =
        syncing ? TrustedDurabilityBarrier(
                      [](int descriptor) {
                          fullSyncs.fetch_add(1);
                          return ::fsync(descriptor);
                      },
                      [](int descriptor) { return ::fdatasync(descriptor); })
                : TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; });
    return configuration;
}

TrustedProjectionWriteAssemblyChunk chunkOf(const TrustedProjectionViewCoordinate& view, const std::string& mutation,
                                            std::int64_t index, std::int64_t total) {
    TrustedProjectionWriteAssemblyChunk chunk;
    chunk.recoveryIdentityHash = TrustedCanonical::hash(std::string_view("recovery"));
    chunk.scopeBindingHash = TrustedCanonical::hash(std::string_view("scope"));
    chunk.ownerMountID = "mount-1";
    chunk.ownerLeaseID = "lease-1";
    chunk.createdAtMilliseconds = kNow - 1000;
    chunk.expiresAtMilliseconds = kNow + 3600000;
    chunk.view = view;
    chunk.mutationID = mutation;
    chunk.logicalID = "file-1";
    chunk.handleID = "handle-1";
    chunk.inode = 4;
    chunk.baseItemVersion = TrustedCanonical::hash(std::string_view("base"));
    chunk.offset = static_cast<std::uint64_t>(index) * kChunkBytes;
    chunk.totalBytes = total;
    chunk.chunkIndex = index;
    chunk.bytes.assign(kChunkBytes, static_cast<std::uint8_t>('a' + index % 26));
    chunk.finalChunk = chunk.offset + kChunkBytes == static_cast<std::uint64_t>(total);
    return chunk;
}

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::system_error(errno, std::generic_category(), "write " + path.string());
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

// A store with a published first view and `live` chunks in 100 open assemblies.
TrustedProjectionViewCoordinate seed(const fs::path& root, std::int64_t live) {
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    const TrustedProtectedViewStore store(configurationAt(root, false));
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = TrustedCanonical::hash(std::string_view("first"));
    input.entries = {TrustedGenerationEntryInput::directory(TrustedAuthorityIdentity::rootLogicalID(kCheckout),
                                                            std::nullopt, "", TrustedNodeMetadata{2, 0755, 1000, 2000})};
    const auto generation = store.prepareGeneration(input);
    const auto route = Internals::buildOverlayRoute(store, generation.generationID, {});
    const auto view = Internals::persistView(store, generation.generationID, route);
    Internals::replacePublishedPointer(store, std::nullopt, view.viewHash);
    const TrustedProjectionViewCoordinate coordinate{view.viewHash, view.generationID, view.overlayRouteHash};

    const std::int64_t perAssembly = live / kAssemblies;
    for (int a = 0; a < kAssemblies; ++a) {
        const std::string mutation = "seeded-" + std::to_string(a);
        const std::int64_t total = (perAssembly + 1) * static_cast<std::int64_t>(kChunkBytes);
        const auto first = chunkOf(coordinate, mutation, 0, total);
        const std::string id = internal::TrustedWriteAssemblyLocator::assemblyID(kCheckout, first.recoveryIdentityHash,
                                                                                 mutation);
        const fs::path directory = root / "write-assemblies" / id;
        fs::create_directory(directory);
        fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
        auto identity = internal::TrustedWriteAssemblyStateIdentity::initial(kCheckout, id, first);
        for (std::int64_t i = 0; i < perAssembly; ++i) {
            const auto file = internal::TrustedWriteAssemblyPersistedChunk::of(chunkOf(coordinate, mutation, i, total));
            writeFile(directory / internal::TrustedWriteAssemblyPersistedChunk::fileName(i), TrustedCanonical::encode(file),
                      0400);
            identity = identity.appending(file);
        }
        writeFile(directory / "state.json",
                  TrustedCanonical::encode(internal::TrustedWriteAssemblyState::sealing(identity)), 0600);
    }
    return coordinate;
}

double rssMegabytes() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The processor time, user and system, this process has used so far.
double processorSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `row` in a child, which prints its line; returns when it is done,
// with the milliseconds per chunk the row measured (none when it failed).
template <typename Row>
std::optional<double> inChild(Row&& row) {
    int channel[2];
    if (::pipe(channel) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        double milliseconds = 0;
        try {
            milliseconds = row();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "row failed: %s\n", error.what());
            std::fflush(stdout);
            ::_exit(1);
        }
        std::fflush(stdout);
        const bool sent = ::write(channel[1], &milliseconds, sizeof milliseconds) == sizeof milliseconds;
        ::_exit(sent ? 0 : 1);
    }
    ::close(channel[1]);
    double milliseconds = 0;
    const bool received = ::read(channel[0], &milliseconds, sizeof milliseconds) == sizeof milliseconds;
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return milliseconds;
}

double storeRow(const fs::path& scratch, std::int64_t live) {
    const fs::path root = scratch / ("store-" + std::to_string(live));
    const auto view = seed(root, live);
    const auto opening = std::chrono::steady_clock::now();
    const TrustedProtectedViewStore store(configurationAt(root, true));
    const double openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
    const std::int64_t total = kMeasuredChunks * static_cast<std::int64_t>(kChunkBytes);
    fullSyncs = 0;
    const double processorBefore = processorSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMeasuredChunks; ++i) {
        store.stageProjectionWriteChunk(chunkOf(view, "measured", i, total));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double processor = processorSeconds() - processorBefore;
    std::printf("Store/%-7lld  ms/chunk %8.3f  cpu_ms/chunk %7.3f  full/chunk %5.1f  rss_MB %7.1f  open_ms %8.1f\n",
                static_cast<long long>(live), seconds * 1000.0 / kMeasuredChunks, processor * 1000.0 / kMeasuredChunks,
                static_cast<double>(fullSyncs.load()) / kMeasuredChunks, rssMegabytes(), openSeconds * 1000.0);
    return seconds * 1000.0 / kMeasuredChunks;
}

double appendRow(const fs::path& scratch) {
    const fs::path file = scratch / "append.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string bytes(kChunkBytes, 'a');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMeasuredChunks; ++i) {
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
            throw std::system_error(errno, std::generic_category(), "append");
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    std::printf("Append          ms/chunk %8.3f  full/chunk %5.1f  rss_MB %7.1f\n",
                seconds * 1000.0 / kMeasuredChunks, 1.0, rssMegabytes());
    return seconds * 1000.0 / kMeasuredChunks;
}

std::vector<std::int64_t> sizes() {
    const char* text = std::getenv("ORVEL_STAGING_BENCH_SIZES");
    std::string list = text != nullptr && *text != '\0' ? text : "10000,100000";
    std::vector<std::int64_t> values;
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t comma = list.find(',', at);
        const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!item.empty()) values.push_back(std::stoll(item));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return values;
}

// Each store row over the mean of the two append rows (within 4x), and the
// last size's time per chunk over the first's (within 1.25x).
void reportGoals(const std::optional<double>& appendBefore, const std::optional<double>& appendAfter,
                 const std::vector<std::pair<std::int64_t, std::optional<double>>>& stores) {
    using orvel::bench::Goal;
    std::optional<double> append;
    if (appendBefore && appendAfter) append = (*appendBefore + *appendAfter) / 2;
    for (const auto& [live, milliseconds] : stores) {
        const std::string name = "staged chunk / append + fsync, " + std::to_string(live) + " live chunks";
        if (!milliseconds || !append) {
            orvel::bench::reportNotMeasured(name, Goal::atMost(6), "a row failed");
        } else {
            orvel::bench::reportRatio(name, *milliseconds / *append, Goal::atMost(6));
        }
    }
    if (stores.size() >= 2) {
        const auto& [firstLive, first] = stores.front();
        const auto& [lastLive, last] = stores.back();
        const std::string name = "staged chunk, " + std::to_string(lastLive) + " / " + std::to_string(firstLive) +
                                 " live chunks";
        orvel::bench::reportRatio(name, first && last ? std::optional<double>(*last / *first) : std::nullopt,
                                  Goal::atMost(1.25), "a row failed");
    }
}

}  // namespace

int main() {
    try {
        const fs::path scratch = makeScratchDirectory();
        const std::optional<double> appendBefore = inChild([&] { return appendRow(scratch); });
        std::vector<std::pair<std::int64_t, std::optional<double>>> stores;
        for (const std::int64_t live : sizes()) {
            stores.emplace_back(live, inChild([&] { return storeRow(scratch, live); }));
        }
        const std::optional<double> appendAfter = inChild([&] { return appendRow(scratch); });
        reportGoals(appendBefore, appendAfter, stores);
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(scratch, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(scratch, ignored);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "WriteAssemblyStagingBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
