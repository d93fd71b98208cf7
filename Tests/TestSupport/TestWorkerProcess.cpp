/*
 * Runs the worker as a child process and lets a test drive it: start() spawns it and waits for its
 * ready line, commands go over a new control connection each, and received requests are read back
 * from the log file. pid_ ties the lifecycle together: it is above zero while a child is believed
 * to be running and is reset once the child is known to be gone. Waits are bounded by deadlines on
 * the steady clock. The setters and readers build one command line with quoted(), send it through
 * command() and turn a refusal into an exception in checked().
 */
#include "TestSupport/TestWorkerProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TestSupport/ChildDaemon.hpp"

namespace orvel::sync_model::testing {

namespace {

namespace fs = std::filesystem;
namespace child = test_support::child_daemon;
using Clock = std::chrono::steady_clock;

// Lets the short constructor delegate to the one that takes Options, so the default paths are
// worked out in one place.
TestWorkerProcess::Options optionsIn(fs::path directory, bool demo) {
    TestWorkerProcess::Options options;
    options.directory = std::move(directory);
    options.demo = demo;
    return options;
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The result fits the int that poll takes and is at most a minute; callers loop and ask again,
    // so a longer deadline is still kept. A past deadline gives 0, as does a rest of less than a
    // millisecond.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The exit status as the fixture reports it: the code, or 128 + the signal.
int statusOf(int waited) {
    // An exit with 74 gives 74, and an end by SIGKILL, signal 9, gives 137.
    if (WIFEXITED(waited)) return WEXITSTATUS(waited);
    if (WIFSIGNALED(waited)) return 128 + WTERMSIG(waited);
    return -1;
}

// Waits for `pid` to end until the deadline and reaps it; its status, or
// nullopt when it is still running at the deadline.
std::optional<int> reapBy(pid_t pid, Clock::time_point deadline) {
    // A pidfd becomes readable when the process ends, so the poll below wakes at that moment.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int waited = 0;
        // The child is checked before the deadline, so one that has already ended is reaped even
        // when no time is left.
        const pid_t done = ::waitpid(pid, &waited, WNOHANG);
        if (done == pid) {
            if (pidfd >= 0) ::close(pidfd);
            return statusOf(waited);
        }
        if (done < 0 && errno != EINTR) {
            if (pidfd >= 0) ::close(pidfd);
            return -1;  // not our child any more
        }
        const int left = millisecondsUntil(deadline);
        if (left == 0) {
            if (pidfd >= 0) ::close(pidfd);
            return std::nullopt;
        }
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            ::poll(&entry, 1, left);
        } else {
            // No pidfd on this kernel: look again shortly.
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, std::min(left, 10));
        }
    }
}

// A file that does not exist gives an empty text, so the log and the error output can be read
// before the worker has made them.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto newline = text.find('\n', start);
        // For example, the text a, newline, b gives only a; b is returned by a later read, once
        // its newline is there.
        if (newline == std::string::npos) break;  // a line still being written
        lines.push_back(text.substr(start, newline - start));
        start = newline + 1;
    }
    return lines;
}

// A line that is not JSON, or has no string as its method, gives an empty name instead of an
// exception, so it simply does not match.
std::string methodOf(const std::string& line) {
    try {
        const auto value = nlohmann::json::parse(line);
        if (value.is_object() && value.contains("method") && value["method"].is_string()) {
            return value["method"].get<std::string>();
        }
    } catch (const nlohmann::json::exception&) {
    }
    return {};
}

