// The whole system at work, as a user's machine runs it: the tray
// application on the worker's projects, a status the worker pushes reaching
// the tray icon, the drive read, written and renamed through the kernel, a
// restore reaching the worker as its request line, the trusted core's health
// and a read through its data plane, and a shutdown that leaves nothing
// behind. The cases run in this order over one system.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineRestoreProposals.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "SystemEndToEndTests/EndToEndChecks.hpp"
#include "SystemEndToEndTests/EndToEndProcess.hpp"
#include "SystemEndToEndTests/EndToEndSystem.hpp"
#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::system_end_to_end::whole_system_tests {

namespace fs = std::filesystem;
using namespace checks;

const std::string welcomeText = "Welcome to Quillbank.\nEvery change to this drive is kept.\n";

std::vector<EndToEndProject> wholeSystemProjects() {
    return {{"Manuscripts", "live", 1, "", "", ""},
            {"Garden Plans", "behind", 2, "studio-mac", "", ""},
            {"Field Notes", "live", 1, "", "", ""}};
}

std::vector<EndToEndDriveFile> wholeSystemFiles() {
    return {{"/", "Welcome.txt", welcomeText}, {"/Reports", "figures.bin", figureBytes()}};
}

class WholeSystem : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unavailable = EndToEndSystem::unavailableReason();
        if (!unavailable.empty()) return;
        try {
            system = std::make_unique<EndToEndSystem>(wholeSystemProjects(), wholeSystemFiles());
            system->start();
        } catch (const std::exception& error) {
            startFailure = std::string("the system did not start: ") + error.what() +
                           (system ? "\n" + system->logs() : std::string());
        }
    }
    static void TearDownTestSuite() { system.reset(); }

    void SetUp() override {
        ORVEL_E2E_REQUIRE_RUNNABLE(unavailable);
        if (!startFailure.empty()) FAIL() << startFailure;
        ASSERT_NE(system, nullptr);
        if (!system->isShutDown()) {
            ASSERT_TRUE(system->trayRunning()) << "the tray application is no longer running";
        }
    }

    static inline std::unique_ptr<EndToEndSystem> system;
    static inline std::string unavailable;
    static inline std::string startFailure;
};

// The dropdown lists the worker's projects with their states, read from its
// accessibility tree; the screen with it open is saved.
TEST_F(WholeSystem, TheTrayShowsTheWorkersProjectsAndTheirStates) {
    TrayApplication& tray = system->tray();
    EXPECT_TRUE(tray.waitUntil([] { return TrayApplication::trayIconToolTip() == idleIcon; }))
        << "the tray icon says: " << tray.onMain([] { return TrayApplication::trayIconToolTip(); });
    ASSERT_NO_FATAL_FAILURE(openDropdown(tray));
    EXPECT_TRUE(tray.waitUntil([] { return contextMenuHeader() == "Quillbank \u2014 1 behind, 2 live"; }))
        << "the context menu's header: " << tray.onMain(contextMenuHeader);
    // The tray reached the worker through the bridge, which its socket
    // activation started.
    EXPECT_NE(system->bridge().log().find("orvel socket bridge: activated QuillbankControl"), std::string::npos)
        << system->bridge().log();

    const std::vector<Elements> rows = {
        projectRow("Manuscripts", "In sync. Up to date with all machines.", "Live"),
        projectRow("Garden Plans", "Behind by 2 commits from studio-mac. Click to sync.",
                   "2 behind \u00B7 studio-mac"),
        projectRow("Field Notes", "In sync. Up to date with all machines.", "Live"),
    };
    const auto listsEveryRow = [&rows] {
        const Elements elements = dropdownElements();
        return std::all_of(rows.begin(), rows.end(), [&](const Elements& row) { return holdsInOrder(elements, row); });
    };
    EXPECT_TRUE(tray.waitUntil(listsEveryRow)) << "the dropdown reads:" << describe(tray.onMain(dropdownElements));

    // The screen as the user sees it: the tray's panel and the dropdown.
    const auto saved = tray.onMain([] {
        QWidget* dropdown = TrayApplication::dropdownWindow();
        QGuiApplication::sync();
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        fs::create_directories(test_support::testArtifactsFolder() / "e2e");
        const fs::path path = test_support::saveTestArtifact(screen, "e2e/tray-dropdown");
        // The dropdown drawn on it: more than one colour where it lies.
        const QImage part = screen.copy(dropdown->frameGeometry() & screen.rect());
        bool drawn = false;
        for (int y = 0; y < part.height() && !drawn; ++y) {
            for (int x = 0; x < part.width() && !drawn; ++x) drawn = part.pixel(x, y) != part.pixel(0, 0);
        }
        return std::make_pair(path, drawn);
    });
    EXPECT_TRUE(fs::exists(saved.first));
    EXPECT_TRUE(saved.second) << "the dropdown is blank on the screen saved at " << saved.first;
}

