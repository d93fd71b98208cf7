/*
 * Runs orvel-test-worker as a real child process in a temporary folder and checks what it does
 * from three sides: project requests and content requests, both over its socket, and commands on
 * its separate control path. Many tests change something from one side and read it back from
 * another, so a pass shows that the sides share one state. A test starts the worker before it
 * talks to it, and several kill or restart it midway while keeping the same client object. The
 * request log, in which a line is found as soon as its reply has come, also serves to wait for a
 * subscription. The last tests start the worker with bad arguments or a damaged saved state and
 * expect it to refuse and leave the files alone.
 */
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TestSupport/ChildDaemon.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "TestSupport/TestWorkerProcess.hpp"
#include "ThrownError.hpp"

namespace orvel::sync_model::test_worker_process_tests {
namespace {

using namespace std::chrono_literals;
using testing::ContentTestWorker;
using testing::TempDirectory;
using testing::TestWorkerProcess;
using Bytes = ContentClient::Bytes;
namespace fs = std::filesystem;

const std::string workerRoot(ContentTestWorker::root);

Bytes bytesOfText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Built from the iterator range, so zero bytes inside the data are kept; the binary comparisons
// below depend on that.
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A file that cannot be opened gives an empty string and no error, so a comparison with non-empty
// text also shows that the file is there and readable.
std::string fileContents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A connection to a Unix socket, -1 when there is none.
int connectedTo(const fs::path& path) {
    // Zero-filled, and the copy below takes at most one byte less than the array holds, so the
    // path stays terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    std::memcpy(address.sun_path, text.data(), std::min(text.size(), sizeof address.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // When socket() itself fails, fd is already -1 and the connect is skipped. After a failed
    // connect the descriptor is closed before -1 is returned. On success the caller owns the
    // descriptor and closes it.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns void because ASSERT_GT needs that. A failed assertion leaves this function but not the
// test that called it.
void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take fewer bytes than offered, so the view is moved on by what was taken until
        // nothing is left. MSG_NOSIGNAL makes a worker that has gone away show up as an error
        // here; otherwise SIGPIPE would end the whole test program.
        const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        ASSERT_GT(put, 0) << std::strerror(errno);
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

// Collects chunks until one brings a newline, since a reply may arrive in several pieces. If the
// connection ends or fails first, find gives npos and substr returns whatever had arrived,
// possibly nothing.
std::string replyLine(int fd) {
    std::string reply;
    char chunk[4096];
    while (reply.find('\n') == std::string::npos) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(got));
    }
    return reply.substr(0, reply.find('\n'));
}

// The status lists a subscription delivered.
class StatusDeliveries {
public:
    // The callback holds a plain pointer to this object, which therefore has to outlive the
    // deliveries. It takes the mutex because lists can arrive on another thread than the one
    // waiting.
    StatusCallback callback() {
        return [this](std::vector<RepoStatus> repos) {
            std::lock_guard guard(mutex_);
            // Lists are added and not replaced, so a state that was soon followed by another can
            // still be found.
            lists_.push_back(std::move(repos));
            changed_.notify_all();
        };
    }
    // Waits for a delivered list that `matches`.
    bool waitFor(const std::function<bool(const std::vector<RepoStatus>&)>& matches) {
        std::unique_lock guard(mutex_);
        // The predicate is tried before any waiting, so a list that came before this call counts
        // as well. It searches the whole history, which means a state delivered earlier in the
        // same test would match at once: a test that waits several times has to wait for a
        // different state each time. `matches` runs with the mutex held and must not call back
        // into this object.
        return changed_.wait_for(guard, 60s, [&] {
            for (const auto& list : lists_) {
                if (matches(list)) return true;
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<RepoStatus>> lists_;
};

bool hasState(const std::vector<RepoStatus>& repos, const std::string& repoID, const RepoSyncState& state) {
    for (const RepoStatus& repo : repos) {
        if (repo.repoID == repoID && repo.state == state) return true;
    }
    return false;
}

// The worker is constructed but not started, so a test can choose when to start it, or run another
// one in the same folder. Member order matters: `temp` comes before `worker`, whose initializer
// uses its path, and is destroyed after it, so the folder is still there while the worker is torn
// down.
class TestWorkerProcessTest : public ::testing::Test {
protected:
    // Builds a new client per call; the clients of one test share the fixture's executor and log
    // sink through the shared pointers.
    DaemonSocketClient daemon() {
        DaemonSocketClient::Options options;
        options.mainExecutor = executor;
        options.logger = platform::log::Logger(sink, "com.vorne.orvel.app", "daemon");
        options.timing = {20ms, 200ms, 20ms};
        return DaemonSocketClient(worker.socketPath().string(), 10, nullptr, options);
    }
    ContentSocketClient content() { return ContentSocketClient(worker.socketPath().string(), 10); }
    // The last path component is what the tests use as the project's id: adding this path answers
    // "quill", and adding Sites/ink without a name answers "ink".
    std::string projectPath() const { return (temp / "Sites" / "quill").string(); }

    TempDirectory temp;
    TestWorkerProcess worker{temp.path()};
    std::shared_ptr<SerialThreadExecutor> executor = std::make_shared<SerialThreadExecutor>();
    std::shared_ptr<platform::log::CapturingSink> sink = std::make_shared<platform::log::CapturingSink>();
};

// ---- The worker contract over the real clients ----

TEST_F(TestWorkerProcessTest, EveryTrayOperationDecodesTheWorkersReply) {
    worker.start();
    EXPECT_EQ(worker.addRepo(projectPath(), "Quill", "live"), "quill");
    auto client = daemon();
    EXPECT_EQ(client.runtimeInfo(), (DaemonRuntimeInfo{std::string(DaemonRuntimeInfo::currentProtocol),
                                                       DaemonRuntimeInfo::currentHelperVersion}));
    const auto repos = client.currentRepos();
    ASSERT_EQ(repos.size(), 1u);
    EXPECT_EQ(repos[0].name, "Quill");
    EXPECT_EQ(repos[0].localPath, projectPath());
    EXPECT_EQ(client.listRepos(), repos);

    // Four milestones read three at a time: the first page has three items and the cursor "3", and
    // passing that cursor back gives the one left over with no further cursor, which ends the
    // paging.
    const auto page = client.milestones("quill", std::nullopt, 3);
    ASSERT_EQ(page.items.size(), 3u);
    EXPECT_EQ(page.total, 4);
    EXPECT_EQ(page.nextPage, std::optional<std::string>("3"));
    const auto rest = client.milestones("quill", page.nextPage, 3);
    ASSERT_EQ(rest.items.size(), 1u);
    EXPECT_EQ(rest.items[0].snapshotID(), "m3");
    EXPECT_EQ(rest.nextPage, std::nullopt);

    EXPECT_EQ(client.lineDiff("quill", "m2").snapshotID, "m2");
    EXPECT_EQ(client.lineDiff("quill", "m2").parentSnapshotID, std::optional<std::string>("m1"));
    EXPECT_FALSE(client.lineDiff("quill", "m1").files.empty());
    // This restore has to come first: it is what makes checkpoint-m2 a valid target for the next
    // call. A checkpoint that no restore saved is refused as an unknown commit.
    EXPECT_EQ(client.restore("quill", "m2", std::string("Before the demo"), std::vector<std::string>{"src/a.ts"}),
              (RestoreResult{"m2", "checkpoint-m2", "Before the demo", "head-m2", std::vector<std::string>{"src/a.ts"},
                             std::nullopt}));
    // Undoing that restore goes back to the checkpoint it saved.
    EXPECT_EQ(client.restore("quill", "checkpoint-m2", std::nullopt, std::nullopt).restored, "checkpoint-m2");
    EXPECT_EQ(client.ghostFind("quill", "PAY").size(), 1u);
    EXPECT_TRUE(client.ghostFind("quill", "notes").empty());
    EXPECT_EQ(client.reviews("quill").size(), 1u);
    EXPECT_EQ(client.submitReview("quill", "rv-demo", ReviewDecision::requestChanges, std::nullopt).state,
              "changes_requested");
    EXPECT_EQ(client.search("quill", "sync").size(), 1u);
    EXPECT_TRUE(client.brokerStatus("quill").brokered);
    // Read before the project is encrypted below, which turns the same setting to ciphertext.
    EXPECT_EQ(client.settings("quill").encryptionTier, RepoSettings::EncryptionTier::plaintext);
    EXPECT_EQ(client.activityHistory(5).size(), 1u);
    EXPECT_EQ(client.pull("quill"), RepoSyncState::syncing());

    // Encrypting the project, then adding another Mac to it.
    EXPECT_EQ(client.provisionScope(projectPath(), "correct horse").status, "encrypted");
    EXPECT_EQ(client.settings("quill").encryptionTier, RepoSettings::EncryptionTier::ciphertext);
    const auto prepared = client.prepareRecovery(projectPath(), "  words  ", RecoveryPhraseMode::canonical);
    // The phrase comes back without its surrounding blanks: "  words  " is answered as "words".
    EXPECT_EQ(prepared.phrase, "words");
    EXPECT_NO_THROW(client.discardRecovery(projectPath(), prepared.scopeId));
    EXPECT_EQ(client.recoverScope(projectPath(), "kit words").status, "recovered");
    // Three steps that pass tokens along: the request's token goes into the grant, and the grant's
    // token into the finish, which must report the same vault epoch as the grant. The project has
    // to be encrypted by now, since a grant for a plain project is refused as locked.
    const auto request = client.enrollRequest(projectPath());
    const auto grant = client.enrollDevice(projectPath(), request.requestToken);
    EXPECT_EQ(grant.recipientCount, 2);
    EXPECT_EQ(client.enrollFinish(projectPath(), grant.grantToken).vaultEpoch, grant.vaultEpoch);

    const auto added = client.addRepo((temp / "Sites" / "ink").string(), std::nullopt);
    EXPECT_EQ(added.repoID, "ink");
    EXPECT_EQ(client.removeRepo("ink"), "ink");
    EXPECT_EQ(client.currentRepos().size(), 1u);
    // Projects and the drive are separate: after adding and removing projects the drive's root is
    // still empty.
    EXPECT_TRUE(client.enumerateContent(workerRoot, std::nullopt).items.empty());
}

// Compares whole errors, text included, so rewording a refusal in the worker breaks this test. No
// project is encrypted and no restore succeeds here, which is what makes the device grant and the
// checkpoint cases fail.
TEST_F(TestWorkerProcessTest, RefusalsArriveAsTheWorkersErrorTexts) {
    worker.start();
    worker.addRepo(projectPath(), "Quill");
    auto client = daemon();
    using E = DaemonProtocolError;
    const struct {
        const char* what;
        std::function<void()> call;
        E expected;
    } cases[] = {
        {"unknown commit", [&] { client.restore("quill", "m9", std::nullopt, std::nullopt); },
         E::daemonError("unknown_commit: m9 is not in this repo's timeline")},
        {"a checkpoint no restore saved", [&] { client.restore("quill", "checkpoint-m1", std::nullopt, std::nullopt); },
         E::daemonError("unknown_commit: checkpoint-m1 is not in this repo's timeline")},
        {"unknown project", [&] { client.milestones("nope", std::nullopt, std::nullopt); },
         E::daemonError("unknown_repo: nope")},
        {"pull of an unknown project", [&] { client.pull("nope"); }, E::daemonError("unknown_repo: nope")},
        {"removing an unknown project", [&] { client.removeRepo("nope"); }, E::daemonError("unknown_repo: nope")},
        {"a blank path", [&] { client.addRepo("  ", std::nullopt); },
         E::daemonError("bad_request: repo.add requires a non-empty 'path'")},
        {"a device grant of a plain project", [&] { client.enrollDevice(projectPath(), "request-1-quill"); },
         E::scopeLocked()},
        {"a malformed grant", [&] { client.enrollFinish(projectPath(), "nonsense"); },
         E::daemonError("enroll grant: malformed token")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testing::protocolErrorOf(c.call), std::optional<E>(c.expected)) << c.what;
    }
    // Nothing was changed by the refusals.
    const auto repos = client.currentRepos();
    ASSERT_EQ(repos.size(), 1u);
    // Live is the state of a project added without one, so neither the refused pull nor the
    // refused restores moved it.
    EXPECT_EQ(repos[0].state, RepoSyncState::live());
}

TEST_F(TestWorkerProcessTest, TheRequestsLogHoldsEachLineBeforeItsReply) {
    worker.start();
    worker.addRepo(projectPath(), "Quill");
    auto client = daemon();
    client.currentRepos();
    // Written before the reply: there as soon as the call returns.
    ASSERT_FALSE(worker.requests().empty());
    EXPECT_EQ(worker.requests().back(), DaemonRequest(DaemonRequest::SyncStatus{}).encodedLine());
    client.restore("quill", "m1", std::string("Safe point"), std::vector<std::string>{"src/auth.ts"});
    // The same request built by hand; its encoded line must equal the logged one character for
    // character.
    const DaemonRequest restore(
        DaemonRequest::RestoreTo{"quill", "m1", "Safe point", std::vector<std::string>{"src/auth.ts"}});
    EXPECT_EQ(worker.requests().back(), restore.encodedLine());
    EXPECT_EQ(worker.waitForMethod("restore.to"), std::optional<std::string>(restore.encodedLine()));
    // The second argument is the log position to search from. Starting at the end skips the
    // restore.to line already there, so the wait runs out after 100 ms and gives nothing.
    EXPECT_EQ(worker.waitForMethod("restore.to", worker.requests().size(), 100ms), std::nullopt);
    // One line for currentRepos and one for the restore. The addRepo above went through the
    // control side and is not in this log.
    EXPECT_EQ(worker.requests().size(), 2u);
}

TEST_F(TestWorkerProcessTest, AStateSetFromOutsideReachesTheSubscriber) {
    worker.start();
    worker.addRepo(projectPath(), "Quill");
    auto client = daemon();
    StatusDeliveries deliveries;
    auto token = client.subscribe(deliveries.callback());
    // Waits until the worker has read the subscribe request, so that the state change below comes
    // after it.
    ASSERT_TRUE(worker.waitForMethod("sync.subscribe"));
    worker.setState(projectPath(), "conflict", 2);
    EXPECT_TRUE(
        deliveries.waitFor([](const auto& repos) { return hasState(repos, "quill", RepoSyncState::conflict(2)); }));
    // The project is named by its id here and by its path above; set-state takes both.
    worker.setState("quill", "behind", 3, "Mac mini");
    EXPECT_TRUE(deliveries.waitFor(
        [](const auto& repos) { return hasState(repos, "quill", RepoSyncState::behind(3, "Mac mini")); }));
    // A syncing project reports a running transfer, for the tray icon.
    worker.setState(projectPath(), "syncing");
    // The order of the conditions matters: hasState is false for an empty list, so repos[0] is
    // reached only when there is a project, and the optional activity is tested before it is used.
    EXPECT_TRUE(deliveries.waitFor([](const auto& repos) {
        return hasState(repos, "quill", RepoSyncState::syncing()) && repos[0].activity && repos[0].activity->isActive();
    }));

    // A worker killed and started again: the subscription connects again and
    // hears of the next change.
    const std::size_t before = worker.requests().size();
    // `before` is the log's length ahead of the restart. Searching from there passes over the
    // first subscription's line, which would otherwise end the wait before the client had
    // connected again.
    worker.restart(true);
    ASSERT_TRUE(worker.waitForMethod("sync.subscribe", before));
    worker.setState(projectPath(), "offline");
    EXPECT_TRUE(
        deliveries.waitFor([](const auto& repos) { return hasState(repos, "quill", RepoSyncState::offline()); }));
    // Cancelled while `deliveries` still exists. Locals are destroyed in reverse order, so the
    // client, declared first, outlives the object its callback points to.
    token->cancel();
}

// ---- The drive ----

TEST_F(TestWorkerProcessTest, TheContentClientReadsAndWritesTheDrive) {
    worker.start();
    auto client = content();
    const std::string notes = worker.addFolder("/", "My notes");
    // The name holds blanks and double quotes, so it has to survive both the quoting of control
    // commands and the JSON of the replies.
    const std::string plan = worker.addFile("/My notes", "plan \"v2\".txt", "first line\n");
    const auto listed = client.enumerate(notes, std::nullopt).items;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].identifier, plan);
    EXPECT_EQ(listed[0].filename, "plan \"v2\".txt");
    EXPECT_EQ(textOf(client.fetch(plan, listed[0].version).bytes), "first line\n");

    const ContentItem made = client.create(workerRoot, "from the drive.txt", bytesOfText("typed here"));
    EXPECT_EQ(worker.readFile("/from the drive.txt"), "typed here");
    // Moves and renames in one call. The version passed is the one the create returned; the
    // identifier stays the same, and the later calls still use it.
    const ContentItem renamed = client.rename(made.identifier, made.version, notes, "moved.txt");
    EXPECT_EQ(worker.readFile("My notes/moved.txt"), "typed here");
    EXPECT_TRUE(worker.waitForMethod("content.rename"));

    worker.writeFile("My notes/moved.txt", "changed elsewhere");
    const ContentItem changed = client.item(made.identifier);
    // A write from the control side gives the item a new version just as a client's change does,
    // so a client holding the old version can tell that it is out of date.
    EXPECT_NE(changed.version, renamed.version);
    EXPECT_EQ(textOf(client.fetch(made.identifier, changed.version).bytes), "changed elsewhere");
    // The earlier version stays fetchable.
    EXPECT_EQ(textOf(client.fetch(made.identifier, renamed.version).bytes), "typed here");
    // The folder still holds two files, plan "v2".txt and moved.txt; they go with it, and the root
    // ends up empty.
    worker.remove("My notes");
    EXPECT_TRUE(client.enumerate(workerRoot, std::nullopt).items.empty());
}

// A large file's create held open half-way on its connection holds back
// none of the worker's other requests; once it ends, its bytes are there,
// whole, and the log holds its line as it was sent.
TEST_F(TestWorkerProcessTest, AnUploadInFlightHoldsBackNoOtherRequest) {
    worker.start();
    worker.addRepo(projectPath(), "Quill");
    // 3 MiB, or 3,145,728 bytes, which base64 turns into 4,194,304 characters on a single request
    // line. The fixed seed gives the same bytes in each run.
    std::string large(3u << 20, '\0');
    std::mt19937 random(5);
    for (char& c : large) c = static_cast<char>(random());
    const std::string line =
        DaemonRequest(DaemonRequest::ContentCreate{workerRoot, std::nullopt, "large.bin",
                                                   platform::encoding::base64Encode(bytesOfText(large)), std::nullopt,
                                                   false})
            .encodedLine();
    // A raw socket, because the test has to stop in the middle of a request, between the two
    // halves it sends itself.
    const int upload = connectedTo(worker.socketPath());
    ASSERT_GE(upload, 0);
    // No newline has been sent yet, so the worker holds an unfinished line and cannot act on it.
    sendAll(upload, std::string_view(line).substr(0, line.size() / 2));

    // Meanwhile: a change, a listing, the runtime information and a status
    // subscription hearing of a change, each on a connection of its own.
    auto client = content();
    client.create(workerRoot, "small.txt", bytesOfText("small"));
    const auto listed = client.enumerate(workerRoot, std::nullopt).items;
    // Just the small file: the half-sent create has left nothing to be seen in the listing.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].filename, "small.txt");
    auto daemonClient = daemon();
    EXPECT_EQ(daemonClient.runtimeInfo().protocolIdentifier, DaemonRuntimeInfo::currentProtocol);
    StatusDeliveries deliveries;
    auto token = daemonClient.subscribe(deliveries.callback());
    ASSERT_TRUE(worker.waitForMethod("sync.subscribe"));
    worker.setState(projectPath(), "conflict", 2);
    EXPECT_TRUE(
        deliveries.waitFor([](const auto& repos) { return hasState(repos, "quill", RepoSyncState::conflict(2)); }));
    token->cancel();
    // A request enters the log once its line is complete, so the unfinished create must not be
    // there yet, not even in part.
    for (const std::string& logged : worker.requests()) EXPECT_EQ(logged.find("large.bin"), std::string::npos);

    // Splits at the same index as the first half, so no byte is lost or sent twice: a line of 5
    // would go as 2 and then 3. The newline then completes the request.
    sendAll(upload, std::string(std::string_view(line).substr(line.size() / 2)) + "\n");
    const auto reply = nlohmann::json::parse(replyLine(upload));
    ::close(upload);
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    const std::string id = reply["result"]["identifier"];
    // The content id is the SHA-256 in hex of the file's own bytes, not of the base64 text that
    // carried them.
    EXPECT_EQ(reply["result"]["contentId"], platform::crypto::Sha256::hex(large));
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data as
    // EXPECT_EQ would.
    EXPECT_TRUE(textOf(client.fetch(id, reply["result"]["version"].get<std::string>()).bytes) == large);
    const auto logged = worker.requests();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), line), 1) << "the create is logged once, as it was sent";
}