// The first line of the log at `path` (by its index from the first line)
// that `matches`, waiting for new lines until the deadline. The log's folder
// is watched, so a wait ends on the next write rather than on a clock.
std::optional<std::string> awaitLine(const fs::path& path, Clock::time_point deadline,
                                     const std::function<bool(std::size_t, const std::string&)>& matches) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is set before the first read. A line written between a read and the poll then
    // leaves an event waiting, and the poll returns at once instead of missing it.
    if (watch >= 0) ::inotify_add_watch(watch, path.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
    std::optional<std::string> found;
    for (;;) {
        const std::vector<std::string> lines = linesOf(fileText(path));
        // The whole log is read again on each pass, so matches may see the same line several times
        // and should not count its calls.
        for (std::size_t index = 0; index < lines.size() && !found; ++index) {
            if (matches(index, lines[index])) found = lines[index];
        }
        const int left = millisecondsUntil(deadline);
        // The deadline is tested after the lines, so even a timeout of zero checks the log once.
        if (found || left == 0) break;
        pollfd entry{watch, POLLIN, 0};
        // Without inotify: look again shortly.
        ::poll(&entry, watch >= 0 ? 1 : 0, watch >= 0 ? left : std::min(left, 10));
        if (watch >= 0) {
            char events[4096];
            // Old events must be emptied out, or the next poll would return at once on them. The
            // descriptor does not block, so the loop ends when nothing is left.
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
    if (watch >= 0) ::close(watch);
    return found;
}

}  // namespace

// The environment comes first, then the path set at build time, and without that a binary beside
// the running test program.
fs::path TestWorkerProcess::defaultExecutable() {
    if (const char* chosen = std::getenv("ORVEL_TEST_WORKER_BINARY"); chosen != nullptr && *chosen != '\0')
        return chosen;
#ifdef ORVEL_TEST_WORKER_BINARY
    return ORVEL_TEST_WORKER_BINARY;
#else
    std::error_code ignored;
    return fs::read_symlink("/proc/self/exe", ignored).parent_path() / "orvel-test-worker";
#endif
}

TestWorkerProcess::TestWorkerProcess(fs::path directory, bool demo)
    : TestWorkerProcess(optionsIn(std::move(directory), demo)) {}

// Only works out paths; no process is started. Each path can be set on its own, and those left out
// fall inside the directory.
TestWorkerProcess::TestWorkerProcess(Options options) : options_(std::move(options)) {
    const fs::path& folder = options_.directory;
    socketPath_ = options_.socketPath.value_or(folder / "worker.sock");
    controlPath_ = options_.controlPath.value_or(folder / "control.sock");
    stateDirectory_ = options_.stateDirectory.value_or(folder / "state");
    requestsPath_ = options_.requestsPath.value_or(folder / "requests.log");
    stderrPath_ = folder / "worker.stderr";
    if (!options_.executable) options_.executable = defaultExecutable();
}

TestWorkerProcess::~TestWorkerProcess() {
    // started_ stays true after a stop or a kill, so the socket files are removed in those cases
    // too. An object that was never started leaves the paths alone.
    if (!started_) return;
    // SIGTERM with a bounded wait, SIGKILL after it.
    stop();
    // A killed worker leaves its sockets behind.
    std::error_code ignored;
    fs::remove(socketPath_, ignored);
    fs::remove(controlPath_, ignored);
}

void TestWorkerProcess::start() {
    // running() also reaps a worker that has ended by itself and resets pid_, so a new one can be
    // started after a crash.
    if (pid_ > 0 && running()) return;
    std::vector<std::string> argv = {options_.executable->string(), "--socket",   socketPath_.string(),   "--state",
                                     stateDirectory_.string(),      "--requests", requestsPath_.string(), "--control",
                                     controlPath_.string()};
    if (options_.demo) argv.emplace_back("--demo");
    child::Pipe out;
    const int in = child::openOrThrow("/dev/null", O_RDONLY);
    // Opened for appending, so standardError() covers earlier runs as well after a restart.
    const int err = child::openOrThrow(stderrPath_, O_WRONLY | O_CREAT | O_APPEND);
    pid_t pid = -1;
    try {
        pid = child::spawn(argv, in, out.write, err);
    } catch (...) {
        ::close(in);
        ::close(err);
        throw;
    }
    ::close(in);
    ::close(err);
    // While this process held the write end open, the pipe would not reach its end when the child
    // died, and the read below would last until the deadline.
    out.closeWrite();
    pid_ = pid;
    started_ = true;
    const auto deadline = Clock::now() + options_.timeout;
    const std::string said = child::readUntil(out.read, deadline, true);
    // Anything other than the exact line counts as a failure, including an end before it or a line
    // cut short.
    if (said == "ready " + socketPath_.string() + "\n") return;
    // Not ready: it ended, or it overran the deadline.
    std::optional<int> status = reapBy(pid_, Clock::now() + std::chrono::milliseconds(500));
    // A worker that failed by itself has usually ended within the half second and reports its own
    // status, such as 71; one that hangs is killed.
    if (!status) {
        ::kill(pid_, SIGKILL);
        status = reapBy(pid_, Clock::now() + options_.timeout);
    }
    pid_ = -1;
    throw std::runtime_error("orvel-test-worker did not get ready (" +
                             (status ? "exit status " + std::to_string(*status) : std::string("still running")) +
                             ", said \"" + said + "\"): " + standardError());
}

// Returns nullopt if no worker was running, 0 after a clean end, and 137 if it had to be killed at
// the deadline.
std::optional<int> TestWorkerProcess::stop() {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    std::optional<int> status = reapBy(pid_, Clock::now() + options_.timeout);
    if (!status) {
        ::kill(pid_, SIGKILL);
        status = reapBy(pid_, Clock::now() + options_.timeout);
    }
    pid_ = -1;
    return status;
}

// Ends the worker without its own stop(), so the drive's journal is not folded and the next start
// must work from what is on disk.
void TestWorkerProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // A SIGKILLed process ends; the wait is bounded all the same.
    if (!reapBy(pid_, Clock::now() + options_.timeout)) {
        throw std::runtime_error("orvel-test-worker " + std::to_string(pid_) + " did not end on SIGKILL");
    }
    pid_ = -1;
}

