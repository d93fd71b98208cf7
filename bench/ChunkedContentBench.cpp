// Chunked content store: ingest of a large object against hashing the same
// bytes and writing them with one fsync, and a small range read against a
// plain pread. Report the ratios of the paired benchmarks.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "Platform/Crypto/Sha256.hpp"

#include "BenchGoalRun.hpp"

namespace {

namespace fs = std::filesystem;
using orvel::trusted_core::Bytes;
using orvel::trusted_core::TrustedChunkedContentAuthority;

// The byte count of one chunk file in the per-chunk floor and of the verified chunk read below. It
// also scales the object sizes: 256 * kMiB is 268435456 bytes.
constexpr std::int64_t kMiB = 1048576;

// Fills the buffer from a generator whose output depends on the seed alone, so equal sizes and
// seeds give equal bytes and the paired benchmarks work on the same data. Each 32-bit word is laid
// out low byte first, and the inner bound cuts the last word short: for size 6 the second word
// supplies only bytes 4 and 5.
Bytes patterned(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < size; i += 4) {
        const std::uint32_t word = random();
        for (std::size_t k = 0; k < 4 && i + k < size; ++k) {
            bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
        }
    }
    return bytes;
}

// Owns a fresh temporary folder and deletes it with everything inside on destruction. The chunk
// store lives under "store"; comparison files go beside it, so the store's folder holds nothing
// foreign.
class BenchDirectory {
public:
    BenchDirectory() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "orvel-chunk-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directory(root_ / "store");
        // create_directory leaves the mode to the umask; this sets it to exactly 0700.
        fs::permissions(root_ / "store", fs::perms::owner_all);
    }
    ~BenchDirectory() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Builds a new authority object on every call, over the same two folders. Their names must
    // match those in reset(), or an ingest would start with the previous iteration's chunks
    // present.
    TrustedChunkedContentAuthority authority() const {
        return TrustedChunkedContentAuthority(root_ / "store" / "content-chunks-v2",
                                              root_ / "store" / "content-manifests-v2", 536870912);
    }
    // Returns the folder to its state before an ingest but keeps "store" and its mode. It does not
    // touch "chunks", which the per-chunk benchmark removes itself.
    void reset() const {
        std::error_code ignored;
        fs::remove_all(root_ / "store" / "content-chunks-v2", ignored);
        fs::remove_all(root_ / "store" / "content-manifests-v2", ignored);
        fs::remove(root_ / "plain", ignored);
    }
    fs::path path(const char* name) const { return root_ / name; }

private:
    fs::path root_;
};