// Status lines the worker pushes reach the tray icon: the spoken state of the
// icon in the tray, and the project's row.
TEST_F(WholeSystem, AStatusPushedByTheWorkerReachesTheTrayIcon) {
    TrayApplication& tray = system->tray();
    const auto& notes = system->project("Field Notes");
    const auto toolTip = [] { return TrayApplication::trayIconToolTip(); };
    struct Push {
        const char* tag;
        std::int64_t count;
        std::string icon;
        std::string header;
        Elements row;
    };
    const Push pushes[] = {
        {"conflict", 2, conflictIcon, "Quillbank \u2014 1 conflict, 1 behind, 1 live",
         projectRow("Field Notes", "2 conflicts need resolution. Open the resolver.", "2 conflicts")},
        {"syncing", 1, sendingIcon, "Quillbank \u2014 1 behind, 1 syncing, 1 live",
         projectRow("Field Notes", "Syncing. Transferring changes now.", "Syncing\u2026")},
        {"live", 1, idleIcon, "Quillbank \u2014 1 behind, 2 live",
         projectRow("Field Notes", "In sync. Up to date with all machines.", "Live")},
    };
    for (const Push& push : pushes) {
        SCOPED_TRACE(push.tag);
        system->worker().setState(notes.localPath, push.tag, push.count);
        EXPECT_TRUE(tray.waitUntil([&] { return TrayApplication::trayIconToolTip() == push.icon; }))
            << "the tray icon says: " << tray.onMain(toolTip);
        EXPECT_TRUE(tray.waitUntil([&] { return contextMenuHeader() == push.header; }))
            << "the context menu's header: " << tray.onMain(contextMenuHeader);
        EXPECT_TRUE(tray.waitUntil([&] { return holdsInOrder(dropdownElements(), push.row); }))
            << "the dropdown reads:" << describe(tray.onMain(dropdownElements));
    }
}

