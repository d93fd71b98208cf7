#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/Process/CommandRunner.hpp"

namespace quillbank_launch {

namespace fs = std::filesystem;
using orvel::platform::process::CommandOutcome;
using orvel::platform::process::CommandRunLimits;
using orvel::platform::process::PosixCommandRunner;

inline constexpr const char* bundleID = "com.vorne.orvel.app";
inline constexpr const char* controlGroup = "5RVD8K2LQT.com.vorne.orvel.control3";

// A staged application bundle holding a copy of the built executable (the
// bundle is found from the executable's real folder), a private home (a
// fresh account: no group containers yet) and runtime folder, and the
// shell's events file.
class LaunchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = tree / "Apps/Quillbank.app";
        home = tree / "home";
        runtime = tree / "run";
        events = tree / "events";
        fs::create_directories(bundle / "Contents/MacOS");
        fs::create_directories(home / "Library/Application Support/Quillbank");
        // As the system makes it: an open one is closed (and said so) at start.
        ::chmod((home / "Library/Application Support/Quillbank").c_str(), 0700);
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        fs::copy_file(QUILLBANK_EXECUTABLE, executable());
        orvel::test_support::writeFile(
            bundle / "Contents/MacOS/Info.json",
            std::string(R"({"CFBundleIdentifier":")") + bundleID +
                R"(","CFBundleDisplayName":"Quillbank","ORVELUpdateChannel":"compatibility","ORVELControlAppGroup":")" +
                controlGroup + R"("})");
    }

    fs::path executable() const { return bundle / "Contents/MacOS/quillbank"; }

    // `command` run through env(1) with the launch's environment.
    std::vector<std::string> withEnvironment(const std::vector<std::string>& command) const {
        std::vector<std::string> arguments = {
            "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(), "QT_QPA_PLATFORM=offscreen",
            "QUILLBANK_SHELL_EVENTS=" + events.string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        // Leak reports of the sanitised executable would only obscure the
        // outcome of a process that is ended by a signal.
        arguments.push_back("ASAN_OPTIONS=detect_leaks=0");
        arguments.insert(arguments.end(), command.begin(), command.end());
        return arguments;
    }

    static CommandOutcome run(const std::vector<std::string>& arguments, std::chrono::seconds deadline) {
        CommandRunLimits limits;
        limits.deadline = deadline;
        return PosixCommandRunner().run("/usr/bin/env", arguments, limits);
    }

    std::vector<std::string> eventLines() const {
        std::ifstream in(events);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Waits (bounded: a hang fails, speed is never judged) until the events
    // file holds `count` lines starting with `prefix`.
    bool waitForEvent(const std::string& prefix, std::size_t count = 1) const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            std::size_t seen = 0;
            for (const auto& line : eventLines()) seen += line.rfind(prefix, 0) == 0;
            if (seen >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::optional<pid_t> shownPid() const {
        for (const auto& line : eventLines()) {
            if (line.rfind("tray-shown pid=", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(15)));
        }
        return std::nullopt;
    }

    static std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

    orvel::test_support::TempTree tree;
    fs::path bundle, home, runtime, events;
};

}  // namespace quillbank_launch