void ChunkStoreIngest(benchmark::State& state) {
    const Bytes bytes = patterned(static_cast<std::size_t>(state.range(0)), 11);
    BenchDirectory directory;
    for (auto _ : state) {
        // Clearing and syncing stay outside the timing. The sync writes out what the deletion and
        // the previous iteration left dirty, so that the timed flushes do not pay for it.
        state.PauseTiming();
        directory.reset();
        ::sync();
        state.ResumeTiming();
        const auto reference = directory.authority().storeBytes(bytes);
        benchmark::DoNotOptimize(reference);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void HashAndWriteWithOneFsync(benchmark::State& state) {
    const Bytes bytes = patterned(static_cast<std::size_t>(state.range(0)), 11);
    BenchDirectory directory;
    for (auto _ : state) {
        state.PauseTiming();
        directory.reset();
        ::sync();
        state.ResumeTiming();
        const auto digest = orvel::platform::crypto::Sha256::hash(orvel::platform::crypto::ByteView(bytes));
        benchmark::DoNotOptimize(digest);
        // Only the file is flushed here, not its directory, which makes this the cheaper of the
        // two write floors.
        const int fd = ::open(directory.path("plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::size_t done = 0;
        while (done < bytes.size()) {
            // write may accept fewer bytes than asked, so the loop continues from what was taken.
            // The break leaves only this inner loop; the descriptor is still flushed and closed.
            const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (wrote <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor that per-chunk durability imposes: the same bytes hashed once and
// written as 1 MiB files, each flushed with its directory.
void HashAndWriteWithPerChunkFsync(benchmark::State& state) {
    const Bytes bytes = patterned(static_cast<std::size_t>(state.range(0)), 11);
    BenchDirectory directory;
    for (auto _ : state) {
        state.PauseTiming();
        directory.reset();
        fs::create_directory(directory.path("chunks"));
        ::sync();
        state.ResumeTiming();
        const auto digest = orvel::platform::crypto::Sha256::hash(orvel::platform::crypto::ByteView(bytes));
        benchmark::DoNotOptimize(digest);
        // One directory descriptor serves both to create the files and to flush their new names.
        const int dir = ::open(directory.path("chunks").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The size must be a whole multiple of kMiB, because each pass writes a full chunk from
        // the offset. For 256 MiB that is 256 files and 512 fsync calls, one for the file and one
        // for the directory each time.
        for (std::int64_t offset = 0; offset < state.range(0); offset += kMiB) {
            const std::string name = std::to_string(offset);
            const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (::write(fd, bytes.data() + offset, kMiB) != kMiB) {
                state.SkipWithError("write failed");
            }
            ::fsync(fd);
            ::close(fd);
            ::fsync(dir);
        }
        ::close(dir);
        // Removing the files makes the next iteration create new directory entries again instead
        // of truncating old files. The timer has to be running again before the loop comes round.
        state.PauseTiming();
        fs::remove_all(directory.path("chunks"));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One large object stored once; 2 KiB reads at pseudo-random offsets.
struct RangeFixture {
    // Members are initialised in declaration order, so the directory exists before the body stores
    // the object and writes the same bytes to "plain".
    RangeFixture() : bytes(patterned(64 * kMiB, 3)) {
        reference = directory.authority().storeBytes(bytes);
        const int fd = ::open(directory.path("plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::abort();
        }
        ::fsync(fd);
        ::close(fd);
    }
    BenchDirectory directory;
    Bytes bytes;
    orvel::trusted_core::TrustedContentReference reference;
};

// Built on the first call and shared by the read benchmarks until the program exits. They fetch it
// before their timed loops, so storing 64 MiB is not counted.
RangeFixture& rangeFixture() {
    static RangeFixture fixture;
    return fixture;
}

void ChunkStoreRangeRead2KiB(benchmark::State& state) {
    auto& fixture = rangeFixture();
    const auto authority = fixture.directory.authority();
    // The same seed and one draw per iteration as in PlainPread2KiB, so both walk the same
    // sequence of offsets.
    std::mt19937_64 random(5);
    for (auto _ : state) {
        // The largest offset is 67108864 - 2048 - 1 = 67106815, so a read ends inside the object.
        // Offsets are not aligned: one of 1048000 runs to 1050047 and crosses the chunk boundary
        // at 1048576.
        const auto offset = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(64 * kMiB - 2048));
        const Bytes range = authority.readRange(fixture.reference, offset, 2048);
        benchmark::DoNotOptimize(range.data());
    }
    state.SetBytesProcessed(state.iterations() * 2048);
}

// The two parts of a range read: validating the manifest, and reading and
// verifying one whole 1 MiB chunk.
void ChunkStoreManifestValidation(benchmark::State& state) {
    auto& fixture = rangeFixture();
    const auto authority = fixture.directory.authority();
    for (auto _ : state) {
        benchmark::DoNotOptimize(authority.readAndValidateManifest(fixture.reference));
    }
}

void ChunkStoreVerifiedChunkRead(benchmark::State& state) {
    auto& fixture = rangeFixture();
    const auto authority = fixture.directory.authority();
    const auto manifest = authority.readAndValidateManifest(fixture.reference);
    for (auto _ : state) {
        // Index 7 needs an object of at least eight chunks; 64 MiB in 1 MiB chunks has 64. None of
        // them is a short last chunk, so kMiB is the right length.
        benchmark::DoNotOptimize(authority.readVerifiedChunk(manifest.chunkDigests[7], kMiB));
    }
    state.SetBytesProcessed(state.iterations() * kMiB);
}

void PlainPread2KiB(benchmark::State& state) {
    auto& fixture = rangeFixture();
    const int fd = ::open(fixture.directory.path("plain").c_str(), O_RDONLY | O_CLOEXEC);
    std::mt19937_64 random(5);
    char buffer[2048];
    for (auto _ : state) {
        const auto offset = static_cast<off_t>(random() % static_cast<std::uint64_t>(64 * kMiB - 2048));
        benchmark::DoNotOptimize(::pread(fd, buffer, sizeof buffer, offset));
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * 2048);
}

}  // namespace

// The argument becomes part of the benchmark's name, as in ChunkStoreIngest/268435456, so changing
// it means changing the names in main too. Real time is used because waiting on fsync takes hardly
// any CPU time.
BENCHMARK(ChunkStoreIngest)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(HashAndWriteWithOneFsync)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(HashAndWriteWithPerChunkFsync)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ChunkStoreRangeRead2KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(ChunkStoreManifestValidation)->Unit(benchmark::kMicrosecond);
BENCHMARK(ChunkStoreVerifiedChunkRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainPread2KiB)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        // The first name is the numerator and the second the denominator. An ingest of 1.5 s
        // against a floor of 1.0 s still meets the goal, since the bound is inclusive.
        runs.reportTimeRatio("256 MiB ingest / SHA-256 + write + one fsync", "ChunkStoreIngest/268435456",
                             "HashAndWriteWithOneFsync/268435456", Goal::atMost(1.5));
        runs.reportTimeRatio("256 MiB ingest / SHA-256 + one fsync per 1 MiB chunk", "ChunkStoreIngest/268435456",
                             "HashAndWriteWithPerChunkFsync/268435456", Goal::none());
        runs.reportTimeRatio("2 KiB range read / plain pread", "ChunkStoreRangeRead2KiB", "PlainPread2KiB",
                             Goal::none());
    });
}