// The drive at its folder, through the kernel: the worker's files listed and
// read byte for byte, a file written there reaching the worker as a create
// with the same bytes, a rename reaching it as a rename.
TEST_F(WholeSystem, TheDriveListsReadsWritesAndRenamesThroughTheKernel) {
    auto* drive = system->drive();
    ORVEL_E2E_REQUIRE_PART(system->driveUnavailable());
    ASSERT_NE(drive, nullptr);
    const fs::path folder = drive->driveFolder();
    auto& worker = system->worker();

    const auto top = listing(folder);
    EXPECT_TRUE(top.contains("Welcome.txt") && top.contains("Reports")) << "listed: " << top.size() << " names";
    EXPECT_TRUE(fs::is_directory(folder / "Reports"));
    EXPECT_EQ(listing(folder / "Reports"), std::set<std::string>{"figures.bin"});
    EXPECT_EQ(fileBytes(folder / "Welcome.txt"), welcomeText);
    const std::string figures = fileBytes(folder / "Reports/figures.bin");
    EXPECT_EQ(figures.size(), figureBytes().size());
    EXPECT_TRUE(figures == figureBytes()) << "figures.bin read through the kernel differs from the worker's bytes";
    EXPECT_EQ(fs::file_size(folder / "Reports/figures.bin"), figureBytes().size());

    // Written through the kernel: a create with the same bytes.
    std::string letter = "Dear editor,\nthe figures are attached.\n";
    for (int value = 0; value < 256; ++value) letter += static_cast<char>(value);
    const std::size_t before = worker.requests().size();
    {
        std::ofstream out(folder / "Letter.txt", std::ios::binary);
        out.write(letter.data(), static_cast<std::streamsize>(letter.size()));
        out.close();
        ASSERT_TRUE(out.good()) << "writing the drive failed";
    }
    const auto create = worker.waitForRequest(
        [&](const std::string& line) { return isRequest(line, "content.create", "Letter.txt"); },
        std::chrono::seconds(60));
    ASSERT_TRUE(create.has_value()) << "no content.create of Letter.txt reached the worker\n" << system->logs();
    const auto request = requestObject(*create);
    ASSERT_TRUE(request.contains("bytesBase64"));
    EXPECT_TRUE(decodedBytes(request.at("bytesBase64").get<std::string>()) == letter)
        << "the create's bytes differ from those written";
    // Uploaded once the worker has answered, which it does once it saved it.
    EXPECT_EQ(platform::file_provider::fuse::testing::waitForUpload(folder / "Letter.txt"), "uploaded");
    EXPECT_EQ(worker.readFile("/Letter.txt"), letter);
    const auto written = worker.requests();
    for (std::size_t i = before; i < written.size(); ++i) {
        EXPECT_FALSE(isRequest(written[i], "content.delete", "")) << written[i];
    }

    // Renamed through the kernel: a rename, nothing created or deleted.
    const std::size_t beforeRename = worker.requests().size();
    fs::rename(folder / "Letter.txt", folder / "Letter (sent).txt");
    const auto rename = worker.waitForRequest(
        [&](const std::string& line) { return isRequest(line, "content.rename", "Letter (sent).txt"); },
        std::chrono::seconds(60));
    ASSERT_TRUE(rename.has_value()) << "no content.rename reached the worker\n" << system->logs();
    const auto renamed = requestObject(*rename);
    EXPECT_FALSE(renamed.value("id", "").empty());
    const auto after = worker.requests();
    for (std::size_t i = beforeRename; i < after.size(); ++i) {
        EXPECT_FALSE(isRequest(after[i], "content.create", "") || isRequest(after[i], "content.delete", ""))
            << after[i];
    }
    EXPECT_EQ(platform::file_provider::fuse::testing::waitForUpload(folder / "Letter (sent).txt"), "uploaded");
    EXPECT_EQ(worker.readFile("/Letter (sent).txt"), letter);
    EXPECT_THROW(worker.readFile("/Letter.txt"), std::runtime_error);
    const auto renamedListing = listing(folder);
    EXPECT_TRUE(renamedListing.contains("Letter (sent).txt"));
    EXPECT_FALSE(renamedListing.contains("Letter.txt"));
    EXPECT_TRUE(fileBytes(folder / "Letter (sent).txt") == letter);
}

