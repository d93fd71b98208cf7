/*
 * Covers the steps that decide whether an installed FSKit module is the approved one: discovering
 * modules, choosing exactly one, normalizing paths and binding the signed artifact to the plan. In
 * the discovery tests the probe hands a completion to a scripted client, which answers inside the
 * call, from another thread or not at all. Timeouts are measured on a manual clock that the
 * scripts advance, while short real sleeps only let threads take turns. Client threads use locals
 * of the test, so each client has to be destroyed, and its threads joined, before those locals go.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitApprovalProbe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitArtifactBinding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationUnavailableFSKitArtifactInspector.hpp"
#include "Platform/System/Clock.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

namespace orvel::sync_model {
namespace {

// A module client that runs a scripted answer inside fetchInstalledExtensions
// and keeps the completion for answers the test gives later.
class TrustedActivationScriptedFSKitClient final : public TrustedActivationFSKitClient {
public:
    explicit TrustedActivationScriptedFSKitClient(std::function<void(const Completion&)> onFetch)
        : onFetch_(std::move(onFetch)) {}
    // Destroying a joinable std::thread ends the program, so all are joined here. A thread still
    // looping on a flag would block this for good, which is why the test must set that flag first.
    ~TrustedActivationScriptedFSKitClient() override {
        for (std::thread& thread : threads_) thread.join();
    }
    void fetchInstalledExtensions(Completion completion) override {
        ++fetchCount;
        // Stored before the script runs, because the script may answer at once. The script then
        // gets a reference to this member, which stays valid for as long as the client lives.
        kept = completion;
        onFetch_(kept);
    }
    // Answers from another thread after `delay` of real time.
    void answerLater(Completion completion, std::chrono::milliseconds delay,
                     std::function<void(const Completion&)> answer) {
        // The completion and the answer are moved into the thread's own closure, so nothing in it
        // refers to the parameters of this function, which end before the delay does.
        threads_.emplace_back([completion = std::move(completion), delay, answer = std::move(answer)] {
            std::this_thread::sleep_for(delay);
            answer(completion);
        });
    }

    // Lets the test show that the probe asks once and does not repeat the request while it waits.
    int fetchCount = 0;
    // Used to deliver an answer after the probe has already timed out.
    Completion kept;

private:
    std::function<void(const Completion&)> onFetch_;
    std::vector<std::thread> threads_;
};

// A type of its own, unrelated to the admin error, so that catching it proves the probe neither
// wrapped nor translated what the client reported.
class TrustedActivationFSKitProbeError : public std::runtime_error {
public:
    TrustedActivationFSKitProbeError() : std::runtime_error("FSKit said no") {}
};

class TrustedActivationFSKitApprovalProbeTest : public ::testing::Test {
public:
    using Error = TrustedActivationAdminError;
    using Probe = TrustedActivationFSKitApprovalProbe;
    using Record = TrustedActivationFSKitExtensionRecord;
    using Completion = TrustedActivationFSKitClient::Completion;

    // Already in normalized form: absolute, without dot parts, doubled slashes or a trailing
    // slash. Verification expects this form, and discovery must produce it.
    static constexpr const char* bundlePath =
        "/Applications/Quillbank.app/Contents/Extensions/OrvelTrustedFSKitExtension.appex";

    static Record trusted(bool enabled = true, std::string path = bundlePath) {
        return Record{std::string(Probe::bundleIdentifier), std::move(path), enabled};
    }
    // Turns the outcome into a value: nothing when verify accepts, the error when it refuses.
    // Accepted and refused rows can then share one comparison; exceptions of unrelated types still
    // escape and fail the test.
    static std::optional<Error> verifyError(const std::vector<Record>& records, const std::string& path) {
        try {
            Probe::verify(records, path);
        } catch (const Error& error) {
            return error;
        }
        return std::nullopt;
    }
    // Verification has two refusals. This one is for input that cannot be judged, meaning too many
    // records or a path that is not canonical; the other is for valid input without exactly one
    // enabled match.
    static Error malformedInput() { return Error::poisoned("FSKit extension availability input is malformed"); }
    static Error notUniquelyEnabled() {
        return Error::commandFailed("the exact trusted FSKit extension is not uniquely enabled");
    }

    platform::system::ManualClock clock_{1'700'000'000'000, 5'000};
};

TEST_F(TrustedActivationFSKitApprovalProbeTest, VerifyAcceptsExactlyOneEnabledTrustedModuleAtThePath) {
    // Has the expected path but a foreign identifier, so a match on the path alone would be
    // caught.
    const Record other{"com.example.OtherFS", bundlePath, true};
    // 127 foreign records and one trusted make 128, the largest list accepted. One more makes 129,
    // which is refused although the single good match is still in it.
    std::vector<Record> full(127, other);
    full.push_back(trusted());
    std::vector<Record> tooMany = full;
    tooMany.push_back(other);
    struct Case {
        std::string name;
        std::vector<Record> records;
        std::string path;
        std::optional<Error> error;
    };
    // In the rows with a bad path the record holds the same string as the argument, so comparing
    // the two would succeed and only the form of the path can cause the refusal. A disabled record
    // at the path still counts against uniqueness, while a trusted module at another path does
    // not. The identifier is compared with regard to case.
    const std::vector<Case> cases = {
        {"the one module", {other, trusted(), trusted(true, "/Applications/Other.app/X.appex")}, bundlePath,
         std::nullopt},
        {"128 records", full, bundlePath, std::nullopt},
        {"129 records with the trusted one", tooMany, bundlePath, malformedInput()},
        {"relative path", {trusted(true, "Applications/X.appex")}, "Applications/X.appex", malformedInput()},
        {"trailing slash", {trusted(true, "/Applications/X.appex/")}, "/Applications/X.appex/", malformedInput()},
        {"dot-dot", {trusted(true, "/Applications/../X.appex")}, "/Applications/../X.appex", malformedInput()},
        {"the root", {trusted(true, "/")}, "/", malformedInput()},
        {"no records", {}, bundlePath, notUniquelyEnabled()},
        {"two at the path", {trusted(), trusted()}, bundlePath, notUniquelyEnabled()},
        {"enabled and disabled at the path", {trusted(), trusted(false)}, bundlePath, notUniquelyEnabled()},
        {"disabled", {trusted(false)}, bundlePath, notUniquelyEnabled()},
        {"only at another path", {trusted(true, "/Applications/Quillbank.app/X.appex")}, bundlePath,
         notUniquelyEnabled()},
        {"another module at the path", {other}, bundlePath, notUniquelyEnabled()},
        {"identifier in another case", {Record{"com.vorne.orvel.trustedfskit", bundlePath, true}}, bundlePath,
         notUniquelyEnabled()},
    };
    for (const Case& c : cases) EXPECT_EQ(verifyError(c.records, c.path), c.error) << c.name;
}

// The ten seconds start when the request has returned, not when it was made, and an answer that is
// already there is taken without regard to the time. The rows check both sides of the limit: an
// answer at 9999 ms is accepted, and with no answer at all the probe must give up.
TEST_F(TrustedActivationFSKitApprovalProbeTest, DiscoveryWaitsTenSecondsOnTheInjectedClock) {
    // The paths contain a "." part, a ".." part, a trailing slash and a doubled slash. The results
    // must come back normalized, with order and enabled flags unchanged, so that verify can
    // compare them with a canonical path.
    const std::vector<Record> answer = {
        trusted(true, "/Applications/Quillbank.app/./Contents/Extensions/../Extensions/"
                      "OrvelTrustedFSKitExtension.appex/"),
        Record{"com.example.OtherFS", "/Library/Filesystems//Other.appex", false}};
    const std::vector<Record> standardized = {trusted(),
                                              Record{"com.example.OtherFS", "/Library/Filesystems/Other.appex", false}};
    // Returns a closure with its own copy of the records, so it can run later on another thread.
    const auto answerWith = [](std::vector<Record> records) {
        return [records](const Completion& completion) { completion(records, nullptr); };
    };
    // Without an answer, time runs on until the caller has given up.
    std::atomic<bool> gaveUp = false;
    // Each round adds one second to the manual clock and then sleeps for 2 ms, so the ten-second
    // limit passes after about ten rounds of very little real time. The loop ends only through
    // gaveUp.
    const auto keepTimeRunning = [&](const Completion&) {
        while (!gaveUp) {
            clock_.advance(std::chrono::milliseconds(1'000));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    struct Case {
        std::string name;
        // The client is passed in as well, so that a script can start a delayed answer on it.
        std::function<void(TrustedActivationScriptedFSKitClient&, const Completion&)> onFetch;
        std::optional<std::vector<Record>> expected;  // nothing: timed out
    };
    const std::vector<Case> cases = {
        {"answer inside the call",
         [&](TrustedActivationScriptedFSKitClient&, const Completion& completion) { answerWith(answer)(completion); },
         standardized},
        {"answer from another thread",
         [&](TrustedActivationScriptedFSKitClient& client, const Completion& completion) {
             client.answerLater(completion, std::chrono::milliseconds(30), answerWith(answer));
         },
         standardized},
        {"answer at 9999 ms",
         [&](TrustedActivationScriptedFSKitClient& client, const Completion& completion) {
             client.answerLater(completion, std::chrono::milliseconds(0), [&](const Completion& late) {
                 // One millisecond short of the limit. The real pause after it gives the waiting
                 // thread a chance to wake and look at the clock, which would expose a limit that
                 // strikes too early.
                 clock_.advance(std::chrono::milliseconds(9'999));
                 std::this_thread::sleep_for(std::chrono::milliseconds(30));
                 answerWith(answer)(late);
             });
         },
         standardized},
        {"time spent inside the request does not count",
         [&](TrustedActivationScriptedFSKitClient& client, const Completion& completion) {
             // Sixty seconds are far beyond the limit. If waiting were measured from before the
             // request, this row would time out instead of receiving the list.
             clock_.advance(std::chrono::milliseconds(60'000));
             client.answerLater(completion, std::chrono::milliseconds(30), answerWith(answer));
         },
         standardized},
        {"an answer already there after 20 s is still taken",
         [&](TrustedActivationScriptedFSKitClient&, const Completion& completion) {
             // The clock is past ten seconds before the answer is given, but the answer exists
             // before waiting begins, so it has priority over the elapsed time.
             clock_.advance(std::chrono::milliseconds(20'000));
             answerWith(answer)(completion);
         },
         standardized},
        {"no list is an empty list",
         [&](TrustedActivationScriptedFSKitClient&, const Completion& completion) { completion(std::nullopt, nullptr); },
         std::vector<Record>{}},
        {"the first answer stays",
         [&](TrustedActivationScriptedFSKitClient&, const Completion& completion) {
             // The first completion decides the result, even with an empty list. Neither the
             // fuller list nor the error after it may replace or add to it.
             completion(std::vector<Record>{}, nullptr);
             completion(answer, nullptr);
             completion(std::nullopt, std::make_exception_ptr(TrustedActivationFSKitProbeError()));
         },
         std::vector<Record>{}},
        {"no answer while the clock runs",
         [&](TrustedActivationScriptedFSKitClient& client, const Completion& completion) {
             client.answerLater(completion, std::chrono::milliseconds(0), keepTimeRunning);
         },
         std::nullopt},
        {"no answer 10000 ms after a slow request",
         [&](TrustedActivationScriptedFSKitClient& client, const Completion& completion) {
             clock_.advance(std::chrono::milliseconds(60'000));
             client.answerLater(completion, std::chrono::milliseconds(0), keepTimeRunning);
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Cleared before the client starts its thread. The thread of the previous round has been
        // joined by then, so nothing else is reading the flag.
        gaveUp = false;
        const std::int64_t start = clock_.monotonicMillis();
        // The optional lets the script refer to the client that owns it, and lets each round
        // destroy its client at a chosen point. The reference is used only once the probe makes
        // its request, when construction is complete.
        std::optional<TrustedActivationScriptedFSKitClient> client;
        client.emplace([&](const Completion& completion) { c.onFetch(*client, completion); });
        if (c.expected) {
            EXPECT_EQ(Probe::discoverInstalledExtensions(*client, clock_), *c.expected) << c.name;
        } else {
            try {
                Probe::discoverInstalledExtensions(*client, clock_);
                ADD_FAILURE() << c.name << ": no timeout";
            } catch (const Error& error) {
                EXPECT_EQ(error, Error::commandFailed("FSKit extension discovery timed out")) << c.name;
                // The start was read before the request, so this is a lower bound: the probe must
                // not give up before ten seconds have passed on the manual clock.
                EXPECT_GE(clock_.monotonicMillis(), start + 10'000) << c.name;
            }
            // Must come before the client is destroyed, since its destructor joins the thread that
            // loops until this flag is set.
            gaveUp = true;
            // The answer arriving after the caller gave up goes nowhere.
            client->kept(answer, nullptr);
        }
        EXPECT_EQ(client->fetchCount, 1) << c.name;
        // Joins the threads of this round, so that none of them can still advance the shared clock
        // while the next round is being timed.
        client.reset();
    }
}

TEST_F(TrustedActivationFSKitApprovalProbeTest, DiscoveryPassesTheClientErrorOnUnchanged) {
    TrustedActivationScriptedFSKitClient failing([](const Completion& completion) {
        // A list and an error arrive together, and the error must win; otherwise this would look
        // like a successful discovery of no modules.
        completion(std::vector<Record>{}, std::make_exception_ptr(TrustedActivationFSKitProbeError()));
    });
    try {
        Probe::discoverInstalledExtensions(failing, clock_);
        ADD_FAILURE() << "no error";
    } catch (const TrustedActivationFSKitProbeError& error) {
        EXPECT_STREQ(error.what(), "FSKit said no");
    }
    // The probe throws admin errors of its own, so one coming from the client is checked too: it
    // must keep its kind and text and not become a timeout or another failure.
    const Error poisoned = Error::poisoned("any text");
    TrustedActivationScriptedFSKitClient adminFailing(
        [&](const Completion& completion) { completion(std::nullopt, std::make_exception_ptr(poisoned)); });
    try {
        Probe::discoverInstalledExtensions(adminFailing, clock_);
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error, poisoned);
    }
}

TEST_F(TrustedActivationFSKitApprovalProbeTest, StandardizesPathsLikeAFileURL) {
    // The paths need not exist, as the work is done on the text alone. At the root a ".." is
    // dropped, so "/../a" gives "/a". A relative path keeps what it cannot cancel: in "a/../../b"
    // the first ".." removes "a" and the second stays, giving "../b". A trailing slash goes,
    // except for the root itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/b/c.appex", "/a/b/c.appex"}, {"/a/./b/", "/a/b"},   {"/a/b/../c", "/a/c"}, {"/a//b", "/a/b"},
        {"/../a", "/a"},                  {"/", "/"},             {"a/../../b", "../b"}, {"/a/b/..", "/a"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(Probe::standardizedPath(path), expected) << path;
}

TEST_F(TrustedActivationFSKitApprovalProbeTest, ArtifactBindsIdentifierPathIdentityAndLowercaseDigest) {
    TrustedActivationAdminPlan plan = test_support::activation_admin::samplePlan();
    const TrustedActivationFSKitArtifactObservation exact{std::string(Probe::bundleIdentifier), bundlePath,
                                                          plan.appArtifact.fsKitCodeIdentity,
                                                          plan.appArtifact.fsKitCodeDigest};
    // The unchanged observation must pass without throwing; this is the baseline that ties each
    // refusal below to its one change.
    TrustedActivationFSKitArtifactBinding::validate(exact, plan, bundlePath);

    struct Case {
        std::string name;
        std::function<void(TrustedActivationFSKitArtifactObservation&, TrustedActivationAdminPlan&)> change;
    };
    // The first four rows alter only the observation, so it no longer matches. The path row adds
    // just a slash, which shows that paths are compared exactly here and not normalized first. The
    // last two change observation and plan alike, so the digests are equal and only their form can
    // be refused: upper-case letters in one, a 65th character in the other.
    const std::vector<Case> cases = {
        {"identifier", [](auto& o, auto&) { o.bundleIdentifier = "com.vorne.orvel.TrustedFSKit2"; }},
        {"path", [](auto& o, auto&) { o.extensionPath += "/"; }},
        {"code identity", [](auto& o, auto&) { o.codeIdentity += "x"; }},
        {"code digest", [](auto& o, auto&) { o.codeDigest = test_support::activation_admin::digestOf('0'); }},
        {"upper-case digest in both",
         [](auto& o, auto& p) {
             o.codeDigest = std::string(64, 'A');
             p.appArtifact.fsKitCodeDigest = o.codeDigest;
         }},
        {"digest with a line feed in both",
         [](auto& o, auto& p) {
             o.codeDigest += "\n";
             p.appArtifact.fsKitCodeDigest = o.codeDigest;
         }},
    };
    for (const Case& c : cases) {
        // Both are copied anew in each round, so a change made by one row cannot cause the refusal
        // expected from the next.
        TrustedActivationFSKitArtifactObservation observation = exact;
        TrustedActivationAdminPlan changedPlan = plan;
        c.change(observation, changedPlan);
        try {
            TrustedActivationFSKitArtifactBinding::validate(observation, changedPlan, bundlePath);
            ADD_FAILURE() << c.name << ": bound";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::poisoned("installed FSKit extension does not bind the admitted signed artifact"))
                << c.name;
        }
    }

    // This inspector stands for the case where no inspection is possible: even a well-formed path
    // must give the executor-disabled error and no observation.
    TrustedActivationUnavailableFSKitArtifactInspector inspector;
    try {
        inspector.inspectInstalledFSKitArtifact(bundlePath);
        ADD_FAILURE() << "inspected";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::executorDisabled());
    }
}

}  // namespace
}  // namespace orvel::sync_model
