// Socket bridge benchmark: one in-process worker on a Unix socket, reached
//   (a) directly,
//   (b) through orvel-socket-bridge under systemd-socket-activate,
//   (c) through systemd-socket-proxyd under systemd-socket-activate,
//   (d) through socat UNIX-LISTEN:...,fork UNIX-CONNECT:...
// It measures sequential connections per second for a one-line request and
// reply, and throughput for a large upload and download, and prints every
// figure also as a ratio to (c), taken round by round. Unix sockets only.
//
// Usage: SocketBridgeBench [--connections N] [--mebibytes M] [--repeat R]
//                          [--bridge PATH] [--also-bridge PATH]

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchGoals.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The message ends with the text of the current errno, so a caller must reach this before another
// call changes it, or set errno itself as Process and waitForSocket do.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "SocketBridgeBench: %s: %s\n", what.c_str(), strerror(errno));
    std::exit(1);
}

// The address starts zeroed and a path that would fill all of sun_path is refused, so at least one
// zero byte follows the copied name and ends it.
sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw std::invalid_argument("socket path too long: " + path);
    }
    memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// Returns a connected descriptor that the caller must close, or -1 when nobody accepts at the
// path. A failed connect is an ordinary result because waitForSocket retries it; failing to create
// a socket at all ends the program.
int connectTo(const std::string& path) {
    const sockaddr_un address = unixAddress(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        die("socket");
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // send may take only part of the data, so the loop advances by what was taken.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const std::string& text) {
    return writeAll(fd, text.data(), text.size());
}

// Reads one line ('\n' included) byte by byte, so nothing after it is consumed.
std::optional<std::string> readLine(int fd) {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of stream and a read error both give nullopt, and a partial line read so far is
        // dropped: "pon" followed by a close is no line.
        if (n <= 0) {
            return std::nullopt;
        }
        line.push_back(c);
        if (c == '\n') {
            return line;
        }
    }
}

// The worker: one thread per connection; the first line says what to do.
//   "ping"      answer "pong" and close
//   "sink N"    read N bytes, answer "done" and close
//   "source N"  write N bytes and close
class Worker {
public:
    explicit Worker(std::string path) : path_(std::move(path)) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = unixAddress(path_);
        // The socket is bound and listening before the constructor returns, so connections made
        // right afterwards queue in the backlog even if the accept thread has not run yet.
        if (listener_ < 0 || bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 1024) != 0) {
            die("worker socket " + path_);
        }
        thread_ = std::thread([this] { acceptLoop(); });
    }

    ~Worker() {
        // The order matters. The flag is set before the wake-up connection, so the accept loop,
        // blocked in accept4, returns with that connection and then sees the flag. Its handler
        // reads end of stream and finishes at once.
        stopping_ = true;
        if (const int wake = connectTo(path_); wake >= 0) {
            close(wake);
        }
        // Once the accept thread has been joined, no new handler can start and nothing uses the
        // listener, so it can be closed and active_ can only fall.
        thread_.join();
        close(listener_);
        std::unique_lock lock(mutex_);
        // Detached handlers lock mutex_ and change active_ through this object, so its members
        // must outlive them. The wait lasts until every accepted connection has been served.
        idle_.wait(lock, [this] { return active_ == 0; });
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) {
                    return;
                }
                continue;
            }
            // Handlers are detached and counted, so the accept loop never
            // stops to reap them (that would stall whichever route happened
            // to be measured at the time).
            {
                std::lock_guard lock(mutex_);
                // Counted here and not inside the new thread: otherwise the destructor could find
                // zero between the start of the thread and its first statement, and destroy the
                // object under it.
                ++active_;
            }
            std::thread([this, fd] {
                serve(fd);
                close(fd);
                // The lock is taken only after serve and close, so handlers run in parallel and
                // hold the mutex just for the countdown.
                std::lock_guard lock(mutex_);
                if (--active_ == 0) {
                    idle_.notify_all();
                }
            }).detach();
        }
    }

    // Static because a handler needs nothing from the Worker but its descriptor, which the calling
    // thread closes. An unknown command gets no answer, just the close.
    static void serve(int fd) {
        const auto line = readLine(fd);
        if (!line) {
            return;
        }
        if (*line == "ping\n") {
            writeAll(fd, "pong\n");
            return;
        }
        // Only transfers need the buffer: a ping costs no allocation.
        std::vector<char> buffer(1 << 18);
        if (line->rfind("sink ", 0) == 0) {
            // stoull stops at the newline that readLine leaves on the line: "sink 8388608\n"
            // becomes "8388608\n" after substr(5) and then 8388608.
            unsigned long long left = std::stoull(line->substr(5));
            while (left > 0) {
                // The read is capped at what is still owed, so left cannot wrap below zero. The
                // template argument is spelled out because the two operands may have different
                // unsigned types.
                const ssize_t n = read(fd, buffer.data(), std::min<unsigned long long>(left, buffer.size()));
                if (n <= 0) {
                    return;
                }
                left -= static_cast<unsigned long long>(n);
            }
            writeAll(fd, "done\n");
        } else if (line->rfind("source ", 0) == 0) {
            unsigned long long left = std::stoull(line->substr(7));
            while (left > 0) {
                // The last chunk is the remainder: for 300000 bytes the loop writes 262144 and
                // then 37856. The buffer's zeros are sent as they are, since the client counts
                // bytes and does not look at them.
                const size_t chunk = std::min<unsigned long long>(left, buffer.size());
                if (!writeAll(fd, buffer.data(), chunk)) {
                    return;
                }
                left -= chunk;
            }
        }
    }

    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int active_ = 0;
};

