// What a client of the host's control socket meets: a domain added, listed,
// signalled, evicted and removed through SocketFileProviderSystem; lines the
// host cannot read; a host that is not running, never answers or has a full
// queue; a client destroyed with calls out; and a host of another user.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FileProvider/DriveControlProtocol.hpp"
#include "Platform/FileProvider/DriveControlSocket.hpp"
#include "Platform/FileProvider/SocketFileProviderSystem.hpp"
#include "Platform/FileProvider/Fuse/DriveHost.hpp"
#include "Platform/FileProvider/Fuse/UnsentFilePreservation.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "PlatformFileProviderFuseTests/ControlSocketTestFolders.hpp"
#include "PlatformFileProviderFuseTests/DriveHost/DriveHostTesting.hpp"
#include "TestSupport/KernelMountCalls.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;
using orvel::platform::files::UniqueFd;

TEST_F(DriveHostTest, AClientAddsListsSignalsAndRemovesADomainKeepingItsUnsentFiles) {
    startHost();
    serve();
    SocketFileProviderSystem client(socketContext());
    EXPECT_TRUE(client.supportsDomainUserInfo());
    EXPECT_TRUE(client.listDomains().empty());

    client.addDomain(workDomain);
    EXPECT_EQ(mounts->take(), std::vector<std::string>{"mount " + mountPoint("Quillbank").string()});
    EXPECT_TRUE(std::filesystem::is_directory(mountPoint("Quillbank")));
    EXPECT_EQ(registered(), std::vector<FileProviderDomain>{workDomain});
    EXPECT_EQ(client.listDomains(), std::vector<FileProviderDomain>{workDomain});
    // The extension's fetched files go to the host's private folder.
    EXPECT_TRUE(std::filesystem::is_directory(DriveHost::privateFolder(home, workDomain) / "fetched"));

    // A signal runs the working set's changes and tells the kernel.
    auto manager = client.manager(workDomain);
    ASSERT_TRUE(manager);
    EXPECT_FALSE(client.manager({"com.vorne.orvel.other", "Other", std::nullopt}));
    auto drive = drives.at("Quillbank");
    auto extension = extensions.at(workDomain.identifier);
    ASSERT_TRUE(drive->lookup(DriveFilesystem::rootInode, "notes.txt").ok());
    extension->remoteRename(notes.at(workDomain.identifier), "renamed.txt");
    extension->clearCalls();
    EXPECT_FALSE(managerAnswer([&](auto done) { manager->signalEnumerator(FileProviderItemIdentifier::workingSet, done); }));
    EXPECT_EQ(extension->callCount("changes"), 1u);
    const auto invalidated = mounts->take();
    ASSERT_EQ(invalidated.size(), 1u);
    EXPECT_NE(invalidated[0], "invalidate 0");
    EXPECT_TRUE(drive->lookup(DriveFilesystem::rootInode, "renamed.txt").ok());
    // Eviction drops the downloaded copies below the item and tells the
    // kernel; an item the drive does not know is refused.
    const auto read = drive->open(drive->lookup(DriveFilesystem::rootInode, "renamed.txt").value.inode, O_RDONLY);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(drive->read(read.value.handle, 0, 100).value, "first");
    ASSERT_EQ(drive->release(read.value.handle), 0);
    const auto files = DriveHost::privateFolder(home, workDomain) / "files";
    ASSERT_EQ(filesHolding(files, "first"), 1u);
    EXPECT_FALSE(managerAnswer([&](auto done) { manager->evictItem(FileProviderItemIdentifier::rootContainer, done); }));
    EXPECT_EQ(filesHolding(files, "first"), 0u);
    EXPECT_EQ(mounts->take(), std::vector<std::string>{"invalidate 1"});
    const auto unknown = managerAnswer([&](auto done) { manager->evictItem("no such item", done); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, FileProviderError::operationFailed("no item no such item in domain " + workDomain.identifier));

    // A file written and never sent is kept where the answer says.
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    const auto preserved = client.removeDomain(workDomain, DomainRemovalMode::preserveDirtyUserData);
    ASSERT_TRUE(preserved);
    EXPECT_EQ(*preserved, preservedFolder(home, workDomain));
    EXPECT_EQ(slurp(*preserved / "draft.md"), "draft");
    // The host unmounts the drive before it keeps the file and answers, and
    // forgets the domain before it serves the next request.
    EXPECT_TRUE(client.listDomains().empty());
    EXPECT_EQ(mounts->take(), std::vector<std::string>{"unmount " + mountPoint("Quillbank").string()});
    EXPECT_TRUE(registered().empty());
    EXPECT_FALSE(std::filesystem::exists(mountPoint("Quillbank")));
    EXPECT_FALSE(std::filesystem::exists(DriveHost::privateFolder(home, workDomain)));

    // The domain is gone for every later request.
    try {
        client.removeDomain(workDomain, DomainRemovalMode::removeAll);
        ADD_FAILURE() << "removed twice";
    } catch (const FileProviderError& error) {
        EXPECT_EQ(error, FileProviderError::noSuchDomain(workDomain.identifier));
    }
    EXPECT_EQ(managerAnswer([&](auto done) { manager->signalEnumerator(FileProviderItemIdentifier::workingSet, done); }),
              FileProviderError::noSuchDomain(workDomain.identifier));
}

TEST_F(DriveHostTest, UnreadableRequestsAreAnsweredAndAHostThatIsNotRunningIsUnavailable) {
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
    client.getDomains([&](DomainListingResult result) { listed.set_value(std::move(result)); });
    const auto result = listing.get();
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(unavailable(*result.error));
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
        auto connection = connectControlSocket(socketContext());
        try {
            writeControlLine(connection.get(), line);
        } catch (const DriveControlProtocolError&) {
            // The host stopped reading a line past its bound.
        }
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
    SocketFileProviderSystem client(socketContext(), {.answerTimeout = std::chrono::milliseconds(100)});
    std::promise<void> returned;
    std::shared_future<void> hasReturned = returned.get_future().share();
    std::promise<std::pair<bool, DomainListingResult>> listed;
    auto listing = listed.get_future();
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
    ASSERT_EQ(::listen(listening.get(), 0), 0);
    std::vector<UniqueFd> queued;
    for (int n = 0; n < 64; ++n) {
        UniqueFd waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
        queued.push_back(std::move(waiting));
    }
    ASSERT_LT(queued.size(), 64u);
    SocketFileProviderSystem client(socketContext(), {.answerTimeout = std::chrono::milliseconds(50)});
    try {
        client.addDomain(workDomain);
        ADD_FAILURE() << "answered";
    } catch (const FileProviderError& error) {
        EXPECT_EQ(error.code(), FileProviderError::Code::hostUnavailable) << error.what();
    }
}

TEST_F(DriveHostTest, DestroyingTheClientWithCallsOutCompletesEachExactlyOnce) {
    // Nobody serves the socket: every call waits for its time-out.
    DriveControlListener silent(socketContext());
    std::atomic<int> listings{0};
    std::atomic<int> failed{0};
    {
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
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(socket.get(), 4) != 0) ::_exit(1);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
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
        EXPECT_EQ(error.code(), FileProviderError::Code::hostUnavailable) << error.what();
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

}  // namespace