TEST_F(TestWorkerProcessTest, AKilledWorkerKeepsEverythingItAcknowledged) {
    worker.start();
    worker.addRepo(projectPath(), "Quill");
    worker.setState(projectPath(), "conflict", 4);
    // The length is given because the text begins with a zero byte, at which a plain C string
    // would end. The loop then adds 300 bytes: the values 0 to 255 once, then 0 to 43 again, for
    // 311 bytes in all.
    std::string binary("\0\x01\xff\xfe line\r\n", 11);
    for (int i = 0; i < 300; ++i) binary += static_cast<char>(i);
    const std::string outside = worker.addFile("/", "outside.bin", binary);
    auto client = content();
    const ContentItem inside = client.create(workerRoot, "inside.txt", bytesOfText("version one"));
    const ContentItem second = client.modify(inside.identifier, inside.version, bytesOfText("version two"));
    // Taken after version two, so of the changes in this test before the kill none should be
    // reported for it later.
    const std::string anchor = *client.enumerate(workerRoot, std::nullopt).syncAnchor;

    worker.kill();
    EXPECT_FALSE(worker.running());
    worker.start();

    // The same client object goes on working: the restarted worker listens on the same socket
    // path.
    const auto items = client.enumerate(workerRoot, std::nullopt).items;
    ASSERT_EQ(items.size(), 2u);
    for (const ContentItem& item : items) {
        // Told apart by identifier, so the test does not depend on the order of the listing.
        const std::string expected = item.identifier == outside ? binary : "version two";
        EXPECT_EQ(textOf(client.fetch(item.identifier, item.version).bytes), expected) << item.filename;
    }
    EXPECT_EQ(textOf(client.fetch(inside.identifier, inside.version).bytes), "version one");
    EXPECT_EQ(client.item(inside.identifier).version, second.version);
    // The anchor handed out before the kill still answers changes, not a reset.
    const ContentItem third = client.modify(inside.identifier, second.version, bytesOfText("version three"));
    // One entry is expected, version three. Had the restarted worker lost its place in the
    // journal, it would answer with a reset or with more items.
    const ContentChanges changes = client.changesSince(anchor);
    EXPECT_FALSE(changes.reset);
    ASSERT_EQ(changes.updated.size(), 1u);
    EXPECT_EQ(changes.updated[0].version, third.version);
    // A new item after the restart takes a new identifier.
    const ContentItem fresh = client.create(workerRoot, "after.txt", bytesOfText("new"));
    // Guards against identifiers being handed out from the beginning again after a restart, which
    // would give a new file the identity of an old one.
    EXPECT_NE(fresh.identifier, inside.identifier);
    EXPECT_NE(fresh.identifier, outside);

    const auto repos = daemon().currentRepos();
    ASSERT_EQ(repos.size(), 1u);
    // The conflict's count is saved along with the state, so the 4 set before the kill must come
    // back too.
    EXPECT_EQ(repos[0].state, RepoSyncState::conflict(4));
}