// Owns one child process from spawn to reaping. Copying is deleted because two owners would signal
// and wait for the same pid.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& arg : argv) {
            // posix_spawn wants pointers to non-const characters. They point into argv's strings,
            // which stay alive until the call has returned.
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // args[0] must be a path: unlike posix_spawnp, this call does not search PATH, which is
        // why main resolves names with findProgram first.
        const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            // posix_spawn returns its error code and need not set errno, so the code is copied
            // there for die to print.
            errno = error;
            die("spawn " + argv[0]);
        }
    }
    ~Process() {
        kill(pid_, SIGTERM);
        int status = 0;
        // Waiting after the signal reaps the child and holds the destructor until it has really
        // ended, so its sockets are closed by then.
        waitpid(pid_, &status, 0);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Looks in the directories of PATH, then the four standard ones, then extra. An empty result means
// not found, and main tests for that to leave out a route or stop.
std::string findProgram(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> dirs = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
    if (const char* path = getenv("PATH")) {
        std::string all = path;
        size_t start = 0;
        while (start <= all.size()) {
            // For the last entry find returns npos, which min turns into the length. With "/a:/b"
            // the ends are 2 and 5, then start becomes 6 and the loop stops. Empty entries get
            // into the list but are skipped below.
            const size_t end = std::min(all.find(':', start), all.size());
            dirs.insert(dirs.begin(), all.substr(start, end - start));
            start = end + 1;
        }
    }
    dirs.insert(dirs.end(), extra.begin(), extra.end());
    for (const auto& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

void waitForSocket(const std::string& path) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int fd = connectTo(path);
        if (fd >= 0) {
            // A ping also starts an activated program and proves the path works.
            const bool ok = writeAll(fd, "ping\n") && readLine(fd) == std::optional<std::string>("pong\n");
            close(fd);
            if (ok) {
                return;
            }
        }
        // The deadline is looked at after a failed attempt, so at least one is made. Early
        // failures are expected while a program just spawned has not created its socket yet.
        if (Clock::now() > deadline) {
            // The last attempt may have left errno with an unrelated value, so the reason is set
            // for the message.
            errno = ETIMEDOUT;
            die("no answer through " + path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Connections per second for `count` sequential one-line exchanges.
double connectionRate(const std::string& path, int count) {
    // The clock covers connect, request, reply and close of each exchange, one after another, so
    // the rate reflects latency per connection and not parallel capacity. 2000 exchanges in 0.5 s
    // give 4000.
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(path);
        if (fd < 0 || !writeAll(fd, "ping\n") || readLine(fd) != std::optional<std::string>("pong\n")) {
            die("ping through " + path);
        }
        close(fd);
    }
    return count / seconds(Clock::now() - start);
}

// MiB/s for sending `bytes` to the worker until it confirms.
double uploadRate(const std::string& path, unsigned long long bytes) {
    // Static, so the chunk is filled on the first call only, and before the clock starts; the
    // later calls reuse it.
    static const std::vector<char> chunk(1 << 20, 'u');
    const auto start = Clock::now();
    const int fd = connectTo(path);
    if (fd < 0 || !writeAll(fd, "sink " + std::to_string(bytes) + "\n")) {
        die("upload through " + path);
    }
    for (unsigned long long left = bytes; left > 0;) {
        const size_t n = std::min<unsigned long long>(left, chunk.size());
        if (!writeAll(fd, chunk.data(), n)) {
            die("upload through " + path);
        }
        left -= n;
    }
    // Without this wait the clock would stop when the last bytes were in a socket buffer or in the
    // forwarder. The worker answers only after reading all of them.
    if (readLine(fd) != std::optional<std::string>("done\n")) {
        die("upload confirmation through " + path);
    }
    close(fd);
    return static_cast<double>(bytes) / (1 << 20) / seconds(Clock::now() - start);
}

// MiB/s for receiving `bytes` from the worker.
double downloadRate(const std::string& path, unsigned long long bytes) {
    std::vector<char> buffer(1 << 20);
    const auto start = Clock::now();
    const int fd = connectTo(path);
    if (fd < 0 || !writeAll(fd, "source " + std::to_string(bytes) + "\n")) {
        die("download through " + path);
    }
    unsigned long long received = 0;
    // Stops on the byte count and does not wait for end of stream, so the time a forwarder takes
    // to pass on the close is left out. A stream that ends early is fatal.
    while (received < bytes) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            die("download through " + path);
        }
        received += static_cast<unsigned long long>(n);
    }
    close(fd);
    return static_cast<double>(bytes) / (1 << 20) / seconds(Clock::now() - start);
}

// Takes a copy, because sorting the caller's vector would destroy the round order that roundRatios
// pairs by. The list must not be empty. With an even count the upper middle is taken: of four
// values, the third smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One way to the worker and all its results. The three vectors gain an entry each per round, so
// equal indexes in two routes mean the same round. A pid of 0 keeps the route out of the CPU
// table, as for (a) and (d).
struct Route {
    std::string name;
    std::string path;  // empty: not available here
    // One figure per round.
    std::vector<double> connections;
    std::vector<double> upload;
    std::vector<double> download;
    // The forwarding process (none for the direct route) and the CPU time it
    // spent in each kind of measurement, all rounds together: a figure that
    // other load on the machine disturbs far less than the rates.
    pid_t pid = 0;
    struct Usage {
        double cpuSeconds = 0;
        // Of the threads alive at both ends of a measurement: a thread that
        // starts and ends within it is not seen.
        double contextSwitches = 0;
    };
    Usage connectionUsage;
    Usage uploadUsage;
    Usage downloadUsage;
};

Route makeRoute(std::string name, std::string path) {
    Route route;
    route.name = std::move(name);
    route.path = std::move(path);
    return route;
}

// User plus system CPU seconds of a process, all its threads together.
double cpuSeconds(pid_t pid) {
    if (pid <= 0) {
        return 0;
    }
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) {
        return 0;
    }
    // One byte less than the buffer is read into zeroed memory, so the text is always terminated
    // for strrchr and sscanf.
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    // Fields after the command name, which ends with the last ')'.
    const char* cursor = strrchr(text, ')');
    if (n == 0 || cursor == nullptr) {
        return 0;
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // cursor + 2 skips ") " and lands on the state letter. The starred fields are read but not
    // stored or counted, so a full match returns 2.
    if (std::sscanf(cursor + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
        return 0;
    }
    // The kernel counts in clock ticks: at 100 ticks per second, 30 user and 12 system ticks make
    // 0.42 s. Short measurements are therefore coarse, which summing over the rounds evens out.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Voluntary and involuntary context switches of the process's threads.
double contextSwitches(pid_t pid) {
    if (pid <= 0) {
        return 0;
    }
    double total = 0;
    std::error_code error;
    // With the error code passed in, a process that cannot be read gives an empty range and a
    // total of 0 instead of an exception. A thread that ends before its file is opened is skipped.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        FILE* file = std::fopen((task.path() / "status").c_str(), "r");
        if (file == nullptr) {
            continue;
        }
        char line[256];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            unsigned long long count = 0;
            // The pattern must match from the start of the line, so the first one cannot also
            // match the "nonvoluntary" line and no count is added twice.
            if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &count) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &count) == 1) {
                total += static_cast<double>(count);
            }
        }
        std::fclose(file);
    }
    return total;
}

