// Memory of the tray application at rest: the proportional set size (PSS,
// /proc/<pid>/smaps_rollup) of QuillbankTrayMemoryApp (the tray application
// with its store live over the demonstration worker holding 500 projects,
// the setup window shown once and closed) after 10 s idle, against a bare Qt
// program with a tray icon and an empty menu, both on the same Qt platform
// plugin, measured alternately in the same run; and the same application
// whose dropdown was also shown once and closed. Also the CPU time
// (/proc/<pid>/stat, user + system, all threads) each used over those 10 s,
// and the private memory (which, unlike PSS, does not fall when another
// process maps the same libraries meanwhile). Prints medians and the ratios
// (goal: PSS within 1.5x); asserts nothing.
//
//   QuillbankTrayMemoryBench [rounds]   (default 3)
// The platform is $QT_QPA_PLATFORM, else xcb when $DISPLAY is set (the
// desktop's tray, or trayer under xvfb-run), else offscreen.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchGoals.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto idle = std::chrono::seconds(10);

struct Sample {
    double pssMiB = 0;
    // Private_Clean + Private_Dirty: unlike PSS, independent of which other
    // processes map the same libraries meanwhile.
    double privateMiB = 0;
    double idleCpuMs = 0;
};

struct Stage {
    fs::path root;
    fs::path events;
    std::vector<std::string> environment;
    std::string platform;
};

std::string platformPlugin() {
    if (const char* chosen = std::getenv("QT_QPA_PLATFORM"); chosen && *chosen) return chosen;
    if (const char* display = std::getenv("DISPLAY"); display && *display) return "xcb";
    return "offscreen";
}

Stage stage() {
    std::string pattern = (fs::temp_directory_path() / "quillbank-tray-memory-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Stage s;
    s.root = pattern;
    fs::create_directories(s.root / "home");
    fs::create_directories(s.root / "run");
    fs::permissions(s.root / "run", fs::perms::owner_all);
    s.events = s.root / "events";
    s.platform = platformPlugin();
    s.environment = {"HOME=" + (s.root / "home").string(), "XDG_RUNTIME_DIR=" + (s.root / "run").string(),
                     "QT_QPA_PLATFORM=" + s.platform, "QUILLBANK_SHELL_EVENTS=" + s.events.string(),
                     "PATH=/usr/bin:/bin"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
        if (const char* value = std::getenv(name); value && *value) {
            s.environment.push_back(std::string(name) + "=" + value);
        }
    }
    return s;
}

// The sum of the named fields (kB) of `pid`'s smaps_rollup.
long rollupKiB(pid_t pid, const std::vector<std::string>& fields) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long total = 0;
    std::size_t found = 0;
    for (std::string line; std::getline(in, line);) {
        for (const auto& field : fields) {
            if (line.rfind(field + ":", 0) == 0) {
                total += std::stol(line.substr(field.size() + 1));
                ++found;
            }
        }
    }
    if (found != fields.size()) throw std::runtime_error("unreadable smaps_rollup of " + std::to_string(pid));
    return total;
}

// User plus system CPU time of every thread of `pid`, in milliseconds.
double cpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("unreadable stat of " + std::to_string(pid));
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) stime = std::stoull(field);
    }
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool shown(const fs::path& events) {
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("tray-shown", 0) == 0) return true;
    }
    return false;
}

Sample measure(const Stage& s, const std::string& program, std::string argument = {}) {
    std::ofstream(s.events, std::ios::trunc).close();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    if (!argument.empty()) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : s.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("spawn failed: " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto end = [&] {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    };
    const auto limit = Clock::now() + std::chrono::seconds(120);
    while (!shown(s.events)) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error(program + " ended before it was ready");
        if (Clock::now() > limit) {
            end();
            throw std::runtime_error("no tray-shown line from " + program);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Sample sample;
    const double before = cpuMs(pid);
    std::this_thread::sleep_for(idle);
    sample.idleCpuMs = cpuMs(pid) - before;
    sample.pssMiB = static_cast<double>(rollupKiB(pid, {"Pss"})) / 1024.0;
    sample.privateMiB = static_cast<double>(rollupKiB(pid, {"Private_Clean", "Private_Dirty"})) / 1024.0;
    end();
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Series {
    const char* label;
    std::vector<double> pss, privateMemory, cpu;

    void add(const Sample& sample) {
        pss.push_back(sample.pssMiB);
        privateMemory.push_back(sample.privateMiB);
        cpu.push_back(sample.idleCpuMs);
    }
    void print() const {
        std::printf("  %-40s PSS median %.1f MiB (min %.1f, max %.1f), private %.1f MiB, "
                    "CPU while idle median %.0f ms\n",
                    label, median(pss), *std::min_element(pss.begin(), pss.end()),
                    *std::max_element(pss.begin(), pss.end()), median(privateMemory), median(cpu));
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3);
    const Stage s = stage();
    Series app{"tray application, 500 projects:", {}, {}, {}};
    Series withDropdown{"the same, dropdown also shown once:", {}, {}, {}};
    Series base{"bare Qt tray program:", {}, {}, {}};
    for (int i = 0; i < rounds; ++i) {
        app.add(measure(s, QUILLBANK_TRAY_MEMORY_APP));
        base.add(measure(s, QUILLBANK_TRAY_MEMORY_BASELINE));
        withDropdown.add(measure(s, QUILLBANK_TRAY_MEMORY_APP, "--dropdown"));
    }
    std::printf("QuillbankTrayMemoryBench: %d rounds, QT_QPA_PLATFORM=%s, %lld s idle each\n", rounds,
                s.platform.c_str(), static_cast<long long>(idle.count()));
    app.print();
    withDropdown.print();
    base.print();
    std::printf("  PSS ratio: %.2fx (goal: within 1.5x); with the dropdown shown once: %.2fx\n",
                median(app.pss) / median(base.pss), median(withDropdown.pss) / median(base.pss));
    std::printf("  private memory ratio: %.2fx; with the dropdown shown once: %.2fx\n",
                median(app.privateMemory) / median(base.privateMemory),
                median(withDropdown.privateMemory) / median(base.privateMemory));
    orvel::bench::reportRatio("PSS after 10 s idle, 500 projects / bare Qt tray program",
                              median(app.pss) / median(base.pss), orvel::bench::Goal::atMost(1.5));
    orvel::bench::reportRatio("PSS with the dropdown shown once / bare Qt tray program",
                              median(withDropdown.pss) / median(base.pss), orvel::bench::Goal::none());
    orvel::bench::reportRatio("private memory / bare Qt tray program",
                              median(app.privateMemory) / median(base.privateMemory), orvel::bench::Goal::none());
    std::error_code ignored;
    fs::remove_all(s.root, ignored);
    return 0;
}
