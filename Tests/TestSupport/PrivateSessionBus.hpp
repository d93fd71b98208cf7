#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <sys/types.h>

#include "TestSupport/PrivateSecretService.hpp"  // runningInContinuousIntegration

namespace orvel::test_support {

// A D-Bus session bus of the test's own: dbus-daemon with a configuration
// of its own (a socket in a temporary folder, no service directories, so
// nothing is activated behind the test's back). The test connects to
// `address()` itself; the process environment is left alone. The
// destructor stops the daemon and removes the folder; the daemon is also
// killed when the thread that started it ends.
class PrivateSessionBus {
public:
    // Throws std::runtime_error saying why the bus could not be started.
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // A bus for one test; gives nothing, and says why in `whyNot`, where
    // none can be started.
    static std::unique_ptr<PrivateSessionBus> tryStart(std::string& whyNot);

    const std::string& address() const { return address_; }

private:
    void stop() noexcept;

    std::filesystem::path folder_;
    std::string address_;
    pid_t daemon_ = -1;
};

}  // namespace orvel::test_support

// In a test body: declares `name`, a private session bus for this test.
// Where none can be started the test fails under continuous integration and
// is skipped elsewhere.
#define ORVEL_START_PRIVATE_SESSION_BUS(name)                                                      \
    std::string name##WhyNot;                                                                      \
    const std::unique_ptr<::orvel::test_support::PrivateSessionBus> name =                         \
        ::orvel::test_support::PrivateSessionBus::tryStart(name##WhyNot);                          \
    if (!name) {                                                                                   \
        if (::orvel::test_support::runningInContinuousIntegration()) {                             \
            FAIL() << "no private session bus could be started: " << name##WhyNot;                \
        }                                                                                          \
        GTEST_SKIP() << "no private session bus can be started on this machine (scripts/setup "   \
                        "installs dbus-daemon): "                                                  \
                     << name##WhyNot;                                                              \
    }
