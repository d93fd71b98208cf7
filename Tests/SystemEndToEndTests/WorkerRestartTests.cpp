// The whole system with its worker killed mid-way and started again: while
// the worker is gone the drive answers errors and the tray says background
// sync is not running; once it is back the tray's subscription reconnects
// (a status change reaches the tray icon), the notice goes, the drive reads
// again, and what was written before the kill is still there, byte for
// byte.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SystemEndToEndTests/EndToEndChecks.hpp"
#include "SystemEndToEndTests/EndToEndSystem.hpp"
#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::system_end_to_end::worker_restart_tests {

namespace fs = std::filesystem;
using namespace checks;

const std::string unreadText = "Read for the first time once the worker is back.\n";

TEST(WholeSystemWorkerRestart, TheSystemRecoversFromAKilledWorkerAndLosesNothing) {
    const std::string unavailable = EndToEndSystem::unavailableReason();
    ORVEL_E2E_REQUIRE_RUNNABLE(unavailable);
    ORVEL_E2E_REQUIRE_PART(file_provider::testing::DriveHostProcess::unavailableReason());
    auto system = std::make_unique<EndToEndSystem>(
        std::vector<EndToEndProject>{{"Manuscripts", "live", 1, "", "", ""}, {"Field Notes", "live", 1, "", "", ""}},
        std::vector<EndToEndDriveFile>{{"/", "Unread.txt", unreadText}, {"/Reports", "figures.bin", figureBytes()}});
    try {
        system->start();
    } catch (const std::exception& error) {
        FAIL() << "the system did not start: " << error.what() << "\n" << system->logs();
    }
    TrayApplication& tray = system->tray();
    auto& worker = system->worker();
    const fs::path folder = system->drive()->driveFolder();
    const auto& notes = system->project("Field Notes");
    ASSERT_NO_FATAL_FAILURE(openDropdown(tray));
    ASSERT_TRUE(tray.waitUntil([] {
        return holdsInOrder(dropdownElements(), projectRow("Field Notes", "In sync. Up to date with all machines.",
                                                             "Live"));
    })) << "the dropdown reads:" << describe(tray.onMain(dropdownElements));

    // Written before the kill, and acknowledged: the drive sends it once it
    // is closed, and its state says "uploaded" once the worker has answered
    // the create, which it does only once it has saved it.
    std::string draft = "Chapter one, as it stood before the worker went down.\n";
    for (int value = 255; value >= 0; --value) draft += static_cast<char>(value);
    ASSERT_EQ(writeAndSync(folder / "Draft.txt", draft), 0) << system->logs();
    ASSERT_EQ(platform::file_provider::fuse::testing::waitForUpload(folder / "Draft.txt"), "uploaded") << system->logs();
    ASSERT_TRUE(worker.waitForRequest([](const std::string& line) { return isRequest(line, "content.create", "Draft.txt"); },
                                      std::chrono::seconds(1)))
        << system->logs();
    ASSERT_EQ(worker.readFile("/Draft.txt"), draft);

    // The worker is killed: the drive answers a read it cannot serve with an
    // error, never with wrong bytes. (The bridge holds a connection made
    // while the worker is down for the 30 seconds a starting worker has to
    // appear, so the error comes once the host's wait for the extension
    // ends.)
    worker.kill();
    ASSERT_FALSE(worker.running());
    EXPECT_TRUE(listing(folder).contains("Unread.txt"));
    EXPECT_EQ(firstReadErrno(folder / "Unread.txt"), EIO) << "a read while the worker is gone";

    // The tray tells it too: the subscription's stream ended, and once its
    // reconnection through the bridge finds no worker behind it, the
    // dropdown says background sync is not running, the projects read
    // "Offline" and the icon asks for attention.
    const Elements notice = {
        {QAccessible::StaticText, "Background sync is not running. The drive may be stale until it restarts."}};
    EXPECT_TRUE(tray.waitUntil([&] { return holdsInOrder(dropdownElements(), notice); }, std::chrono::seconds(120)))
        << "the dropdown reads:" << describe(tray.onMain(dropdownElements));
    EXPECT_TRUE(tray.waitUntil([] {
        return holdsInOrder(dropdownElements(),
                            projectRow("Field Notes",
                                       "Offline. Showing last known state; the daemon or coordinator is unreachable.",
                                       "Offline"));
    })) << "the dropdown reads:" << describe(tray.onMain(dropdownElements));
    EXPECT_EQ(tray.onMain([] { return TrayApplication::trayIconToolTip(); }),
              "Quillbank: Needs attention: sync is not running.");
    {
        const auto saved = tray.onMain([] {
            QGuiApplication::sync();
            fs::create_directories(test_support::testArtifactsFolder() / "e2e");
            return test_support::saveTestArtifact(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                                                  "e2e/tray-worker-killed");
        });
        std::cout << "screen with the worker killed saved at " << saved << "\n";
    }

    // Started again on its saved state.
    const std::size_t beforeRestart = worker.requests().size();
    worker.start();

    // The subscription reconnects: a status change made after the restart
    // reaches the tray icon. The change is pushed again until the tray's
    // reconnected subscription is there to receive it.
    const auto reconnected = [&](const char* tag, std::int64_t count, const std::string& icon) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end) {
            worker.setState(notes.localPath, tag, count);
            if (tray.waitUntil([&] { return TrayApplication::trayIconToolTip() == icon; }, std::chrono::seconds(2))) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(reconnected("conflict", 3, conflictIcon))
        << "no status change reached the tray after the restart; the icon says "
        << tray.onMain([] { return TrayApplication::trayIconToolTip(); });
    EXPECT_TRUE(worker.waitForMethod("sync.subscribe", beforeRestart, std::chrono::seconds(1)).has_value());
    EXPECT_TRUE(tray.waitUntil([] {
        return holdsInOrder(dropdownElements(), projectRow("Field Notes", "3 conflicts need resolution. Open the resolver.",
                                                             "3 conflicts"));
    })) << "the dropdown reads:" << describe(tray.onMain(dropdownElements));
    EXPECT_TRUE(tray.waitUntil([&] {
        return !holdsInOrder(dropdownElements(), notice) &&
               holdsInOrder(dropdownElements(), projectRow("Manuscripts", "In sync. Up to date with all machines.",
                                                            "Live"));
    })) << "the notice stays once the worker is back; the dropdown reads:" << describe(tray.onMain(dropdownElements));
    {
        const auto saved = tray.onMain([] {
            QGuiApplication::sync();
            return test_support::saveTestArtifact(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                                                  "e2e/tray-worker-back");
        });
        std::cout << "screen with the worker back saved at " << saved << "\n";
    }

    // The drive recovers: the read that failed now gives the worker's bytes.
    int lastError = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((lastError = firstReadErrno(folder / "Unread.txt")) != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(lastError, 0) << std::strerror(lastError);
    EXPECT_EQ(fileBytes(folder / "Unread.txt"), unreadText);
    EXPECT_TRUE(fileBytes(folder / "Reports/figures.bin") == figureBytes());

    // Nothing is lost: what was written before the kill, through the kernel
    // and from the restarted worker.
    EXPECT_TRUE(listing(folder).contains("Draft.txt"));
    EXPECT_TRUE(fileBytes(folder / "Draft.txt") == draft);
    EXPECT_EQ(worker.readFile("/Draft.txt"), draft);

    const auto left = system->shutDown();
    EXPECT_TRUE(left.empty()) << [&] {
        std::string text;
        for (const auto& line : left) text += "\n  " + line;
        return text + "\n" + system->logs();
    }();
}

}  // namespace orvel::system_end_to_end::worker_restart_tests