// Runs `measure` and adds what the route's process spent on it.
double measured(const Route& route, Route::Usage& usage, const std::function<double()>& measure) {
    // The kernel's counters run from the start of the process, so only the difference across the
    // call belongs to this measurement. The rate functions keep their own clocks, so reading /proc
    // does not enter the figure.
    const double cpuBefore = cpuSeconds(route.pid);
    const double switchesBefore = contextSwitches(route.pid);
    const double figure = measure();
    usage.cpuSeconds += cpuSeconds(route.pid) - cpuBefore;
    usage.contextSwitches += contextSwitches(route.pid) - switchesBefore;
    return figure;
}

// The median over rounds of a route's figure divided by the reference's
// figure of the same round: load that changes between rounds weighs on both.
// With `spread`, the lowest and highest round follow ("0.98 0.91-1.07").
std::vector<double> roundRatios(const std::vector<double>& values, const std::vector<double>& reference) {
    std::vector<double> ratios;
    // Pairs by index up to the shorter list. If the reference has no figures the result is empty,
    // which ratioText shows as "n/a". {90, 120} against {100, 100} gives 0.9 and 1.2.
    for (size_t i = 0; i < values.size() && i < reference.size(); ++i) {
        if (values[i] > 0 && reference[i] > 0) {
            ratios.push_back(values[i] / reference[i]);
        }
    }
    return ratios;
}

