/*
 * Starts daemons as child processes of a test, reads what they print and ends them. spawn returns
 * only once the program has been executed or its start has failed, so a pid it returns belongs to
 * a started program. The caller then owns that pid until exited or terminate reaps it, after which
 * the system may give the number to another process.
 */
#include "TestSupport/ChildDaemon.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvel::test_support::child_daemon {

namespace {

// The program `name` as found on PATH (a name with "/" as given).
std::string programPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        // The last folder has no colon after it, so the end is capped at the length. An empty
        // entry means the current folder: "/a::/b" is searched as "/a", "." and "/b".
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    throw std::runtime_error(name + " could not be started: not found on PATH");
}

}  // namespace

Pipe::Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = ends[0];
    write = ends[1];
}

Pipe::~Pipe() {
    closeRead();
    closeWrite();
}

void Pipe::closeRead() {
    // The descriptor becomes -1 as it is closed, so the destructor does not close it a second
    // time.
    if (read >= 0) ::close(std::exchange(read, -1));
}

void Pipe::closeWrite() {
    if (write >= 0) ::close(std::exchange(write, -1));
}

pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
    // The PATH search and the argument vector come before the fork because they allocate memory,
    // which the child must not do.
    const std::string program = programPath(argv[0]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    int failure[2];
    // Tells the parent how the start went. A successful exec closes the write end through its
    // close-on-exec flag, and the parent reads end of file; a failed step sends its errno instead.
    if (::pipe2(failure, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(failure[0]);
        ::close(failure[1]);
        throw std::runtime_error(argv[0] + " could not be started: fork failed");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int code = 0;
        // A parent that died before prctl took effect would send no death signal, so the parent's
        // pid is compared afterwards. That case sets no errno of its own, hence ESRCH as the
        // fallback.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) code = errno != 0 ? errno : ESRCH;
        const int from[3] = {in, out, err};
        for (int target = 0; target < 3 && code == 0; ++target) {
            // dup2 onto itself would keep the close-on-exec flag.
            const int done = from[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(from[target], target);
            if (done < 0) code = errno;
        }
        if (code == 0) {
            ::execve(program.c_str(), args.data(), environ);
            code = errno;
        }
        [[maybe_unused]] const ssize_t ignored = ::write(failure[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(failure[1]);
    int code = 0;
    ssize_t got;
    do {
        got = ::read(failure[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    ::close(failure[0]);
    // Bytes arrive only when the child failed before or at exec. It is about to leave with 127, so
    // it is reaped here and no zombie remains.
    if (got > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw std::runtime_error(argv[0] + " could not be started: " + std::strerror(code));
    }
    return pid;
}

int openOrThrow(const std::filesystem::path& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    return fd;
}

std::string readUntil(int fd, std::chrono::steady_clock::time_point deadline, bool stopAtNewline) {
    std::string text;
    while (true) {
        // Worked out anew on each turn, so interrupted calls and output that trickles in do not
        // extend the deadline. Less than a whole millisecond left counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return text;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return text;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        // The text may go on past the line feed, as up to 512 bytes are taken at once; those bytes
        // are gone from the descriptor.
        if (stopAtNewline && text.find('\n') != std::string::npos) return text;
    }
}

bool exited(pid_t pid) {
    int status = 0;
    // True only once for a child: the call that reaps it. While it runs waitpid gives 0, and after
    // reaping it gives -1.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

void terminate(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // 200 turns of 10 ms make the two seconds of grace.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        // Also ends on -1, when there is no such child left to wait for.
        if (::waitpid(pid, &status, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    // A file that cannot be opened reads as an empty text.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeSessionBusConfig(const std::filesystem::path& config, const std::filesystem::path& socket) {
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // complete before the caller starts a bus with it.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << socket.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

}  // namespace orvel::test_support::child_daemon
