// Command runner: one run of a program that writes exactly 1 MiB to standard
// output, through PosixCommandRunner::run, against a plain posix_spawn of the
// same program with read-to-EOF of its output pipe and waitpid, measured in the
// same run.
//
//   PlainSpawnReadWait   the floor: posix_spawn, read until end of file, waitpid
//   RunnerRun            the runner; its `ratio` is its mean time per run over
//                        the floor's, measured just before it
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Process/CommandRunner.hpp"

#include "BenchGoalRun.hpp"

namespace {

using BenchClock = std::chrono::steady_clock;

// Passed to the program as its byte count and compared with what was read, so a truncated run is
// noticed.
constexpr std::size_t benchOutputBytes = 1048576;
const char* const benchProgram = "/usr/bin/head";
const std::vector<std::string> benchArguments = {"-c", std::to_string(benchOutputBytes), "/dev/zero"};

// Mean seconds per run of the floor, handed from PlainSpawnReadWait to RunnerRun. It stays 0 when
// the floor has not run.
double plainSeconds = 0;

std::size_t plainSpawnReadWait() {
    int ends[2];
    // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 makes as its
    // standard output stays open.
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    // These pointers borrow the strings of benchArguments, which outlive the call. posix_spawn
    // needs the null entry at the end.
    std::vector<char*> argv = {const_cast<char*>(benchProgram)};
    for (const auto& argument : benchArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char* environment[] = {nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, benchProgram, &actions, nullptr, argv.data(), environment) != 0) std::abort();
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    std::vector<unsigned char> bytes;
    unsigned char buffer[16384];
    // The parent's write end is closed before this loop; while it stayed open, read would never
    // report end of file. A read error also ends the loop and shows up as a short count.
    for (;;) {
        const ssize_t count = ::read(ends[0], buffer, sizeof buffer);
        if (count <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
    ::close(ends[0]);
    // Waiting comes after draining the pipe: 1 MiB exceeds a pipe's default capacity, so a program
    // nobody reads from would block and never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return bytes.size();
}

void PlainSpawnReadWait(benchmark::State& state) {
    const auto start = BenchClock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        if (plainSpawnReadWait() != benchOutputBytes) state.SkipWithError("short output");
        ++runs;
    }
    // Each call overwrites the mean, so RunnerRun sees the latest one.
    plainSeconds = std::chrono::duration<double>(BenchClock::now() - start).count() / static_cast<double>(runs);
    state.SetBytesProcessed(runs * static_cast<std::int64_t>(benchOutputBytes));
}

void RunnerRun(benchmark::State& state) {
    orvel::platform::process::PosixCommandRunner runner;
    orvel::platform::process::CommandRunLimits limits;
    // The limit equals the output exactly, so the run sits right at the boundary.
    limits.outputLimit = benchOutputBytes;
    const auto start = BenchClock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto outcome = runner.run(benchProgram, benchArguments, limits);
        if (outcome.standardOutput.size() != benchOutputBytes) state.SkipWithError("short output");
        ++runs;
    }
    const double seconds =
        std::chrono::duration<double>(BenchClock::now() - start).count() / static_cast<double>(runs);
    state.SetBytesProcessed(runs * static_cast<std::int64_t>(benchOutputBytes));
    // Without a floor there is no counter. A mean of 1.1 ms over 1.0 ms gives 1.1, within the goal
    // of 1.2.
    if (plainSeconds > 0) state.counters["ratio"] = seconds / plainSeconds;
}

// Registered ahead of RunnerRun because that one divides by the mean stored here.
BENCHMARK(PlainSpawnReadWait)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(RunnerRun)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportCounter("run of a 1 MiB writer / posix_spawn + read + waitpid", "RunnerRun", "ratio",
                           Goal::atMost(1.2));
    });
}
