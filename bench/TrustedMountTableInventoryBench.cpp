// Activation administrator: boundedMountTableInventory over a synthetic
// 4000-entry mountinfo file, against reading the same file whole and
// splitting it into lines and fields without any checks, measured in the
// same run.
//
//   PlainReadSplit       the floor: one read of the file, lines and fields split
//   BoundedInventory     the inventory (two reads compared, escapes decoded,
//                        flags read); its `ratio` is its mean time per run over
//                        the floor's, measured just before it
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableInventory.hpp"

#include "BenchGoalRun.hpp"

namespace {

using BenchClock = std::chrono::steady_clock;

constexpr int benchEntries = 4000;
// Mean seconds per run from the latest PlainReadSplit call. It stays 0 until that benchmark has
// run, for example when a filter selects only BoundedInventory, and the ratio is then left out.
double plainSeconds = 0;

// A temporary proc root holding self/mountinfo with lines shaped like a
// busy machine's: bind mounts under long paths, some with escapes, FUSE
// mounts, propagation fields.
class MountInfoBenchTree {
public:
    MountInfoBenchTree() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/mount-table-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        root_ = pattern;
        std::filesystem::create_directories(root_ / "self");
        std::ofstream out(root_ / "self" / "mountinfo", std::ios::binary);
        for (int i = 0; i < benchEntries; ++i) {
            const std::string n = std::to_string(i);
            // Entry 0 gets ID 22 and parent 1, and every other entry hangs below it: i = 1 writes
            // "23 22 0:31 / ". IDs and device minors therefore never repeat.
            out << (i + 22) << ' ' << (i == 0 ? 1 : 22) << " 0:" << (i + 30) << " / ";
            // The remainder picks the mount point here and the file system type below, so the two
            // stay paired. The doubled backslash puts a literal \040 in the file, mountinfo's
            // escape for a space; a real space would split the path into two fields.
            if (i % 3 == 0)
                out << "/home/user/.cache/containers/storage/overlay/" << n << "/merged rw,nosuid,nodev,relatime";
            else if (i % 3 == 1)
                out << "/Volumes/Disk\\040" << n << "/My\\040Files rw,nosuid,nodev,noexec,noatime";
            else
                out << "/run/user/1000/doc/" << n << " rw,nosuid,nodev,relatime";
            out << " shared:" << (i % 97) << " master:3 - ";
            if (i % 3 == 2)
                out << "fuse.quillbank-t /dev/loop" << n << " rw,sync,user_id=0,group_id=0,default_permissions\n";
            else
                out << "overlay overlay rw,lowerdir=/var/lib/l/" << n << ",upperdir=/var/lib/u,workdir=/var/lib/w\n";
        }
    }
    ~MountInfoBenchTree() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// Built on the first call and shared by both benchmarks. Each fetches its path before starting its
// clock, so writing the table is not timed.
MountInfoBenchTree& mountInfoBenchTree() {
    static MountInfoBenchTree tree;
    return tree;
}

std::size_t plainReadSplit(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        // End of file and a read error both end the loop; the callers' line count shows up a short
        // table.
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    // The fields are views into text, so text must stay unchanged while they are in use.
    std::vector<std::vector<std::string_view>> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline gives npos, and the whole rest is consumed, which ends the
        // loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        std::vector<std::string_view> fields;
        // Every line yields at least one field, and two adjacent spaces yield an empty one: "a  b"
        // gives "a", "" and "b".
        while (true) {
            const std::size_t space = line.find(' ');
            fields.push_back(line.substr(0, space));
            if (space == std::string_view::npos) break;
            line.remove_prefix(space + 1);
        }
        lines.push_back(std::move(fields));
    }
    return lines.size();
}

void PlainReadSplit(benchmark::State& state) {
    const auto path = mountInfoBenchTree().root() / "self" / "mountinfo";
    const auto start = BenchClock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        if (plainReadSplit(path) != benchEntries) state.SkipWithError("short table");
        ++runs;
    }
    // The library may call this function several times with different iteration counts; each call
    // overwrites the mean, so the last one stands.
    plainSeconds = std::chrono::duration<double>(BenchClock::now() - start).count() / static_cast<double>(runs);
}

void BoundedInventory(benchmark::State& state) {
    const auto root = mountInfoBenchTree().root();
    const auto start = BenchClock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        if (orvel::sync_model::boundedMountTableInventory(root).size() != benchEntries)
            state.SkipWithError("short table");
        ++runs;
    }
    const double seconds =
        std::chrono::duration<double>(BenchClock::now() - start).count() / static_cast<double>(runs);
    if (plainSeconds > 0) state.counters["ratio"] = seconds / plainSeconds;
}

// Registration order matters: the floor has to run first to set plainSeconds.
BENCHMARK(PlainReadSplit)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BoundedInventory)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        // The counter name must match the key BoundedInventory sets in state.counters.
        runs.reportCounter("4000-entry mount-table inventory / plain read and split", "BoundedInventory", "ratio",
                           Goal::atMost(2));
    });
}
