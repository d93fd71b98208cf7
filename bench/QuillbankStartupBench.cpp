// Start-up of the application: from exec of quillbank (the live runtime with
// the demonstration worker, offscreen) until its tray icon shows, against a
// minimal Qt program that shows a tray icon, measured alternately in the
// same run. Readiness is the "tray-shown" line each writes to the FIFO named
// by QUILLBANK_SHELL_EVENTS. Prints medians and their ratio (goal: within
// 1.5x); asserts nothing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchGoals.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Stage {
    fs::path root;
    fs::path executable;
    fs::path events;
    std::vector<std::string> environment;
};

Stage stage() {
    std::string pattern = (fs::temp_directory_path() / "quillbank-startup-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Stage s;
    s.root = pattern;
    const fs::path macos = s.root / "Quillbank.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::create_directories(s.root / "home");
    fs::create_directories(s.root / "run");
    fs::permissions(s.root / "run", fs::perms::owner_all);
    s.executable = macos / "quillbank";
    fs::copy_file(QUILLBANK_EXECUTABLE, s.executable);
    // No app group: the live runtime with the demonstration worker.
    std::ofstream(macos / "Info.json") << R"({"CFBundleIdentifier":"com.vorne.orvel.app",)"
                                       << R"("CFBundleDisplayName":"Quillbank","ORVELUpdateChannel":"compatibility"})";
    s.events = s.root / "events";
    if (::mkfifo(s.events.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    s.environment = {"HOME=" + (s.root / "home").string(), "XDG_RUNTIME_DIR=" + (s.root / "run").string(),
                     "QT_QPA_PLATFORM=offscreen", "QUILLBANK_SHELL_EVENTS=" + s.events.string(),
                     "PATH=/usr/bin:/bin"};
    return s;
}

// Seconds from spawn until the "tray-shown" line arrives; the program is
// then ended (it may already have ended by itself).
double measure(const Stage& s, const std::string& program) {
    const int fifo = ::open(s.events.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& entry : s.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto start = Clock::now();
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("spawn failed: " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::string received;
    while (received.find("tray-shown") == std::string::npos) {
        pollfd fd{fifo, POLLIN, 0};
        if (::poll(&fd, 1, 60000) <= 0) throw std::runtime_error("no tray-shown line from " + program);
        char buffer[256];
        const ssize_t got = ::read(fifo, buffer, sizeof(buffer));
        if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0) ::usleep(100);  // no writer yet
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fifo);
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    const Stage s = stage();
    std::vector<double> quillbank, baseline;
    // One warm-up each, so both start with the libraries in the page cache.
    measure(s, s.executable.string());
    measure(s, QUILLBANK_BASELINE);
    for (int i = 0; i < rounds; ++i) {
        quillbank.push_back(measure(s, s.executable.string()));
        baseline.push_back(measure(s, QUILLBANK_BASELINE));
    }
    const double q = median(quillbank), b = median(baseline);
    std::printf("QuillbankStartupBench: %d rounds, offscreen\n", rounds);
    std::printf("  quillbank until tray icon shown:    median %.1f ms (min %.1f, max %.1f)\n", q * 1e3,
                *std::min_element(quillbank.begin(), quillbank.end()) * 1e3,
                *std::max_element(quillbank.begin(), quillbank.end()) * 1e3);
    std::printf("  minimal Qt tray program:            median %.1f ms (min %.1f, max %.1f)\n", b * 1e3,
                *std::min_element(baseline.begin(), baseline.end()) * 1e3,
                *std::max_element(baseline.begin(), baseline.end()) * 1e3);
    std::printf("  ratio: %.2fx (goal: within 1.5x)\n", q / b);
    orvel::bench::reportRatio("start until the tray icon shows / minimal Qt tray program", q / b,
                              orvel::bench::Goal::atMost(1.5));
    std::error_code ignored;
    fs::remove_all(s.root, ignored);
    return 0;
}