std::string ratioText(const std::vector<double>& values, const std::vector<double>& reference, bool spread = false) {
    const std::vector<double> ratios = roundRatios(values, reference);
    char text[48];
    if (ratios.empty()) {
        std::snprintf(text, sizeof text, "n/a");
    } else if (spread) {
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::snprintf(text, sizeof text, "%.2f %.2f-%.2f", median(ratios), *low, *high);
    } else {
        std::snprintf(text, sizeof text, "%.2f", median(ratios));
    }
    return text;
}

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--connections N] [--mebibytes M] [--repeat R] [--bridge PATH] [--also-bridge PATH]\n"
                 "  --bridge PATH       measure this build of orvel-socket-bridge as (b)\n"
                 "  --also-bridge PATH  measure another build as well, as (b'), in the same rounds\n",
                 program);
}

}  // namespace

int main(int argc, char** argv) {
    int connections = 2000;
    unsigned long long mebibytes = 100;
    int repeat = 3;
    std::string bridge = ORVEL_SOCKET_BRIDGE_PATH;
    std::string otherBridge;
    // Every option takes a value, so arguments are consumed in pairs and a last one without a
    // partner prints the usage.
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            usage(argv[0]);
            return 2;
        }
        if (option == "--connections") {
            // At least 1 here and for the two other numbers: the medians need one round, and the
            // totals further down are divisors.
            connections = std::max(1, std::stoi(argv[i + 1]));
        } else if (option == "--mebibytes") {
            mebibytes = std::max(1ULL, std::stoull(argv[i + 1]));
        } else if (option == "--repeat") {
            repeat = std::max(1, std::stoi(argv[i + 1]));
        } else if (option == "--bridge") {
            bridge = argv[i + 1];
        } else if (option == "--also-bridge") {
            otherBridge = argv[i + 1];
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    // writeAll already suppresses the signal for its own sends. An ignored signal also stays
    // ignored across exec, so the spawned programs start with it ignored.
    signal(SIGPIPE, SIG_IGN);

    // A writable array, because mkdtemp replaces the X characters in place. The short name also
    // keeps the socket paths below the limit that unixAddress enforces.
    char pattern[] = "/tmp/qbbench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        die("mkdtemp");
    }
    const std::string dir = pattern;
    const std::string workerPath = dir + "/worker.sock";

    const std::string activate = findProgram("systemd-socket-activate");
    const std::string proxyd = findProgram("systemd-socket-proxyd", {"/lib/systemd", "/usr/lib/systemd"});
    const std::string socat = findProgram("socat");
    // Fatal because routes (b) and (c) are started through it. A missing proxyd or socat only
    // gives its route an empty path.
    if (activate.empty()) {
        std::fprintf(stderr, "SocketBridgeBench: systemd-socket-activate not found\n");
        return 1;
    }

    std::vector<Route> routes;
    routes.push_back(makeRoute("(a) direct", workerPath));
    routes.push_back(makeRoute("(b) orvel-socket-bridge", dir + "/bridge.s"));
    if (!otherBridge.empty()) {
        routes.push_back(makeRoute("(b') --also-bridge", dir + "/other-bridge.s"));
    }
    // Taken just before (c) is added, so it is that route's index: 2 normally, 3 with
    // --also-bridge. socat always follows at reference + 1.
    const size_t reference = routes.size();
    routes.push_back(makeRoute("(c) systemd-socket-proxyd", proxyd.empty() ? "" : dir + "/proxyd.s"));
    routes.push_back(makeRoute("(d) socat fork", socat.empty() ? "" : dir + "/socat.s"));

    {
        // Every route reaches the same worker, is driven by the same client
        // code with the same counts, and is started and warmed up before any
        // timing: the activated programs start on their first connection.
        Worker worker(workerPath);
        // Declared after worker and so destroyed before it: the forwarders end and drop their
        // connections first, and the worker's destructor does not wait for handlers they would
        // keep busy.
        std::vector<std::unique_ptr<Process>> processes;
        // systemd-socket-activate runs the program in its own process, so
        // the spawned process is the forwarder itself (socat forks one more
        // process per connection, whose time this does not see).
        auto startBridge = [&](const std::string& program, Route& route) {
            processes.push_back(std::make_unique<Process>(std::vector<std::string>{
                activate, "--listen=" + route.path, "--fdname=QuillbankControl",
                "--setenv=ORVEL_DAEMON_BACKEND_SOCKET=" + workerPath, program}));
            route.pid = processes.back()->pid();
        };
        startBridge(bridge, routes[1]);
        if (!otherBridge.empty()) {
            startBridge(otherBridge, routes[2]);
        }
        if (!proxyd.empty()) {
            processes.push_back(std::make_unique<Process>(
                std::vector<std::string>{activate, "--listen=" + routes[reference].path, proxyd, workerPath}));
            routes[reference].pid = processes.back()->pid();
        }
        if (!socat.empty()) {
            // socat listens by itself, without the activation helper. Its pid is not stored,
            // because the work is done in the forked children and the parent's CPU time would
            // mislead.
            processes.push_back(std::make_unique<Process>(std::vector<std::string>{
                socat, "UNIX-LISTEN:" + routes[reference + 1].path + ",fork", "UNIX-CONNECT:" + workerPath}));
        }

        const unsigned long long bytes = mebibytes << 20;
        std::vector<Route*> available;
        for (auto& route : routes) {
            if (!route.path.empty()) {
                // These pointers refer to elements of routes, so nothing may be added to that
                // vector from here on.
                available.push_back(&route);
            }
        }
        for (Route* route : available) {
            waitForSocket(route->path);
            // Warm-up with at most 100 connections and 8 MiB each way. The returned rates are
            // dropped.
            connectionRate(route->path, std::min(connections, 100));
            uploadRate(route->path, std::min(bytes, 8ULL << 20));
            downloadRate(route->path, std::min(bytes, 8ULL << 20));
        }
        // Rounds interleave the routes, each round starting with another
        // one, so that a change in the machine's load falls on all of them.
        for (int r = 0; r < repeat; ++r) {
            for (size_t k = 0; k < available.size(); ++k) {
                // Rotates the starting route: with four routes, round 0 runs 0 1 2 3 and round 1
                // runs 1 2 3 0. One kind of measurement finishes for all routes before the next
                // begins, which keeps compared figures close in time.
                Route* route = available[(k + static_cast<size_t>(r)) % available.size()];
                route->connections.push_back(
                    measured(*route, route->connectionUsage, [&] { return connectionRate(route->path, connections); }));
            }
            for (size_t k = 0; k < available.size(); ++k) {
                Route* route = available[(k + static_cast<size_t>(r)) % available.size()];
                route->upload.push_back(
                    measured(*route, route->uploadUsage, [&] { return uploadRate(route->path, bytes); }));
            }
            for (size_t k = 0; k < available.size(); ++k) {
                Route* route = available[(k + static_cast<size_t>(r)) % available.size()];
                route->download.push_back(
                    measured(*route, route->downloadUsage, [&] { return downloadRate(route->path, bytes); }));
            }
        }
    }
    // After the block, when the worker and the forwarders have ended and no longer use the sockets
    // in it.
    std::filesystem::remove_all(dir);

    const Route& base = routes[reference];
    std::printf("Socket bridge benchmark: median of %d interleaved rounds; %d sequential one-line connections; "
                "%llu MiB transfers\n",
                repeat, connections, mebibytes);
    if (bridge != ORVEL_SOCKET_BRIDGE_PATH) {
        std::printf("(b) is %s\n", bridge.c_str());
    }
    if (!otherBridge.empty()) {
        std::printf("(b') is %s\n", otherBridge.c_str());
    }
    std::printf("%-28s %12s %8s %12s %8s %12s %8s\n", "route", "conn/s", "vs (c)", "upload MiB/s", "vs (c)",
                "dnload MiB/s", "vs (c)");
    for (const auto& route : routes) {
        if (route.path.empty()) {
            std::printf("%-28s %12s\n", route.name.c_str(), "not installed");
            continue;
        }
        std::printf("%-28s %12.0f %8s %12.0f %8s %12.0f %8s\n", route.name.c_str(), median(route.connections),
                    ratioText(route.connections, base.connections).c_str(), median(route.upload),
                    ratioText(route.upload, base.upload).c_str(), median(route.download),
                    ratioText(route.download, base.download).c_str());
    }
    std::printf("\nThe forwarding process: CPU time and context switches\n%-28s %16s %16s %16s %14s %14s %14s\n",
                "route", "us/connection", "us/MiB upload", "us/MiB download", "sw/connection", "sw/MiB upload",
                "sw/MiB download");
    // Usage sums all rounds, so the divisor does too: 2000 connections in 3 rounds make 6000, and
    // 0.3 CPU seconds over them print as 50.0 us each.
    const double totalConnections = static_cast<double>(connections) * repeat;
    const double totalMebibytes = static_cast<double>(mebibytes) * repeat;
    for (const auto& route : routes) {
        if (route.pid > 0) {
            std::printf("%-28s %16.1f %16.1f %16.1f %14.2f %14.2f %14.2f\n", route.name.c_str(),
                        route.connectionUsage.cpuSeconds * 1e6 / totalConnections,
                        route.uploadUsage.cpuSeconds * 1e6 / totalMebibytes,
                        route.downloadUsage.cpuSeconds * 1e6 / totalMebibytes,
                        route.connectionUsage.contextSwitches / totalConnections,
                        route.uploadUsage.contextSwitches / totalMebibytes,
                        route.downloadUsage.contextSwitches / totalMebibytes);
        }
    }
    std::printf("\nratio to (c): median, lowest-highest round\n%-28s %16s %16s %16s\n", "route", "conn/s", "upload",
                "download");
    // The row of (c) is compared with itself and reads "1.00 1.00-1.00"; without proxyd the rows
    // present show "n/a".
    for (const auto& route : routes) {
        if (!route.path.empty()) {
            std::printf("%-28s %16s %16s %16s\n", route.name.c_str(),
                        ratioText(route.connections, base.connections, true).c_str(),
                        ratioText(route.upload, base.upload, true).c_str(),
                        ratioText(route.download, base.download, true).c_str());
        }
    }

    // The bridge at least as fast as systemd-socket-proxyd on every figure.
    const Route& ours = routes[1];
    // The pointer to member selects the same series in both routes, so one lambda serves all three
    // figures. It judges the median of the per-round ratios, the same number as in the tables, and
    // not a ratio of two medians.
    const auto reportAgainstProxyd = [&](const char* what, const std::vector<double> Route::*figure) {
        const std::vector<double> ratios = roundRatios(ours.*figure, base.*figure);
        const std::string name = std::string("bridge / systemd-socket-proxyd, ") + what;
        if (ratios.empty()) {
            orvel::bench::reportNotMeasured(name, orvel::bench::Goal::atLeast(1.0), "systemd-socket-proxyd not installed");
        } else {
            orvel::bench::reportRatio(name, median(ratios), orvel::bench::Goal::atLeast(1.0));
        }
    };
    reportAgainstProxyd("connections per second", &Route::connections);
    reportAgainstProxyd("upload", &Route::upload);
    reportAgainstProxyd("download", &Route::download);
    return 0;
}
