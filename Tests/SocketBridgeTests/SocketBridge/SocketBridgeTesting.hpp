#pragma once

// The fixture of the socket bridge's integration tests: the real
// orvel-socket-bridge runs under systemd-socket-activate with a listening
// socket in a temporary folder and forwards to a worker thread of this
// process on another Unix socket.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "SocketBridgeTests/BridgeHarness.hpp"

namespace bridge_test {

// Deadline for anything that should happen at once; only reached on failure.
inline constexpr std::chrono::seconds kIo{10};

inline const std::string kBridge = ORVEL_SOCKET_BRIDGE_PATH;

// Test cases print as their names. A file whose cases are declared in its
// anonymous namespace brings this in there (using bridge_test::PrintTo) for
// GoogleTest to find it.
template <typename Case>
    requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

inline std::string activatedLine(const std::string& name, const std::string& backend) {
    return "orvel socket bridge: activated " + name + "; backend=" + backend + "\n";
}

inline std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// Waits until the peer has gone entirely (or the worker is stopping).
inline void waitForHangUp(int fd) {
    pollfd entry{fd, 0, 0};
    poll(&entry, 1, 60'000);
}

// The worker's behaviour is chosen by the first line of each connection:
//   "echo"   echo every following byte until end of input
//   "bulk echo"  the same in pieces of up to 1 MiB, each written back whole
//            before the next read, so the worker stops reading while its
//            writes wait for room
//   "flood"  write 8 MiB (or until the writes fail)
//   "slam"   close at once without reading anything more
//   "hold"   read until end of input, count it in `holdersAtEof`, then keep
//            the connection open until the peer goes away
//   other    answer "reply:<line>" and close
struct ScriptedWorker {
    std::atomic<int> holdersAtEof{0};
    std::atomic<int> holdersGone{0};

    void operator()(int fd) {
        const auto line = readLine(fd, kIo);
        if (!line) {
            return;
        }
        if (*line == "echo\n") {
            char buffer[65536];
            for (;;) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0 || !writeAll(fd, std::string_view(buffer, static_cast<size_t>(n)))) {
                    return;
                }
            }
        } else if (*line == "bulk echo\n") {
            std::string buffer(1 << 20, '\0');
            for (;;) {
                const ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n <= 0 || !writeAll(fd, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
                    return;
                }
            }
        } else if (*line == "flood\n") {
            const std::string chunk(64 * 1024, 'f');
            for (int i = 0; i < 128 && writeAll(fd, chunk); ++i) {
            }
        } else if (*line == "slam\n") {
            return;
        } else if (*line == "hold\n") {
            if (readToEof(fd, std::chrono::seconds(60)).eof) {
                holdersAtEof.fetch_add(1);
            }
            waitForHangUp(fd);
            holdersGone.fetch_add(1);
        } else {
            writeAll(fd, "reply:" + *line);
        }
    }
};

struct BridgeOptions {
    std::vector<std::string> env;     // NAME=VALUE entries for the bridge
    std::vector<std::string> listen;  // listening socket paths; the control socket when empty
    std::string fdNames = "QuillbankControl";
    std::vector<std::string> wrapper;  // a program (full path) and options to run it under
};

class SocketBridgeTest : public testing::Test {
protected:
    void TearDown() override {
        if (bridge_) {
            const std::string output = bridge_->output();
            EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
            EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
        }
    }

    static std::vector<std::string> baseEnvironment() {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                env.push_back(std::string(name) + "=" + value);
            }
        }
        return env;
    }

    // Starts the bridge under systemd-socket-activate, which runs it on the
    // first connection to one of its sockets.
    ChildProcess& startBridge(BridgeOptions options) {
        static const std::string activate = findProgram("systemd-socket-activate");
        if (activate.empty()) {
            throw std::runtime_error("systemd-socket-activate is not on PATH");
        }
        std::vector<std::string> argv = options.wrapper;
        argv.push_back(activate);
        if (options.listen.empty()) {
            options.listen.push_back(control_);
        }
        for (const auto& path : options.listen) {
            argv.push_back("--listen=" + path);
        }
        if (!options.fdNames.empty()) {
            argv.push_back("--fdname=" + options.fdNames);
        }
        for (const auto& entry : options.env) {
            argv.push_back("--setenv=" + entry);
        }
        argv.push_back(kBridge);
        bridge_ = std::make_unique<ChildProcess>(argv, baseEnvironment(), tmp_.path() + "/bridge.log");
        return *bridge_;
    }

    ChildProcess& startBridgeTo(const std::string& backend) {
        BridgeOptions options;
        options.env = {"ORVEL_DAEMON_BACKEND_SOCKET=" + backend};
        return startBridge(options);
    }

    // Runs the bridge directly under /bin/sh: `script` prepares the
    // environment and ends with `exec "$0"`.
    ChildProcess& runBridgeUnderShell(const std::string& script, std::vector<std::string> env) {
        std::vector<std::string> environment = baseEnvironment();
        environment.insert(environment.end(), env.begin(), env.end());
        bridge_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", script, kBridge},
                                                 environment, tmp_.path() + "/bridge.log");
        return *bridge_;
    }

    Fd connectClient() { return connectUnix(control_, kIo); }

    // One request line through the bridge; the reply up to end of input.
    ReadResult roundTrip(const std::string& line) {
        Fd client = connectClient();
        if (!client.valid() || !writeAll(client.get(), line)) {
            return {};
        }
        return readToEof(client.get(), kIo);
    }

    // Exits with `status` within the I/O deadline (the first connection
    // starts the bridge).
    void expectExit(ChildProcess& bridge, int status) {
        const auto result = bridge.waitExit(kIo);
        ASSERT_TRUE(result.has_value()) << "still running";
        ASSERT_TRUE(WIFEXITED(*result)) << "wait status " << *result << "\n" << bridge.output();
        EXPECT_EQ(WEXITSTATUS(*result), status) << bridge.output();
    }

    // A path of exactly `length` bytes in the temporary folder.
    std::string pathOfLength(size_t length) const {
        const std::string prefix = tmp_.path() + "/";
        const std::string suffix = ".sock";
        return prefix + std::string(length - prefix.size() - suffix.size(), 'w') + suffix;
    }

    TempDir tmp_;
    std::string control_ = tmp_.path() + "/s";
    std::string home_ = tmp_.path() + "/home";
    std::string homeBackend_ = home_ + "/Library/Application Support/Quillbank/daemon-worker.sock";
    std::string backend_ = tmp_.path() + "/worker.sock";
    ScriptedWorker script_;
    std::unique_ptr<ChildProcess> bridge_;
};

}  // namespace bridge_test
