// The drive's queue of unsent changes, as a user meets it: the real drive
// host over the test worker process, both killed and started again while
// files are copied with ordinary tools. What close(2) reported written
// reaches the worker byte for byte, once; what the worker refuses stays with
// the user. Needs root, /dev/fuse and fusermount3.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TestSupport/DriveHostProcess.hpp"
#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/TemporaryRoots.hpp"
#include "TestSupport/TestWorkerProcess.hpp"

namespace orvel::file_provider::drive_upload_queue_tests {
namespace {

namespace fs = std::filesystem;
using platform::file_provider::fuse::testing::shell;
using platform::file_provider::fuse::testing::shellQuoted;
using platform::file_provider::fuse::testing::slurp;
using platform::file_provider::fuse::testing::uploadState;
using platform::file_provider::fuse::testing::waitForUpload;
using platform::file_provider::fuse::testing::writeAndSync;
using sync_model::testing::TestWorkerProcess;
using testing::DriveHostProcess;

// The bytes of the user's file number `i`: each file its own, of its own size.
std::string bytesOf(int i) {
    std::string bytes = "file " + std::to_string(i) + "\n";
    for (int n = 0; n < 4 * (i % 50); ++n) bytes.push_back(static_cast<char>((i * 31 + n * 7) & 0xff));
    return bytes;
}

// The file names the requests of `lines` (from `first` on) create or modify
// with content, one entry per request.
std::vector<std::string> contentRequests(const std::vector<std::string>& lines, std::size_t first,
                                         std::vector<std::string>* modified = nullptr) {
    std::vector<std::string> created;
    for (std::size_t i = first; i < lines.size(); ++i) {
        try {
            const auto request = platform::json::parseStrict(lines[i]);
            const platform::json::JsonView view(request);
            const auto method = view.at("method").asString();
            if (method == "content.create") {
                created.push_back(view.at("filename").asString());
            } else if (method == "content.modify" && modified) {
                modified->push_back(view.at("id").asString());
            }
        } catch (const std::exception&) {
        }
    }
    return created;
}

// A test worker process with its saved state and requests log, and the real
// drive host reaching it directly, both in one temporary folder.
class DriveUploadQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = DriveHostProcess::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        fs::create_directories(roots.folder() / "worker");
        TestWorkerProcess::Options workerOptions;
        workerOptions.directory = roots.folder() / "worker";
        worker = std::make_unique<TestWorkerProcess>(workerOptions);
        worker->start();
        hostOptions.home = roots.home();
        hostOptions.workerSocket = worker->socketPath();
        host = std::make_unique<DriveHostProcess>(hostOptions);
    }

    void TearDown() override {
        host.reset();
        worker.reset();
    }

    // Waits, within a bound, until the worker's log holds `count` creates.
    bool createsLogged(std::size_t count) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (contentRequests(worker->requests(), 0).size() < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    test_support::TemporaryRoots roots{"qb-queue"};
    DriveHostProcess::Options hostOptions;
    std::unique_ptr<TestWorkerProcess> worker;
    std::unique_ptr<DriveHostProcess> host;
};

TEST_F(DriveUploadQueueTest, AWorkerKilledDuringACopyOf200FilesGetsEveryFileOnceItIsBack) {
    const fs::path source = roots.folder() / "source";
    std::map<std::string, std::string> files;  // path below the copy -> bytes
    for (int i = 0; i < 200; ++i) {
        const std::string name = "part-" + std::to_string(i / 20) + "/file-" + std::to_string(i) + ".bin";
        files[name] = bytesOf(i);
        test_support::TemporaryRoots::write(source / name, files[name]);
    }
    const fs::path copy = host->driveFolder() / "copy";
    int copied = -1;
    std::thread copying([&] { copied = shell("cp -a " + shellQuoted(source) + " " + shellQuoted(copy)); });
    // The worker goes away while the copy's files are on their way to it.
    ASSERT_TRUE(createsLogged(20)) << host->log();
    worker->kill();
    copying.join();
    EXPECT_EQ(copied, 0) << "cp reported a failure";

    // What the worker had accepted before it went, as the drive tells it.
    std::set<std::string> acceptedBefore;
    for (const auto& [name, bytes] : files) {
        if (uploadState(copy / name) == "uploaded") acceptedBefore.insert(fs::path(name).filename().string());
    }
    EXPECT_LT(acceptedBefore.size(), files.size()) << "the worker went away only after the copy had gone";
    const std::size_t before = worker->requests().size();
    worker->start();

    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(waitForUpload(copy / name), "uploaded") << name << "\n" << host->log();
    }
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(worker->readFile("/copy/" + name), bytes) << name;
        EXPECT_EQ(slurp(copy / name), bytes) << name;
    }
    // Once back, the worker receives each file it did not have once, and
    // none it had accepted.
    std::vector<std::string> modified;
    std::map<std::string, int> sent;
    for (const auto& name : contentRequests(worker->requests(), before, &modified)) ++sent[name];
    for (const auto& [name, count] : sent) {
        EXPECT_EQ(count, 1) << name << " sent again";
        EXPECT_FALSE(acceptedBefore.contains(name)) << name << " was accepted before the worker went away";
    }
    EXPECT_TRUE(modified.empty()) << "a created file's content sent a second time";
}

