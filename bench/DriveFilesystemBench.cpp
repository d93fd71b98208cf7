// The drive as a local folder, against a bindfs passthrough mount of a plain
// folder on the same disk, in the same run: the drive is the real extension
// over the socket client, DriveFilesystem and a FUSE mount, as the host
// builds them, in this process; the content test worker runs in a child
// process (its copies of the files do not count here); the workloads run as
// child processes of their own, the same on both mounts.
//
//   1. A 1 GiB file written (synced before it is closed, as dd conv=fsync
//      does) and read back after the page cache is dropped: drive / bindfs
//      throughput, each way (goal: at least 0.5).
//   2. 10,000 files of 1 KiB created, listed, stat'ed and removed with
//      rm -r: drive time / bindfs time of each (goal: at most 3).
//   3. 1,000 files created on a drive holding 10,000 / on a near-empty
//      drive, in turns (goal: at most 1.25: the cost is flat).
//   4. The peak resident memory of this process (the host) while 8 writers
//      each write a 64 MiB file at once and until the worker has them all /
//      64 MiB (goal: at most 5; an upload in flight holds its file once).
//
// Parts 1 to 3 measure the host's own cost: the worker answers every upload
// "retryable", so the queue waits meanwhile and the files, removed before
// they could go, are never sent. Part 4 uploads to a worker that takes them.
//
// A plain program with its own timing, since it mounts: it needs root,
// /dev/fuse, fusermount3 and bindfs, and says why it cannot run otherwise.
// It runs on a disk: below $ORVEL_BENCH_DIR, else the working folder (never
// a tmpfs, where nothing reaches a disk).
//
//   DriveFilesystemBench [file count] [big file MiB]

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/WorkerDriveMount.hpp"

#include "BenchDiskScratch.hpp"
#include "BenchGoals.hpp"

namespace {

namespace fs = std::filesystem;
using orvel::file_provider::testing::WorkerDriveMount;
using orvel::sync_model::testing::ContentTestWorker;

constexpr const char* bigWrite = "1 GiB written and synced, drive / bindfs throughput";
constexpr const char* bigRead = "1 GiB read after the cache is dropped, drive / bindfs throughput";
constexpr const char* flatCost = "1,000 files created after 10,000 / on an empty drive";
constexpr const char* writersMemory = "host peak memory, 8 writers of 64 MiB at once / 64 MiB";
const std::vector<std::string> smallPhases = {"create", "list", "stat", "rm -r"};

std::string smallRatio(const std::string& phase) {
    return "10,000 files of 1 KiB, " + phase + ", drive / bindfs time";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- Workloads, run as children of this program (a fresh process each) ----

int makeFiles(const fs::path& folder, long count, long size) {
    std::string bytes(static_cast<std::size_t>(size), 'q');
    char name[64];
    for (long i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "/f%06ld", i);
        const int fd = ::open((folder.string() + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 1;
        if (::close(fd) != 0) return 1;
    }
    return 0;
}

int listFiles(const fs::path& folder, bool stat) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 1;
    long seen = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ++seen;
        if (stat) {
            struct stat info{};
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return 1;
        }
    }
    ::closedir(dir);
    return seen > 0 ? 0 : 1;
}

// Writes `mib` MiB, syncs, prints the seconds it took, then keeps the file
// open until its standard input ends.
int writeAndHold(const fs::path& path, long mib, bool hold) {
    std::vector<char> buffer(1 << 20);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>((i * 131 + 7) & 0xff);
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    for (long i = 0; i < mib; ++i) {
        buffer[0] = static_cast<char>(i);
        if (::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) return 1;
    }
    if (::fsync(fd) != 0) return 1;
    std::printf("%.6f\n", secondsSince(start));
    std::fflush(stdout);
    if (hold) {
        char ignored;
        while (::read(0, &ignored, 1) > 0) {
        }
    }
    return ::close(fd) == 0 ? 0 : 1;
}

int readAll(const fs::path& path) {
    std::vector<char> buffer(1 << 20);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) return 1;
        if (got == 0) break;
    }
    ::close(fd);
    return 0;
}

