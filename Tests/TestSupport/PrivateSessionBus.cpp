/*
 * Runs dbus-daemon in a fresh temporary folder and reads the address it prints through a pipe. The
 * constructor ends with daemon, folder and address all set, or cleans up and throws; tryStart()
 * turns that throw into a null pointer and a reason. stop() serves both the failed start and the
 * destructor.
 */
#include "TestSupport/PrivateSessionBus.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "TestSupport/ChildDaemon.hpp"

namespace orvel::test_support {

PrivateSessionBus::PrivateSessionBus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    try {
        const auto config = folder_ / "bus.conf";
        child_daemon::writeSessionBusConfig(config, folder_ / "bus");
        const int devNull = child_daemon::openOrThrow("/dev/null", O_RDONLY);
        const int log = child_daemon::openOrThrow(folder_ / "bus.log", O_WRONLY | O_CREAT | O_TRUNC);
        child_daemon::Pipe printed;
        try {
            daemon_ = child_daemon::spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                           "--nopidfile", "--print-address=1"},
                                          devNull, printed.write, log);
        } catch (...) {
            ::close(devNull);
            ::close(log);
            throw;
        }
        ::close(devNull);
        ::close(log);
        // While this process keeps its own copy of the write end, a daemon that exits without
        // printing cannot show up as end of file on the read end.
        printed.closeWrite();
        const std::string line =
            child_daemon::readUntil(printed.read, std::chrono::steady_clock::now() + std::chrono::seconds(15), true);
        const auto end = line.find('\n');
        if (end == std::string::npos || end == 0) {
            throw std::runtime_error("dbus-daemon gave no bus address: " + child_daemon::fileText(folder_ / "bus.log"));
        }
        address_ = line.substr(0, end);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the cleanup has to be called
        // here.
        stop();
        throw;
    }
}

PrivateSessionBus::~PrivateSessionBus() { stop(); }

void PrivateSessionBus::stop() noexcept {
    // The daemon is stopped before its folder goes. The exchange leaves -1 behind, so a second
    // stop() cannot pass on a process id the system may have given out again.
    child_daemon::terminate(std::exchange(daemon_, -1));
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

std::unique_ptr<PrivateSessionBus> PrivateSessionBus::tryStart(std::string& whyNot) {
    try {
        return std::make_unique<PrivateSessionBus>();
    } catch (const std::exception& error) {
        whyNot = error.what();
        return nullptr;
    }
}

}  // namespace orvel::test_support