TEST_F(DriveUploadQueueTest, AKilledHostSendsTheChangesItQueuedOnceItIsStartedAgain) {
    // The worker is away: the changes wait in the drive's queue.
    worker->stop();
    const fs::path drive = host->driveFolder();
    ASSERT_EQ(::mkdir((drive / "queued").c_str(), 0755), 0) << std::strerror(errno) << "\n" << host->log();
    std::map<std::string, std::string> files;
    for (int i = 0; i < 19; ++i) {
        const std::string name = "queued/change-" + std::to_string(i) + ".txt";
        files[name] = bytesOf(i);
        ASSERT_EQ(writeAndSync(drive / name, files[name], O_WRONLY | O_CREAT | O_EXCL), 0);
    }
    EXPECT_EQ(uploadState(drive / "queued"), "pending");
    for (const auto& [name, bytes] : files) EXPECT_EQ(uploadState(drive / name), "pending") << name;

    ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
    EXPECT_EQ(host->stop(), 128 + SIGKILL);
    const std::string killedLog = host->log();
    host.reset();
    worker->start();
    host = std::make_unique<DriveHostProcess>(hostOptions);

    EXPECT_EQ(waitForUpload(drive / "queued"), "uploaded") << host->log() << "\n" << killedLog;
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(waitForUpload(drive / name), "uploaded") << name << "\n" << host->log();
        EXPECT_EQ(worker->readFile("/" + name), bytes) << name;
    }
    std::map<std::string, int> sent;
    for (const auto& name : contentRequests(worker->requests(), 0)) ++sent[name];
    EXPECT_EQ(sent.size(), files.size() + 1);
    for (const auto& [name, count] : sent) EXPECT_EQ(count, 1) << name;
}

// The host killed while cp -a writes a tree and the worker takes it: once
// started again, every file the drive holds reaches the worker with the
// bytes the drive shows, each once, at its own place.
TEST_F(DriveUploadQueueTest, AHostKilledDuringACopyGetsEveryFileItHeldToTheWorkerOnce) {
    const fs::path source = roots.folder() / "source";
    std::map<std::string, std::string> files;  // path below the copy -> bytes
    for (int i = 0; i < 60; ++i) {
        const std::string name = "part-" + std::to_string(i / 6) + "/file-" + std::to_string(i) + ".bin";
        files[name] = bytesOf(i);
        test_support::TemporaryRoots::write(source / name, files[name]);
    }
    const fs::path copy = host->driveFolder() / "copy";
    std::thread copying([&] { shell("cp -a " + shellQuoted(source) + " " + shellQuoted(copy) + " 2>/dev/null"); });
    ASSERT_TRUE(createsLogged(15)) << host->log();
    ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
    copying.join();
    EXPECT_EQ(host->stop(), 128 + SIGKILL);
    const std::string killedLog = host->log();
    host.reset();
    host = std::make_unique<DriveHostProcess>(hostOptions);

    std::size_t held = 0;
    for (const auto& [name, bytes] : files) {
        if (!fs::exists(copy / name)) continue;
        ++held;
        EXPECT_EQ(waitForUpload(copy / name), "uploaded") << name << "\n" << host->log() << "\n" << killedLog;
        EXPECT_EQ(worker->readFile("/copy/" + name), slurp(copy / name)) << name;
    }
    EXPECT_GT(held, 0u);
    // No second entry for an answer the kill lost.
    for (int part = 0; part < 10; ++part) {
        const fs::path folder = copy / ("part-" + std::to_string(part));
        if (!fs::exists(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = "part-" + std::to_string(part) + "/" + entry.path().filename().string();
            EXPECT_TRUE(files.contains(name)) << name << " is not a file of the copy";
        }
    }
}

TEST_F(DriveUploadQueueTest, AConflictTheWorkerRefusesStaysWithTheUserAndIsNotSentAgain) {
    worker->addFile("/", "doc.txt", "first");
    const fs::path drive = host->driveFolder();
    auto manager = host->domainManager().manager(host->domain());
    ASSERT_TRUE(manager);
    const auto signal = [&] {
        std::promise<std::optional<platform::file_provider::FileProviderError>> answer;
        auto answered = answer.get_future();
        manager->signalEnumerator(platform::file_provider::FileProviderItemIdentifier::workingSet,
                                  [&](std::optional<platform::file_provider::FileProviderError> error) {
                                      answer.set_value(std::move(error));
                                  });
        return !answered.get().has_value();
    };
    ASSERT_TRUE(signal());
    ASSERT_EQ(slurp(drive / "doc.txt"), "first");

    // Changed elsewhere while the user writes it here.
    const int fd = ::open((drive / "doc.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "mine", 4), 4);
    worker->writeFile("/doc.txt", "theirs");
    ::close(fd);
    const auto state = waitForUpload(drive / "doc.txt");
    EXPECT_TRUE(state.starts_with("failed: Orvel sync conflict: ")) << state;

    ASSERT_TRUE(signal());
    std::vector<std::string> modified;
    contentRequests(worker->requests(), 0, &modified);
    EXPECT_EQ(modified.size(), 1u) << "the refused change was sent again";
    EXPECT_EQ(worker->readFile("/doc.txt"), "theirs");
    EXPECT_EQ(slurp(drive / "doc.txt"), "mine");
    EXPECT_EQ(uploadState(drive / "doc.txt"), state);
}

}  // namespace
}  // namespace orvel::file_provider::drive_upload_queue_tests