int workload(int argc, char** argv) {
    const std::string what = argv[1];
    const fs::path path = argv[2];
    if (what == "--make-files" && argc == 5) return makeFiles(path, std::atol(argv[3]), std::atol(argv[4]));
    if (what == "--list" && argc == 3) return listFiles(path, false);
    if (what == "--stat" && argc == 3) return listFiles(path, true);
    if (what == "--write" && argc == 4) return writeAndHold(path, std::atol(argv[3]), false);
    if (what == "--write-and-hold" && argc == 4) return writeAndHold(path, std::atol(argv[3]), true);
    if (what == "--read" && argc == 3) return readAll(path);
    return 64;
}

// Runs this program with `arguments`; its seconds, or nothing when it failed.
std::optional<double> timed(const std::vector<std::string>& arguments) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return std::nullopt;
    std::string line = "'" + std::string(self, static_cast<std::size_t>(length)) + "'";
    for (const auto& argument : arguments) line += " '" + argument + "'";
    const auto start = std::chrono::steady_clock::now();
    if (orvel::platform::file_provider::fuse::testing::shell(line) != 0) return std::nullopt;
    return secondsSince(start);
}

std::optional<double> timedShell(const std::string& line) {
    const auto start = std::chrono::steady_clock::now();
    if (orvel::platform::file_provider::fuse::testing::shell(line) != 0) return std::nullopt;
    return secondsSince(start);
}

// A writer child holding its file open: its seconds to write and sync, and a
// pipe whose closing lets it close the file.
struct HeldWriter {
    FILE* process = nullptr;
    std::optional<double> seconds;
};

HeldWriter writeAndHold(const fs::path& path, long mib) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    HeldWriter writer;
    if (length <= 0) return writer;
    self[length] = '\0';
    // Its standard input is the pipe this process writes (and closes).
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return writer;
    int output[2];
    if (::pipe(output) != 0) return writer;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[0], 0);
        ::dup2(output[1], 1);
        ::close(pipeEnds[1]);
        ::close(output[0]);
        ::execl(self, self, "--write-and-hold", path.c_str(), std::to_string(mib).c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipeEnds[0]);
    ::close(output[1]);
    writer.process = ::fdopen(pipeEnds[1], "w");
    FILE* answer = ::fdopen(output[0], "r");
    double value = 0;
    if (answer != nullptr && std::fscanf(answer, "%lf", &value) == 1) writer.seconds = value;
    if (answer != nullptr) std::fclose(answer);
    return writer;
}

void release(HeldWriter& writer) {
    if (writer.process) std::fclose(writer.process);
    writer.process = nullptr;
    ::wait(nullptr);
}

bool dropCaches() {
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3";
    drop.flush();
    return static_cast<bool>(drop);
}

long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return -1;
}

bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// ---- The content worker, in a child process ----

// Serves an empty drive until the parent closes its end of the pipe; with
// `refusing`, every upload is answered "retryable".
struct WorkerProcess {
    pid_t pid = -1;
    int keepAlive = -1;
    fs::path socket;

