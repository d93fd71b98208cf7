/*
 * Runs sign-in callbacks through the real handler: the URL is parsed, matched with the pending
 * sign-in and its credential checked with a coordinator; then the present credentials and the
 * drive folder decide whether the file is replaced and a drive repair queued. DesktopEnrollWorld
 * supplies temporary folders, a manual clock, recorders, and queues that run only when a test says
 * so, while Coordinator answers over loopback and counts its requests. A callback's state has to
 * be armed in the world that handles it. Tests that change the environment do so before they make
 * the handler.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollPending.hpp"
#include "OrvelSyncModel/Accounts/QuillbankStarterFiles.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Quillbank/BackingRootClassification.hpp"
#include "Quillbank/DesktopEnrollURLHandler.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

namespace enroll_tests {

namespace fs = std::filesystem;
using orvel::quillbank::DesktopEnrollEnvironment;
using orvel::quillbank::DesktopEnrollURLHandler;
using orvel::quillbank::RecordingDiagnosticSink;
using orvel::sync_model::DesktopEnrollPending;
using orvel::sync_model::DomainConfig;
using orvel::sync_model::DurableFileManager;
using orvel::sync_model::DurableFileStep;
using orvel::sync_model::DurableStepMoment;
using orvel::test_support::HttpReply;
using orvel::test_support::LoopbackHttpServer;
using orvel::test_support::RecordedRequest;
using Handler = DesktopEnrollURLHandler;

// The log checks search for "tok-" and "acct-", so a new token or account needs the same prefix to
// be covered by them.
const std::string newToken = "tok-NEW-5ecr3t-91";
const std::string oldToken = "tok-OLD-5ecr3t-17";
const std::string accountA = "acct-A";
const std::string accountB = "acct-B";
// Refused by every coordinator below.
const std::string unknownToken = "tok-UNKNOWN-5ecr3t-3";
// Nothing listens there.
const std::string unreachableCoordinator = "http://127.0.0.1:1";

// The sink's texts are compared whole, prefix included.
std::string line(std::string_view message) { return std::string(Handler::prefix) + std::string(message); }

// Keeps letters, digits and the four marks that a URL never needs to escape, and writes every
// other byte as a percent sign and two hex digits. A colon is 0x3A, so its halves 3 and 10 pick
// '3' and 'A' and give "%3A". The bytes are read as unsigned because a negative char would be out
// of range for isalnum and for the table.
std::string percentEncoded(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += digits[ch >> 4];
            out += digits[ch & 15];
        }
    }
    return out;
}

// Only the coordinator is encoded, for its colons and slashes. The token and account constants
// need no encoding, and the state goes in as given.
std::string callbackURL(const std::string& coordinator, const std::string& token, const std::string& account,
                        const std::string& state) {
    return "quillbank-auth://enroll?coordinator=" + percentEncoded(coordinator) + "&token=" + token +
           "&account=" + account + "&state=" + state;
}

// Nothing for a file that cannot be opened, but an empty string for an empty one, so comparisons
// can tell a missing file from an empty one.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The new file gets whatever mode the umask leaves, so under the usual umask a later 0600 can only
// come from the handler.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Looks at a link itself, not at its target. A missing path gives 0, which fails every comparison
// made below.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A coordinator's identity endpoint: a known token answers its account,
// any other is unauthorized.
class Coordinator {
public:
    // The route keeps a pointer to this object, so a Coordinator has to stay where it was built.
    // The accounts are only read after construction.
    Coordinator(std::initializer_list<std::pair<const std::string, std::string>> accounts) : accounts_(accounts) {
        server_.route("GET", "/api/identity", [this](const RecordedRequest& request) {
            // A request without the header becomes an empty string, which equals no "Bearer " text
            // and so ends in the 401.
            const auto authorization = request.header("Authorization").value_or("");
            for (const auto& [token, account] : accounts_) {
                if (authorization == "Bearer " + token) {
                    return HttpReply::json(R"({"version":1,"accountId":")" + account + R"("})");
                }
            }
            return HttpReply::text(401, "");
        });
    }
    std::string url() const { return server_.baseUrl(); }
    std::size_t requests() const { return server_.requestCount(); }

private:
    // Declared before the server, so it is built first and destroyed last, and a route can never
    // outlive the accounts it reads.
    std::map<std::string, std::string> accounts_;
    LoopbackHttpServer server_;
};

// Accepts repairs only: registering or hiding a drive fails the test at once. A repair notes its
// configuration and then runs both callbacks, agents first, so their order shows up in the world's
// events.
class RecordingRepairs final : public orvel::quillbank::DriveOperations {
public:
    void registerDriveDomain(const DomainConfig&) override { ADD_FAILURE() << "registered"; }
    void hideSignedOutDrive(const DomainConfig&) override { ADD_FAILURE() << "hid"; }
    void repairDriveDomain(const DomainConfig& config, std::function<void()> ensureAgents,
                           std::function<void()> awaitRuntime) override {
        repaired.push_back(config);
        ensureAgents();
        awaitRuntime();
    }
    std::vector<DomainConfig> repaired;
};

// The environment's functions capture `this`, so a world cannot be moved and has to outlive its
// handlers and any queued operation. Members are initialized in the order they are declared, home
// after the tree and the roots after home, before the constructor's body uses them.
class DesktopEnrollWorld {
public:
    DesktopEnrollWorld() {
        fs::create_directories(home);
        environment.roots = roots;
        // Ends up in the temporary file's name: 4242 gives "coordinator.env.tmp-4242", the path
        // that temporary() returns.
        environment.processIdentifier = 4242;
        environment.defaults = defaults;
        environment.clock = clock;
        environment.standardError = sink;
        environment.tasks = tasks;
        // Reads the member when called, so a test can still clear `config` after the world is
        // built.
        environment.launchDomainConfig = [this] { return config; };
        environment.enqueueDriveOperation = [this](std::function<void()> operation) {
            // Notes how many lines had been logged when the operation was queued. A 0 means that
            // it was queued before the accepted line.
            linesAtEnqueue.push_back(sink->texts().size());
            queued.push_back(std::move(operation));
        };
        environment.drive = repairs;
        environment.ensureAgents = [this] { events.push_back("ensureAgents"); };
        // Seconds are cut to a whole number for the event text, so 165.0 reads "preflight
        // requiring runtime 165".
        environment.identityMigrationPreflight = [this](bool requireRuntime, double seconds) {
            events.push_back(std::string("preflight ") + (requireRuntime ? "requiring runtime " : "") +
                             std::to_string(static_cast<int>(seconds)));
        };
    }

    Handler handler() const { return Handler(environment); }
    // Stores a pending sign-in in this world's settings, timed by its clock, and returns the state
    // that a callback has to bring back.
    std::string arm() { return DesktopEnrollPending::arm(*defaults, *clock, random); }
    fs::path file() const { return home / "Library/Application Support/Quillbank/coordinator.env"; }
    fs::path temporary() const { return file().parent_path() / "coordinator.env.tmp-4242"; }
    // Only files are written; their folders come into being as parents.
    void seedStarterDrive() const {
        const auto drive = orvel::quillbank::BackingRootClassification::root(roots);
        for (const auto& [name, text] : orvel::sync_model::QuillbankStarterFiles::text()) writeFile(drive / name, text);
    }
    // Runs the queued drive operations in order.
    void runQueued() {
        // The queue is emptied before anything runs. An operation that queues another then adds to
        // the new queue and does not disturb the vector being walked.
        for (auto& operation : std::exchange(queued, {})) operation();
    }

    orvel::test_support::TempTree tree;
    const fs::path home = tree.root() / "home";
    const orvel::platform::system::SystemRoots roots{home, "/"};
    std::shared_ptr<orvel::platform::settings::InMemorySettingsStore> defaults =
        std::make_shared<orvel::platform::settings::InMemorySettingsStore>();
    std::shared_ptr<orvel::platform::system::ManualClock> clock = std::make_shared<orvel::platform::system::ManualClock>();
    orvel::platform::crypto::SeededRandomSource random{24};
    std::shared_ptr<RecordingDiagnosticSink> sink = std::make_shared<RecordingDiagnosticSink>();
    std::shared_ptr<orvel::sync_model::ManualExecutor> tasks = std::make_shared<orvel::sync_model::ManualExecutor>();
    std::shared_ptr<RecordingRepairs> repairs = std::make_shared<RecordingRepairs>();
    std::optional<DomainConfig> config = DomainConfig::quillbankWithTeamID("5RVD8K2LQT");
    std::vector<std::function<void()>> queued;
    std::vector<std::size_t> linesAtEnqueue;
    std::vector<std::string> events;
    DesktopEnrollEnvironment environment;
};

// The three lines in the order the handler writes them, each ending in a line break. It serves
// both as the file a case starts from and as the one it expects.
std::string credentials(const std::string& coordinator, const std::string& token, const std::string& account) {
    return "ORVEL_COORDINATOR_URL=" + coordinator + "\nORVEL_COORDINATOR_TOKEN=" + token +
           "\nORVEL_ACCOUNT_ID=" + account + "\n";
}

// Every row of the account decision against live coordinators: the one line
// logged, whether the file was replaced (and with what), and the drive
// repair queued only after a write.
TEST(DesktopEnrollURLHandler, EachAccountDecisionLogsItsLineAndOnlyAllowedOnesWrite) {
    // Both coordinators know the same pairs, so either can vouch for either account. They are kept
    // apart so that requests to `current` show whether the credential already in the file was
    // checked.
    Coordinator incoming({{newToken, accountB}, {oldToken, accountA}});
    Coordinator current({{oldToken, accountA}, {newToken, accountB}});
    enum class Drive { absent, empty, starter, other };
    struct Case {
        const char* name;
        std::string coordinator;  // the callback's
        std::string token;        // the callback's
        std::string account;      // the callback's
        std::optional<std::string> existing;
        Drive drive;
        std::string message;
        // The file afterwards; nothing: unchanged.
        std::optional<std::string> written;
        // How often the credential already in the file is asked about. It is 1 even where the
        // callback's own credential is refused, so that refusal does not skip the question. It is
        // 0 where the file has no usable credential.
        std::size_t currentRequests;
        // The file is a link to a file elsewhere holding `existing`.
        bool linked = false;
    };
    // Lines the enroll does not own: a rewrite has to carry them over unchanged, ahead of the new
    // credentials.
    const std::string keptLines = "# mine\nORVEL_EXTRA=1\n";
    const std::string currentFile = credentials(current.url(), oldToken, accountA);
    // Two rows look alike but differ in who disagrees. In one the callback says acct-A while its
    // token answers acct-B; in the other the file says acct-B while its old token answers acct-A.
    // The oversized file holds a valid credential for acct-A followed by 70 * 1024 = 71680 filler
    // characters. Had it been read, the callback for acct-B would be refused as another account;
    // counted as absent, it is accepted as a first sign-in and replaced as a whole.
    const Case cases[] = {
        {"first sign-in, no drive folder", incoming.url(), newToken, accountB, std::nullopt, Drive::absent,
         line(Handler::acceptedMessage), credentials(incoming.url(), newToken, accountB), 0},
        {"first sign-in, empty drive folder", incoming.url(), newToken, accountB, std::nullopt, Drive::empty,
         line(Handler::acceptedMessage), credentials(incoming.url(), newToken, accountB), 0},
        {"first sign-in, starter drive folder", incoming.url(), newToken, accountB, std::nullopt, Drive::starter,
         line(Handler::acceptedMessage), credentials(incoming.url(), newToken, accountB), 0},
        {"first sign-in over other content", incoming.url(), newToken, accountB, std::nullopt, Drive::other,
         line(Handler::unboundBackingRootMessage), std::nullopt, 0},
        {"new credential refused by its coordinator", incoming.url(), unknownToken, accountB, currentFile,
         Drive::other, line(Handler::unverifiedIncomingMessage), std::nullopt, 1},
        {"new credential's coordinator unreachable", unreachableCoordinator, newToken, accountB, std::nullopt,
         Drive::absent, line(Handler::unverifiedIncomingMessage), std::nullopt, 0},
        {"callback names another account than its token", incoming.url(), newToken, accountA, std::nullopt,
         Drive::absent, line(Handler::incomingMismatchMessage), std::nullopt, 0},
        {"an account line without credentials", incoming.url(), newToken, accountB,
         "ORVEL_ACCOUNT_ID=" + accountB + "\n", Drive::absent, line(Handler::unverifiedExistingMessage),
         std::nullopt, 0},
        {"current credential refused", incoming.url(), newToken, accountB,
         credentials(current.url(), unknownToken, accountB), Drive::starter, line(Handler::unverifiedExistingMessage),
         std::nullopt, 1},
        {"account marker disagrees with the current credential", incoming.url(), newToken, accountB,
         credentials(current.url(), oldToken, accountB), Drive::other, line(Handler::bindingMismatchMessage),
         std::nullopt, 1},
        {"same account again keeps the other lines", incoming.url(), newToken, accountB,
         keptLines + credentials(current.url(), newToken, accountB), Drive::other, line(Handler::acceptedMessage),
         keptLines + credentials(incoming.url(), newToken, accountB), 1},
        {"another account", incoming.url(), newToken, accountB, currentFile, Drive::other,
         line(Handler::differentAccountMessage), std::nullopt, 1},
        {"a credentials file beyond the read limit counts as absent", incoming.url(), newToken, accountB,
         currentFile + std::string(70 * 1024, '#') + "\n", Drive::absent, line(Handler::acceptedMessage),
         credentials(incoming.url(), newToken, accountB), 0},
        {"a credentials file that is a link counts as absent and the link is replaced", incoming.url(), newToken,
         accountB, currentFile, Drive::absent, line(Handler::acceptedMessage),
         credentials(incoming.url(), newToken, accountB), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopEnrollWorld world;
        const auto linkTarget = world.tree.root() / "elsewhere.env";
        if (c.existing && c.linked) {
            // The target holds acct-A's credential, so following the link would turn the
            // acceptance into a refusal for another account.
            writeFile(linkTarget, *c.existing);
            fs::create_directories(world.file().parent_path());
            fs::create_symlink(linkTarget, world.file());
        } else if (c.existing) {
            writeFile(world.file(), *c.existing);
        }
        const auto drive = orvel::quillbank::BackingRootClassification::root(world.roots);
        if (c.drive == Drive::empty) fs::create_directories(drive);
        if (c.drive == Drive::starter) world.seedStarterDrive();
        // One file that is not starter content is enough to make the drive folder count as in use.
        if (c.drive == Drive::other) writeFile(drive / "repo/notes.md", "mine");
        // The coordinators serve all rows, so only the difference from here on belongs to this
        // one.
        const std::size_t currentBefore = current.requests();

        world.handler().handleEnrollCallback(callbackURL(c.coordinator, c.token, c.account, world.arm()));

        // Compares the whole list, so a second line would fail as well.
        EXPECT_EQ(world.sink->texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(current.requests() - currentBefore, c.currentRequests);
        // Neither tokens nor account names may reach the log, in refusals as little as in
        // acceptances.
        for (const auto& text : world.sink->texts()) {
            EXPECT_EQ(text.find("tok-"), std::string::npos);
            EXPECT_EQ(text.find("acct-"), std::string::npos);
        }
        // Without an expected text the file has to be as it was before, which for a row with no
        // file means still absent.
        EXPECT_EQ(readFile(world.file()), c.written ? c.written : c.existing);
        EXPECT_FALSE(fs::exists(world.temporary()));
        if (c.linked) {
            // The rename puts a regular file in the link's place and leaves the file it pointed to
            // alone.
            EXPECT_FALSE(fs::is_symlink(world.file()));
            EXPECT_EQ(readFile(linkTarget), c.existing);
        }
        if (c.written) {
            EXPECT_EQ(modeOf(world.file()), 0600u);
            // Queued before the line was written, and run later.
            EXPECT_EQ(world.linesAtEnqueue, std::vector<std::size_t>{0});
            // Handling a callback only queues the repair; nothing of it has run yet.
            EXPECT_TRUE(world.repairs->repaired.empty());
            world.runQueued();
            EXPECT_EQ(world.repairs->repaired, std::vector<DomainConfig>{*world.config});
            // The agents are ensured before the wait for the runtime, and that wait is given 165
            // seconds.
            EXPECT_EQ(world.events, (std::vector<std::string>{"ensureAgents", "preflight requiring runtime 165"}));
        } else {
            EXPECT_TRUE(world.queued.empty());
        }
    }
}

// The first sign-in on a fresh home makes the support folder, and makes it
// its owner's alone, as every other maker of it does.
TEST(DesktopEnrollURLHandler, TheFirstSignInMakesTheSupportFolderItsOwnersAlone) {
    Coordinator incoming({{newToken, accountB}});
    DesktopEnrollWorld world;
    // Under this umask a folder made with default permissions would come out as 0755, so the 0700
    // below has to be asked for explicitly. The umask belongs to the whole process, so the old one
    // is put back right after the call.
    const mode_t previous = ::umask(022);
    world.handler().handleEnrollCallback(callbackURL(incoming.url(), newToken, accountB, world.arm()));
    ::umask(previous);
    EXPECT_EQ(world.sink->texts(), std::vector<std::string>{line(Handler::acceptedMessage)});
    EXPECT_EQ(modeOf(world.file().parent_path()), 0700u);
    EXPECT_EQ(modeOf(world.file()), 0600u);
}

TEST(DesktopEnrollURLHandler, WithoutADriveConfigurationTheWriteIsAcceptedAndNothingQueued) {
    Coordinator incoming({{newToken, accountB}});
    DesktopEnrollWorld world;
    // With no configuration there is no drive to repair, but the credentials are still worth
    // keeping.
    world.config.reset();
    world.handler().handleEnrollCallback(callbackURL(incoming.url(), newToken, accountB, world.arm()));
    EXPECT_EQ(world.sink->texts(), std::vector<std::string>{line(Handler::acceptedMessage)});
    EXPECT_EQ(readFile(world.file()), credentials(incoming.url(), newToken, accountB));
    EXPECT_TRUE(world.queued.empty());
}

// Refused before any coordinator is asked and without touching the file:
// callbacks that do not parse, and callbacks without their pending sign-in
// (none armed, another state, armed too long ago, used up by an earlier
// callback). The window is measured on the injected clock, both ends
// inclusive.
TEST(DesktopEnrollURLHandler, MalformedAndUnmatchedCallbacksAreRefusedBeforeAnyRequest) {
    Coordinator incoming({{newToken, accountB}});
    const std::string rejectedEnroll =
        "rejected a quillbank-auth://enroll callback \xE2\x80\x94 malformed or unsafe; not enrolling.";
    struct Case {
        const char* name;
        // A function instead of a finished URL, because the state has to be armed in the row's own
        // world, which is only made inside the loop.
        std::function<std::string(DesktopEnrollWorld&, const std::string& coordinator)> callback;
        std::string message;
    };
    const Case cases[] = {
        {"missing account item",
         [](DesktopEnrollWorld& w, const std::string& c) {
             // Armed like a good callback, so the missing account is the only thing wrong with it.
             return "quillbank-auth://enroll?coordinator=" + percentEncoded(c) + "&token=" + newToken +
                    "&state=" + w.arm();
         },
         line(rejectedEnroll)},
        {"plain http to a remote coordinator",
         [](DesktopEnrollWorld& w, const std::string&) {
             // The loopback coordinators of the other rows also use plain http and are let
             // through; the remote host makes the difference.
             return callbackURL("http://coordinator.example", newToken, accountB, w.arm());
         },
         line(rejectedEnroll)},
        {"no host",
         [](DesktopEnrollWorld& w, const std::string& c) {
             // Without the two slashes the URL has no host, and the log line shows a question mark
             // in its place. Such lines name scheme and host only: in the next row the path and
             // the token after evil.example are left out.
             return "quillbank-auth:enroll?coordinator=" + percentEncoded(c) + "&token=" + newToken +
                    "&account=" + accountB + "&state=" + w.arm();
         },
         line("rejected a quillbank-auth://? callback \xE2\x80\x94 malformed or unsafe; not enrolling.")},
        {"another scheme",
         [](DesktopEnrollWorld&, const std::string&) { return std::string("https://evil.example/enroll?token=x"); },
         line("rejected a https://evil.example callback \xE2\x80\x94 malformed or unsafe; not enrolling.")},
        {"no URL at all", [](DesktopEnrollWorld&, const std::string&) { return std::string("not a url"); },
         line(Handler::noParseableURLMessage)},
        {"nothing armed",
         [](DesktopEnrollWorld&, const std::string& c) {
             return callbackURL(c, newToken, accountB, std::string(64, 'a'));
         },
         line(Handler::noPendingSignInMessage)},
        {"another state",
         [](DesktopEnrollWorld& w, const std::string& c) {
             // The returned state is dropped on purpose: a sign-in is pending, but the callback
             // brings a different state.
             w.arm();
             return callbackURL(c, newToken, accountB, std::string(64, 'a'));
         },
         line(Handler::noPendingSignInMessage)},
        {"armed 900 s and 1 ms ago",
         [](DesktopEnrollWorld& w, const std::string& c) {
             const auto state = w.arm();
             // One millisecond past the limit of 900,000; the test after this one covers the limit
             // itself.
             w.clock->advance(std::chrono::milliseconds(900'001));
             return callbackURL(c, newToken, accountB, state);
         },
         line(Handler::noPendingSignInMessage)},
        {"armed in the future",
         [](DesktopEnrollWorld& w, const std::string& c) {
             const auto state = w.arm();
             // Turning the clock back one second after arming gives an age of -1000 ms, which lies
             // before the start of the window at 0.
             w.clock->setWallMillis(w.clock->wallMillis() - 1000);
             return callbackURL(c, newToken, accountB, state);
         },
         line(Handler::noPendingSignInMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopEnrollWorld world;
        const std::string url = c.callback(world, incoming.url());
        const auto before = incoming.requests();
        world.handler().handleEnrollCallback(url);
        EXPECT_EQ(world.sink->texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(incoming.requests(), before);
        // Looks for the folder and not just the file, so a refusal may not even prepare a place to
        // write.
        EXPECT_FALSE(fs::exists(world.file().parent_path()));
        EXPECT_TRUE(world.queued.empty());
        // A callback that reached the pending sign-in used it up.
        if (c.message == line(Handler::noPendingSignInMessage)) {
            // Both keys go whether the state was wrong, too old or from the future, so a second
            // callback cannot try again on the same pending sign-in.
            EXPECT_FALSE(world.defaults->value(DesktopEnrollPending::nonceKey).has_value());
            EXPECT_FALSE(world.defaults->value(DesktopEnrollPending::defaultsKey).has_value());
        }
    }
}

TEST(DesktopEnrollURLHandler, TheWindowEndsAt900SecondsAndAnAcceptedCallbackCannotBeReplayed) {
    Coordinator incoming({{newToken, accountB}});
    DesktopEnrollWorld world;
    const auto url = callbackURL(incoming.url(), newToken, accountB, world.arm());
    // Exactly 900 seconds is still inside the window.
    world.clock->advance(std::chrono::seconds(900));
    world.handler().handleEnrollCallback(url);
    ASSERT_EQ(world.sink->last(), line(Handler::acceptedMessage));
    const auto written = readFile(world.file());
    const auto requests = incoming.requests();

    // The first callback used up the pending sign-in, so the same URL now stops before any request
    // and before the file.
    world.handler().handleEnrollCallback(url);
    EXPECT_EQ(world.sink->last(), line(Handler::noPendingSignInMessage));
    EXPECT_EQ(incoming.requests(), requests);
    EXPECT_EQ(readFile(world.file()), written);
    // The one operation left is the first callback's.
    EXPECT_EQ(world.queued.size(), 1u);
}

// The get-URL event: its direct-object text, when there is one and it is a
// URL, starts the handling as a task and returns at once.
TEST(DesktopEnrollURLHandler, TheURLEventStartsOneTaskOnlyForAParseableURL) {
    Coordinator incoming({{newToken, accountB}});
    DesktopEnrollWorld world;
    const auto handler = world.handler();
    for (const std::optional<std::string>& text :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("no url here")}) {
        // The world is shared by the three texts, so each starts with an empty log.
        world.sink->clear();
        handler.handle(text);
        EXPECT_EQ(world.sink->texts(), std::vector<std::string>{line(Handler::noParseableURLMessage)});
        EXPECT_EQ(world.tasks->pendingCount(), 0u);
    }
    world.sink->clear();
    handler.handle(callbackURL(incoming.url(), newToken, accountB, world.arm()));
    // Nothing is logged and nobody is asked until the task runs: handle() only adds it to the
    // executor.
    EXPECT_TRUE(world.sink->texts().empty());
    EXPECT_EQ(incoming.requests(), 0u);
    ASSERT_EQ(world.tasks->pendingCount(), 1u);
    world.tasks->runAll();
    EXPECT_EQ(world.sink->texts(), std::vector<std::string>{line(Handler::acceptedMessage)});
    EXPECT_EQ(readFile(world.file()), credentials(incoming.url(), newToken, accountB));

    // What the entry installs runs the handling itself.
    world.sink->clear();
    // Called directly, this logs its line without the executor being run. The URL has no items at
    // all, so it is refused as malformed.
    handler.callbackHandler()("quillbank-auth://enroll");
    EXPECT_EQ(world.sink->texts(),
              std::vector<std::string>{line(
                  "rejected a quillbank-auth://enroll callback \xE2\x80\x94 malformed or unsafe; not enrolling.")});
}

// What stands for the application dying at a step: not a std::exception,
// so nothing on the way up handles it.
struct Crash {};

// Builds a parsed callback for tests that call the write step directly, with no sign-in pending
// and no coordinator asked. Both parse results are dereferenced unchecked, so the arguments have
// to form a valid callback; the state only has to be well formed, as nothing compares it.
orvel::sync_model::DesktopEnrollCallback enrollFor(const std::string& coordinator, const std::string& token,
                                                   const std::string& account) {
    auto url = orvel::platform::url::Url::parse(callbackURL(coordinator, token, account, std::string(32, 's')));
    return *orvel::sync_model::DesktopEnrollCallback::parse(*url);
}

// The replacement is made durable in order: the temporary's bytes before
// the rename, the folder after it. A crash at any step leaves the old or
// the whole new file, never an empty or partial one, and the next write
// after it succeeds over whatever temporary the crash left.
TEST(DesktopEnrollURLHandler, ACrashAtAnyWriteStepLeavesTheOldOrTheNewFile) {
    // Both files name the same account, and neither host is contacted, because only the write step
    // runs.
    const auto old = credentials("https://old.example", oldToken, accountA);
    const auto enroll = enrollFor("https://new.example", newToken, accountA);
    const auto fresh = credentials("https://new.example", newToken, accountA);

    // A clean write, recorded.
    std::vector<std::string> trace;
    // Holds both the before and the after moment of each step; its indexes are the crash points
    // used further down.
    std::vector<std::pair<DurableFileStep, DurableStepMoment>> points;
    {
        DesktopEnrollWorld world;
        writeFile(world.file(), old);
        // Notes each fsync in the same trace as the steps, which shows where the syncs fall
        // between them. An fdatasync leaves no mark, so it could not stand in for one in the
        // expected list.
        const orvel::trusted_durability::TrustedDurabilityBarrier barrier(
            [&](int fd) {
                trace.push_back("sync");
                return ::fsync(fd);
            },
            [](int fd) { return ::fdatasync(fd); });
        world.environment.files = DurableFileManager(
            barrier, [&](DurableFileStep step, DurableStepMoment moment, const fs::path& subject) {
                points.emplace_back(step, moment);
                // Only the moment before a step enters the trace, so each step appears once,
                // followed by the sync it caused.
                if (moment == DurableStepMoment::before) {
                    trace.push_back(std::to_string(static_cast<int>(step)) + " " + subject.filename().string());
                }
            });
        world.handler().writeCoordinatorEnv(enroll, old);
        EXPECT_EQ(readFile(world.file()), fresh);
    }
    // Writes a step the way the recorder does, its number and then the bare file name.
    const auto step = [](DurableFileStep s, const char* subject) {
        return std::to_string(static_cast<int>(s)) + " " + subject;
    };
    // The folder existed: it and its parent are made durable first.
    const std::vector<std::string> expected = {
        step(DurableFileStep::synchronize, "Quillbank"),
        "sync",
        step(DurableFileStep::synchronize, "Application Support"),
        "sync",
        step(DurableFileStep::createTemporary, "coordinator.env.tmp-4242"),
        step(DurableFileStep::writeTemporary, "coordinator.env.tmp-4242"),
        step(DurableFileStep::synchronizeTemporary, "coordinator.env.tmp-4242"),
        "sync",
        step(DurableFileStep::replaceTarget, "coordinator.env"),
        step(DurableFileStep::synchronize, "Quillbank"),
        "sync",
    };
    EXPECT_EQ(trace, expected);

    for (const bool hadFile : {true, false}) {
        // Replays the write once for each recorded moment. Should a run have fewer moments than
        // the recording, its last crash would never come and EXPECT_THROW would report it.
        for (std::size_t crashAt = 0; crashAt < points.size(); ++crashAt) {
            SCOPED_TRACE(std::string(hadFile ? "over a file" : "no file") + ", crash at point " +
                         std::to_string(crashAt));
            DesktopEnrollWorld world;
            if (hadFile) {
                writeFile(world.file(), old);
            } else {
                // The folder is made in advance so that this run passes the same steps as the
                // recorded one.
                fs::create_directories(world.file().parent_path());
            }
            std::size_t reached = 0;
            world.environment.files = DurableFileManager(
                orvel::trusted_durability::TrustedDurabilityBarrier::system(),
                [&](DurableFileStep, DurableStepMoment, const fs::path&) {
                    // The counter moves on with each call, so exactly one moment throws: crashAt 0
                    // is the first, and steps reached later do not throw again.
                    if (reached++ == crashAt) throw Crash{};
                });
            const auto existing = hadFile ? std::optional<std::string>(old) : std::nullopt;
            EXPECT_THROW(world.handler().writeCoordinatorEnv(enroll, existing), Crash);
            const auto after = readFile(world.file());
            // Without a file at the start, the old state is having none, so an empty or cut-off
            // file matches neither side.
            EXPECT_TRUE(after == fresh || after == existing) << after.value_or("<none>");
            if (after == fresh) {
                // Checked for the new file only, because the old one was written by the test with
                // default permissions.
                EXPECT_EQ(modeOf(world.file()), 0600u);
            }

            // The process died with its temporary still there.
            if (!fs::exists(world.temporary())) writeFile(world.temporary(), "left");
            world.environment.files = DurableFileManager::standard();
            // Goes on from what the crash left, as a restarted application would: the text just
            // read is handed over as the existing one.
            world.handler().writeCoordinatorEnv(enroll, after);
            EXPECT_EQ(readFile(world.file()), fresh);
            EXPECT_EQ(modeOf(world.file()), 0600u);
            EXPECT_FALSE(fs::exists(world.temporary()));
        }
    }
}

// A failed write changes nothing, leaves no temporary of its own, queues
// nothing and names the failure; what is already under the temporary's name
// is never followed.
TEST(DesktopEnrollURLHandler, AFailedWriteReportsTheErrorAndLeavesNoTemporary) {
    Coordinator incoming({{newToken, accountB}});
    struct Case {
        const char* name;
        std::function<void(DesktopEnrollWorld&)> prepare;
        std::string error;  // empty: the write succeeds
    };
    // The blocking folders contain a file, so they cannot be replaced or removed as if they were
    // empty. In the last row the write succeeds: the link under the temporary's name is cleared
    // away instead of being written through.
    const Case cases[] = {
        {"the file's name is taken by a folder",
         [](DesktopEnrollWorld& w) { writeFile(w.file() / "inside", "x"); }, "EISDIR: Is a directory"},
        {"the temporary's name is taken by a folder",
         [](DesktopEnrollWorld& w) { writeFile(w.temporary() / "inside", "x"); }, "EISDIR: Is a directory"},
        {"the support folder's name is taken by a file",
         [](DesktopEnrollWorld& w) { writeFile(w.file().parent_path(), "x"); },
         "fileWriteFileExists"},
        {"the temporary's name is a link to a file elsewhere",
         [](DesktopEnrollWorld& w) {
             writeFile(w.tree.root() / "victim", "victim");
             fs::create_directories(w.file().parent_path());
             fs::create_symlink(w.tree.root() / "victim", w.temporary());
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopEnrollWorld world;
        c.prepare(world);
        world.handler().handleEnrollCallback(callbackURL(incoming.url(), newToken, accountB, world.arm()));
        if (c.error.empty()) {
            EXPECT_EQ(world.sink->texts(), std::vector<std::string>{line(Handler::acceptedMessage)});
            // Writing through the link would have changed this file.
            EXPECT_EQ(readFile(world.tree.root() / "victim"), "victim");
            // Asks about the link itself, since following it would only report on its target.
            EXPECT_FALSE(fs::exists(fs::symlink_status(world.temporary())));
            EXPECT_EQ(modeOf(world.file()), 0600u);
            continue;
        }
        ASSERT_EQ(world.sink->texts().size(), 1u);
        const auto text = world.sink->texts()[0];
        // The line has a fixed start with the file's path and a fixed end; the error stands
        // between them and is only searched for.
        const std::string start = line("could not write " + world.file().string() + ": ");
        EXPECT_EQ(text.substr(0, start.size()), start);
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(" \xE2\x80\x94 enroll aborted (daemon unchanged).")) << text;
        EXPECT_TRUE(world.queued.empty());
        // In one row the support folder's name belongs to a file, and listing that would throw.
        if (fs::is_directory(world.file().parent_path())) {
            for (const auto& entry : fs::directory_iterator(world.file().parent_path())) {
                const auto name = entry.path().filename().string();
                // The temporary's own name is allowed because one row put a folder there; any
                // other name would be something the write left behind.
                EXPECT_TRUE(name == "coordinator.env" || name == "coordinator.env.tmp-4242") << name;
            }
        }
    }
}

// A failure at each step of the replacement, over no file and over a file
// that already holds the new text: before the rename it is an aborted
// enroll that queues nothing; after it the new credential is in place and
// read by everyone from now on, so the enroll is accepted and the drive
// repaired, with the failure said first.
TEST(DesktopEnrollURLHandler, OnlyAFailureAfterTheRenameKeepsTheNewCredentialAndQueuesTheRepair) {
    Coordinator incoming({{newToken, accountB}});
    const std::string fresh = credentials(incoming.url(), newToken, accountB);

    // When the file already holds the new text, its content cannot show whether the rename
    // happened. Both starts must give the same outcome, so the handler cannot decide by reading
    // the file back.
    for (const bool holdsNewText : {false, true}) {
        // The steps of a clean replacement, in order.
        std::vector<std::pair<DurableFileStep, DurableStepMoment>> points;
        {
            // Recorded anew for each start, because a fresh home also needs its support folder
            // made, and that shifts the positions.
            DesktopEnrollWorld world;
            if (holdsNewText) writeFile(world.file(), fresh);
            world.environment.files = DurableFileManager(
                orvel::trusted_durability::TrustedDurabilityBarrier::system(),
                [&](DurableFileStep step, DurableStepMoment moment, const fs::path&) {
                    points.emplace_back(step, moment);
                });
            world.handler().handleEnrollCallback(callbackURL(incoming.url(), newToken, accountB, world.arm()));
            ASSERT_EQ(readFile(world.file()), fresh);
        }
        const auto renamed = std::find(points.begin(), points.end(),
                                       std::pair{DurableFileStep::replaceTarget, DurableStepMoment::after});
        ASSERT_NE(renamed, points.end());
        // The position just after the rename. A failure at a lower one happens while the old state
        // is still in place; from this one on the new file is there.
        const auto published = static_cast<std::size_t>(renamed - points.begin());
        // Makes sure that the loop also has a failure beyond the rename to try.
        ASSERT_LT(published + 1, points.size()) << "the folder is made durable after the rename";

        for (std::size_t failAt = 0; failAt < points.size(); ++failAt) {
            SCOPED_TRACE(std::string(holdsNewText ? "over the new text" : "no file") + ", failing at point " +
                         std::to_string(failAt));
            DesktopEnrollWorld world;
            if (holdsNewText) writeFile(world.file(), fresh);
            std::size_t reached = 0;
            world.environment.files = DurableFileManager(
                orvel::trusted_durability::TrustedDurabilityBarrier::system(),
                [&](DurableFileStep, DurableStepMoment, const fs::path&) {
                    // Unlike Crash this is a std::exception, so the handler catches it and puts
                    // its text into the log line.
                    if (reached++ == failAt) throw std::runtime_error("EIO: Input/output error");
                });

            world.handler().handleEnrollCallback(callbackURL(incoming.url(), newToken, accountB, world.arm()));

            // With a rename's after moment at position 9, say, failures 0 to 8 abort the enroll
            // and those from 9 on accept it.
            if (failAt < published) {
                ASSERT_EQ(world.sink->texts().size(), 1u);
                EXPECT_EQ(world.sink->texts()[0],
                          line("could not write " + world.file().string() +
                               ": EIO: Input/output error \xE2\x80\x94 enroll aborted (daemon unchanged)."));
                EXPECT_TRUE(world.queued.empty());
                // The file is still absent, or still holds the text it started with.
                EXPECT_EQ(readFile(world.file()), holdsNewText ? std::optional(fresh) : std::nullopt);
                continue;
            }
            EXPECT_EQ(readFile(world.file()), fresh);
            // The order counts: first the warning that the file may not be durable, then the usual
            // accepted line.
            EXPECT_EQ(world.sink->texts(),
                      (std::vector<std::string>{line("wrote " + world.file().string() +
                                                     " but could not make it durable: EIO: Input/output error "
                                                     "\xE2\x80\x94 continuing with the new credential."),
                                                line(Handler::acceptedMessage)}));
            ASSERT_EQ(world.queued.size(), 1u);
            world.runQueued();
            // The queued repair also runs through, just as after a write without a failure.
            EXPECT_EQ(world.repairs->repaired.size(), 1u);
        }
    }
}

}  // namespace enroll_tests