TEST_F(TestWorkerProcessTest, TheDemonstrationIsSeededOnceIntoAnEmptyState) {
    // Shares the folder with the fixture's own worker, which this test leaves unstarted; two
    // running at once would want the same socket and saved state.
    TestWorkerProcess demo(temp.path(), true);
    demo.start();
    ContentSocketClient client(demo.socketPath().string(), 10);
    std::vector<std::string> names;
    for (const auto& item : client.enumerate(workerRoot, std::nullopt).items) names.push_back(item.filename);
    EXPECT_EQ(names, (std::vector<std::string>{"Getting started.md", "Notes", "Welcome to Quillbank.txt"}));
    EXPECT_TRUE(demo.readFile("Welcome to Quillbank.txt").starts_with("Welcome to Quillbank."));

    DaemonSocketClient daemonClient(demo.socketPath().string(), 10);
    std::vector<RepoSyncState> states;
    for (const auto& repo : daemonClient.currentRepos()) states.push_back(repo.state);
    EXPECT_EQ(states, (std::vector<RepoSyncState>{RepoSyncState::live(), RepoSyncState::syncing(),
                                                  RepoSyncState::conflict(1)}));

    // What the user changed is kept: a restart does not seed again.
    demo.remove("Welcome to Quillbank.txt");
    demo.restart();
    // Three items were seeded and one removed. Seeding again would bring the count back to three.
    EXPECT_EQ(client.enumerate(workerRoot, std::nullopt).items.size(), 2u);
    EXPECT_EQ(demo.stop(), std::optional<int>(0));
}

