/*
 * Starts a D-Bus session bus and a gnome-keyring-daemon of its own in a new temporary folder and
 * points the process's environment at them. The constructor goes from folders to variables, bus
 * and keyring, then polls until the default collection answers; stop() undoes as much as was
 * reached, both on destruction and after a failed start. The environment belongs to the whole
 * process, so instances must not overlap, and other threads must not use it while one starts or
 * stops.
 */
#include "TestSupport/PrivateSecretService.hpp"

#include "TestSupport/ChildDaemon.hpp"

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

namespace orvel::test_support {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using child_daemon::exited;
using child_daemon::fileText;
using child_daemon::openOrThrow;
using child_daemon::Pipe;
using child_daemon::readUntil;
using child_daemon::spawn;
using child_daemon::terminate;

// One budget for bus and keyring together, not for each.
constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr const char* kKeyringPassword = "orvel-test-keyring";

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
    // The parent's copy of the write end must go, or the read would see no end of file when
    // dbus-send exits.
    output.closeWrite();
    std::string text = readUntil(output.read, Clock::now() + std::chrono::seconds(5), false);
    // The child is reaped so that repeated polling leaves no zombies; its status is not used, as
    // the caller judges by the text.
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
    // Only the value from before the first change is kept. DBUS_SESSION_BUS_ADDRESS is set twice,
    // first cleared and then given the new address, and must still go back to what the process
    // started with; an empty optional means it was unset.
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
    // mkdtemp writes the chosen name over the X's in place. A failure here leaves nothing to undo,
    // so it stays outside the try.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    try {
        // Parents stand before their children because mkdir makes one level at a time.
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

        const fs::path config = folder_ / "bus.conf";
        child_daemon::writeSessionBusConfig(config, folder_ / "bus");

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
        // The newline shows that the address is complete; without one, the daemon ended or the
        // deadline passed.
        const auto end = line.find('\n');
        if (end == std::string::npos || end == 0) {
            throw std::runtime_error("dbus-daemon gave no bus address: " + fileText(folder_ / "bus.log"));
        }
        busAddress_ = line.substr(0, end);
        // Has to precede the keyring's start and the dbus-send calls, which find the bus through
        // this variable.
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
        // End of file ends the password for the daemon, so it is written without a newline, which
        // would count as part of it.
        password.closeWrite();

        std::string reply;
        while (true) {
            reply = askDefaultCollection();
            // An alias with no collection is answered with the path "/", so a reply alone is not
            // enough.
            if (reply.find("/org/freedesktop/secrets/collection/") != std::string::npos) break;
            if (exited(keyring_)) {
                // The process is gone, so its id is forgotten and stop() does not act on a stale
                // one.
                keyring_ = -1;
                throw std::runtime_error("gnome-keyring-daemon stopped: " + fileText(folder_ / "keyring.log"));
            }
            if (Clock::now() > deadline) {
                throw std::runtime_error("the keyring's default collection did not appear on the bus: " + reply);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (...) {
        // No destructor runs after a throwing constructor, so the cleanup is done here.
        stop();
        throw;
    }
}

PrivateSecretService::~PrivateSecretService() { stop(); }

void PrivateSecretService::stop() noexcept {
    // The keyring goes before the bus it is connected to, and both before the folder they write
    // in. Resetting the ids, the folder and the saved variables makes a second call harmless.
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
        // By now the constructor has cleaned up after itself; on success whyNot keeps its old
        // text.
        whyNot = error.what();
        return nullptr;
    }
}

}  // namespace orvel::test_support
