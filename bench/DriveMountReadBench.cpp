// Reading a 64 MiB drive file through the mounted drive: the content test
// worker (in a child process, so that its own copies of the file do not count
// here) holds the file; the drive is the real extension over the socket
// client, DriveFilesystem and a FUSE mount, as the host builds it.
//
// 1. The first read through the mount fetches the file: its time and the
//    growth of this process's peak resident size during it (VmHWM after,
//    reset through /proc/self/clear_refs, against VmRSS before).
// 2. Then, in the same run, alternating: reading the file through the mount
//    and reading the host's cached copy (the fetched file in the host's
//    private folder) directly; median MB/s of each and their ratio (goal:
//    the mount within 2x of the direct read).
//
// A plain program with its own timing, since it mounts: it needs root,
// /dev/fuse and fusermount3, and says why it cannot run otherwise.
//
//   DriveMountReadBench [repetitions] [read buffer KiB]

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/WorkerDriveMount.hpp"

#include "BenchGoals.hpp"

namespace {

using orvel::file_provider::testing::WorkerDriveMount;
using orvel::sync_model::testing::ContentTestWorker;

constexpr std::size_t kFileBytes = 64u * 1024 * 1024;

long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return -1;
}

// Resets the peak resident size to the current one; false when refused.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

std::string patterned(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < size; i += 4) {
        const std::uint32_t word = random();
        for (std::size_t k = 0; k < 4 && i + k < size; ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
    }
    return bytes;
}

// Reads the whole file with `buffer` and hashes it when asked; answers the
// byte count (and the digest), -1 when it cannot be read.
struct ReadResult {
    long long bytes = -1;
    std::string digest;
};

ReadResult readAll(const std::filesystem::path& path, std::vector<char>& buffer, bool hash) {
    ReadResult result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return result;
    orvel::platform::crypto::Sha256 hasher;
    long long total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            ::close(fd);
            return result;
        }
        if (n == 0) break;
        if (hash) hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        total += n;
    }
    ::close(fd);
    result.bytes = total;
    if (hash) result.digest = hasher.finalize().hex();
    return result;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double megabytesPerSecond(double secondsTaken) { return static_cast<double>(kFileBytes) / 1e6 / secondsTaken; }

// The content worker in a child process: serves a root holding "big.bin"
// until the parent closes its end of the pipe. Answers the child's id.
pid_t startWorkerProcess(const std::filesystem::path& socketPath, const std::string& bytes, int& readyFd) {
    int toParent[2];
    int fromParent[2];
    if (::pipe(toParent) != 0 || ::pipe(fromParent) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toParent[0]);
        ::close(fromParent[1]);
        {
            ContentTestWorker worker(socketPath);
            worker.addFile(std::string(ContentTestWorker::root), "big.bin", bytes);
            worker.start();
            const char ready = 'r';
            if (::write(toParent[1], &ready, 1) != 1) ::_exit(1);
            char ignored = 0;
            while (::read(fromParent[0], &ignored, 1) > 0) {
            }
            worker.stop();
        }
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(fromParent[0]);
    char ready = 0;
    if (child < 0 || ::read(toParent[0], &ready, 1) != 1) {
        ::close(toParent[0]);
        ::close(fromParent[1]);
        return -1;
    }
    ::close(toParent[0]);
    readyFd = fromParent[1];
    return child;
}