// ---- Control ----

TEST_F(TestWorkerProcessTest, BadControlCommandsAreRefusedAndChangeNothing) {
    worker.start();
    worker.addRepo(projectPath(), "Quill");
    worker.addFile("/", "a.txt", "a");
    // One text made of the saved state and the path and contents of the drive's files, so a file
    // added, removed or renamed shows up as well as one whose bytes changed.
    const auto saved = [&] {
        std::string state = fileContents(worker.stateDirectory() / "worker-state.json");
        // The drive's contents and journal (its staging folder holds files made ahead, empty).
        for (const char* part : {"contents", "journal"}) {
            for (const auto& entry : fs::recursive_directory_iterator(worker.stateDirectory() / "drive" / part)) {
                if (entry.is_regular_file()) state += "\n" + entry.path().string() + "\n" + fileContents(entry.path());
            }
        }
        return state;
    };
    // Taken after a project and a file exist, so the commands below have something they could
    // damage.
    const std::string before = saved();
    // Each error is the start of the expected reply. In "add-repo  x" the two blanks separate just
    // once: an empty word between them would make two arguments, which add-repo accepts in number.
    const struct {
        std::string command;
        std::string error;
    } cases[] = {
        {"", "error: an empty command"},
        {"teleport /a.txt", "error: unknown command teleport"},
        {"add-file / b.txt ***", "error: the bytes are not base64"},
        {"add-file /missing b.txt YQ==", "error: no item at /missing"},
        {"add-file / a.txt YQ==", "error: conflict: a.txt already exists in NSFileProviderRootContainerItemIdentifier"},
        {"add-file / \"b.txt YQ==", "error: an unterminated quoted word"},
        {"write-file / YQ==", "error: NSFileProviderRootContainerItemIdentifier is a folder"},
        {"read-file /", "error: / is a folder"},
        {"set-state quill teleporting", "error: unknown state teleporting"},
        {"set-state nowhere live", "error: no project nowhere"},
        {"set-state quill conflict many", "error: the count many is not a number"},
        {"add-repo  x", "error: add-repo takes 2 to 3 arguments"},
        {"quit now", "error: quit takes 0 arguments"},
    };
    // Cuts the reply to the length of the expected text, so the worker may add detail after it.
    for (const auto& c : cases) EXPECT_EQ(worker.command(c.command).substr(0, c.error.size()), c.error) << c.command;
    EXPECT_EQ(saved(), before);
    EXPECT_TRUE(worker.running());
}