    // `other`: a descriptor of another worker this child must not keep.
    bool start(const fs::path& path, bool refusing, int other = -1) {
        socket = path;
        int toParent[2];
        int fromParent[2];
        if (::pipe(toParent) != 0 || ::pipe(fromParent) != 0) return false;
        pid = ::fork();
        if (pid == 0) {
            ::close(toParent[0]);
            ::close(fromParent[1]);
            if (other >= 0) ::close(other);
            {
                ContentTestWorker worker(path);
                worker.recordRequests(false);
                if (refusing) {
                    for (const char* method : {"content.create", "content.modify"}) {
                        worker.failMethod(method, "retryable: the benchmark keeps uploads waiting");
                    }
                }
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
        const bool started = pid > 0 && ::read(toParent[0], &ready, 1) == 1;
        ::close(toParent[0]);
        keepAlive = fromParent[1];
        return started;
    }
    void stop() {
        if (keepAlive >= 0) ::close(keepAlive);
        keepAlive = -1;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// A bindfs passthrough mount of a plain folder.
struct Bindfs {
    fs::path mountPoint;
    bool mounted = false;
    bool mount(const fs::path& plain, const fs::path& point) {
        fs::create_directories(plain);
        fs::create_directories(point);
        mountPoint = point;
        mounted = orvel::platform::file_provider::fuse::testing::shell(
                      "bindfs --no-allow-other " + orvel::platform::file_provider::fuse::testing::shellQuoted(plain) +
                      " " + orvel::platform::file_provider::fuse::testing::shellQuoted(point)) == 0;
        return mounted;
    }
    ~Bindfs() {
        if (mounted) orvel::platform::file_provider::fuse::testing::shell("fusermount3 -u " +
                                                                            orvel::platform::file_provider::fuse::testing::shellQuoted(mountPoint));
    }
};

std::string unavailableReason() {
    if (auto reason = WorkerDriveMount::unavailableReason(); !reason.empty()) return reason;
    if (orvel::platform::file_provider::fuse::testing::shell("command -v bindfs >/dev/null") != 0) {
        return "bindfs is not installed (scripts/setup installs it)";
    }
    return {};
}

void reportAllNotMeasured(const std::string& why) {
    orvel::bench::reportNotMeasured(bigWrite, orvel::bench::Goal::atLeast(0.5), why);
    orvel::bench::reportNotMeasured(bigRead, orvel::bench::Goal::atLeast(0.5), why);
    for (const auto& phase : smallPhases) {
        orvel::bench::reportNotMeasured(smallRatio(phase), orvel::bench::Goal::atMost(3), why);
    }
    orvel::bench::reportNotMeasured(flatCost, orvel::bench::Goal::atMost(1.25), why);
    orvel::bench::reportNotMeasured(writersMemory, orvel::bench::Goal::atMost(5), why);
}

std::optional<double> ratio(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
}

// The median of column `i` over the rounds that measured it.
std::optional<double> medianOf(const std::vector<std::vector<std::optional<double>>>& rounds, std::size_t i) {
    std::vector<double> values;
    for (const auto& round : rounds) {
        if (i < round.size() && round[i]) values.push_back(*round[i]);
    }
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    return values.size() % 2 ? values[values.size() / 2]
                             : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

std::string shown(const std::optional<double>& seconds) {
    if (!seconds) return "failed";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", *seconds);
    return text;
}

WorkerDriveMount::Options driveOptions(const fs::path& socket) {
    WorkerDriveMount::Options options;
    options.contentSocket = socket;
    options.callTimeout = std::chrono::milliseconds(120'000);
    options.extensionThreads = 4;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]).starts_with("--")) return workload(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long files = argc > 1 ? std::max(100L, std::atol(argv[1])) : 10'000;
    const long bigMiB = argc > 2 ? std::max(16L, std::atol(argv[2])) : 1024;
    if (const auto reason = unavailableReason(); !reason.empty()) {
        std::printf("DriveFilesystemBench: not run: %s\n", reason.c_str());
        reportAllNotMeasured(reason);
        return 0;
    }
    fs::path scratch;
    try {
        scratch = orvel::bench::makeDiskScratch("drive-fs-bench", fs::current_path());
    } catch (const std::exception& error) {
        std::printf("DriveFilesystemBench: not run: %s\n", error.what());
        reportAllNotMeasured(error.what());
        return 0;
    }
    // The drive's private folders go to the same disk as bindfs's folder.
    ::setenv("TMPDIR", scratch.c_str(), 1);
    int status = 0;

    // The workers first, while this process has no threads to fork.
    WorkerProcess waiting;
    WorkerProcess taking;
    if (!waiting.start(scratch / "waiting.sock", true) || !taking.start(scratch / "taking.sock", false, waiting.keepAlive)) {
        std::fprintf(stderr, "DriveFilesystemBench: the worker processes did not start\n");
        return 1;
    }
    std::printf("DriveFilesystemBench: %ld files of 1 KiB, a %ld MiB file, in %s\n", files, bigMiB, scratch.c_str());

    // 4. Memory, first, while this process holds nothing of the other parts:
    // 8 writers of 64 MiB at once, then until every file is the worker's.
    {
        WorkerDriveMount drive(driveOptions(taking.socket));
        drive.mount();
        const fs::path d = drive.mountPoint();
        const bool reset = resetPeak();
        const long before = statusKiB("VmRSS:");
        std::vector<std::thread> writers;
        bool wrote = true;
        for (int i = 0; i < 8; ++i) {
            writers.emplace_back([&, i] {
                if (!timed({"--write", (d / ("writer-" + std::to_string(i) + ".bin")).string(), "64"})) wrote = false;
            });
        }
        for (auto& writer : writers) writer.join();
        bool uploaded = wrote;
        for (int i = 0; uploaded && i < 8; ++i) {
            const auto state = orvel::platform::file_provider::fuse::testing::waitForUpload(
                d / ("writer-" + std::to_string(i) + ".bin"));
            uploaded = state == "uploaded";
            if (!uploaded) std::printf("  writer-%d.bin: %s\n", i, state.c_str());
        }
        const long peak = statusKiB("VmHWM:");
        std::printf("  8 writers of 64 MiB  resident before %.1f MiB, peak %.1f MiB%s%s\n", before / 1024.0, peak / 1024.0,
                    reset ? "" : " (peak not reset: since start)", uploaded ? "" : " (not all uploaded)");
        if (uploaded) {
            orvel::bench::reportRatio(writersMemory, static_cast<double>(peak) / 1024.0 / 64.0,
                                      orvel::bench::Goal::atMost(5));
        } else {
            orvel::bench::reportNotMeasured(writersMemory, orvel::bench::Goal::atMost(5), "the files were not uploaded");
            status = 1;
        }
        drive.unmount();
    }
    {
        Bindfs bindfs;
        if (!bindfs.mount(scratch / "plain", scratch / "bindfs")) {
            std::fprintf(stderr, "DriveFilesystemBench: bindfs did not mount\n");
            reportAllNotMeasured("bindfs did not mount");
            return 1;
        }
        WorkerDriveMount drive(driveOptions(waiting.socket));
        drive.mount();
        const fs::path d = drive.mountPoint();
        const fs::path b = bindfs.mountPoint;

        // 1. The big file, written and held open until it was read back
        // (the drive's queue then never sends it), once each way.
        struct statvfs disk{};
        ::statvfs(scratch.c_str(), &disk);
        const double freeMiB = static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) / (1 << 20);
        if (freeMiB < 2.5 * static_cast<double>(bigMiB)) {
            const std::string why = "the disk has " + std::to_string(static_cast<long>(freeMiB)) + " MiB free, " +
                                    std::to_string(static_cast<long>(2.5 * static_cast<double>(bigMiB))) + " needed";
            orvel::bench::reportNotMeasured(bigWrite, orvel::bench::Goal::atLeast(0.5), why);
            orvel::bench::reportNotMeasured(bigRead, orvel::bench::Goal::atLeast(0.5), why);
        } else {
            std::optional<double> write[2];
            std::optional<double> read[2];
            for (int round = 0; round < 2; ++round) {
                for (const int which : {round, 1 - round}) {
                    const fs::path file = (which == 0 ? d : b) / "big.bin";
                    auto writer = writeAndHold(file, bigMiB);
                    const bool dropped = dropCaches();
                    const auto took = dropped ? timed({"--read", file.string()}) : std::nullopt;
                    if (round == 1) {
                        write[which] = writer.seconds;
                        read[which] = took;
                    }
                    ::unlink(file.c_str());
                    release(writer);
                }
            }
            const auto mb = [&](const std::optional<double>& seconds) -> std::optional<double> {
                if (!seconds || *seconds <= 0) return std::nullopt;
                return static_cast<double>(bigMiB) * 1.048576 / *seconds;
            };
            std::printf("  %ld MiB write+fsync   drive %s (%.0f MB/s)   bindfs %s (%.0f MB/s)\n", bigMiB,
                        shown(write[0]).c_str(), mb(write[0]).value_or(0), shown(write[1]).c_str(),
                        mb(write[1]).value_or(0));
            std::printf("  %ld MiB cold read     drive %s (%.0f MB/s)   bindfs %s (%.0f MB/s)\n", bigMiB,
                        shown(read[0]).c_str(), mb(read[0]).value_or(0), shown(read[1]).c_str(),
                        mb(read[1]).value_or(0));
            orvel::bench::reportRatio(bigWrite, ratio(mb(write[0]), mb(write[1])), orvel::bench::Goal::atLeast(0.5));
            orvel::bench::reportRatio(bigRead, ratio(mb(read[0]), mb(read[1])), orvel::bench::Goal::atLeast(0.5));
        }

        // 2. Small files: create, list, stat, remove, three rounds taken
        // in turns, the median of each.
        const auto smallRun = [&](const fs::path& root) {
            std::vector<std::optional<double>> times;
            fs::create_directories(root / "many");
            times.push_back(timed({"--make-files", (root / "many").string(), std::to_string(files), "1024"}));
            times.push_back(timed({"--list", (root / "many").string()}));
            times.push_back(timed({"--stat", (root / "many").string()}));
            times.push_back(timedShell("rm -r " + orvel::platform::file_provider::fuse::testing::shellQuoted(root / "many")));
            return times;
        };
        std::vector<std::vector<std::optional<double>>> bindfsRounds;
        std::vector<std::vector<std::optional<double>>> driveRounds;
        // Each round begins with what the last one left settled: written
        // back, and the drive's background work done.
        const auto settled = [&] {
            ::sync();
            orvel::platform::file_provider::fuse::testing::settle(drive.filesystem());
        };
        for (int round = 0; round < 3; ++round) {
            settled();
            bindfsRounds.push_back(smallRun(b));
            settled();
            driveRounds.push_back(smallRun(d));
        }
        for (int round = 0; round < 3; ++round) {
            std::printf("  round %d: create drive %s bindfs %s\n", round + 1, shown(driveRounds[round][0]).c_str(),
                        shown(bindfsRounds[round][0]).c_str());
        }
        for (std::size_t i = 0; i < smallPhases.size(); ++i) {
            const auto bindfsTime = medianOf(bindfsRounds, i);
            const auto driveTime = medianOf(driveRounds, i);
            std::printf("  %ld files, %-6s     drive %s   bindfs %s   (medians of 3)\n", files, smallPhases[i].c_str(),
                        shown(driveTime).c_str(), shown(bindfsTime).c_str());
            orvel::bench::reportRatio(smallRatio(smallPhases[i]), ratio(driveTime, bindfsTime),
                                      orvel::bench::Goal::atMost(3));
        }

        drive.unmount();

        // 3. The flat cost: 1,000 files created (and removed) in turns on a
        // new drive, near empty, and on another holding `files` more, nine
        // rounds, the median of each.
        WorkerDriveMount near(driveOptions(waiting.socket));
        near.mount();
        WorkerDriveMount full(driveOptions(waiting.socket));
        full.mount();
        fs::create_directories(full.mountPoint() / "held");
        const auto filling = timed({"--make-files", (full.mountPoint() / "held").string(), std::to_string(files), "1024"});
        std::vector<std::vector<std::optional<double>>> emptyRounds;
        std::vector<std::vector<std::optional<double>>> fullRounds;
        const fs::path crowdedDrive = full.mountPoint();
        for (int round = 0; round < 9; ++round) {
            for (const bool crowdedOne : {round % 2 == 0, round % 2 != 0}) {
                const fs::path folder =
                    (crowdedOne ? crowdedDrive : near.mountPoint()) / ("batch-" + std::to_string(round));
                fs::create_directories(folder);
                ::sync();
                orvel::platform::file_provider::fuse::testing::settle(crowdedOne ? full.filesystem() : near.filesystem());
                const auto took = timed({"--make-files", folder.string(), "1000", "1024"});
                (crowdedOne ? fullRounds : emptyRounds).push_back({took});
                timedShell("rm -r " + orvel::platform::file_provider::fuse::testing::shellQuoted(folder));
            }
        }
        const auto empty = medianOf(emptyRounds, 0);
        const auto crowded = medianOf(fullRounds, 0);
        std::printf("  1,000 files           on an empty drive %s   on one holding %ld more %s (those took %s)\n",
                    shown(empty).c_str(), files, shown(crowded).c_str(), shown(filling).c_str());
        orvel::bench::reportRatio(flatCost, ratio(crowded, empty), orvel::bench::Goal::atMost(1.25));
        full.unmount();
        near.unmount();
    }

    waiting.stop();
    taking.stop();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return status;
}
