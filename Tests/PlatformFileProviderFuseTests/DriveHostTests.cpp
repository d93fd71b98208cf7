/*
 * Runs a drive host through adding, listing, signalling, evicting and removing domains, restarts
 * over unsent files, and failures of its control socket. The fixture builds the host from options
 * whose factories hand out fake extensions and mounts that only write to a shared log; just the
 * two tests at the end mount through the kernel. A test either calls the host directly or goes
 * through a client, the socket and a server thread. The factories keep each drive and extension in
 * maps, so a test can change them behind the host and then check the registry, the private folder
 * and the preserved folder on disk.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/DriveControlServer.hpp"
#include "Platform/FileProvider/DriveControlSocket.hpp"
#include "Platform/FileProvider/SocketFileProviderSystem.hpp"
#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"
#include "Platform/FileProvider/Fuse/DriveHost.hpp"
#include "Platform/FileProvider/Fuse/HostFileStore.hpp"
#include "Platform/FileProvider/Fuse/UnsentFilePreservation.hpp"
#include "PlatformFileProviderFuseTests/ControlSocketTestFolders.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"
#include "TestSupport/KernelMountCalls.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using orvel::platform::file_provider::fuse::testing::ControlSocketFolderTest;
using orvel::platform::file_provider::fuse::testing::FakeDriveExtension;
using orvel::platform::file_provider::fuse::testing::isMounted;
using orvel::platform::file_provider::fuse::testing::mountCount;
using orvel::platform::file_provider::fuse::testing::mountUnavailableReason;
using orvel::platform::file_provider::fuse::testing::slurp;
using orvel::platform::file_provider::fuse::testing::unixAddress;
using orvel::platform::file_provider::fuse::testing::waitForUpload;
using orvel::platform::file_provider::fuse::testing::writeAndSync;
using orvel::platform::system::Environment;
using orvel::platform::files::UniqueFd;

// What the host did with its mounts, as lines: "mount <point>",
// "invalidate <count>", "unmount <point>", "unmount refused <point>"; and
// whether the mounts can be detached now.
struct HostMountLog {
    // Guards both fields below: once a test serves the socket, the host writes to the log on the
    // server's thread while the test reads it on its own.
    std::mutex mutex;
    std::vector<std::string> events;
    bool detachable = true;
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Hands over the lines so far and leaves the log empty, so each check sees just what happened
    // since the one before. Tests also drop the result to forget the lines of their setup.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    void setDetachable(bool can) {
        std::lock_guard lock(mutex);
        detachable = can;
    }
    bool canDetach() {
        std::lock_guard lock(mutex);
        return detachable;
    }
};

// Stands in for a kernel mount by writing each request to the log. It shares ownership of the log,
// so a mount destroyed late still has one to write to.
class RecordingDriveMount final : public DriveMountHandle {
public:
    RecordingDriveMount(std::shared_ptr<HostMountLog> log, std::filesystem::path point)
        : log_(std::move(log)), point_(std::move(point)) {}
    // A mount dropped while attached still leaves an "unmount" line, or a refusal while detaching
    // is forbidden. After a successful unmount() this adds nothing, so one detach is one line
    // however the handle ends.
    ~RecordingDriveMount() override { unmount(); }
    void invalidate(const std::vector<KernelInvalidation>& invalidations) override {
        log_->add("invalidate " + std::to_string(invalidations.size()));
    }
    bool unmount() override {
        // Once detached, a further call reports success without a line, which lets tests compare
        // the whole log for equality.
        if (!mounted_) return true;
        // A refusal leaves mounted_ set, so a later call tries again and logs again. Tests use
        // this to let the same drive fail to detach several times and then succeed.
        if (!log_->canDetach()) {
            log_->add("unmount refused " + point_.string());
            return false;
        }
        mounted_ = false;
        log_->add("unmount " + point_.string());
        return true;
    }

private:
    std::shared_ptr<HostMountLog> log_;
    std::filesystem::path point_;
    bool mounted_ = true;
};

// Creates `name` in the drive's top folder and writes `text` to it, leaving
// it unsent.
void writeUnsentFile(DriveFilesystem& drive, const std::string& name, const std::string& text) {
    // The handle is not released afterwards, so the file stays open in the drive. A failed ASSERT
    // returns from this function alone, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    auto created = drive.create(DriveFilesystem::rootInode, name, O_WRONLY);
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(drive.write(created.value.handle, 0, text).ok());
}

// A host over fake drives and recorded mounts, serving its control socket
// on a thread; a client reaches it through SocketFileProviderSystem.
class DriveHostTest : public ControlSocketFolderTest {
protected:
    DriveHostTest() : ControlSocketFolderTest("drive-host") {}

    // The order matters: the server's handler calls into the host, so its thread is joined before
    // the host is destroyed. The base class's teardown comes last, when nothing here works in its
    // folders any more.
    void TearDown() override {
        stopServing();
        host.reset();
        ControlSocketFolderTest::TearDown();
    }

    // Used for both ends, the listener and the clients. The environment holds this one variable,
    // so both meet in the test's runtime folder and not in that of the session running the tests.
    DriveControlSocketContext socketContext() const {
        return {Environment{{"XDG_RUNTIME_DIR", runtime.string()}}, home, ::geteuid()};
    }

    // The callbacks capture the fixture, so a host built from these options must be gone before
    // the fixture is. A test may change single options before building its own host.
    DriveHost::Options hostOptions() {
        DriveHost::Options options;
        options.home = home;
        options.workerDriveFolder = home / DriveHost::workerDriveFolderPath;
        options.clock = std::make_shared<orvel::platform::system::ManualClock>();
        // Each call replaces the domain's entries in both maps and counts up extensionsMade. That
        // tells a drive served on from one built anew, and it means a test must look the extension
        // up again after a replacement or a restart.
        options.makeExtension = [this](const FileProviderDomain& domain, const std::filesystem::path& fetchFolder) {
            std::lock_guard lock(mutex);
            auto drive = std::make_shared<FakeDriveExtension>(fetchFolder);
            notes[domain.identifier] =
                drive->addFile(std::string(FileProviderItemIdentifier::rootContainer), "notes.txt", "first");
            extensions[domain.identifier] = drive;
            ++extensionsMade;
            return drive;
        };
        options.mount = [this](std::shared_ptr<DriveFilesystem> drive, const std::filesystem::path& point)
            -> std::unique_ptr<DriveMountHandle> {
            // Thrown before the drive is stored or a line is logged, so a failed mount leaves the
            // maps and the log as they were.
            if (!mountFailure.empty()) throw FuseMountError(FuseMountError::Code::mountFailed, mountFailure);
            std::lock_guard lock(mutex);
            // This reference keeps the drive alive beyond the host's own. A test that needs the
            // drive destroyed has to clear the map first.
            drives[point.filename().string()] = drive;
            mounts->add("mount " + point.string());
            return std::make_unique<RecordingDriveMount>(mounts, point);
        };
        // Reads the field at each call, so a test can make mounts impossible and possible again
        // while the host runs.
        options.mountUnavailableReason = [this] { return unmountable; };
        options.log = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            logged.emplace_back(line);
        };
        return options;
    }

    // Called a second time it plays the next run over the same home folder. That needs
    // host.reset() first, since the assignment would otherwise build the new host while the old
    // one still lives.
    void startHost() {
        host = std::make_unique<DriveHost>(hostOptions());
        host->start();
    }
    // Needs startHost() before it, because the handler uses the host for each request. The handler
    // runs on the thread started here, not on the test's.
    void serve() {
        listener = std::make_unique<DriveControlListener>(socketContext());
        server = std::make_unique<DriveControlServer>(
            listener->descriptor(), [this](const DriveControlRequest& request) { return host->handle(request); },
            DriveControlServer::Options{.uid = ::geteuid(), .log = {}});
        serving = std::thread([this] { server->run(); });
    }
    // Does nothing when serve() was not called. The thread sits in run() until stop(), so joining
    // first would hang; the server goes once no thread is in it, and the listener whose descriptor
    // it uses goes last.
    void stopServing() {
        if (server) server->stop();
        if (serving.joinable()) serving.join();
        server.reset();
        listener.reset();
    }

    std::filesystem::path mountPoint(const std::string& name) const { return home / "Library/CloudStorage" / name; }
    // Reads the registry from disk through a new instance, so it shows what the next host would
    // load and not what the running one holds in memory.
    std::vector<FileProviderDomain> registered() const { return DomainRegistry(home).load(); }

    // Taken by the callbacks in hostOptions() for the maps, the counter and the logged lines,
    // since those callbacks run on the server's thread in tests that serve.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FakeDriveExtension>> extensions;
    // The identifier of each drive's "notes.txt".
    std::map<std::string, std::string> notes;
    // Keyed by the last part of the mount point, such as "Quillbank", while the two maps above are
    // keyed by domain identifier.
    std::map<std::string, std::shared_ptr<DriveFilesystem>> drives;
    int extensionsMade = 0;
    // While not empty, the mount factory throws it as a mountFailed error in place of mounting.
    std::string mountFailure;
    // Why no mount is possible at all (empty: mounts are possible).
    std::string unmountable;
    std::vector<std::string> logged;
    std::shared_ptr<HostMountLog> mounts = std::make_shared<HostMountLog>();
    std::unique_ptr<DriveHost> host;
    std::unique_ptr<DriveControlListener> listener;
    std::unique_ptr<DriveControlServer> server;
    std::thread serving;
};

// The files of the host's private "files" folder holding `text`.
std::size_t filesHolding(const std::filesystem::path& folder, const std::string& text) {
    std::size_t count = 0;
    std::error_code error;
    // With an error code, a folder that cannot be opened gives an empty range instead of an
    // exception, so a missing folder counts 0 files.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // The whole content must be equal: a file with "draft" counts for "draft", one with
        // "drafts" does not.
        if (slurp(entry.path()) == text) ++count;
    }
    return count;
}

// Makes a manager call through `call` and waits for its completion.
std::optional<FileProviderError> managerAnswer(const std::function<void(FileProviderManager::Completion)>& call) {
    std::promise<std::optional<FileProviderError>> answer;
    auto answered = answer.get_future();
    // The promise lives on this frame and is captured by reference, which holds because get()
    // returns only after the completion has set it. An empty answer means success; a completion
    // that is not called would block the test in get().
    call([&answer](std::optional<FileProviderError> error) { answer.set_value(std::move(error)); });
    return answered.get();
}

// Tests change the epoch from "7" to "8" to get the same identifier and display name with other
// details, which makes the host replace the drive instead of serving it on.
const FileProviderDomain workDomain{"com.vorne.orvel.drive", "Quillbank",
                                    FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "7"}}};

// Goes the client's whole way: each request crosses the socket, is handled on the server's thread
// and answered back. The steps build on one another, from the first addition to calls on a domain
// already removed.
TEST_F(DriveHostTest, AClientAddsListsSignalsAndRemovesADomainKeepingItsUnsentFiles) {
    startHost();
    serve();
    SocketFileProviderSystem client(socketContext());
    EXPECT_TRUE(client.supportsDomainUserInfo());
    EXPECT_TRUE(client.listDomains().empty());

    client.addDomain(workDomain);
    // Comparing the whole log also shows that the addition mounted once and invalidated nothing.
    EXPECT_EQ(mounts->take(), std::vector<std::string>{"mount " + mountPoint("Quillbank").string()});
    EXPECT_TRUE(std::filesystem::is_directory(mountPoint("Quillbank")));
    EXPECT_EQ(registered(), std::vector<FileProviderDomain>{workDomain});
    EXPECT_EQ(client.listDomains(), std::vector<FileProviderDomain>{workDomain});
    // The extension's fetched files go to the host's private folder.
    EXPECT_TRUE(std::filesystem::is_directory(DriveHost::privateFolder(home, workDomain) / "fetched"));

    // A signal runs the working set's changes and tells the kernel.
    auto manager = client.manager(workDomain);
    ASSERT_TRUE(manager);
    // An identifier the host does not have registered gives no manager at all, so a caller must
    // test the pointer before using it.
    EXPECT_FALSE(client.manager({"com.vorne.orvel.other", "Other", std::nullopt}));
    auto drive = drives.at("Quillbank");
    auto extension = extensions.at(workDomain.identifier);
    // Looked up under the old name first, so the drive has handed the file out before the
    // extension renames it and the signal has something to invalidate.
    ASSERT_TRUE(drive->lookup(DriveFilesystem::rootInode, "notes.txt").ok());
    extension->remoteRename(notes.at(workDomain.identifier), "renamed.txt");
    // Forgets the calls made so far, so the single "changes" call counted below belongs to the
    // signal.
    extension->clearCalls();
    EXPECT_FALSE(managerAnswer([&](auto done) { manager->signalEnumerator(FileProviderItemIdentifier::workingSet, done); }));
    EXPECT_EQ(extension->callCount("changes"), 1u);
    const auto invalidated = mounts->take();
    ASSERT_EQ(invalidated.size(), 1u);
    // The exact number stays open, as it depends on how the drive reports a rename; it just may
    // not be zero.
    EXPECT_NE(invalidated[0], "invalidate 0");
    EXPECT_TRUE(drive->lookup(DriveFilesystem::rootInode, "renamed.txt").ok());
    // Eviction drops the downloaded copies below the item and tells the
    // kernel; an item the drive does not know is refused.
    const auto read = drive->open(drive->lookup(DriveFilesystem::rootInode, "renamed.txt").value.inode, O_RDONLY);
    ASSERT_TRUE(read.ok());
    // Reading is what brings the content into the "files" folder. Without it no copy would exist
    // there, and the eviction would have nothing to drop.
    ASSERT_EQ(drive->read(read.value.handle, 0, 100).value, "first");
    ASSERT_EQ(drive->release(read.value.handle), 0);
    const auto files = DriveHost::privateFolder(home, workDomain) / "files";
    ASSERT_EQ(filesHolding(files, "first"), 1u);
    // Evicting the root container covers the file although the call does not name it: the count of
    // copies goes from 1 to 0 with a single invalidation.
    EXPECT_FALSE(managerAnswer([&](auto done) { manager->evictItem(FileProviderItemIdentifier::rootContainer, done); }));
    EXPECT_EQ(filesHolding(files, "first"), 0u);
    EXPECT_EQ(mounts->take(), std::vector<std::string>{"invalidate 1"});
    const auto unknown = managerAnswer([&](auto done) { manager->evictItem("no such item", done); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, FileProviderError::operationFailed("no item no such item in domain " + workDomain.identifier));

    // A file written and never sent is kept where the answer says.
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    // The local `drive` still refers to the drive during this call, so the removal has to find and
    // keep its unsent file without counting on the drive's destruction.
    const auto preserved = client.removeDomain(workDomain, DomainRemovalMode::preserveDirtyUserData);
    ASSERT_TRUE(preserved);
    EXPECT_EQ(*preserved, preservedFolder(home, workDomain));
    EXPECT_EQ(slurp(*preserved / "draft.md"), "draft");
    // The host unmounts the drive before it keeps the file and answers, and
    // forgets the domain before it serves the next request.
    EXPECT_TRUE(client.listDomains().empty());
    // One line for the whole removal: destroying the mount handle after its successful unmount
    // adds none.
    EXPECT_EQ(mounts->take(), std::vector<std::string>{"unmount " + mountPoint("Quillbank").string()});
    EXPECT_TRUE(registered().empty());
    EXPECT_FALSE(std::filesystem::exists(mountPoint("Quillbank")));
    // The private folder is deleted in the step that follows the answer to the removal. The
    // listing above was served after that step, so the check does not race with it.
    EXPECT_FALSE(std::filesystem::exists(DriveHost::privateFolder(home, workDomain)));

    // The domain is gone for every later request.
    try {
        client.removeDomain(workDomain, DomainRemovalMode::removeAll);
        ADD_FAILURE() << "removed twice";
    } catch (const FileProviderError& error) {
        EXPECT_EQ(error, FileProviderError::noSuchDomain(workDomain.identifier));
    }
    // The manager was obtained before the removal and still works as an object. Its calls go to
    // the host, which answers that the domain is unknown.
    EXPECT_EQ(managerAnswer([&](auto done) { manager->signalEnumerator(FileProviderItemIdentifier::workingSet, done); }),
              FileProviderError::noSuchDomain(workDomain.identifier));
}

TEST_F(DriveHostTest, RemovingEverythingAnswersNoPlaceAndAddingAgainServesTheDomainAnew) {
    startHost();
    // A file left in the domain's folder after start is kept before the
    // drive is served over it.
    std::filesystem::create_directories(DriveHost::privateFolder(home, workDomain) / "files");
    std::ofstream(DriveHost::privateFolder(home, workDomain) / "files" / "content-9") << "left";
    // perform() handles a request on this thread without a socket and finishes the clean-up
    // itself, where handle() gives that last step back to its caller as afterAnswer.
    EXPECT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    EXPECT_EQ(slurp(preservedFolder(home, workDomain) / "content-9"), "left");
    // Added again exactly as it is: served on as it is.
    EXPECT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    // One extension for two additions: a domain equal in all details, user info included, keeps
    // its running drive.
    EXPECT_EQ(extensionsMade, 1);
    auto changed = workDomain;
    changed.userInfo = FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "8"}};
    // The unsent file of the drive being replaced is kept.
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drives.at("Quillbank"), "kept.md", "kept"));
    EXPECT_FALSE(host->perform(DriveControlRequest::add(changed)).error);
    EXPECT_EQ(extensionsMade, 2);
    EXPECT_EQ(slurp(preservedFolder(home, workDomain) / "kept.md"), "kept");
    const auto point = mountPoint("Quillbank").string();
    // The repeated addition left no line. The replacement detached the old drive before mounting
    // the new one, as both use the same mount point.
    EXPECT_EQ(mounts->take(), (std::vector<std::string>{"mount " + point, "unmount " + point, "mount " + point}));
    EXPECT_EQ(registered(), std::vector<FileProviderDomain>{changed});

    // Looked up again, because the replacement put the new drive into the map under the same name.
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drives.at("Quillbank"), "dropped.md", "dropped"));
    const auto removed = host->perform(DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::removeAll));
    EXPECT_FALSE(removed.error);
    // No path is given although the preserved folder exists by now, with "content-9" and "kept.md"
    // from the steps above. For the same reason the next check asks for the one file and not for
    // the folder.
    EXPECT_FALSE(removed.preservedPath);
    EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain) / "dropped.md"));
    EXPECT_TRUE(registered().empty());
}

// Each refused request must leave the registry, the mount, the extension count and the unsent file
// as they were. That is why the cases can run one after another on the same drive.
TEST_F(DriveHostTest, ARemovalOrReplacementWhoseDriveCannotBeUnmountedOrEmptiedFailsAndTheDriveServesOn) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    auto drive = drives.at("Quillbank");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    const auto point = mountPoint("Quillbank").string();
    // Drops the line of the first mount, so each case compares only its own.
    mounts->take();
    auto changed = workDomain;
    changed.userInfo = FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "8"}};
    struct Case {
        const char* name;
        DriveControlRequest request;
    };
    const std::vector<Case> cases = {
        {"a removal keeping unsent files",
         DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::preserveDirtyUserData)},
        {"a removal of everything", DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::removeAll)},
        {"an addition with other details", DriveControlRequest::add(changed)},
    };
    mounts->setDetachable(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int made = extensionsMade;
        const auto answer = host->perform(c.request);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->code(), FileProviderError::Code::operationFailed);
        EXPECT_NE(std::string(answer.error->what()).find("could not be unmounted from " + point), std::string::npos)
            << answer.error->what();
        EXPECT_FALSE(answer.preservedPath);
        EXPECT_EQ(registered(), std::vector<FileProviderDomain>{workDomain});
        EXPECT_EQ(host->mounted(),
                  (std::map<std::string, std::filesystem::path>{{workDomain.identifier, mountPoint("Quillbank")}}));
        // A lone refusal shows that the host gives up at the unmount: it neither mounts again nor
        // goes on to keep files or build another drive.
        EXPECT_EQ(mounts->take(), std::vector<std::string>{"unmount refused " + point});
        EXPECT_EQ(extensionsMade, made);
        // The unsent file stays with the drive, which still serves it.
        EXPECT_EQ(drive->unsentFiles().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain) / "draft.md"));
        EXPECT_TRUE(drive->lookup(DriveFilesystem::rootInode, "draft.md").ok());
    }

    // When the unsent file cannot be kept, the same drive is mounted again
    // and the removal fails.
    mounts->setDetachable(true);
    std::filesystem::create_directories(preservedFolder(home, workDomain).parent_path());
    // A plain file under the folder's name makes it impossible to keep anything there, while
    // unmounting works again. The removal therefore gets one step further than in the cases above
    // before it fails.
    std::ofstream(preservedFolder(home, workDomain)) << "in the way";
    const auto blocked =
        host->perform(DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::preserveDirtyUserData));
    ASSERT_TRUE(blocked.error);
    EXPECT_FALSE(blocked.preservedPath);
    EXPECT_EQ(registered(), std::vector<FileProviderDomain>{workDomain});
    EXPECT_EQ(host->mounted(),
              (std::map<std::string, std::filesystem::path>{{workDomain.identifier, mountPoint("Quillbank")}}));
    // The unmount had already gone through when keeping the file failed, so undoing the removal
    // takes a new mount.
    EXPECT_EQ(mounts->take(), (std::vector<std::string>{"unmount " + point, "mount " + point}));
    // The mount factory stores whichever drive it is given, so equal pointers show that the old
    // drive was mounted again and not a fresh one without the unsent file.
    EXPECT_EQ(drives.at("Quillbank"), drive);
    EXPECT_EQ(drive->unsentFiles().size(), 1u);
    // Clears the way, so the same removal can create the folder and succeed below.
    std::filesystem::remove(preservedFolder(home, workDomain));

    // Once it can be unmounted, the removal keeps the file and goes through.
    const auto removed =
        host->perform(DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::preserveDirtyUserData));
    EXPECT_FALSE(removed.error);
    ASSERT_TRUE(removed.preservedPath);
    EXPECT_EQ(slurp(*removed.preservedPath / "draft.md"), "draft");
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(host->mounted().empty());
    EXPECT_EQ(mounts->take(), std::vector<std::string>{"unmount " + point});

    // A host stopping keeps the unsent files of a drive it cannot unmount
    // in its replica, for the next start, and says it could not detach it.
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    // The domain was removed and added again, so the earlier pointer belongs to the removed drive
    // and must be replaced before writing.
    drive = drives.at("Quillbank");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "late.md", "late"));
    mounts->setDetachable(false);
    host->stop();
    // The file stays in the private folder because the drive may still be in use. The preserved
    // folder exists from the removal before, so the check after this one names the file.
    EXPECT_EQ(filesHolding(DriveHost::privateFolder(home, workDomain) / "files", "late"), 1u);
    EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain) / "late.md"));
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
        return line.find("could not be detached from " + point) != std::string::npos;
    }));
}

// Several cases share the identifier "d". That works because each one must be refused: had one
// been registered, the registry check of that case would fail before the next case ran.
TEST_F(DriveHostTest, ADomainThatCannotBeMountedSafelyIsRefusedAndNothingChanges) {
    startHost();
    const FileProviderDomain first{"com.vorne.orvel.first", "Quillbank", std::nullopt};
    ASSERT_FALSE(host->perform(DriveControlRequest::add(first)).error);
    mounts->take();
    struct Case {
        const char* name;
        FileProviderDomain domain;
        // Runs right before the request and sets up the condition that makes this case fail.
        std::function<void()> prepare;
        // What the mount factory fails with (empty: it mounts).
        std::string mountFailure;
        // A part of the answer's text.
        std::string text;
    };
    // An empty text matches any answer, since find("") returns 0. Those cases check just that the
    // addition is refused with operationFailed.
    const std::vector<Case> cases = {
        {"an empty identifier", {"", "Empty", std::nullopt}, [] {}, "", "a domain needs an identifier"},
        {"an empty display name", {"d", "", std::nullopt}, [] {}, "", ""},
        {"a display name with a slash", {"d", "a/b", std::nullopt}, [] {}, "", ""},
        {"a display name of ..", {"d", "..", std::nullopt}, [] {}, "", ""},
        {"the mount point of another domain", {"d", "Quillbank", std::nullopt}, [] {}, "",
         "is the mount point of domain com.vorne.orvel.first"},
        {"a mount that fails", {"d", "Second", std::nullopt}, [] {}, "no /dev/fuse here", "no /dev/fuse here"},
        {"no mount possible at all", {"d", "Third", std::nullopt}, [&] { unmountable = "fusermount3 is missing"; }, "",
         "fusermount3 is missing"},
        {"a registry a client could no longer list",
         {"d", "Big", FileProviderDomain::UserInfo{{"note", std::string(maximumControlLineBytes, 'x')}}}, [] {}, "",
         "would not fit one listing answer"},
        {"the worker's drive folder through a linked folder",
         {"d", "Drive", std::nullopt},
         [&] {
             // Turns "CloudStorage" into a link to the folder above the worker's drive folder. The
             // mount point ".../CloudStorage/Drive" then has a different name but leads to
             // ".../Application Support/Quillbank/Drive", so comparing path texts would not notice
             // it. The link stays in place, so a case added after this one would run through it.
             std::filesystem::create_directories(home / "Library/Application Support/Quillbank/Drive");
             std::filesystem::rename(home / "Library/CloudStorage", home / "Library/CloudStorage-real");
             std::filesystem::create_directory_symlink(home / "Library/Application Support/Quillbank",
                                                       home / "Library/CloudStorage");
         },
         "", "would mount the drive over the worker's drive folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        mountFailure = c.mountFailure;
        const int made = extensionsMade;
        const auto answer = host->perform(DriveControlRequest::add(c.domain));
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->code(), FileProviderError::Code::operationFailed) << answer.error->what();
        EXPECT_NE(std::string(answer.error->what()).find(c.text), std::string::npos) << answer.error->what();
        EXPECT_EQ(registered(), std::vector<FileProviderDomain>{first});
        EXPECT_EQ(host->mounted().size(), 1u);
        // Empty for the failing mount too, as the factory throws before it logs.
        EXPECT_TRUE(mounts->take().empty());
        if (!unmountable.empty()) {
            // Refused before an extension was made for it.
            EXPECT_EQ(extensionsMade, made);
            // Made possible again, so the cases that follow are refused for their own reason and
            // not for this one.
            unmountable.clear();
        }
    }
    // The refusal has to come before anything is created through the link, or the worker's folder
    // would show it.
    EXPECT_TRUE(std::filesystem::is_empty(home / "Library/Application Support/Quillbank/Drive"));
}

TEST_F(DriveHostTest, FilesAnEarlierRunNeverSentArePreservedAtStartAndRegisteredDomainsMounted) {
    // The slash cannot be part of a folder name, so the private folder needs another form of the
    // identifier, while the mount point comes from the display name "Second".
    const FileProviderDomain second{"com.vorne.orvel/second", "Second", std::nullopt};
    DomainRegistry(home).save({workDomain, second});
    // An earlier run's content files, and those of a domain since forgotten.
    const FileProviderDomain forgotten{"com.vorne.orvel.gone", "Gone", std::nullopt};
    for (const auto& domain : {workDomain, forgotten}) {
        const auto files = DriveHost::privateFolder(home, domain) / "files";
        std::filesystem::create_directories(files);
        // Both domains get a file of the same name. The text names the owner, so the checks can
        // tell whose file went where.
        std::ofstream(files / "content-1") << "unsent of " << domain.identifier;
    }
    std::filesystem::create_directories(preservedFolder(home, workDomain));
    // Takes the name "content-1" in the preserved folder beforehand. The leftover must then land
    // beside it as "content-1 2", with neither file overwritten.
    std::ofstream(preservedFolder(home, workDomain) / "content-1") << "kept before";

    startHost();
    EXPECT_EQ(slurp(preservedFolder(home, workDomain) / "content-1"), "kept before");
    EXPECT_EQ(slurp(preservedFolder(home, workDomain) / "content-1 2"), "unsent of com.vorne.orvel.drive");
    EXPECT_EQ(slurp(preservedFolder(home, forgotten) / "content-1"), "unsent of com.vorne.orvel.gone");
    // The leftovers are moved out and not copied, so the drive starts on an empty folder and a
    // later start does not keep them a second time.
    EXPECT_TRUE(std::filesystem::is_empty(DriveHost::privateFolder(home, workDomain) / "files"));
    EXPECT_EQ(host->mounted(), (std::map<std::string, std::filesystem::path>{
                                   {workDomain.identifier, mountPoint("Quillbank")},
                                   {second.identifier, mountPoint("Second")}}));

    // Stopping keeps a drive's unsent file in its replica and drops the
    // downloaded copies.
    auto drive = drives.at("Quillbank");
    const auto opened = drive->open(drive->lookup(DriveFilesystem::rootInode, "notes.txt").value.inode, O_RDONLY);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(drive->read(opened.value.handle, 0, 100).value, "first");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    // Drops both references the test holds, so stopping destroys the drive and the folder shows
    // what its end leaves on disk.
    drives.clear();
    drive.reset();
    host->stop();
    // A mount and an unmount for each of the two domains; nothing was taken from the log before.
    EXPECT_EQ(mounts->take().size(), 4u);
    EXPECT_TRUE(host->mounted().empty());
    // Stopping detaches the drives but forgets no domain: the next start has to find both in the
    // registry.
    EXPECT_EQ(registered().size(), 2u);
    const auto files = DriveHost::privateFolder(home, workDomain) / "files";
    // The copy of "notes.txt" is gone although its handle was never released, and the unsent file
    // is the one entry left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files), {}), 1);
    EXPECT_EQ(filesHolding(files, "draft"), 1u);
    // Just the two files from the start, "content-1" and "content-1 2": a stop moves nothing into
    // the preserved folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(preservedFolder(home, workDomain)), {}), 2);
}

// A stopped host's unsent changes wait in the replica; the next start sends
// them before the drive is served, a file never closed as its create.
TEST_F(DriveHostTest, AStoppedHostsUnsentChangesAreSentByTheNextStart) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    {
        // Held in a block of its own, so this reference is gone before the host is stopped.
        auto drive = drives.at("Quillbank");
        ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
        // A folder queued, the worker away: it waits.
        extensions.at(workDomain.identifier)->failNext("create", ExtensionError::fileProvider(-1004));
        // Succeeds although the extension's next "create" is set to fail: the drive takes the
        // folder itself, and sending it is a separate step that can wait.
        ASSERT_TRUE(drive->mkdir(DriveFilesystem::rootInode, "folder").ok());
        ASSERT_TRUE(orvel::platform::file_provider::fuse::testing::settle(*drive));
        // A downloaded copy, which is no unsent file.
        const auto opened = drive->open(drive->lookup(DriveFilesystem::rootInode, "notes.txt").value.inode, O_RDONLY);
        ASSERT_TRUE(opened.ok());
        ASSERT_EQ(drive->read(opened.value.handle, 0, 100).value, "first");
        ASSERT_EQ(drive->release(opened.value.handle), 0);
    }
    // Only the host holds the drive now: stopping destroys it.
    drives.clear();
    host->stop();
    const auto files = DriveHost::privateFolder(home, workDomain) / "files";
    EXPECT_EQ(filesHolding(files, "draft"), 1u);
    // Downloaded copies do not survive the stop, so the next start cannot take one for an unsent
    // change.
    EXPECT_EQ(filesHolding(files, "first"), 0u);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find("unsent change(s) of domain com.vorne.orvel.drive kept for the next start") != std::string::npos;
    }));

    host.reset();
    startHost();
    auto drive = drives.at("Quillbank");
    // Waited for because the checks below look at what has reached the extension.
    ASSERT_TRUE(orvel::platform::file_provider::fuse::testing::settle(*drive));
    // The restart made a new extension holding nothing but "notes.txt". Whatever else is found in
    // it was sent by this start.
    auto extension = extensions.at(workDomain.identifier);
    const std::string root{FileProviderItemIdentifier::rootContainer};
    ASSERT_TRUE(extension->find(root, "draft.md"));
    EXPECT_EQ(extension->bytesOf(*extension->find(root, "draft.md")), "draft");
    EXPECT_TRUE(extension->find(root, "folder"));
    // One call for the file and one for the folder, so neither was sent twice.
    EXPECT_EQ(extension->callCount("create"), 2u);
    // Unsent changes wait in the private folder and go on from there. The preserved folder is not
    // used when they can still be sent.
    EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain)));
}

// Writes one file before the stop and one after it, to show that both reach the next host through
// the files on disk alone.
TEST_F(DriveHostTest, AFileWrittenToADriveStillServedAfterTheHostStoppedIsSentByTheNextStart) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    auto drive = drives.at("Quillbank");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "first.md", "early"));
    // The drive cannot be detached: it serves on after the host let it go.
    mounts->setDetachable(false);
    host->stop();
    // The host has already stopped, but the drive object still accepts writes. The next start
    // knows of this file only if the drive records it on disk by itself.
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "late.md", "late"));
    drives.clear();
    drive.reset();
    // Destroyed while detaching is still refused, so the earlier host gets no later chance to take
    // the drive off. Detaching is allowed again only for the next host.
    host.reset();
    mounts->setDetachable(true);
    startHost();
    ASSERT_TRUE(orvel::platform::file_provider::fuse::testing::settle(*drives.at("Quillbank")));
    auto extension = extensions.at(workDomain.identifier);
    const std::string root{FileProviderItemIdentifier::rootContainer};
    ASSERT_TRUE(extension->find(root, "late.md"));
    EXPECT_EQ(extension->bytesOf(*extension->find(root, "late.md")), "late");
    ASSERT_TRUE(extension->find(root, "first.md"));
    EXPECT_EQ(extension->bytesOf(*extension->find(root, "first.md")), "early");
}

// Uses handle() instead of perform(), because it returns the answer and the step after it
// separately. The state at the moment of answering can then be checked on its own.
TEST_F(DriveHostTest, ARemovalForgetsTheDomainBeforeAnsweringAndFailsWhenTheRegistryCannotBeWritten) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    auto drive = drives.at("Quillbank");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    const auto point = mountPoint("Quillbank").string();
    mounts->take();
    const auto request = DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::preserveDirtyUserData);

    // A folder where the registry's next version is written: it cannot be.
    const auto blocker = home / DomainRegistry::folder / ("domains.json.new-" + std::to_string(::getpid()));
    // The process id in the name matches because the host runs inside the test's own process.
    std::filesystem::create_directories(blocker);
    const auto refused = host->handle(request);
    ASSERT_TRUE(refused.response.error);
    // A refused removal gives no step to run after the answer, so the private folder with the
    // unsent file is not deleted.
    EXPECT_FALSE(refused.afterAnswer);
    EXPECT_NE(std::string(refused.response.error->what()).find("the domain registry could not be written"),
              std::string::npos)
        << refused.response.error->what();
    EXPECT_EQ(registered(), std::vector<FileProviderDomain>{workDomain});
    EXPECT_EQ(host->mounted().size(), 1u);
    // The drive was already detached when writing the registry failed, so it is mounted again to
    // match the entry that is still registered.
    EXPECT_EQ(mounts->take(), (std::vector<std::string>{"unmount " + point, "mount " + point}));
    EXPECT_EQ(drive->unsentFiles().size(), 1u);
    // The failed removal may not leave a copy behind, or the file would be both preserved and
    // still waiting in the drive.
    EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain) / "draft.md"));
    std::filesystem::remove(blocker);

    // Answered: the registry no longer has it, whatever follows the answer.
    const auto removed = host->handle(request);
    ASSERT_FALSE(removed.response.error);
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(host->mounted().empty());
    ASSERT_TRUE(removed.response.preservedPath);
    EXPECT_EQ(slurp(*removed.response.preservedPath / "draft.md"), "draft");
    ASSERT_TRUE(removed.afterAnswer);
    // Does by hand what the server does once the answer is sent. Deleting the private folder
    // belongs to this step, after the registry and the preserved files are settled.
    removed.afterAnswer();
    EXPECT_FALSE(std::filesystem::exists(DriveHost::privateFolder(home, workDomain)));
}

// Registers the domain on disk before any host runs, so the start meets both the domain and its
// leftover file.
TEST_F(DriveHostTest, RemovingADomainThatIsNotMountedKeepsWhatAnEarlierRunLeftOrFails) {
    DomainRegistry(home).save({workDomain});
    const auto files = DriveHost::privateFolder(home, workDomain) / "files";
    std::filesystem::create_directories(files);
    std::ofstream(files / "content-1") << "left";
    // The earlier run's file cannot be kept: the domain is not mounted.
    std::filesystem::create_directories(preservedFolder(home, workDomain).parent_path());
    std::ofstream(preservedFolder(home, workDomain)) << "in the way";
    startHost();
    // One domain that cannot be mounted does not make the start fail. It stays registered, so a
    // removal can still be asked for.
    ASSERT_TRUE(host->mounted().empty());
    const auto request = DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::preserveDirtyUserData);

    const auto refused = host->perform(request);
    ASSERT_TRUE(refused.error);
    EXPECT_NE(std::string(refused.error->what()).find("not preserved"), std::string::npos) << refused.error->what();
    EXPECT_EQ(registered(), std::vector<FileProviderDomain>{workDomain});
    // Refusing leaves the file where it was, which is what allows the second attempt below to keep
    // it.
    EXPECT_EQ(slurp(files / "content-1"), "left");

    std::filesystem::remove(preservedFolder(home, workDomain));
    // The same request goes through without a restart once the obstacle is gone, so the host looks
    // at the folder anew for each removal.
    const auto removed = host->perform(request);
    ASSERT_FALSE(removed.error);
    ASSERT_TRUE(removed.preservedPath);
    EXPECT_EQ(*removed.preservedPath, preservedFolder(home, workDomain));
    EXPECT_EQ(slurp(*removed.preservedPath / "content-1"), "left");
    EXPECT_TRUE(registered().empty());
    EXPECT_FALSE(std::filesystem::exists(DriveHost::privateFolder(home, workDomain)));
}

TEST_F(DriveHostTest, ADomainServedAnewKeepsOnlyItsUnsentFilesAndSaysWhere) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    // The replaced drive lives on for as long as anything holds it (here the
    // test): its downloaded copy must not be taken for an unsent file.
    auto drive = drives.at("Quillbank");
    // Reading brings a copy of "notes.txt" into the same private folder that holds the unsent
    // file, and the handle stays open across the replacement.
    const auto opened = drive->open(drive->lookup(DriveFilesystem::rootInode, "notes.txt").value.inode, O_RDONLY);
    ASSERT_EQ(drive->read(opened.value.handle, 0, 100).value, "first");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    auto changed = workDomain;
    changed.userInfo = FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "8"}};
    ASSERT_FALSE(host->perform(DriveControlRequest::add(changed)).error);
    const auto folder = preservedFolder(home, workDomain);
    EXPECT_EQ(slurp(folder / "draft.md"), "draft");
    EXPECT_EQ(filesHolding(folder, "first"), 0u);
    // Together with the check before it, this rules out the downloaded copy under any name:
    // "draft.md" is the one entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
        // Compares the whole line, so the logged count has to be exactly 1 and the downloaded copy
        // may not be counted in.
        return line == "1 unsent file(s) of domain " + workDomain.identifier + " preserved in " + folder.string();
    }));
}

TEST(DomainFolderTest, EveryIdentifierHasAFolderOfItsOwnAndNfcEqualOnesShareOne) {
    // Nothing is created below this path; the test compares computed paths only.
    const std::filesystem::path home = "/home/u";
    const auto folder = [&](const std::string& identifier) {
        return preservedFolder(home, FileProviderDomain{identifier, "N", std::nullopt});
    };
    // Each pair once mapped to one folder.
    const std::vector<std::pair<std::string, std::string>> distinct = {
        {"a/b", "a_b"}, {".", "_"}, {"..", "_"}, {".", ".."}, {"a/b", "a%2Fb"}, {"%", ""},
        {"", "%25"}, {".", "%2E"}, {std::string("a\0b", 3), "a%00b"}, {"a\xff" "b", "a\xfe" "b"},
    };
    // The pairs with a percent sign matter because an escape such as "%2F" for a slash would make
    // "a/b" meet a literal "a%2Fb" unless the percent sign is escaped too. Empty, zero-byte and
    // non-UTF-8 identifiers need names of their own as well.
    for (const auto& [left, right] : distinct) {
        SCOPED_TRACE(left + " | " + right);
        EXPECT_NE(folder(left), folder(right));
        // The folder is a direct child of "Preserved" for each identifier, so ".." cannot climb
        // out and "a/b" cannot make a subfolder.
        EXPECT_EQ(folder(left).parent_path(), home / DomainRegistry::folder / "Preserved");
        EXPECT_EQ(folder(left), folder(left));
        const auto name = folder(left).filename().string();
        EXPECT_TRUE(name != "." && name != ".." && !name.empty() && name.find('/') == std::string::npos) << name;
    }
    // "é" composed and decomposed.
    EXPECT_EQ(folder("caf\xc3\xa9"), folder("cafe\xcc\x81"));
    // The display names differ here, which shows that the private folder depends on the identifier
    // alone.
    EXPECT_EQ(DriveHost::privateFolder(home, {"caf\xc3\xa9", "N", std::nullopt}),
              DriveHost::privateFolder(home, {"cafe\xcc\x81", "M", std::nullopt}));
    // An identifier of plain characters is used as the folder's name unchanged.
    EXPECT_EQ(folder("com.vorne.orvel.drive").filename(), "com.vorne.orvel.drive");
}

TEST_F(DriveHostTest, RemovingOneOfTwoDomainsWhoseIdentifiersLookAlikeLeavesTheOthersFiles) {
    startHost();
    // Replacing the slash with an underscore would turn both identifiers into "a_b", and removing
    // one domain would then delete the other's files.
    const FileProviderDomain slash{"a/b", "Slash", std::nullopt};
    const FileProviderDomain underscore{"a_b", "Underscore", std::nullopt};
    ASSERT_FALSE(host->perform(DriveControlRequest::add(slash)).error);
    ASSERT_FALSE(host->perform(DriveControlRequest::add(underscore)).error);
    auto drive = drives.at("Underscore");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "mine.md", "mine"));
    const auto removed = host->perform(DriveControlRequest::remove(slash.identifier, DomainRemovalMode::removeAll));
    ASSERT_FALSE(removed.error);
    ASSERT_EQ(drive->unsentFiles().size(), 1u);
    // Reads the file from disk by the path the drive reports, as the drive's own list would not
    // show that the file had been deleted.
    EXPECT_EQ(slurp(drive->unsentFiles()[0].path), "mine");
    const auto kept =
        host->perform(DriveControlRequest::remove(underscore.identifier, DomainRemovalMode::preserveDirtyUserData));
    ASSERT_TRUE(kept.preservedPath);
    EXPECT_EQ(slurp(*kept.preservedPath / "mine.md"), "mine");
}

TEST_F(DriveHostTest, UnreadableRequestsAreAnsweredAndAHostThatIsNotRunningIsUnavailable) {
    // Made while no host runs: building a client needs no connection, and the same client works
    // later, once the host serves.
    SocketFileProviderSystem client(socketContext());
    const auto unavailable = [](const FileProviderError& error) {
        return error.code() == FileProviderError::Code::hostUnavailable;
    };
    try {
        client.addDomain(workDomain);
        ADD_FAILURE() << "added without a host";
    } catch (const FileProviderError& error) {
        EXPECT_TRUE(unavailable(error)) << error.what();
    }
    std::promise<DomainListingResult> listed;
    auto listing = listed.get_future();
    // A listing reports its failure through the callback, while addDomain() throws it.
    client.getDomains([&](DomainListingResult result) { listed.set_value(std::move(result)); });
    const auto result = listing.get();
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(unavailable(*result.error));
    // With no host to ask, no manager is handed out, just as for an unknown domain.
    EXPECT_FALSE(client.manager(workDomain));

    startHost();
    serve();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"method":"format"})", "unknown control method: format"},
        {"not json", "malformed control line"},
        {std::string(maximumControlLineBytes + 10, 'x'), "control line too long"},
    };
    for (const auto& [line, text] : cases) {
        SCOPED_TRACE(text);
        // Each bad line gets a new connection, so no case depends on what the host does with a
        // connection after an error.
        auto connection = connectControlSocket(socketContext());
        try {
            writeControlLine(connection.get(), line);
        } catch (const DriveControlProtocolError&) {
            // The host stopped reading a line past its bound.
        }
        // Read whether or not the whole line could be written: the host answers an overlong line
        // as well, even when it stops reading halfway.
        const auto answer = decodeResponse(readControlLine(connection.get()));
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->code(), FileProviderError::Code::operationFailed);
        EXPECT_NE(std::string(answer.error->what()).find(text), std::string::npos) << answer.error->what();
    }
    // The host still serves.
    EXPECT_TRUE(client.listDomains().empty());
}

TEST_F(DriveHostTest, AListingReturnsAtOnceAndAHostThatNeverAnswersFailsAtTheAnswerTimeOut) {
    // A socket nobody serves: connections wait in its queue unanswered.
    DriveControlListener silent(socketContext());
    // Short, so the test ends soon; the wait of 60 seconds inside the callback is just an upper
    // bound for the other promise.
    SocketFileProviderSystem client(socketContext(), {.answerTimeout = std::chrono::milliseconds(100)});
    std::promise<void> returned;
    std::shared_future<void> hasReturned = returned.get_future().share();
    std::promise<std::pair<bool, DomainListingResult>> listed;
    auto listing = listed.get_future();
    // The callback waits for a promise that is set only after getDomains() has returned. It can
    // get `true` only if it runs on another thread than the caller's.
    client.getDomains([&](DomainListingResult result) {
        // Bounded, so a listing that completes before returning fails here
        // instead of waiting for itself.
        const bool afterReturn = hasReturned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        listed.set_value({afterReturn, std::move(result)});
    });
    returned.set_value();
    const auto [afterReturn, result] = listing.get();
    EXPECT_TRUE(afterReturn);
    ASSERT_TRUE(result.error);
    // The connection itself came about and only the answer is missing, so this is operationFailed.
    // An unreachable host gives hostUnavailable instead.
    EXPECT_EQ(result.error->code(), FileProviderError::Code::operationFailed);
    EXPECT_NE(std::string(result.error->what()).find("no readable answer from the drive host"), std::string::npos)
        << result.error->what();
}

TEST_F(DriveHostTest, AHostWhoseQueueIsFullFailsTheCallAtTheTimeOutInsteadOfHoldingTheConnect) {
    // A socket whose queue nobody empties, filled up.
    const auto path = runtime / DriveControlSocketPlace::runtimeFileName;
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unixAddress(path);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 asks for the shortest queue. The kernel may still admit a connection or more,
    // so the loop below finds the limit by trying.
    ASSERT_EQ(::listen(listening.get(), 0), 0);
    std::vector<UniqueFd> queued;
    for (int n = 0; n < 64; ++n) {
        // Non-blocking, so that connecting to a full queue fails at once. A blocking socket would
        // wait for room that nobody makes.
        UniqueFd waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
        // Kept open until the test ends, so these connections go on holding their places in the
        // queue.
        queued.push_back(std::move(waiting));
    }
    // Shows that the loop ended at a failed connect and not at its bound, which the client's
    // time-out below depends on.
    ASSERT_LT(queued.size(), 64u);
    SocketFileProviderSystem client(socketContext(), {.answerTimeout = std::chrono::milliseconds(50)});
    try {
        client.addDomain(workDomain);
        ADD_FAILURE() << "answered";
    } catch (const FileProviderError& error) {
        // No connection came about within the time-out, so the host counts as unavailable, unlike
        // one that accepts a call and stays silent.
        EXPECT_EQ(error.code(), FileProviderError::Code::hostUnavailable) << error.what();
    }
}

TEST_F(DriveHostTest, DestroyingTheClientWithCallsOutCompletesEachExactlyOnce) {
    // Nobody serves the socket: every call waits for its time-out.
    DriveControlListener silent(socketContext());
    // Atomic because the callbacks do not run on this thread. The counters are declared outside
    // the client's block, so they outlive each callback that refers to them.
    std::atomic<int> listings{0};
    std::atomic<int> failed{0};
    {
        // The client is destroyed at the end of this block with three calls still out. Counting
        // exactly 3 afterwards rules out both a lost completion and a second one.
        SocketFileProviderSystem client(socketContext(), {.answerTimeout = std::chrono::milliseconds(50)});
        for (int n = 0; n < 3; ++n) {
            client.getDomains([&](DomainListingResult result) {
                ++listings;
                if (result.error) ++failed;
            });
        }
    }
    // Destroyed: every call has completed, once.
    EXPECT_EQ(listings.load(), 3);
    EXPECT_EQ(failed.load(), 3);
}

// Needs root: a process of another user answers on the socket.
TEST_F(DriveHostTest, AClientRefusesAHostOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "listening as another user needs root";
    }
    // The socket is bound here and made to listen by a process of another
    // user: the kernel names that user as its peer.
    const auto path = runtime / DriveControlSocketPlace::runtimeFileName;
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unixAddress(path);
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Lets the child report that it listens. Without this the client could connect too early and
    // fail for a reason that has nothing to do with the user.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        // The group is changed first, since a process that has given up root may no longer change
        // it. listen() follows both, so the kernel records the new user for the socket. Leaving
        // through _exit skips the clean-up of the test state copied by the fork.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(socket.get(), 4) != 0) ::_exit(1);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // Stays alive so the listening socket keeps its owner, until the parent kills it.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own writing end, so a child that exits early gives end of file and
    // a failed check instead of a wait without end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    try {
        connectControlSocket(socketContext());
        ADD_FAILURE() << "connected to another user's host";
    } catch (const DriveControlSocketError& error) {
        EXPECT_EQ(error.code(), DriveControlSocketError::Code::peerRefused) << error.what();
    }
    SocketFileProviderSystem client(socketContext());
    try {
        client.addDomain(workDomain);
        ADD_FAILURE() << "added through another user's host";
    } catch (const FileProviderError& error) {
        // The client reports the refused peer as an unavailable host, while the connecting
        // function above names the exact cause.
        EXPECT_EQ(error.code(), FileProviderError::Code::hostUnavailable) << error.what();
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(DriveHostTest, RemovingEverythingOfAMountedDriveLeavesNoPreservedFolder) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    auto drive = drives.at("Quillbank");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    const auto removed = host->perform(DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::removeAll));
    ASSERT_FALSE(removed.error);
    EXPECT_FALSE(removed.preservedPath);
    // Unlike the earlier test of removeAll, nothing was preserved for this domain before, so the
    // folder itself must be absent and not just the one file.
    EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain)));
    EXPECT_FALSE(std::filesystem::exists(DriveHost::privateFolder(home, workDomain)));
    EXPECT_TRUE(registered().empty());
}

TEST_F(DriveHostTest, AnIdentifierEqualInNfcReachesTheSameDomain) {
    startHost();
    serve();
    SocketFileProviderSystem client(socketContext());
    const FileProviderDomain composed{"caf\xC3\xA9", "Cafe", std::nullopt};
    // Shows the same text as the identifier above with other bytes: a plain "e" followed by a
    // combining accent. A comparison of bytes would take it for another domain.
    const FileProviderDomain decomposed{"cafe\xCC\x81", "Cafe", std::nullopt};
    client.addDomain(composed);
    auto manager = client.manager(decomposed);
    ASSERT_TRUE(manager);
    EXPECT_FALSE(managerAnswer([&](auto done) { manager->signalEnumerator(FileProviderItemIdentifier::workingSet, done); }));
    auto drive = drives.at("Cafe");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    // Removes the domain by the spelling it was not added with. The path in the answer must still
    // be the one computed from the other spelling.
    const auto preserved = client.removeDomain(decomposed, DomainRemovalMode::preserveDirtyUserData);
    ASSERT_TRUE(preserved);
    EXPECT_EQ(*preserved, preservedFolder(home, composed));
    EXPECT_EQ(slurp(*preserved / "draft.md"), "draft");
    EXPECT_TRUE(client.listDomains().empty());
    EXPECT_TRUE(host->mounted().empty());
}

// Needs root, /dev/fuse and fusermount3: the host mounts through the kernel.
TEST_F(DriveHostTest, ThroughTheKernelAnAddedDomainIsMountedAndItsRemovalKeepsUnsentFilesAndLeavesNoMount) {
    if (const auto reason = mountUnavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // Keeps the fixture's extension factory and changes what a real mount needs: a running clock,
    // the files' owner and a factory that mounts through FUSE.
    auto options = hostOptions();
    // waitForUpload() waits in real time, so the drive's clock has to move by itself.
    options.clock = std::make_shared<orvel::platform::system::SystemClock>();
    options.drive.owner = ::geteuid();
    options.drive.group = ::getegid();
    // Still stores the drive in the map, because the test writes to it directly further down.
    // Nothing goes to the mount log here, so this test asks the system about mounts instead.
    options.mount = [this](std::shared_ptr<DriveFilesystem> drive, const std::filesystem::path& point) {
        {
            // Held for the map alone and released before the kernel mount begins. The other
            // callbacks lock the same mutex, which cannot be taken twice by one thread.
            std::lock_guard lock(mutex);
            drives[point.filename().string()] = drive;
        }
        return mountWithFuse(drive, point, FuseMount::Options{"orvel-test", ::geteuid(), ::getegid(), {}});
    };
    host = std::make_unique<DriveHost>(options);
    host->start();
    serve();
    SocketFileProviderSystem client(socketContext());
    client.addDomain(workDomain);
    const auto point = mountPoint("Quillbank");
    ASSERT_TRUE(isMounted(point));
    EXPECT_EQ(slurp(point / "notes.txt"), "first");
    // A file the worker took is no unsent file; fsync makes it durable here
    // and leaves the sending to the queue, so the drive is asked when it went.
    ASSERT_EQ(writeAndSync(point / "sent.txt", "sent", O_WRONLY | O_CREAT | O_EXCL), 0);
    ASSERT_EQ(waitForUpload(point / "sent.txt"), "uploaded");
    auto drive = drives.at("Quillbank");
    // Written through the drive object and not through the mount, so the test has no file open on
    // the mount that would keep it busy during the removal.
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "unsent.md", "unsent"));

    const auto preserved = client.removeDomain(workDomain, DomainRemovalMode::preserveDirtyUserData);
    ASSERT_TRUE(preserved);
    EXPECT_EQ(slurp(*preserved / "unsent.md"), "unsent");
    // The preserved folder gets only what the extension has not received. This file is found with
    // the extension at the end of the test.
    EXPECT_FALSE(std::filesystem::exists(*preserved / "sent.txt"));
    EXPECT_TRUE(client.listDomains().empty());
    EXPECT_FALSE(isMounted(point));
    EXPECT_TRUE(extensions.at(workDomain.identifier)->find(std::string(FileProviderItemIdentifier::rootContainer),
                                                           "sent.txt"));
}

// Needs root, /dev/fuse and fusermount3. A host killed outright leaves its
// mount behind, answering "not connected"; the next host mounts there anyway.
TEST_F(DriveHostTest, AMountLeftByAKilledHostIsDetachedBeforeMountingAgain) {
    if (const auto reason = mountUnavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const auto point = mountPoint("Quillbank");
    std::filesystem::create_directories(point);
    // Builds a started drive without a host. The scratch name keeps the folders of the earlier and
    // the later drive apart, so the later one finds nothing left by the killed process.
    auto makeDrive = [&](const std::string& scratch) {
        auto extension = std::make_shared<FakeDriveExtension>(root / scratch);
        extension->addFile(std::string(FileProviderItemIdentifier::rootContainer), "notes.txt", "first");
        auto drive = std::make_shared<DriveFilesystem>(extension, std::make_shared<orvel::platform::system::SystemClock>(),
                                                       std::make_shared<HostFileStore>(root / (scratch + "-files")),
                                                       DriveFilesystem::Options{});
        drive->start();
        return drive;
    };
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The first drive is built and mounted in the child, after the fork, because threads started
    // before a fork do not exist in the child.
    const pid_t earlier = ::fork();
    if (earlier == 0) {
        auto mount = mountWithFuse(makeDrive("earlier"), point, FuseMount::Options{"orvel-test", 0, 0, {}});
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // Keeps `mount` in scope until the process is killed. SIGKILL runs no destructors, so
        // nothing detaches the mount.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // The byte arrives only after the mount is in place. If the child dies earlier, the read gives
    // end of file and the check fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(earlier, SIGKILL);
    ::waitpid(earlier, nullptr, 0);
    struct stat info{};
    ASSERT_NE(::stat(point.c_str(), &info), 0);
    // Makes sure that the dead mount really is there. Otherwise the second mount would succeed on
    // a plain folder and prove nothing.
    ASSERT_EQ(errno, ENOTCONN);

    auto mount = mountWithFuse(makeDrive("later"), point, FuseMount::Options{"orvel-test", 0, 0, {}});
    // Exactly one: the dead mount was taken off and not merely covered by the new one, which would
    // count 2 and show up again after the unmount below.
    EXPECT_EQ(mountCount(point), 1u);
    EXPECT_EQ(slurp(point / "notes.txt"), "first");
    EXPECT_TRUE(mount->unmount());
    EXPECT_EQ(mountCount(point), 0u);
}

}  // namespace
