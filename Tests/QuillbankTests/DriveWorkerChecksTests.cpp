/*
 * Drives the worker checks through an environment of callbacks, with a manual clock so that waits
 * of up to 165 seconds take no real time. The fixture holds scripted answers and logs of what was
 * asked; checks() builds a new object over that state, so a test sets the answers, calls one
 * check, then compares requests, sleeps, deadlines and log lines. The tests cover the preflight
 * and its retry timing, the wait for a compatible daemon, the verdict and preparation for a
 * retained helper, and the decision to repair a domain. The marker and alias tests mostly use real
 * files in a temporary tree, so there the order of cases matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRuntimeInfo.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/System/BootSessionSource.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/DriveGenerationMarker.hpp"
#include "Quillbank/DriveWorkerChecks.hpp"
#include "TestSupport/RecordingClock.hpp"

using namespace orvel::quillbank;
using orvel::sync_model::DaemonRuntimeInfo;
using orvel::sync_model::DomainConfig;
using orvel::sync_model::FileProviderIdentityMigration;
using orvel::sync_model::RepoStatus;
using Error = IdentityMigrationPreflightError;
namespace fs = std::filesystem;

namespace drive_worker_checks_tests {

// The id appears in expected error texts, such as "managed repository r1 is offline", so changing
// it breaks those comparisons. The state defaults to live, which the preflight requires of the
// drive root.
RepoStatus project(const std::string& localPath,
                   orvel::sync_model::RepoSyncState state = orvel::sync_model::RepoSyncState::live()) {
    RepoStatus repo;
    repo.repoID = "r1";
    repo.name = "Drive";
    repo.localPath = localPath;
    repo.state = state;
    return repo;
}

// A user's machine for the worker checks: a home folder, the control and
// main app-group containers, a worker socket path nobody listens at, the
// recording manual clock, and every collaborator scripted and recorded.
struct WorkerChecksFixture : ::testing::Test {
    // Declared before the paths below because members are initialised in declaration order and
    // each path is built from it.
    orvel::test_support::TempTree temp;
    fs::path home = temp / "home";
    fs::path control = temp / "control";
    fs::path group = temp / "group";
    // Shared with the checks and, in the repair test, with the identity migration. Its uptime
    // carries on from one case to the next, so tests with several waits measure from a saved
    // start.
    std::shared_ptr<orvel::test_support::RecordingClock> clock =
        std::make_shared<orvel::test_support::RecordingClock>();
    std::shared_ptr<RecordingDiagnosticSink> standardError = std::make_shared<RecordingDiagnosticSink>();
    // When false, the socket lookup yields no path, which the preflight reports as
    // noAppGroupSocket.
    bool hasSocket = true;

    // The worker: each request is recorded as its name, the uptime (ms) and
    // its time-out; the scripted answers throw or reply.
    struct Request {
        std::string name;
        // Uptime when the request was made, taken before the scripted answer can advance the
        // clock.
        std::int64_t atMillis;
        // In seconds, unlike the field above.
        double timeout;
    };
    // Grows over all checks() objects of a test; cases that compare it start by clearing it, while
    // some cancellation conditions rely on what is left in it.
    std::vector<Request> requests;
    // The protocol and helper version that pass the runtime check. PreflightCases shows that
    // version 14 and a different protocol are both refused.
    std::function<DaemonRuntimeInfo()> runtime = [] {
        return DaemonRuntimeInfo{std::string(DaemonRuntimeInfo::currentProtocol), 15};
    };
    // One live project at the drive root under the home folder, which is what the managed-root
    // check accepts.
    std::function<std::vector<RepoStatus>()> repos = [this] {
        return std::vector<RepoStatus>{project((home / "Library/Application Support/Quillbank/Drive").string())};
    };
    std::function<void()> enumerate = [] {};

    int watchdogRetirements = 0;
    // One entry for each verification attempt: the absolute deadline in seconds of uptime, not the
    // time remaining. Retries within one wait therefore repeat the same number.
    std::vector<double> verificationDeadlines;
    std::function<void()> verify = [] {};
    // Chooses the length of the compatibility wait in checkRetainedHelper: 165 seconds when true,
    // 8 when false.
    bool admitExact = false;
    // One entry for each agent reload, true if the agents lock was held while the reload ran. An
    // empty list means that no reload took place.
    std::vector<bool> ensureAgentsHeldLock;
    std::set<std::string> registered = {std::string(DomainConfig::driveIdentifier)};
    // Left empty, it means not cancelled. Tests set a condition on the logs above, so that
    // cancellation arrives after a known number of attempts.
    std::function<bool()> cancelled;

    // Creates the three folders but nothing at the socket path, so a real connection to it fails.
    WorkerChecksFixture() {
        fs::create_directories(home);
        fs::create_directories(control);
        fs::create_directories(group);
    }

    // The callbacks capture the fixture and not its present values, so a test can change an answer
    // between calls, or even during one. The result must not outlive the fixture. The marker
    // reader keeps its default, so these checks read the marker file on disk.
    DriveWorkerChecks checks() {
        DriveWorkerChecksEnvironment env;
        env.home = home;
        env.workerSocketURL = [this]() -> std::optional<fs::path> {
            return hasSocket ? std::optional(temp / "s") : std::nullopt;
        };
        env.controlContainerURL = [this]() -> std::optional<fs::path> { return control; };
        env.appGroupContainerURL = [this]() -> std::optional<fs::path> { return group; };
        env.clock = clock;
        env.worker.runtimeInfo = [this](const std::string&, double timeout) {
            // Logged before the scripted answer runs, so a request that throws is still counted
            // and the answer can read its own time-out from requests.back().
            requests.push_back({"runtime.info", clock->monotonicMillis(), timeout});
            return runtime();
        };
        env.worker.currentRepos = [this](const std::string&, double timeout) {
            requests.push_back({"sync.status", clock->monotonicMillis(), timeout});
            return repos();
        };
        env.worker.enumerateRoot = [this](const std::string&, double timeout) {
            requests.push_back({"content.enumerate", clock->monotonicMillis(), timeout});
            enumerate();
        };
        // Calling an empty std::function throws std::bad_function_call, so the condition is tested
        // for being set first.
        env.isCancelled = [this] { return cancelled && cancelled(); };
        env.retireWatchdog = [this] { ++watchdogRetirements; };
        env.verifyLoadedHelper = [this](double deadline) {
            // Logged before verify() runs, so failed attempts count too.
            verificationDeadlines.push_back(deadline);
            verify();
        };
        env.admitExactLoadedRouting = [this] { return admitExact; };
        env.ensureAgentsLocked = [this] {
            // Probed from another thread: try_lock on a mutex the calling
            // thread may hold is undefined.
            const bool free = std::async(std::launch::async, [] {
                                  const bool acquired = DaemonService::agentsLock().try_lock();
                                  // The probing thread must release the mutex itself, as only the
                                  // owner may unlock it; otherwise the lock would stay taken after
                                  // the probe.
                                  if (acquired) DaemonService::agentsLock().unlock();
                                  return acquired;
                              }).get();
            // If the caller holds the lock, the probe's try_lock fails, free is false and true is
            // recorded. The get() above waits for the probe, so the answer describes the moment of
            // the reload.
            ensureAgentsHeldLock.push_back(!free);
        };
        env.registeredIdentifiers = [this] { return registered; };
        env.standardError = standardError;
        return DriveWorkerChecks(std::move(env));
    }

    std::vector<std::string> requestNames() const {
        std::vector<std::string> names;
        for (const auto& request : requests) names.push_back(request.name);
        return names;
    }
};

// Runs the body and returns the preflight error it throws, so that a test can compare case,
// payload or text. Another exception type, such as DriveWaitCancelled, is not caught here and
// fails the test by escaping.
template <class Body>
Error preflightError(Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    }
    // FAIL() contains a plain return and cannot be used in a function that returns a value.
    // ADD_FAILURE() records the failure and carries on, so some error still has to be returned.
    ADD_FAILURE() << "no IdentityMigrationPreflightError";
    return Error::noAppGroupSocket();
}

// The payload is put between quotes without escaping, so nested errors read like
// timedOut("timedOut("...")"). Later tests compare such texts exactly. A case without payload has
// neither brackets nor quotes.
TEST(IdentityMigrationPreflightErrorTest, DefaultTextIsCaseNameAndQuotedPayload) {
    EXPECT_STREQ(Error::incompatibleRuntime("quillbank-file-provider-v10/14").what(),
                 "incompatibleRuntime(\"quillbank-file-provider-v10/14\")");
    EXPECT_STREQ(Error::invalidManagedRoot("no managed repositories").what(),
                 "invalidManagedRoot(\"no managed repositories\")");
    EXPECT_STREQ(Error::timedOut("daemon did not become ready").what(), "timedOut(\"daemon did not become ready\")");
    EXPECT_STREQ(Error::noAppGroupSocket().what(), "noAppGroupSocket");
}

TEST_F(WorkerChecksFixture, PreflightAgainstADownWorkerTriesOnceASecondUntilSevenSeconds) {
    // The real socket clients, against a socket nobody serves.
    const auto real = WorkerProbe::overSocket();
    std::string lastConnectionError;
    DriveWorkerChecksEnvironment down;
    down.home = home;
    down.workerSocketURL = [this]() -> std::optional<fs::path> { return temp / "s"; };
    down.clock = clock;
    // Wraps the real client to log each attempt and keep the text of its failure. The exception is
    // passed on unchanged, because the preflight puts the last one's text into its timedOut
    // payload.
    down.worker.runtimeInfo = [&](const std::string& path, double timeout) {
        requests.push_back({"runtime.info", clock->monotonicMillis(), timeout});
        try {
            return real.runtimeInfo(path, timeout);
        } catch (const std::exception& error) {
            lastConnectionError = error.what();
            throw;
        }
    };
    down.retireWatchdog = [this] { ++watchdogRetirements; };
    down.standardError = standardError;

    const auto error = preflightError([&] { DriveWorkerChecks(down).identityMigrationPreflight(true, 7); });
    EXPECT_EQ(error.errorCase(), Error::Case::timedOut);
    ASSERT_FALSE(lastConnectionError.empty());
    EXPECT_EQ(error.payload(), lastConnectionError);
    // Attempts start at 0, 1, 2, 3, 4, 5 and 6 seconds. The sleep after the seventh reaches the
    // deadline at 7, so there is no eighth. A refused connection takes no time on the manual
    // clock.
    ASSERT_EQ(requests.size(), 7u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].atMillis, static_cast<std::int64_t>(i) * 1000);
        EXPECT_LE(requests[i].timeout, 2.0);
    }
    EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::milliseconds>(7, std::chrono::milliseconds(1000)));
    EXPECT_EQ(clock->monotonicMillis(), 7000);
    // The watchdog is retired only after a preflight that passes, so a worker that is down must
    // leave it in place.
    EXPECT_EQ(watchdogRetirements, 0);
    // min(2 s, what is left): the last attempt, one second before the
    // deadline, gets one second.
    std::vector<double> timeouts;
    for (const auto& request : requests) timeouts.push_back(request.timeout);
    EXPECT_EQ(timeouts, (std::vector<double>{2, 2, 2, 2, 2, 2, 1}));
}

// Time spent inside a request counts against the same deadline as the sleeps. In the first case
// the runtime request at 6 seconds gets the last second and answers at 7, so no project request
// follows and the deadline error is the one reported. In the third, the listing itself times out
// at 7, so its own text is reported.
TEST_F(WorkerChecksFixture, RequestsThatUseUpTheTimeLeaveNoneForTheNextStep) {
    // One request is slow: the clock moves by its whole time-out before it
    // answers (or times out). The listing is always refused, so attempts go
    // on until the deadline.
    struct Case {
        const char* name;
        bool requireRuntime;
        std::string slowRequest;
        bool slowAnswers;
        // For example, "sync.status@2/2" was sent 2 seconds after the start with a time-out of 2
        // seconds. Near the deadline the second number shrinks to 1.
        std::vector<std::string> requests;  // name@seconds/time-out
        std::string error;
    };
    const std::vector<Case> cases = {
        {"runtime answers as its time-out ends", true, "runtime.info", true,
         {"runtime.info@0/2", "sync.status@2/2", "content.enumerate@2/2", "runtime.info@3/2", "sync.status@5/2",
          "content.enumerate@5/2", "runtime.info@6/1"},
         R"x(timedOut("timedOut("monotonic preflight deadline reached")"))x"},
        {"projects answer as their time-out ends", false, "sync.status", true,
         {"sync.status@0/2", "content.enumerate@2/2", "sync.status@3/2", "content.enumerate@5/2", "sync.status@6/1"},
         R"x(timedOut("timedOut("monotonic preflight deadline reached")"))x"},
        {"listing hangs until its time-out", false, "content.enumerate", false,
         {"sync.status@0/2", "content.enumerate@0/2", "sync.status@3/2", "content.enumerate@3/2", "sync.status@6/1",
          "content.enumerate@6/1"},
         R"x(timedOut("content.enumerate timed out"))x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        const auto start = clock->monotonicMillis();
        // True when the last request was the slow one.
        const auto takeTime = [&](const std::string& name) {
            // Requests other than the slow one answer without moving the clock, which is why a
            // project request and a listing can share the same second.
            if (c.slowRequest != name) return false;
            // The checks logged this request just before calling the answer, so back() is the
            // current one and its time-out is exactly what the preflight granted. Seconds become
            // milliseconds here.
            clock->advance(std::chrono::milliseconds(static_cast<std::int64_t>(requests.back().timeout * 1000)));
            if (!c.slowAnswers) throw std::runtime_error(name + " timed out");
            return true;
        };
        runtime = [&] {
            takeTime("runtime.info");
            return DaemonRuntimeInfo{std::string(DaemonRuntimeInfo::currentProtocol), 15};
        };
        repos = [&] {
            takeTime("sync.status");
            return std::vector<RepoStatus>{project((home / "Library/Application Support/Quillbank/Drive").string())};
        };
        enumerate = [&] {
            takeTime("content.enumerate");
            // Refusing the listing keeps an attempt from succeeding even when the slow request did
            // answer, so the loop runs to the deadline.
            throw std::runtime_error("listing refused");
        };
        EXPECT_EQ(std::string(preflightError([&] { checks().identityMigrationPreflight(c.requireRuntime, 7); }).what()),
                  c.error);
        std::vector<std::string> seen;
        for (const auto& request : requests) {
            std::ostringstream line;
            // Times are relative to the start of the case, because the clock has already moved on
            // by 7 seconds for each earlier case.
            line << request.name << "@" << (request.atMillis - start) / 1000 << "/" << request.timeout;
            seen.push_back(line.str());
        }
        EXPECT_EQ(seen, c.requests);
        // Seven seconds exactly: a request gets no more than the time left, and no further sleep
        // is added once the deadline is reached.
        EXPECT_EQ(clock->monotonicMillis() - start, 7000);
    }
}

// Each step of an attempt runs only if the one before it passed: runtime when required, then
// projects, then the listing. A failing step ends the attempt, and the attempt is repeated until
// the deadline, even for a wrong version that gives the same answer each time. The watchdog is
// retired once, and only where the runtime check was required and the whole attempt passed.
TEST_F(WorkerChecksFixture, PreflightCases) {
    struct Case {
        const char* name;
        bool requireRuntime;
        std::function<void()> arrange;
        std::optional<std::string> error;  // the default text; none: success
        // The requests expected at the start of the log. A failing preflight repeats them, so the
        // rest is cut off before the comparison.
        std::vector<std::string> firstAttempt;
        int retirements;
    };
    const std::string driveRoot = (home / "Library/Application Support/Quillbank/Drive").string();
    const std::vector<Case> cases = {
        {"compatible worker with runtime check", true, [] {}, std::nullopt,
         {"runtime.info", "sync.status", "content.enumerate"}, 1},
        {"compatible worker without runtime check", false, [] {}, std::nullopt, {"sync.status", "content.enumerate"}, 0},
        {"older helper version", true,
         [&] { runtime = [] { return DaemonRuntimeInfo{"quillbank-file-provider-v10", 14}; }; },
         R"x(timedOut("incompatibleRuntime("quillbank-file-provider-v10/14")"))x", {"runtime.info"}, 0},
        {"other protocol", true, [&] { runtime = [] { return DaemonRuntimeInfo{"quillbank-file-provider-v9", 15}; }; },
         R"x(timedOut("incompatibleRuntime("quillbank-file-provider-v9/15")"))x", {"runtime.info"}, 0},
        {"runtime not asked when not required", false,
         [&] { runtime = [] { return DaemonRuntimeInfo{"other", 1}; }; }, std::nullopt,
         {"sync.status", "content.enumerate"}, 0},
        {"no projects", true, [&] { repos = [] { return std::vector<RepoStatus>{}; }; },
         R"x(timedOut("invalidManagedRoot("no managed repositories")"))x",
         {"runtime.info", "sync.status"}, 0},
        {"drive root not live", false,
         [&] {
             repos = [=] {
                 return std::vector<RepoStatus>{
                     project(driveRoot, orvel::sync_model::RepoSyncState::offline())};
             };
         },
         R"x(timedOut("invalidManagedRoot("managed repository r1 is offline")"))x", {"sync.status"}, 0},
        {"listing fails", false, [&] { enumerate = [] { throw std::runtime_error("listing refused"); }; },
         "timedOut(\"listing refused\")", {"sync.status", "content.enumerate"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        watchdogRetirements = 0;
        // All three answers go back to passing ones before arrange() replaces one of them, so a
        // case fails for its own reason and not for that of the case before.
        runtime = [] { return DaemonRuntimeInfo{std::string(DaemonRuntimeInfo::currentProtocol), 15}; };
        repos = [=] { return std::vector<RepoStatus>{project(driveRoot)}; };
        enumerate = [] {};
        c.arrange();
        const auto start = clock->monotonicMillis();
        if (c.error) {
            EXPECT_EQ(std::string(preflightError([&] { checks().identityMigrationPreflight(c.requireRuntime, 7); }).what()),
                      *c.error);
            // Retried until the deadline.
            EXPECT_EQ(clock->monotonicMillis() - start, 7000);
        } else {
            checks().identityMigrationPreflight(c.requireRuntime, 7);
            // A first attempt that passes returns without sleeping.
            EXPECT_EQ(clock->monotonicMillis(), start);
        }
        auto names = requestNames();
        // With fewer requests than expected nothing is cut, and the comparison below then fails on
        // the length.
        names.resize(std::min(names.size(), c.firstAttempt.size()));
        EXPECT_EQ(names, c.firstAttempt);
        EXPECT_EQ(watchdogRetirements, c.retirements);
    }
}

// The missing socket is found before the time-out matters, and a time-out of zero ends the call
// before the first attempt. The two waits have different texts for a deadline that passed with no
// attempt made, as there is no earlier error to quote.
TEST_F(WorkerChecksFixture, PreflightWithoutSocketOrTimeFailsAtOnce) {
    hasSocket = false;
    EXPECT_EQ(preflightError([&] { checks().identityMigrationPreflight(true, 7); }), Error::noAppGroupSocket());
    hasSocket = true;
    EXPECT_EQ(preflightError([&] { checks().identityMigrationPreflight(true, 0); }),
              Error::timedOut("daemon did not become ready"));
    EXPECT_EQ(preflightError([&] { checks().waitForCompatibleDaemon(0); }),
              Error::timedOut("daemon did not become compatible"));
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(verificationDeadlines.empty());
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(WorkerChecksFixture, CancelledWaitEndsWithCancellationNotTimeOut) {
    enumerate = [] { throw std::runtime_error("not yet"); };
    // Without the runtime check an attempt makes two requests, so this turns true after the third
    // attempt, long before the 165 seconds are over.
    cancelled = [this] { return requests.size() >= 6; };
    EXPECT_THROW(checks().identityMigrationPreflight(false, 165), DriveWaitCancelled);
    verify = [] { throw std::runtime_error("not loaded"); };
    // Turns true once the second verification has been logged. The wait must then report
    // cancellation and not the "not loaded" error that its attempts met.
    cancelled = [this] { return verificationDeadlines.size() >= 2; };
    EXPECT_THROW(checks().waitForCompatibleDaemon(165), DriveWaitCancelled);
}

TEST_F(WorkerChecksFixture, CompatibilityWaitRetriesVerificationUntilItPasses) {
    int failures = 3;
    verify = [&] {
        // Throws while the counter reads 3, 2 and 1, and passes at 0, so the fourth attempt
        // succeeds.
        if (failures-- > 0) throw std::runtime_error("worker still starting");
    };
    checks().waitForCompatibleDaemon(8);
    // Uptime starts at 0, so the deadline is 8.0. It is fixed once for the wait and handed
    // unchanged to all four attempts, with one second of sleep between them.
    EXPECT_EQ(verificationDeadlines, std::vector<double>(4, 8.0));
    EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));

    verify = [] { throw std::runtime_error("worker never answers"); };
    EXPECT_EQ(preflightError([&] { checks().waitForCompatibleDaemon(8); }), Error::timedOut("worker never answers"));
}

// An unregistered drive domain gives a verdict without any verification. Otherwise the wait's
// outcome decides: passing means compatible, and failing means replacement with the reason written
// to standard error.
TEST_F(WorkerChecksFixture, RetainedHelperVerdicts) {
    struct Case {
        const char* name;
        bool registeredDrive;
        bool admitted;
        bool verifies;
        RetainedHelperVerdict verdict;
        // Relative to the start of the check; the logged deadline is this plus the uptime at that
        // moment.
        double timeout;  // of the compatibility wait; 0: none
    };
    const std::vector<Case> cases = {
        {"domain absent", false, true, true, RetainedHelperVerdict::domainAbsent, 0},
        {"exact agents, compatible", true, true, true, RetainedHelperVerdict::compatible, 165},
        {"other agents, compatible", true, false, true, RetainedHelperVerdict::compatible, 8},
        {"incompatible", true, false, false, RetainedHelperVerdict::requiresSafeReplacement, 8},
    };
    const auto config = DomainConfig::quillbankWithTeamID("5RVD8K2LQT");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The other identifier shows that the lookup is for the drive domain and not for a list
        // that has any entry.
        registered = c.registeredDrive ? std::set<std::string>{config.identifier} : std::set<std::string>{"other"};
        admitExact = c.admitted;
        verify = c.verifies ? std::function<void()>([] {}) : [] { throw std::runtime_error("helper 14"); };
        verificationDeadlines.clear();
        standardError->clear();
        // Read anew for each case, since a failing wait moves the clock.
        const double now = static_cast<double>(clock->monotonicMillis()) / 1000.0;
        EXPECT_EQ(checks().checkRetainedHelper(config), c.verdict);
        if (c.timeout == 0) {
            EXPECT_TRUE(verificationDeadlines.empty());
        } else {
            ASSERT_FALSE(verificationDeadlines.empty());
            EXPECT_EQ(verificationDeadlines.front(), now + c.timeout);
        }
        if (c.verdict == RetainedHelperVerdict::requiresSafeReplacement) {
            // The logged reason is the error's default text, here timedOut around the last
            // verification failure.
            EXPECT_EQ(standardError->texts(),
                      std::vector<std::string>{"retained drive helper requires safe replacement \xE2\x80\x94 "
                                               "timedOut(\"helper 14\")"});
        } else {
            EXPECT_TRUE(standardError->texts().empty());
        }
    }
    registered.clear();
    EXPECT_THROW(([&] {
                     DriveWorkerChecksEnvironment failing;
                     // A failure to list the domains must reach the caller. Treating it as an
                     // absent domain would give a verdict that nothing supports.
                     failing.registeredIdentifiers = []() -> std::set<std::string> {
                         throw std::runtime_error("listing failed");
                     };
                     DriveWorkerChecks(std::move(failing)).checkRetainedHelper(config);
                 }()),
                 std::runtime_error);
}

// Here a cancelled wait does not escape as DriveWaitCancelled, as it does from
// waitForCompatibleDaemon. checkRetainedHelper turns it into the same verdict as a time-out, and
// only the logged reason differs.
TEST_F(WorkerChecksFixture, AnyFailedCompatibilityWaitRequiresSafeReplacement) {
    struct Case {
        const char* name;
        std::function<bool()> cancelledWhen;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"timed out", [] { return false; },
         "retained drive helper requires safe replacement \xE2\x80\x94 timedOut(\"helper 14\")"},
        {"task cancelled", [this] { return !verificationDeadlines.empty(); },
         "retained drive helper requires safe replacement \xE2\x80\x94 cancelled"},
    };
    const auto config = DomainConfig::quillbankWithTeamID("5RVD8K2LQT");
    registered = {config.identifier};
    verify = [] { throw std::runtime_error("helper 14"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standardError->clear();
        verificationDeadlines.clear();
        cancelled = c.cancelledWhen;
        std::optional<RetainedHelperVerdict> verdict;
        // The assignment sits inside the macro so that the verdict can be compared below. If the
        // call throws, verdict stays empty and that comparison fails as well.
        EXPECT_NO_THROW(verdict = checks().checkRetainedHelper(config));
        EXPECT_EQ(verdict, RetainedHelperVerdict::requiresSafeReplacement);
        EXPECT_EQ(standardError->texts(), std::vector<std::string>{c.line});
    }
}

// Cancellation of the first preflight does not skip the reload once the reboot has happened: the
// agents are reloaded and the reason is logged before the second preflight is cancelled in turn.
// Before the reboot, the cancellation goes straight to the caller.
TEST_F(WorkerChecksFixture, CancelledPreparationReloadsTheAgentsOnlyAfterTheReboot) {
    struct Case {
        bool afterReboot;
        std::vector<bool> reloads;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {false, {}, {}},
        {true, {true},
         {"retained pre-v10 helper failed after the required reboot; reloading its LaunchAgent before domain "
          "replacement \xE2\x80\x94 cancelled"}},
    };
    enumerate = [] { throw std::runtime_error("enumerate failed"); };
    // The request log is not cleared between the cases, so the first is cancelled after its first
    // request while the second is cancelled from the start.
    cancelled = [this] { return !requests.empty(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.afterReboot);
        ensureAgentsHeldLock.clear();
        standardError->clear();
        // The long preflight after the reload is cancelled as well.
        EXPECT_THROW(checks().prepareRetainedHelper(c.afterReboot), DriveWaitCancelled);
        EXPECT_EQ(ensureAgentsHeldLock, c.reloads);
        EXPECT_EQ(standardError->texts(), c.lines);
    }
}

TEST_F(WorkerChecksFixture, PreparingARetainedHelper) {
    // Succeeds at once: nothing else happens.
    checks().prepareRetainedHelper(true);
    EXPECT_TRUE(ensureAgentsHeldLock.empty());

    // Down before the reboot: the preflight's error, no reload.
    enumerate = [] { throw std::runtime_error("enumerate failed"); };
    EXPECT_EQ(preflightError([&] { checks().prepareRetainedHelper(false); }), Error::timedOut("enumerate failed"));
    EXPECT_TRUE(ensureAgentsHeldLock.empty());
    EXPECT_TRUE(standardError->texts().empty());

    // Down after the reboot: logged, agents reloaded under the lock, then the
    // long preflight, which here succeeds once the agents are back.
    const auto reloadStart = clock->monotonicMillis();
    enumerate = [&] {
        // Ties the worker's recovery to the reload: the listing fails until ensureAgentsLocked has
        // run once, then passes.
        if (ensureAgentsHeldLock.empty()) throw std::runtime_error("enumerate failed");
    };
    checks().prepareRetainedHelper(true);
    EXPECT_EQ(ensureAgentsHeldLock, std::vector<bool>{true});
    EXPECT_EQ(standardError->texts(),
              std::vector<std::string>{"retained pre-v10 helper failed after the required reboot; reloading its "
                                       "LaunchAgent before domain replacement \xE2\x80\x94 timedOut(\"enumerate failed\")"});
    // The first preflight uses up its 7 seconds; the one after the reload passes at once and adds
    // nothing.
    EXPECT_EQ(clock->monotonicMillis() - reloadStart, 7000);

    // Still down after the reload: the long preflight's error after 165 s.
    enumerate = [] { throw std::runtime_error("still down"); };
    const auto longStart = clock->monotonicMillis();
    EXPECT_EQ(preflightError([&] { checks().prepareRetainedHelper(true); }), Error::timedOut("still down"));
    // 7 seconds for the first preflight plus 165 for the one after the reload, 172000 ms in all.
    EXPECT_EQ(clock->monotonicMillis() - longStart, (7 + 165) * 1000);
}

// The cases share one set of files and run in order, so each starts from what the last one left.
// Repair is avoided only when the marker text, the epoch in the control folder and the alias store
// all agree with the caller's runtime identity.
TEST_F(WorkerChecksFixture, RepairIsNeededUnlessMarkerControlStateAndAliasesAreCurrent) {
    orvel::sync_model::IdentityMigrationEnvironment identity{
        std::make_shared<orvel::platform::crypto::SeededRandomSource>(3), clock,
        std::make_shared<orvel::platform::system::FixedBootSessionSource>("boot"),
        home / "Library/Application Support/Quillbank", group, orvel::sync_model::DurableFileManager()};
    // Deactivating returns the epoch that is then activated, so the control folder holds a current
    // state for exactly this value. Cases passing another identity must therefore need repair.
    const auto epoch = FileProviderIdentityMigration::deactivate(control, identity);
    FileProviderIdentityMigration::activate(epoch, control, identity);
    const auto marker = DriveGenerationMarker::path(home);
    const auto aliases = group / ".quillbank-file-provider-callback-aliases.json";

    const auto writeMarker = [&](const std::string& bytes) {
        fs::create_directories(marker.parent_path());
        // Removing the old entry makes the write create a plain file, where opening a leftover
        // symbolic link would write to its target.
        fs::remove(marker);
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the check reads it.
        std::ofstream(marker, std::ios::binary) << bytes;
    };
    struct Case {
        const char* name;
        std::optional<std::string> runtimeIdentity;
        std::function<void()> arrange;
        bool needsRepair;
    };
    const std::vector<Case> cases = {
        {"current", epoch, [&] { writeMarker("control-plane-gate-v13"); }, false},
        {"trailing newline counts as current", epoch, [&] { writeMarker("control-plane-gate-v13\n"); }, false},
        {"surrounding white space", epoch, [&] { writeMarker(" \tcontrol-plane-gate-v13\r\n\n"); }, false},
        {"marker absent", epoch, [&] { fs::remove(marker); }, true},
        {"earlier generation", epoch, [&] { writeMarker("control-plane-gate-v12"); }, true},
        {"not UTF-8", epoch, [&] { writeMarker("control-plane-gate-v13\xFF"); }, true},
        {"larger than the read limit", epoch,
         [&] { writeMarker("control-plane-gate-v13" + std::string(DriveGenerationMarker::readLimit, ' ')); }, true},
        {"symbolic link to a current marker", epoch,
         [&] {
             // Makes sure that the parent folder exists. The file is then replaced by a link whose
             // target has the right content, so only the link itself can cause the repair.
             writeMarker("x");
             fs::remove(marker);
             std::ofstream(temp / "elsewhere") << "control-plane-gate-v13";
             fs::create_symlink(temp / "elsewhere", marker);
         },
         true},
        {"directory in its place", epoch,
         [&] {
             // Removes the link left by the case before, not its target, so that a folder can take
             // its place.
             fs::remove(marker);
             fs::create_directories(marker);
         },
         true},
        {"runtime identity empty", std::string(),
         [&] {
             // Clears the folder of the last case and restores a current marker. This case and the
             // next two then differ from the passing ones only in the runtime identity.
             fs::remove_all(marker);
             writeMarker("control-plane-gate-v13");
         },
         true},
        {"runtime identity absent", std::nullopt, [] {}, true},
        {"other runtime identity", std::string("other-epoch"), [] {}, true},
        {"alias store unreadable", epoch, [&] { std::ofstream(aliases) << "{not json"; }, true},
        {"alias store removed again", epoch, [&] { fs::remove(aliases); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(checks().domainNeedsRepair(c.runtimeIdentity), c.needsRepair);
    }
}

TEST_F(WorkerChecksFixture, WithoutRuntimeIdentityTheMarkerIsNotEvenRead) {
    struct Case {
        const char* name;
        std::optional<std::string> runtimeIdentity;
        int markerReads;
    };
    const std::vector<Case> cases = {
        {"runtime identity absent", std::nullopt, 0},
        {"runtime identity empty", std::string(), 0},
        {"some runtime identity", std::string("epoch"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        DriveWorkerChecksEnvironment counting;
        counting.home = home;
        counting.controlContainerURL = [this]() -> std::optional<fs::path> { return control; };
        counting.appGroupContainerURL = [this]() -> std::optional<fs::path> { return group; };
        // Replaces the file read with a counter that reports the current generation, so the marker
        // cannot be the reason for repair. The last case still needs repair because no epoch was
        // activated in this test's control folder.
        counting.readGenerationMarker = [&](const fs::path& markerHome) -> std::optional<std::string> {
            ++reads;
            EXPECT_EQ(markerHome, home);
            return std::string(FileProviderIdentityMigration::currentGeneration);
        };
        EXPECT_TRUE(DriveWorkerChecks(std::move(counting)).domainNeedsRepair(c.runtimeIdentity));
        // A missing or empty identity settles the answer before the marker is looked at; any other
        // text leads to exactly one read.
        EXPECT_EQ(reads, c.markerReads);
    }
}

// Opening a FIFO for reading normally blocks until a writer appears, which would hang the check.
// The read has to return without a value instead, and the domain then needs repair.
TEST_F(WorkerChecksFixture, FifoInTheMarkersPlaceIsUnreadableWithoutBlocking) {
    const auto marker = DriveGenerationMarker::path(home);
    fs::create_directories(marker.parent_path());
    ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    // Runs on its own thread so that the test can give up waiting for it.
    auto read = std::async(std::launch::async, [&] { return DriveGenerationMarker::read(home); });
    // Only a guard against a hung test: a read blocked in open() is released
    // by a writer so the failure is reported instead of hanging.
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // With O_NONBLOCK this open succeeds only if a reader is waiting, and fails at once
        // otherwise. The release is needed because the future's destructor waits for its thread,
        // so leaving the test with a blocked read would hang after all.
        const int writer = ::open(marker.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << "reading a FIFO marker blocked";
    }
    EXPECT_EQ(read.get(), std::nullopt);
    EXPECT_TRUE(checks().domainNeedsRepair(std::string("epoch")));
}

// The marker is written without a trailing newline and reads back as the same text. A failed write
// must not throw; it leaves one line on standard error.
TEST_F(WorkerChecksFixture, GenerationMarkerIsWrittenWholeAndAFailureIsOnlyLogged) {
    checks().writeGenerationMarker();
    std::ifstream in(DriveGenerationMarker::path(home), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "control-plane-gate-v13");
    EXPECT_EQ(DriveGenerationMarker::read(home), "control-plane-gate-v13");
    EXPECT_TRUE(standardError->texts().empty());

    // A file where the marker's folder should be: one line, nothing thrown.
    fs::remove_all(home / "Library/Application Support/Quillbank");
    // A plain file at this path keeps the folder from being created, so the write has to fail.
    std::ofstream(home / "Library/Application Support/Quillbank") << "not a folder";
    EXPECT_NO_THROW(checks().writeGenerationMarker());
    ASSERT_EQ(standardError->texts().size(), 1u);
    // Only the start is compared, as the rest of the line describes the particular failure.
    EXPECT_TRUE(standardError->texts().front().starts_with("could not write drive-domain generation marker: "));
}

}  // namespace drive_worker_checks_tests