// Both ways start again on the same paths, so the saved state carries over and the log goes on
// growing.
void TestWorkerProcess::restart(bool hard) {
    if (hard) {
        kill();
    } else {
        stop();
    }
    start();
}

// Not a plain query: if the child has ended, this reaps it and drops its status, and a later
// stop() returns nullopt.
bool TestWorkerProcess::running() {
    if (pid_ <= 0) return false;
    int waited = 0;
    const pid_t done = ::waitpid(pid_, &waited, WNOHANG);
    if (done == 0) return true;
    pid_ = -1;
    return false;
}

std::string TestWorkerProcess::standardError() const { return fileText(stderrPath_); }

std::vector<std::string> TestWorkerProcess::requests() const { return linesOf(fileText(requestsPath_)); }

// Lines already in the log count too, so a request made before the call is found at once.
std::optional<std::string> TestWorkerProcess::waitForRequest(const std::function<bool(const std::string&)>& predicate,
                                                             std::optional<std::chrono::milliseconds> timeout) const {
    return awaitLine(requestsPath_, Clock::now() + timeout.value_or(options_.timeout),
                     [&](std::size_t, const std::string& line) { return predicate(line); });
}

// `after` is the number of lines to skip: taking requests().size() before an action, say 5, makes
// index 5 the first line that can match.
std::optional<std::string> TestWorkerProcess::waitForMethod(std::string_view method, std::size_t after,
                                                            std::optional<std::chrono::milliseconds> timeout) const {
    return awaitLine(
        requestsPath_, Clock::now() + timeout.value_or(options_.timeout),
        [&](std::size_t index, const std::string& line) { return index >= after && methodOf(line) == method; });
}