TEST_F(TestWorkerProcessTest, StoppingOrQuittingEndsCleanly) {
    worker.start();
    EXPECT_TRUE(fs::exists(worker.socketPath()));
    struct stat control {};
    ASSERT_EQ(::stat(worker.controlPath().c_str(), &control), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(control.st_mode & 0777, 0600u);
    EXPECT_EQ(worker.stop(), std::optional<int>(0));
    EXPECT_FALSE(worker.running());
    EXPECT_FALSE(fs::exists(worker.socketPath()));
    EXPECT_FALSE(fs::exists(worker.controlPath()));
    // No process is left to stop, which gives no status at all, as distinct from the status 0 of a
    // clean end.
    EXPECT_EQ(worker.stop(), std::nullopt);

    // Ended by the control command and by SIGINT: the fixture then only reaps it.
    const std::function<void(pid_t)> endings[] = {
        [&](pid_t) { EXPECT_EQ(worker.command("quit"), "ok"); },
        [](pid_t pid) { ::kill(pid, SIGINT); },
    };
    for (const auto& end : endings) {
        worker.start();
        // Read before the ending runs, while the worker is known to be there.
        const pid_t pid = worker.pid();
        end(pid);
        // Waits for the end but leaves the process unreaped, so that stop() below can still
        // collect its exit status. Reaping it here would leave stop() nothing to report.
        ASSERT_TRUE(test_support::ForkedChild::awaitEndWithoutReaping(pid));
        // Status 0 after SIGINT as well: the worker handles the signal and exits, where the
        // default action would end it by signal with no exit status.
        EXPECT_EQ(worker.stop(), std::optional<int>(0));
        EXPECT_FALSE(fs::exists(worker.socketPath()));
        EXPECT_FALSE(fs::exists(worker.controlPath()));
    }
}

// ---- Refused starts ----

// Runs the worker executable with `arguments`; its exit status and standard error.
std::pair<int, std::string> runWorker(const std::vector<std::string>& arguments, const fs::path& folder) {
    namespace child = test_support::child_daemon;
    std::vector<std::string> argv{TestWorkerProcess::defaultExecutable().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Both tests of a run may reuse this name, but O_TRUNC empties the file at each start, so a
    // message from an earlier case cannot satisfy a later one.
    const fs::path errors = folder / "refused.stderr";
    const int in = child::openOrThrow("/dev/null", O_RDONLY);
    const int err = child::openOrThrow(errors, O_WRONLY | O_CREAT | O_TRUNC);
    const pid_t pid = child::spawn(argv, in, err, err);
    ::close(in);
    ::close(err);
    // The file is read after the process has ended, when its output is complete. A failed wait or
    // an end by signal is reported as -1, which no exit status can equal.
    const auto status = test_support::ForkedChild::waitForProcess(pid);
    if (!status || !WIFEXITED(*status)) return {-1, fileContents(errors)};
    return {WEXITSTATUS(*status), fileContents(errors)};
}

TEST(TestWorkerArgumentsTest, BadArgumentsExitWithStatus64AndSayWhy) {
    TempDirectory temp;
    const std::string socket = (temp / "w.sock").string();
    // A Unix socket path has room for 108 bytes on Linux, terminator included, so a file name of
    // 120 characters is too long in whatever folder the test runs.
    const std::string tooLong = (temp.path() / std::string(120, 'x')).string();
    // Several cases start with a valid --socket and go wrong later on the line, so a worker that
    // acted on arguments as it met them would be noticed.
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{}, "--socket is required"},
        {{"--socket"}, "--socket needs a value"},
        {{"--socket", ""}, "--socket needs a non-empty value"},
        {{"--socket", socket, "--socket", socket}, "--socket is given twice"},
        {{"--socket", socket, "--colour"}, "unknown argument --colour"},
        {{"--socket", socket, "stray"}, "unknown argument stray"},
        {{"--socket", socket, "--state"}, "--state needs a value"},
        {{"--socket", socket, "--demo", "--demo"}, "--demo is given twice"},
        {{"--socket", tooLong}, "--socket path is too long for a Unix socket"},
        {{"--socket", socket, "--control", socket}, "--control and --socket name the same path"},
    };
    for (const auto& c : cases) {
        const auto [status, errors] = runWorker(c.arguments, temp.path());
        EXPECT_EQ(status, 64) << c.message;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_NE(errors.find("usage: orvel-test-worker --socket <path>"), std::string::npos) << errors;
    }
    // None of the refused starts created the socket, even where its path was given correctly.
    EXPECT_FALSE(fs::exists(socket));
}