// A restore chosen through the store's operations, as the timeline and the
// restore confirmation drive them: the timeline loaded from the worker, an
// earlier milestone selected, one of its files proposed and confirmed. It
// reaches the worker as exactly the "restore.to" line: the commit, the
// checkpoint name as the label, the file's path and the project, keys in
// order, "/" escaped.
TEST_F(WholeSystem, ARestoreChosenThroughTheStoreReachesTheWorkerAsItsRequestLine) {
    TrayApplication& tray = system->tray();
    const std::string repoID = system->project("Manuscripts").repoID;
    const std::string path = "src/auth.ts";
    using Proposals = orvel_menu_bar::TimelineRestoreProposals;

    tray.onMain([repoID] { TrayApplication::store()->loadTimeline(repoID); });
    ASSERT_TRUE(tray.waitUntil([repoID] {
        const auto store = TrayApplication::store();
        const auto* window = Proposals::windowFor(*store->timelineWindow, repoID);
        return window != nullptr && !*store->timelineLoading && !window->loaded().empty();
    })) << "the timeline of Manuscripts never loaded";

    // The milestone "m1" (it modified src/auth.ts), selected as the keyboard
    // steps to it, its file proposed and the proposal confirmed.
    const std::size_t before = system->worker().requests().size();
    const auto intent = tray.onMain([repoID, path]() -> std::optional<sync_model::RestoreIntent> {
        const auto store = TrayApplication::store();
        const auto* window = Proposals::windowFor(*store->timelineWindow, repoID);
        const auto& loaded = window->loaded();
        const auto target = std::find_if(loaded.begin(), loaded.end(),
                                         [](const auto& milestone) { return milestone.snapshotID() == "m1"; });
        if (target == loaded.end()) return std::nullopt;
        store->stepTimeline(static_cast<std::int64_t>(target - loaded.begin()) - window->selectedIndex());
        window = Proposals::windowFor(*store->timelineWindow, repoID);
        if (window == nullptr || window->selected() == nullptr || window->selected()->snapshotID() != "m1") {
            return std::nullopt;
        }
        const auto now = sync_model::UnixTime{static_cast<double>(store->runtime().clock->wallMillis()) / 1000.0};
        const auto milestone = Proposals::milestoneIntent(*window, now);
        const auto& changes = window->selected()->changes();
        if (!Proposals::offersFile(Proposals::pathRestoreEnabled(milestone, store->repo(repoID)), path, changes)) {
            return std::nullopt;
        }
        const auto file = Proposals::fileIntent(*milestone, path, changes);
        store->proposeRestore(file, window->selected()->label());
        if (store->restorePhase->confirmingIntent() != file) return std::nullopt;
        store->confirmRestore();
        return file;
    });
    ASSERT_TRUE(intent.has_value()) << "the timeline offered no restore of " << path << " at m1";

    const auto line = system->worker().waitForMethod("restore.to", before, std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value()) << "no restore.to reached the worker\n" << system->logs();
    EXPECT_EQ(*line, R"({"commit":"m1","label":")" + asLineText(intent->presentCheckpointName) +
                         R"(","method":"restore.to","paths":[")" + asLineText(path) + R"("],"repo":")" +
                         asLineText(repoID) + R"("})");
    const auto request = requestObject(*line);
    ASSERT_TRUE(request.is_object()) << *line;
    std::set<std::string> keys;
    for (const auto& [key, value] : request.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"commit", "label", "method", "paths", "repo"}));
    EXPECT_EQ(request.value("method", ""), "restore.to");
    EXPECT_EQ(request.value("commit", ""), "m1");
    EXPECT_EQ(request.value("repo", ""), repoID);
    EXPECT_EQ(request.at("paths"), platform::json::Json::array({path}));
    const std::string label = request.value("label", "");
    EXPECT_EQ(label, intent->presentCheckpointName);
    EXPECT_TRUE(std::regex_match(label, std::regex(R"(before-restore @ \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
        << label;

    // The worker's answer reaches the store as a success.
    EXPECT_TRUE(tray.waitUntil([] {
        return std::holds_alternative<sync_model::RestorePhase::Succeeded>(TrayApplication::store()->restorePhase->value);
    })) << "the restore never succeeded in the store";
}

// The trusted daemon answers the host-control health call over its real
// socket, and a mount-adapter client mounts and reads through the data plane.
TEST_F(WholeSystem, TheTrustedCoreAnswersHealthAndAMountAdapterReadsThroughTheDataPlane) {
    auto* trusted = system->trusted();
    ORVEL_E2E_REQUIRE_PART(system->trustedUnavailable());
    ASSERT_NE(trusted, nullptr);
    for (const fs::path& socket : trusted->socketPaths()) {
        EXPECT_EQ(fs::symlink_status(socket).type(), fs::file_type::socket) << socket;
    }
    std::string health;
    ASSERT_NO_THROW(health = trusted->healthOverHostControl()) << trusted->daemonOutput();
    EXPECT_EQ(health, "trusted-unified-authority-recovered-gate-c-ready");
    const auto read = trusted->mountAndRead(std::string(test_support::TrustedCoreDeploymentProcess::sampleFilePath));
    ASSERT_TRUE(read.bytes.has_value()) << read.failure << "\n" << trusted->daemonOutput();
    EXPECT_EQ(*read.bytes, test_support::TrustedCoreDeploymentProcess::sampleFileBytes);
}

// Quitting the tray application and stopping every part leaves no process,
// mount, socket or temporary file behind, and nothing in the run's
// temporary folder once the system's folder is removed.
TEST_F(WholeSystem, ShuttingDownLeavesNothingBehind) {
    const auto left = system->shutDown();
    EXPECT_TRUE(left.empty()) << [&] {
        std::string text;
        for (const auto& line : left) text += "\n  " + line;
        return text + "\n" + system->logs();
    }();
    system->remove();
    std::vector<std::string> remaining;
    for (const auto& entry : fs::directory_iterator(EndToEndProcess::temporaryFolder)) {
        remaining.push_back(entry.path().string());
    }
    EXPECT_TRUE(remaining.empty()) << "left in the run's temporary folder: " << remaining.front();
}

}  // namespace orvel::system_end_to_end::whole_system_tests