std::string TestWorkerProcess::command(const std::string& line) const {
    // The worker reads one line per connection, so text after a newline would be dropped
    // unnoticed.
    if (line.find('\n') != std::string::npos) throw std::invalid_argument("a control command is one line");
    const auto deadline = Clock::now() + options_.timeout;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Closes the socket and returns the exception for the caller to throw. The reason is built
    // before the call, so closing cannot change the errno it reports.
    const auto failed = [&](const std::string& why) {
        ::close(fd);
        return std::runtime_error("control socket " + controlPath_.string() + ": " + why);
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = controlPath_.string();
    // Equal length is refused as well, since the zero after the path must fit; it comes from the
    // zeroed address.
    if (path.size() >= sizeof address.sun_path) throw failed("path too long");
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw failed(std::string("cannot connect: ") + std::strerror(errno));
    }
    const std::string request = line + "\n";
    std::size_t sent = 0;
    // send may take only part of the line, so the loop goes on from the first unsent byte and
    // repeats after an interrupting signal.
    while (sent < request.size()) {
        // Without MSG_NOSIGNAL, a worker that has gone away would end the test program by SIGPIPE
        // instead of giving an error here.
        const ssize_t put = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw failed(std::string("cannot send: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(put);
    }
    const std::string answer = child::readUntil(fd, deadline, true);
    ::close(fd);
    const auto newline = answer.find('\n');
    // An answer without its newline may be cut short, so it is an error even if it begins with ok.
    if (newline == std::string::npos) {
        throw std::runtime_error("control socket " + controlPath_.string() + ": no answer to \"" + line + "\" (got \"" +
                                 answer + "\")");
    }
    return answer.substr(0, newline);
}

std::string TestWorkerProcess::quoted(std::string_view word) {
    // The counterpart of controlWords(). A plain word passes unchanged, a b becomes "a b", and an
    // empty word becomes "", since it would otherwise vanish and shift the arguments after it.
    if (!word.empty() && word.find_first_of(" \"\\") == std::string_view::npos) return std::string(word);
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Gives an empty text for a bare ok and what follows the space otherwise: ok 17 gives 17. Any
// other answer is thrown with the command that caused it.
std::string TestWorkerProcess::checked(const std::string& line) const {
    const std::string answer = command(line);
    if (answer == "ok") return {};
    if (answer.starts_with("ok ")) return answer.substr(3);
    throw std::runtime_error("orvel-test-worker refused \"" + line + "\": " + answer);
}

void TestWorkerProcess::setState(const std::string& repoPath, std::string_view tag, std::int64_t count,
                                 const std::string& fromMachine) const {
    // The count is sent even when it is 1, because the machine name is recognised only by its
    // place after it.
    std::string line = "set-state " + quoted(repoPath) + " " + quoted(tag) + " " + std::to_string(count);
    if (!fromMachine.empty()) line += " " + quoted(fromMachine);
    checked(line);
}

std::string TestWorkerProcess::addRepo(const std::string& localPath, const std::string& name,
                                       std::string_view tag) const {
    return checked("add-repo " + quoted(localPath) + " " + quoted(name) + " " + quoted(tag));
}

std::string TestWorkerProcess::addFolder(const std::string& parentPath, const std::string& name) const {
    return checked("add-folder " + quoted(parentPath) + " " + quoted(name));
}

// The bytes travel as base64, so newlines and zero bytes fit on the one command line. An empty
// file is sent as "", which keeps the three arguments the worker expects.
std::string TestWorkerProcess::addFile(const std::string& parentPath, const std::string& name,
                                       std::string_view bytes) const {
    return checked("add-file " + quoted(parentPath) + " " + quoted(name) + " " +
                   quoted(platform::encoding::base64Encode(platform::crypto::bytesOf(bytes))));
}

void TestWorkerProcess::writeFile(const std::string& path, std::string_view bytes) const {
    checked("write-file " + quoted(path) + " " +
            quoted(platform::encoding::base64Encode(platform::crypto::bytesOf(bytes))));
}

// An empty file comes back as an empty text; a folder or an unknown path throws in checked().
std::string TestWorkerProcess::readFile(const std::string& path) const {
    const std::string base64 = checked("read-file " + quoted(path));
    auto bytes = platform::encoding::tryBase64Decode(base64);
    if (!bytes) throw std::runtime_error("orvel-test-worker answered read-file with no base64: " + base64);
    return platform::crypto::toString(*bytes);
}

void TestWorkerProcess::remove(const std::string& path) const { checked("remove " + quoted(path)); }

}  // namespace orvel::sync_model::testing
