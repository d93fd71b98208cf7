/*
 * Starts the application entry object against a temporary home and checks what it hands to the
 * shell, which drive operations it queues and whether it takes the host lease. The fixture builds
 * an environment from its own members, and the runShell hook photographs the static hooks of
 * OrvelMenuBarApp while run() is still in progress. Several objects outlive a single app: the
 * static hooks, the drive queue, the host lease and the registration journal, so tests reset,
 * replace or seed them between cases. Drive work runs through a queue, so it has to be drained
 * before the recorded entries are read. The last two tests check the process-wide objects and the
 * refresh driver slot by themselves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationJournal.hpp"
#include "OrvelSyncModel/SupportFolder.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Workspace/FakeWorkspace.hpp"
#include "Quillbank/OrvelAppMain.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"

using namespace orvel::quillbank;
using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::platform::workspace::ActivationOptions;
using orvel::platform::workspace::FakeWorkspace;
using orvel::platform::workspace::RunningApplication;
using orvel::sync_model::DomainConfig;
using orvel::sync_model::TrustedServiceHostState;
namespace fs = std::filesystem;
namespace json = orvel::platform::json;

namespace app_main_tests {

// Put into the bundle info by info(). The control group also names the container folder under the
// home, while the recorded drive entries end in the main group, as in "hide
// 5RVD8K2LQT.com.vorne.orvel".
constexpr const char* appBundleID = "com.vorne.orvel.app";
constexpr const char* controlGroup = "5RVD8K2LQT.com.vorne.orvel.control3";
constexpr const char* mainGroup = "5RVD8K2LQT.com.vorne.orvel";

// The drive operations as queued, in order.
class RecordingDriveOperations final : public DriveOperations {
public:
    void registerDriveDomain(const DomainConfig& config) override { add("register " + config.appGroupContainer); }
    void hideSignedOutDrive(const DomainConfig& config) override { add("hide " + config.appGroupContainer); }
    void repairDriveDomain(const DomainConfig& config, std::function<void()> ensureAgents,
                           std::function<void()> awaitRuntime) override {
        // The entry goes in before the two callbacks run. The fixture's callbacks add to the same
        // kind of list, so a complete repair reads as "repair <group>", "ensure agents", "wait
        // 165.000000", in that order.
        add("repair " + config.appGroupContainer);
        ensureAgents();
        awaitRuntime();
    }
    // Operations on the drive queue append here while a test may be reading, so both sides take
    // the lock and entries() hands back a copy.
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A registration whose only state is one flag: it reports notRegistered until
// requestRegistration() is called and enabled from then on. Nothing turns it back, so a test that
// needs the first state must ask before it registers.
class FixedRegistration final : public orvel::sync_model::TrustedServiceRegistration {
public:
    orvel::sync_model::TrustedServiceRegistrationState status() override {
        return registered ? orvel::sync_model::TrustedServiceRegistrationState::enabled
                          : orvel::sync_model::TrustedServiceRegistrationState::notRegistered;
    }
    void requestRegistration() override { registered = true; }
    bool registered = false;
};

// What the shell found in the hand-over when it started.
struct ShellView {
    // Stays false unless the runShell hook was called, which is how tests tell that a start ended
    // before the shell.
    bool ran = false;
    std::string client;  // "socket", "samples", "empty-unreachable"
    bool showsDemo = false;
    std::optional<std::string> notice;
    // The case tables fill these four by position: sign-in hook, restart hook, upgrade hook,
    // trusted hooks. A new flag in between would silently shift the expected values of the rows.
    bool signIn = false, restart = false, upgrade = false, trusted = false;
};

std::string describeClient(const std::shared_ptr<orvel::sync_model::DaemonClient>& client) {
    if (!client) return "none";
    if (const auto socket = std::dynamic_pointer_cast<orvel::sync_model::DaemonSocketClient>(client)) {
        const auto& line = socket->socket();
        return "socket " + line.path() + " " + std::to_string(line.requestTimeout()) +
               (line.accessGate() == OrvelAppMain::accessGate() ? " shared gate" : " other gate");
    }
    // The remaining clients are told apart by behaviour: the call either throws DaemonError,
    // returns no repositories, or returns some. An empty answer and an unreachable daemon
    // therefore give different strings.
    try {
        const auto repos = client->currentRepos();
        std::string ids;
        // Each repository adds its ID, a space, its path and a semicolon, so the text ends in a
        // semicolon and depends on the order in which the client lists them.
        for (const auto& repo : repos) ids += repo.repoID + " " + repo.localPath + ";";
        return repos.empty() ? "empty-reachable" : "samples " + ids;
    } catch (const orvel::sync_model::DaemonError&) {
        return "empty-unreachable";
    }
}

class AppMainFixture : public ::testing::Test {
protected:
    // The hooks in OrvelMenuBarApp are static and survive from one test to the next, so they are
    // cleared before the home is set up. The support folder is made here because sign-in
    // credentials and the folder mode checks both use it.
    void SetUp() override {
        OrvelMenuBarApp::reset();
        home = tree.root() / "home";
        orvel::sync_model::SupportFolder::ensure(home);
    }
    // The queue is drained first: queued repairs can call hooks that capture this fixture, and
    // those must not run once its members are destroyed. The static hooks capture it too and are
    // cleared for the same reason.
    void TearDown() override {
        OrvelAppMain::driveQueue().waitUntilCurrentOperationsFinish();
        OrvelMenuBarApp::reset();
    }

    // The channel is a JSON value rather than a string so that a test can supply the wrong type,
    // such as the number 1. std::nullopt leaves the key out altogether, and groups set to false
    // leaves out both group keys together.
    json::Json info(std::optional<json::Json> channel, bool groups = true) const {
        json::Json values = json::Json::object();
        values["CFBundleIdentifier"] = appBundleID;
        values["CFBundleDisplayName"] = "Quillbank";
        if (channel) values["ORVELUpdateChannel"] = *channel;
        if (groups) {
            values["ORVELControlAppGroup"] = controlGroup;
            values["ORVELAppGroup"] = mainGroup;
        }
        return values;
    }

    fs::path controlContainer() const { return home / "Library/Group Containers" / controlGroup; }

    // Copies the fixture's members as they are at this moment. A test that wants another drive,
    // workspace, host version or set of variables must assign it before calling this; assigning it
    // afterwards does not reach an app already built. The hooks below work differently: they
    // capture the fixture and read its members when they are called.
    OrvelAppMainEnvironment environment(json::Json infoValues) {
        OrvelAppMainEnvironment env;
        env.bundle.bundleURL = "/opt/Quillbank.app";
        env.bundle.info = orvel::platform::bundle::BundleInfo(std::move(infoValues));
        env.roots = orvel::platform::system::SystemRoots(home, tree.root() / "system");
        env.containers = std::make_shared<orvel::platform::bundle::HomeGroupContainers>(env.roots);
        env.environment = variables;
        env.processIdentifier = ::getpid();
        env.workspace = workspace;
        env.hostVersion = std::make_shared<orvel::platform::system::FixedHostPlatformVersion>(hostVersion);
        env.standardError = standardError;
        env.drive = drive;
        env.mainExecutor = mainExecutor;
        env.tasks = tasks;
        env.handleEnrollCallback = [this](const std::string& url) { record("enroll " + url); };
        // The handler is kept in the fixture so that a test can deliver a URL by calling it
        // directly.
        env.installGetURLHandler = [this](std::function<void(const std::string&)> handler) {
            record("url handler installed");
            urlHandler = std::move(handler);
        };
        env.announceRunningInstance = [this] { record("announced"); };
        env.pendingUpgradeRestart = [] { return true; };
        // Hands out the same registration object on every call, so a registration requested
        // through one hook is visible to a later status query.
        env.makeTrustedRegistration = [this] { return registration; };
        env.openTrustedServiceApproval = [this] { record("approval opened"); };
        // Reads the drive member at call time, not the one copied into env above. A test that
        // swaps the recorder must therefore drain the queue first, or the tail of an old repair
        // lands in the new list.
        env.ensureAgents = [this] { drive->add("ensure agents"); };
        env.waitForCompatibleDaemon = [this](double seconds) { drive->add("wait " + std::to_string(seconds)); };
        // Takes a snapshot and returns at once, which lets run() return to the test. The hooks are
        // read here because this is the moment at which the shell would find them.
        env.runShell = [this] {
            shell.ran = true;
            shell.client = describeClient(OrvelMenuBarApp::daemonClient);
            shell.showsDemo = OrvelMenuBarApp::isDemo;
            shell.notice = OrvelMenuBarApp::launchNotice;
            shell.signIn = bool(OrvelMenuBarApp::handleSignInCallback);
            shell.restart = bool(OrvelMenuBarApp::reconcileDrive);
            shell.upgrade = bool(OrvelMenuBarApp::upgradeRestartPending);
            // Each hook counts as 0 or 1, so the sum runs from 0 to 3. Only 0 and 3 are accepted:
            // the three trusted hooks must be installed together or not at all.
            const int trustedHooks = bool(OrvelMenuBarApp::trustedServiceState) +
                                     bool(OrvelMenuBarApp::registerTrustedServices) +
                                     bool(OrvelMenuBarApp::openTrustedServiceApproval);
            EXPECT_TRUE(trustedHooks == 0 || trustedHooks == 3);
            shell.trusted = trustedHooks == 3;
        };
        return env;
    }

    void record(std::string entry) {
        std::lock_guard lock(eventsMutex);
        events.push_back(std::move(entry));
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(eventsMutex);
        return events;
    }
    // Writes the credentials file that makes a start count as signed in. It must be called before
    // the start or restart that is meant to see it.
    void signIn() {
        orvel::test_support::writeFile(
            home / "Library/Application Support/Quillbank/coordinator.env",
            "ORVEL_COORDINATOR_URL=https://coordinator.example\nORVEL_COORDINATOR_TOKEN=t0ken\n");
    }
    // Waits for the queue before reading, since an operation still pending would otherwise be
    // missing from the list. It reads the recorder currently in the fixture, not the one an older
    // app was given.
    std::vector<std::string> queued() {
        OrvelAppMain::driveQueue().waitUntilCurrentOperationsFinish();
        return drive->entries();
    }

    // Declared first among the members and so destroyed last of them, which keeps the folder in
    // place until the members that use its paths are gone.
    orvel::test_support::TempTree tree;
    fs::path home;
    orvel::platform::system::Environment variables;
    // The trusted hooks depend on this version: the release channel table expects them on 15.4 and
    // not on 15.3.
    orvel::platform::system::OperatingSystemVersion hostVersion{15, 4, 0};
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<RecordingDiagnosticSink> standardError = std::make_shared<RecordingDiagnosticSink>();
    std::shared_ptr<RecordingDriveOperations> drive = std::make_shared<RecordingDriveOperations>();
    // Both executors hold their work until a test calls runAll(), which returns the number of
    // pieces run. That makes it visible which executor a step was given to and when.
    std::shared_ptr<orvel::sync_model::ManualMainExecutor> mainExecutor =
        std::make_shared<orvel::sync_model::ManualMainExecutor>();
    std::shared_ptr<orvel::sync_model::ManualExecutor> tasks = std::make_shared<orvel::sync_model::ManualExecutor>();
    std::shared_ptr<FixedRegistration> registration = std::make_shared<FixedRegistration>();
    std::function<void(const std::string&)> urlHandler;
    ShellView shell;
    std::mutex eventsMutex;
    std::vector<std::string> events;
};

// Both notices are compared in full with the launch notice, so a change of wording in the
// application has to be made here as well.
const std::string invalidNotice =
    "This app has an invalid signed release channel. Drive, daemon, and enrollment admission are disabled. "
    "Reinstall a verified Quillbank build.";
const std::string trustedNotice =
    "Trusted preview is waiting for the explicit Compatibility-domain removal and migration receipt. "
    "Compatibility sync and enrollment are disabled; this build will not remove or recreate the domain "
    "automatically.";

}  // namespace app_main_tests

using namespace app_main_tests;

// Walks the release channel values through a full run() and compares what the shell received. The
// channel must match exactly: "Compatibility" with a capital, a number and a missing key all end
// in the invalid notice, an unreachable empty client and no drive work.
TEST_F(AppMainFixture, ReleaseChannelChoosesTheRuntimeAndItsHandOver) {
    struct Case {
        const char* name;
        std::optional<json::Json> channel;
        bool groups;
        orvel::platform::system::OperatingSystemVersion host;
        ShellView expected;
        std::vector<std::string> events;
        std::vector<std::string> queued;
        bool lease;
        // Set as ORVEL_DAEMON_SOCKET for the row. It yields a live socket client even without app
        // groups, but then no lease is taken and no drive work is queued.
        std::optional<std::string> daemonSocket = std::nullopt;
    };
    // Built at run time because the paths lie under the temporary home. The order of the three
    // repositories is part of the expectation.
    const std::string samples = "samples vorne-lome " + (home / "Sites/Vorne-Lome").string() + ";dune-levy " +
                                (home / "Sites/dune-levy").string() + ";orvel " + (home / "Sites/orvel").string() +
                                ";";
    // No credentials are written in this test, so the one row that has both a valid channel and
    // app groups queues "hide" rather than "register". The live rows without groups have no drive
    // domain to describe and queue nothing.
    const Case cases[] = {
        {"live with control container", json::Json("compatibility"), true, {15, 4, 0},
         {true, "socket " + (controlContainer() / "s").string() + " 30.000000 shared gate", false, std::nullopt, true, true, true, false},
         {"announced", "url handler installed"}, {"hide " + std::string(mainGroup)}, true},
        {"live without worker socket", json::Json("compatibility"), false, {15, 4, 0},
         {true, samples, true, std::nullopt, true, true, true, false},
         {"announced", "url handler installed"}, {}, false},
        {"live on a socket named by the environment", json::Json("compatibility"), false, {15, 4, 0},
         {true, "socket /run/worker.sock 30.000000 shared gate", false, std::nullopt, true, true, true, false},
         {"announced", "url handler installed"}, {}, false, "/run/worker.sock"},
        {"case differs", json::Json("Compatibility"), true, {15, 4, 0},
         {true, "empty-unreachable", false, invalidNotice, false, true, false, false}, {}, {}, false},
        {"trusted preview on 15.4", json::Json("trusted-preview"), true, {15, 4, 0},
         {true, "empty-unreachable", false, trustedNotice, false, true, false, true}, {}, {}, false},
        {"trusted preview on 15.3", json::Json("trusted-preview"), true, {15, 3, 0},
         {true, "empty-unreachable", false, trustedNotice, false, true, false, false}, {}, {}, false},
        {"no channel", std::nullopt, true, {15, 4, 0},
         {true, "empty-unreachable", false, invalidNotice, false, true, false, false}, {}, {}, false},
        {"number", json::Json(1), true, {15, 4, 0},
         {true, "empty-unreachable", false, invalidNotice, false, true, false, false}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so everything a previous row filled is cleared or replaced
        // here. All of it has to happen before environment() is called below, because that call
        // copies the members.
        OrvelMenuBarApp::reset();
        shell = {};
        events.clear();
        drive = std::make_shared<RecordingDriveOperations>();
        hostVersion = c.host;
        variables = c.daemonSocket ? orvel::platform::system::Environment{{"ORVEL_DAEMON_SOCKET", *c.daemonSocket}}
                                   : orvel::platform::system::Environment{};
        // Gives the row an empty control container, without a lock file left by the row before.
        fs::remove_all(home / "Library/Group Containers");
        fs::create_directories(controlContainer());

        OrvelAppMain app(environment(info(c.channel, c.groups)));
        app.run();
        EXPECT_TRUE(shell.ran);
        EXPECT_EQ(shell.client, c.expected.client);
        EXPECT_EQ(shell.showsDemo, c.expected.showsDemo);
        EXPECT_EQ(shell.notice, c.expected.notice);
        EXPECT_EQ(shell.signIn, c.expected.signIn);
        EXPECT_EQ(shell.restart, c.expected.restart);
        EXPECT_EQ(shell.upgrade, c.expected.upgrade);
        EXPECT_EQ(shell.trusted, c.expected.trusted);
        EXPECT_EQ(recorded(), c.events);
        EXPECT_EQ(queued(), c.queued);
        // Asked of this app object. The rows after the first expect false although the loop never
        // resets the process's own hostLease().
        EXPECT_EQ(app.holdsHostLease(), c.lease);
        EXPECT_TRUE(standardError->texts().empty());
        // A demonstration runtime's restart hook does nothing.
        OrvelMenuBarApp::reconcileDrive();
        // Rows without a sign-in hook are those with an invalid or trusted channel. queued()
        // drains the queue first, so anything the restart hook had enqueued would show up in the
        // list.
        if (!c.expected.signIn) {
            EXPECT_TRUE(queued().empty());
        }
    }
}

// A live start that meets a held host lease must bring the running instance forward and end
// without showing the shell. The other instance is found by bundle identifier in the list of
// running applications.
TEST_F(AppMainFixture, SecondLiveInstanceActivatesTheFirstAndEndsQuietly) {
    struct Case {
        const char* name;
        bool identifier;
        std::vector<RunningApplication> running;
        std::vector<pid_t> activated;
    };
    // The offsets 7 and 9 only make process IDs that differ from this one. In the first row the
    // list is self, self + 7, self + 9, so the entry for this process is skipped and self + 7
    // alone is activated.
    const pid_t self = ::getpid();
    const Case cases[] = {
        {"first other instance only", true, {{self, appBundleID}, {self + 7, appBundleID}, {self + 9, appBundleID}},
         {self + 7}},
        {"only itself", true, {{self, appBundleID}}, {}},
        {"no bundle identifier", false, {{self + 7, appBundleID}}, {}},
    };
    // The container has to exist before the lease below is taken in it. That lease must stay alive
    // through the whole loop; once released, the app under test would get it and start the shell.
    fs::create_directories(controlContainer());
    // The first instance.
    const auto held = orvel::sync_model::FileProviderLifecycleLease::acquireHostProcessExclusive(controlContainer());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell = {};
        events.clear();
        workspace = std::make_shared<FakeWorkspace>(c.running);
        auto values = info(json::Json("compatibility"));
        if (!c.identifier) values.erase("CFBundleIdentifier");
        // With credentials present a start that went on would queue a "register", so the empty
        // queue checked below really shows that the start stopped early.
        signIn();
        OrvelAppMain app(environment(values));
        app.run();
        EXPECT_FALSE(shell.ran);
        EXPECT_FALSE(app.holdsHostLease());
        std::vector<pid_t> activated;
        for (const auto& [application, options] : workspace->activations()) {
            activated.push_back(application.processIdentifier);
            EXPECT_EQ(options, ActivationOptions::activateAllWindows);
        }
        EXPECT_EQ(activated, c.activated);
        // The workspace is asked for running applications once when there is an identifier.
        // Without one there is nothing to search for, so it is not asked at all.
        EXPECT_EQ(workspace->listedBundles().size(), c.identifier ? 1u : 0u);
        // Nothing of the live runtime: no client, handler, announcement or drive work; no line.
        EXPECT_EQ(OrvelMenuBarApp::daemonClient, nullptr);
        EXPECT_TRUE(recorded().empty());
        EXPECT_TRUE(queued().empty());
        EXPECT_TRUE(standardError->texts().empty());
    }
}

TEST_F(AppMainFixture, LeaseFailureOtherThanContentionWritesItsLine) {
    // A folder holds the lock file's name: the lock file cannot be opened.
    fs::create_directories(controlContainer() / ".quillbank-file-provider-host-process.lock");
    // Opening a folder as the lock file fails with errno 21, EISDIR, which is not contention. Such
    // a failure is written to standard error, unlike the quiet end of a second instance, and no
    // other application is activated.
    OrvelAppMain app(environment(info(json::Json("compatibility"))));
    app.run();
    EXPECT_FALSE(shell.ran);
    // writes() is compared including the trailing newline. The three escaped bytes are the UTF-8
    // form of an em dash.
    EXPECT_EQ(standardError->writes(),
              std::vector<std::string>{"orvel: refused to open shared runtime without exclusive host ownership "
                                       "\xE2\x80\x94 lockFailed(errno: 21)\n"});
    EXPECT_TRUE(workspace->activations().empty());
    EXPECT_TRUE(queued().empty());
}

TEST_F(AppMainFixture, FreshAccountLiveStartMakesTheControlContainerAndHoldsTheLeaseForTheProcess) {
    // Leaves no Group Containers folder at all, so the folder found after the run was made by the
    // start itself.
    fs::remove_all(home / "Library/Group Containers");
    {
        // The inner scope destroys the app before the checks below, which separates the lifetime
        // of the object from that of the lease.
        OrvelAppMain app(environment(info(json::Json("compatibility"))));
        app.run();
        EXPECT_TRUE(shell.ran);
        EXPECT_TRUE(app.holdsHostLease());
    }
    EXPECT_TRUE(standardError->texts().empty());
    EXPECT_TRUE(fs::is_directory(controlContainer()));
    // The entry object is gone; the lease is the process's and still held.
    ASSERT_TRUE(OrvelAppMain::hostLease().has_value());
    try {
        orvel::sync_model::FileProviderLifecycleLease::acquireHostProcessExclusive(controlContainer());
        ADD_FAILURE() << "a second lease was granted while the process holds one";
    } catch (const orvel::sync_model::FileProviderLifecycleLeaseError& error) {
        // A second request is refused even inside the same process, and contention is reported as
        // migrationPending.
        EXPECT_EQ(error.errorCase(), orvel::sync_model::FileProviderLifecycleLeaseError::Case::migrationPending);
    }
}

// A support folder that an earlier build left open to others is closed when
// the application starts, whatever runtime starts, and the line says so.
TEST_F(AppMainFixture, StartClosesASupportFolderOpenToOthers) {
    const fs::path support = home / "Library/Application Support/Quillbank";
    for (const auto& channel : {std::optional<json::Json>(json::Json("compatibility")), std::optional<json::Json>()}) {
        // Reopened on every pass, because the run of the pass before has already narrowed the
        // folder to 0700.
        ASSERT_EQ(::chmod(support.c_str(), 0755), 0);
        standardError->clear();
        OrvelAppMain(environment(info(channel))).run();
        struct stat status {};
        ASSERT_EQ(::stat(support.c_str(), &status), 0);
        // The mask 07777 keeps the set-ID and sticky bits in the comparison, so the mode must be
        // exactly 0700 and not merely have the right owner bits.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(standardError->texts(),
                  std::vector<std::string>{std::string(OrvelAppMain::tightenedSupportFolderLine) + support.string()});
        // Drains the queue, then gives up the process's lease. Without the release, the live start
        // after the loop would meet a held lease on the same container and end as a second
        // instance.
        OrvelAppMain::driveQueue().waitUntilCurrentOperationsFinish();
        OrvelAppMain::hostLease().reset();
        OrvelMenuBarApp::reset();
    }
    // Already its owner's alone: nothing to say.
    standardError->clear();
    OrvelAppMain(environment(info(json::Json("compatibility")))).run();
    EXPECT_TRUE(standardError->texts().empty());
}

// Calls the restart hook the way the shell does, once signed in and once signed out. Only the
// entries added after launch are compared with the table.
TEST_F(AppMainFixture, LiveRestartHookRepairsWhenSignedInAndRecordsSkippedWhenSignedOut) {
    struct Case {
        const char* name;
        bool signedIn;
        std::vector<std::string> queued;
        orvel::sync_model::DomainRegistrationJournal::Outcome last;
    };
    const std::string group = mainGroup;
    const Case cases[] = {
        {"signed in", true, {"repair " + group, "ensure agents", "wait 165.000000"},
         orvel::sync_model::DomainRegistrationJournal::Outcome::succeeded()},
        {"signed out", false, {}, orvel::sync_model::DomainRegistrationJournal::Outcome::skippedSignedOut()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        shell = {};
        // A control container of its own: this process holds the lease of the one before.
        fs::remove_all(home / "Library/Group Containers");
        // The first row leaves its credentials behind, so the file is removed before each row
        // decides whether to write it again.
        fs::remove(home / "Library/Application Support/Quillbank/coordinator.env");
        if (c.signedIn) signIn();
        drive = std::make_shared<RecordingDriveOperations>();
        OrvelAppMain(environment(info(json::Json("compatibility")))).run();
        ASSERT_TRUE(shell.ran);
        // Remembers how much the launch itself queued. Signed in, the launch adds one "register"
        // entry; the restart then adds three, and cutting off the first entry leaves the three
        // that are expected.
        const std::size_t atLaunch = queued().size();
        // The journal is shared by the process, so it is set to a known outcome first. A
        // skippedSignedOut found afterwards can then only come from the hook, and an unchanged
        // succeeded shows that no skip was recorded.
        orvel::sync_model::DomainRegistrationJournal::shared().record(
            orvel::sync_model::DomainRegistrationJournal::Outcome::succeeded());
        // The shell's restart action of an unreachable background sync.
        OrvelMenuBarApp::reconcileDrive();
        auto afterRestart = queued();
        afterRestart.erase(afterRestart.begin(), afterRestart.begin() + static_cast<std::ptrdiff_t>(atLaunch));
        EXPECT_EQ(afterRestart, c.queued);
        EXPECT_EQ(orvel::sync_model::DomainRegistrationJournal::shared().last(), c.last);
    }
}

// The container name comes from the team override if that is not empty, otherwise from the app
// group. Team "ABCDE12345" gives "ABCDE12345.com.vorne.orvel" with or without groups, an empty
// team counts as unset, and with neither source there is no config.
TEST_F(AppMainFixture, DriveDescriptionFromTeamOverrideOrAppGroup) {
    orvel::platform::bundle::ScopedMainBundle product(orvel::platform::bundle::BundleInfo(info(std::nullopt)));
    struct Case {
        std::optional<std::string> team;
        bool groups;
        std::optional<std::string> container;
    };
    const Case cases[] = {
        {"ABCDE12345", true, "ABCDE12345.com.vorne.orvel"},
        {"", true, mainGroup},
        {std::nullopt, true, mainGroup},
        {"", false, std::nullopt},
        {"ABCDE12345", false, "ABCDE12345.com.vorne.orvel"},
    };
    for (const auto& c : cases) {
        variables = c.team ? orvel::platform::system::Environment{{"ORVEL_TEAMID", *c.team}}
                           : orvel::platform::system::Environment{};
        // Only the description is asked for. run() is never called, so no lease is taken and no
        // shell is started.
        const auto config = OrvelAppMain(environment(info(json::Json("compatibility"), c.groups))).launchDomainConfig();
        ASSERT_EQ(config.has_value(), c.container.has_value()) << c.team.value_or("<unset>");
        if (config) {
            EXPECT_EQ(*config, (DomainConfig{"com.vorne.orvel.drive", "Quillbank", *c.container, false}));
        }
    }
}

TEST_F(AppMainFixture, LaunchAndRestartQueueByCredentials) {
    struct Case {
        const char* name;
        // The raw content of the credentials file; std::nullopt means that no file is written.
        std::optional<std::string> credentials;
        std::vector<std::string> launch;
        std::vector<std::string> restart;
    };
    const std::string group = mainGroup;
    // An address without a token, bytes that are not valid UTF-8 and a missing file all count as
    // signed out: launch hides the drive and restart queues nothing. The malformed row gives its
    // length explicitly so that exactly two bytes are written.
    const Case cases[] = {
        {"signed in", "ORVEL_COORDINATOR_URL=https://c.example\nORVEL_COORDINATOR_TOKEN=t\n", {"register " + group},
         {"repair " + group, "ensure agents", "wait 165.000000"}},
        {"token empty", "ORVEL_COORDINATOR_URL=https://c.example\nORVEL_COORDINATOR_TOKEN=\n", {"hide " + group}, {}},
        {"malformed", std::string("\xff\xfe", 2), {"hide " + group}, {}},
        {"no file", std::nullopt, {"hide " + group}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drive = std::make_shared<RecordingDriveOperations>();
        const fs::path file = home / "Library/Application Support/Quillbank/coordinator.env";
        fs::remove(file);
        if (c.credentials) orvel::test_support::writeFile(file, *c.credentials);
        orvel::sync_model::DomainRegistrationJournal::shared().record(
            orvel::sync_model::DomainRegistrationJournal::Outcome::succeeded());

        OrvelAppMain app(environment(info(json::Json("compatibility"))));
        // Called directly instead of through run(), so the launch decision is tested without a
        // lease, a shell or installed hooks.
        app.reconcileDriveAtLaunch();
        EXPECT_EQ(queued(), c.launch);
        // A fresh recorder drops the launch entry. The app above keeps the old recorder, so a
        // second app is built for the restart. queued() has already drained the queue, so no
        // launch entry can land in the new list.
        drive = std::make_shared<RecordingDriveOperations>();
        OrvelAppMain(environment(info(json::Json("compatibility")))).repairDriveIfSignedIn();
        EXPECT_EQ(queued(), c.restart);
        EXPECT_EQ(orvel::sync_model::DomainRegistrationJournal::shared().last(),
                  c.restart.empty() ? orvel::sync_model::DomainRegistrationJournal::Outcome::skippedSignedOut()
                                    : orvel::sync_model::DomainRegistrationJournal::Outcome::succeeded());
    }
}

// Follows work across the two manual executors. URLs are handled on the task executor, and the
// answer to a trusted registration goes from there to the main executor.
TEST_F(AppMainFixture, CallbackUrlsAreHandledOffTheMainThreadAndTrustedRequestsReturnOnIt) {
    fs::create_directories(controlContainer());
    OrvelAppMain app(environment(info(json::Json("compatibility"))));
    app.run();
    ASSERT_TRUE(urlHandler);
    // One URL comes through the installed system handler and one through the shell's sign-in hook.
    // Both become tasks on the same executor, which is why runAll() below counts two and handles
    // them in this order.
    urlHandler("quillbank-auth://callback?code=1");
    OrvelMenuBarApp::handleSignInCallback("quillbank-auth://callback?code=2");
    // Nothing runs on the caller's thread.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"announced", "url handler installed"}));
    EXPECT_EQ(tasks->runAll(), 2u);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"announced", "url handler installed",
                                                    "enroll quillbank-auth://callback?code=1",
                                                    "enroll quillbank-auth://callback?code=2"}));
    EXPECT_TRUE(OrvelMenuBarApp::upgradeRestartPending());

    // Clears the live hooks first, so the trusted ones called below can only come from the second
    // app.
    OrvelMenuBarApp::reset();
    OrvelAppMain(environment(info(json::Json("trusted-preview")))).run();
    EXPECT_EQ(OrvelMenuBarApp::trustedServiceState(), TrustedServiceHostState::notRegistered());
    std::optional<TrustedServiceHostState> answered;
    // The answer needs two steps. Running the tasks performs the registration but leaves answered
    // empty; only running the main executor delivers the state, so the callback does not arrive on
    // the task side.
    OrvelMenuBarApp::registerTrustedServices([&](TrustedServiceHostState state) { answered = state; });
    EXPECT_EQ(tasks->runAll(), 1u);
    EXPECT_FALSE(answered.has_value());
    EXPECT_EQ(mainExecutor->runAll(), 1u);
    EXPECT_EQ(answered, TrustedServiceHostState::enabled());
    OrvelMenuBarApp::openTrustedServiceApproval();
    EXPECT_EQ(recorded().back(), "approval opened");
}

TEST(OrvelAppMainObjects, ProcessWideObjectsAreMadeOnce) {
    EXPECT_EQ(OrvelAppMain::accessGate(), OrvelAppMain::accessGate());
    EXPECT_EQ(&OrvelAppMain::driveQueue(), &OrvelAppMain::driveQueue());
    // Pins the generation name, so changing the constant also needs a deliberate change here.
    EXPECT_EQ(OrvelAppMain::expectedGeneration, "control-plane-gate-v13");
    // The drive queue runs one operation at a time, in order.
    std::mutex mutex;
    // Each operation adds to overlap the number of operations already running when it starts. Run
    // one after another, each adds 0; if a second began while one was still inside, it would add
    // 1.
    std::vector<int> order;
    int running = 0, overlap = 0;
    for (int i = 0; i < 5; ++i) {
        // The locals are captured by reference and i by value. The wait after the loop must
        // therefore finish before the test returns, and i keeps the number of its own round.
        OrvelAppMain::driveQueue().enqueue([&, i] {
            {
                std::lock_guard lock(mutex);
                overlap += running++;
            }
            // Yields with the lock released, giving an overlapping operation a chance to start and
            // be counted.
            std::this_thread::yield();
            std::lock_guard lock(mutex);
            --running;
            order.push_back(i);
        });
    }
    OrvelAppMain::driveQueue().waitUntilCurrentOperationsFinish();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(overlap, 0);
}

// Storing a driver returns the one it replaces and does not cancel it, so dealing with the old
// driver is left to the caller. Clearing cancels only the driver currently held.
TEST(RefreshDriverSlotTest, StoringReplacesAndClearingCancels) {
    struct Counting final : RefreshDriver {
        int cancels = 0;
        void cancel() override { ++cancels; }
    };
    RefreshDriverSlot slot;
    auto first = std::make_shared<Counting>();
    auto second = std::make_shared<Counting>();
    EXPECT_EQ(slot.store(first), nullptr);
    EXPECT_EQ(slot.store(second), first);
    slot.cancelAndClear();
    EXPECT_EQ(second->cancels, 1);
    EXPECT_EQ(first->cancels, 0);
    EXPECT_EQ(slot.current(), nullptr);
    // The slot is empty by now, so clearing it again must do nothing and the count stays at 1.
    slot.cancelAndClear();
    EXPECT_EQ(second->cancels, 1);
}