// The one 64 MiB file of the host's private folder: the fetched copy.
std::filesystem::path cachedCopy(const std::filesystem::path& hostFolder) {
    for (const auto& entry : std::filesystem::directory_iterator(hostFolder)) {
        if (entry.is_regular_file() && entry.file_size() == kFileBytes) return entry.path();
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::size_t bufferKiB = argc > 2 ? static_cast<std::size_t>(std::max(4, std::atoi(argv[2]))) : 1024;
    const auto goal = orvel::bench::Goal::atMost(2);
    const char* const ratioName = "64 MiB read through the mount / the cached copy directly";
    if (const auto reason = WorkerDriveMount::unavailableReason(); !reason.empty()) {
        std::printf("DriveMountReadBench: not run: %s\n", reason.c_str());
        orvel::bench::reportNotMeasured(ratioName, goal, reason);
        return 0;
    }

    // The worker's process first, while this one has no threads to fork.
    const std::string bytes = patterned(kFileBytes, 7);
    const std::string expectedDigest = orvel::platform::crypto::Sha256::hex(bytes);
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-mount-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path workerFolder(pattern);
    int keepAlive = -1;
    const pid_t workerProcess = startWorkerProcess(workerFolder / "content.sock", bytes, keepAlive);
    if (workerProcess < 0) {
        std::fprintf(stderr, "DriveMountReadBench: the worker process did not start\n");
        return 1;
    }

    int status = 0;
    {
        WorkerDriveMount::Options options;
        options.contentSocket = workerFolder / "content.sock";
        options.callTimeout = std::chrono::milliseconds(120'000);
        WorkerDriveMount drive(options);
        if (const int error = drive.mount(); error != 0) {
            std::fprintf(stderr, "DriveMountReadBench: the drive did not start: %s\n", std::strerror(error));
            status = 1;
        }
        const auto throughMount = drive.mountPoint() / "big.bin";
        std::vector<char> buffer(bufferKiB * 1024);

        // 1. The first read: the fetch.
        const bool peakReset = resetPeak();
        const long rssBefore = statusKiB("VmRSS:");
        auto start = std::chrono::steady_clock::now();
        const ReadResult first = readAll(throughMount, buffer, false);
        const double fetchSeconds = seconds(start);
        const long peakGrowthKiB = statusKiB("VmHWM:") - rssBefore;
        const auto cached = cachedCopy(drive.hostFolder());
        if (status == 0 && (first.bytes != static_cast<long long>(kFileBytes) || cached.empty())) {
            std::fprintf(stderr, "DriveMountReadBench: the fetch read %lld bytes%s\n", first.bytes,
                         cached.empty() ? ", and no cached copy is in the host's folder" : "");
            status = 1;
        }
        if (status == 0) {
            const ReadResult checked = readAll(throughMount, buffer, true);
            if (checked.digest != expectedDigest || readAll(cached, buffer, true).digest != expectedDigest) {
                std::fprintf(stderr, "DriveMountReadBench: the bytes read are not the worker's\n");
                status = 1;
            }
        }

        // 2. Through the mount against the cached copy, alternating.
        std::vector<double> mountSeconds;
        std::vector<double> directSeconds;
        for (int i = 0; status == 0 && i < repetitions; ++i) {
            for (const bool mount : {i % 2 == 0, i % 2 != 0}) {
                start = std::chrono::steady_clock::now();
                const ReadResult read = readAll(mount ? throughMount : cached, buffer, false);
                const double took = seconds(start);
                if (read.bytes != static_cast<long long>(kFileBytes)) status = 1;
                (mount ? mountSeconds : directSeconds).push_back(took);
            }
        }
        if (status == 0) {
            const double mountRate = megabytesPerSecond(median(mountSeconds));
            const double directRate = megabytesPerSecond(median(directSeconds));
            std::printf("DriveMountReadBench: 64 MiB file, %d repetitions, %zu KiB reads\n", repetitions, bufferKiB);
            const double peakMiB = static_cast<double>(peakGrowthKiB) / 1024;
            std::printf("  first read (fetch)       %9.1f ms  %8.1f MB/s  peak RSS growth %.1f MiB (%.2fx the file)%s\n",
                        fetchSeconds * 1e3, megabytesPerSecond(fetchSeconds), peakMiB, peakMiB / 64,
                        peakReset ? "" : " (peak not reset: since start)");
            std::printf("  through the mount        %9.1f ms  %8.1f MB/s  (median)\n", median(mountSeconds) * 1e3,
                        mountRate);
            std::printf("  cached copy directly     %9.1f ms  %8.1f MB/s  (median)\n", median(directSeconds) * 1e3,
                        directRate);
            std::printf("  direct / mount           %9.2fx  (goal: within 2x)\n", directRate / mountRate);
            orvel::bench::reportRatio(ratioName, directRate / mountRate, goal);
            orvel::bench::reportRatio("first read's peak memory growth / file size", peakMiB / 64,
                                      orvel::bench::Goal::none());
        } else {
            std::fprintf(stderr, "DriveMountReadBench: failed\n");
        }
        drive.unmount();
    }
    ::close(keepAlive);
    ::waitpid(workerProcess, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(workerFolder, ignored);
    return status;
}
