#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvel::test_support {

// A Secret Service of the test process's own: a private D-Bus session bus
// (dbus-daemon with a configuration of its own, so nothing is activated
// behind the test's back) and a gnome-keyring-daemon serving the secrets
// component with a fresh login keyring, unlocked by a password fed on its
// standard input. While it lives, DBUS_SESSION_BUS_ADDRESS names the private
// bus and HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CONFIG_HOME and
// XDG_CACHE_HOME point into a temporary folder, so no real keyring is
// touched; DISPLAY is unset so nothing autolaunches a bus. The destructor
// stops both daemons, removes the folder and restores the environment; the
// daemons are also killed when the thread that started them ends, so a test
// process that crashes or is killed leaves none behind.
//
// Start it before the process first talks to the session bus: client
// libraries keep their first bus connection.
class PrivateSecretService {
public:
    // Throws std::runtime_error saying why the service could not be started
    // (a daemon missing or failing, the keyring not appearing on the bus).
    PrivateSecretService();
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    // Starts a service for one test; gives nothing, and says why in `whyNot`,
    // where none can be started.
    static std::unique_ptr<PrivateSecretService> tryStart(std::string& whyNot);

    const std::string& busAddress() const { return busAddress_; }
    const std::filesystem::path& folder() const { return folder_; }
    // The process ids of the bus and the keyring daemon.
    std::vector<pid_t> daemonIds() const { return {bus_, keyring_}; }

private:
    void stop() noexcept;
    void setVariable(const char* name, const std::optional<std::string>& value);

    std::filesystem::path folder_;
    std::string busAddress_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

// True when the tests run in continuous integration (CI=true), where a test
// that needs a service must fail, not skip, when the service cannot start.
bool runningInContinuousIntegration();

}  // namespace orvel::test_support

// In a test body: declares `name`, a private Secret Service for this test.
// Where none can be started the test fails under continuous integration and
// is skipped elsewhere.
#define ORVEL_START_PRIVATE_SECRET_SERVICE(name)                                                       \
    std::string name##WhyNot;                                                                          \
    const std::unique_ptr<::orvel::test_support::PrivateSecretService> name =                          \
        ::orvel::test_support::PrivateSecretService::tryStart(name##WhyNot);                           \
    if (!name) {                                                                                       \
        if (::orvel::test_support::runningInContinuousIntegration()) {                                 \
            FAIL() << "the Secret Service could not be started: " << name##WhyNot;                    \
        }                                                                                              \
        GTEST_SKIP() << "no Secret Service can be started on this machine: " << name##WhyNot;         \
    }

namespace orvel::test_support {

}  // namespace orvel::test_support
