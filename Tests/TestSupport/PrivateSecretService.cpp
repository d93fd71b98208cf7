#include "TestSupport/PrivateSecretService.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvel::test_support {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr const char* kKeyringPassword = "orvel-test-keyring";

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = ends[0];
        write = ends[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(std::exchange(read, -1));
    }
    void closeWrite() {
        if (write >= 0) ::close(std::exchange(write, -1));
    }
};

// The program `name` as found on PATH (a name with "/" as given).
std::string programPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    throw std::runtime_error(name + " could not be started: not found on PATH");
}

// Starts `argv` (looked up on PATH) with the given standard descriptors. The
// child is killed when the thread that started it ends, so a test process
// that crashes or is killed leaves no daemon behind.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
    const std::string program = programPath(argv[0]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    int failure[2];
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
    if (got > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw std::runtime_error(argv[0] + " could not be started: " + std::strerror(code));
    }
    return pid;
}

int openOrThrow(const fs::path& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    return fd;
}

// Everything `fd` gives until end of file or the deadline.
std::string readUntil(int fd, Clock::time_point deadline, bool stopAtNewline) {
    std::string text;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
        if (stopAtNewline && text.find('\n') != std::string::npos) return text;
    }
}

bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

void terminate(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default collection's object path as the keyring reports it, or the
// error dbus-send prints while the keyring is not yet on the bus.
std::string askDefaultCollection() {
    Pipe output;
    const int devNull = openOrThrow("/dev/null", O_RDONLY);
    const pid_t pid = spawn({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                             "string:default"},
                            devNull, output.write, output.write);
    ::close(devNull);
    output.closeWrite();
    std::string text = readUntil(output.read, Clock::now() + std::chrono::seconds(5), false);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

}  // namespace

bool runningInContinuousIntegration() {
    const char* value = std::getenv("CI");
    return value != nullptr && (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0);
}

void PrivateSecretService::setVariable(const char* name, const std::optional<std::string>& value) {
    if (savedEnvironment_.find(name) == savedEnvironment_.end()) {
        const char* old = std::getenv(name);
        savedEnvironment_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    }
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

PrivateSecretService::PrivateSecretService() {
    std::string pattern = "/tmp/orvel-secrets-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    try {
        for (const char* sub : {"run", "home", "home/.local", "home/.local/share", "home/.config", "home/.cache"}) {
            if (::mkdir((folder_ / sub).c_str(), 0700) != 0) throw std::runtime_error("cannot create test folders");
        }
        setVariable("HOME", (folder_ / "home").string());
        setVariable("XDG_RUNTIME_DIR", (folder_ / "run").string());
        setVariable("XDG_DATA_HOME", (folder_ / "home/.local/share").string());
        setVariable("XDG_CONFIG_HOME", (folder_ / "home/.config").string());
        setVariable("XDG_CACHE_HOME", (folder_ / "home/.cache").string());
        setVariable("DISPLAY", std::nullopt);
        setVariable("DBUS_SESSION_BUS_ADDRESS", std::nullopt);

        // No service directories: a name nobody owns stays unowned.
        const fs::path config = folder_ / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << (folder_ / "bus").string()
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";

        const auto deadline = Clock::now() + kStartTimeout;
        const int devNull = openOrThrow("/dev/null", O_RDONLY);
        const int busLog = openOrThrow(folder_ / "bus.log", O_WRONLY | O_CREAT | O_TRUNC);
        Pipe address;
        bus_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                      "--print-address=1"},
                     devNull, address.write, busLog);
        ::close(devNull);
        ::close(busLog);
        address.closeWrite();
        std::string line = readUntil(address.read, deadline, true);
        const auto end = line.find('\n');
        if (end == std::string::npos || end == 0) {
            throw std::runtime_error("dbus-daemon gave no bus address: " + fileText(folder_ / "bus.log"));
        }
        busAddress_ = line.substr(0, end);
        setVariable("DBUS_SESSION_BUS_ADDRESS", busAddress_);

        Pipe password;
        const int keyringLog = openOrThrow(folder_ / "keyring.log", O_WRONLY | O_CREAT | O_TRUNC);
        keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, password.read,
                         keyringLog, keyringLog);
        ::close(keyringLog);
        password.closeRead();
        const std::string secret = kKeyringPassword;
        if (::write(password.write, secret.data(), secret.size()) != static_cast<ssize_t>(secret.size())) {
            throw std::runtime_error("cannot hand gnome-keyring-daemon its password");
        }
        password.closeWrite();

        std::string reply;
        while (true) {
            reply = askDefaultCollection();
            if (reply.find("/org/freedesktop/secrets/collection/") != std::string::npos) break;
            if (exited(keyring_)) {
                keyring_ = -1;
                throw std::runtime_error("gnome-keyring-daemon stopped: " + fileText(folder_ / "keyring.log"));
            }
            if (Clock::now() > deadline) {
                throw std::runtime_error("the keyring's default collection did not appear on the bus: " + reply);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (...) {
        stop();
        throw;
    }
}

PrivateSecretService::~PrivateSecretService() { stop(); }

void PrivateSecretService::stop() noexcept {
    terminate(std::exchange(keyring_, -1));
    terminate(std::exchange(bus_, -1));
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        folder_.clear();
    }
    for (const auto& [name, value] : savedEnvironment_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    savedEnvironment_.clear();
}

std::unique_ptr<PrivateSecretService> PrivateSecretService::tryStart(std::string& whyNot) {
    try {
        return std::make_unique<PrivateSecretService>();
    } catch (const std::exception& error) {
        whyNot = error.what();
        return nullptr;
    }
}

}  // namespace orvel::test_support