TEST(TestWorkerArgumentsTest, AnUnreadableSavedStateIsRefusedAndLeftAsItWas) {
    TempDirectory temp;
    // The stray journal file below is present in each case, yet the first four are refused for the
    // saved file, so that file is judged first. The last case has well-formed projects and
    // therefore gets as far as the drive folder.
    const struct {
        const char* what;
        std::string saved;
        const char* message;
    } cases[] = {
        {"not JSON", "{\"projects\": tru", "cannot be read"},
        {"projects that are not a text", R"({"projects":7})", "its projects are not a text"},
        {"projects of another format", R"({"projects":"{\"format\":\"x\"}"})", "not saved projects"},
        {"a drive kept in the single file of an earlier worker", R"({"drive":"[1,"})",
         "single-file form of an earlier worker"},
        {"a drive folder that is not a worker's",
         R"({"projects":"{\"format\":\"quillbank-test-worker-projects-1\",\"projects\":[],\"enrollCounter\":0}"})",
         "is not a worker's drive"},
    };
    for (const auto& c : cases) {
        // `c` refers into the array, so the pointer difference is its index: the first case gets
        // case-0. Separate folders keep one case's files from affecting the next.
        const fs::path folder = temp / ("case-" + std::to_string(&c - cases));
        fs::create_directories(folder / "state" / "drive" / "journal");
        const fs::path file = folder / "state" / "worker-state.json";
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before the worker starts.
        std::ofstream(file, std::ios::binary) << c.saved;
        const fs::path stray = folder / "state" / "drive" / "journal" / "notes.txt";
        std::ofstream(stray) << "not the journal's";
        TestWorkerProcess worker(folder);
        try {
            worker.start();
            ADD_FAILURE() << c.what << ": started";
        } catch (const std::runtime_error& refused) {
            // The exception from start() carries both the worker's exit status and its error
            // output, so one text serves for both checks.
            const std::string text = refused.what();
            EXPECT_NE(text.find("exit status 66"), std::string::npos) << c.what << ": " << text;
            EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        }
        EXPECT_FALSE(worker.running());
        // A refused start must not repair, replace or empty what it could not read: the saved file
        // and the stray one keep their exact bytes.
        EXPECT_EQ(fileContents(file), c.saved) << c.what;
        EXPECT_EQ(fileContents(stray), "not the journal's") << c.what;
        EXPECT_FALSE(fs::exists(worker.socketPath())) << c.what;
    }
    if (::geteuid() == 0) return;  // root reads a file whatever its mode
    const fs::path folder = temp / "unreadable";
    fs::create_directories(folder / "state");
    const fs::path file = folder / "state" / "worker-state.json";
    std::ofstream(file) << R"({"projects":"x"})";
    // With no permission bits set, the worker's open fails for an ordinary user, though the file
    // is there and not empty.
    fs::permissions(file, fs::perms::none);
    TestWorkerProcess worker(folder);
    EXPECT_THROW(worker.start(), std::runtime_error);
    EXPECT_NE(worker.standardError().find("cannot be read"), std::string::npos) << worker.standardError();
    // The mode has to be given back before the comparison: fileContents returns an empty text for
    // a file it cannot open.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fileContents(file), R"({"projects":"x"})");
}

}  // namespace
}  // namespace orvel::sync_model::test_worker_process_tests
