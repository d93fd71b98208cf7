/*
 * Pins down what a fake client answers without any worker: its sample projects, demonstration
 * records, error texts and encrypted scopes. Most tests share a fixture whose subscriber counts
 * publications, which shows which operations notify and which do not. The fake keeps state between
 * calls, such as the project list, a token counter and the scopes already provisioned, so the
 * order of calls within a test matters. Records are mostly compared whole, so a change to the
 * demonstration data has to be made here as well.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"

namespace orvel::sync_model::fake_daemon_client_tests {
namespace {

// Runs body and returns a copy of the Error it throws, or nullopt if it throws nothing. Comparing
// the result with an expected error therefore fails both on a wrong error and on a missing one. An
// exception of another type passes through and fails the test.
template <class Error>
std::optional<Error> thrown(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

class FakeDaemonClientTest : public ::testing::Test {
protected:
    FakeDaemonClient fake{FakeDaemonClient::sampleRepos("/Users/me/Sites")};
    // Declared before the token, whose callback increments it, and so destroyed after it.
    std::atomic<int> publications{0};
    std::shared_ptr<SubscriptionToken> token =
        fake.subscribe([this](std::vector<RepoStatus>) { ++publications; });
};

TEST_F(FakeDaemonClientTest, UnreachableRefusesGuardedOperationsOnly) {
    FakeDaemonClient off({}, false);
    std::atomic<int> heard{0};
    // Subscribing and pushing are not guarded: both work although the client is unreachable.
    auto t = off.subscribe([&](std::vector<RepoStatus>) { ++heard; });
    const std::function<void()> guardedCalls[] = {
        [&] { off.currentRepos(); },
        [&] { off.milestones("r", std::nullopt, std::nullopt); },
        [&] { off.provisionScope("/p", "x"); },
        [&] { off.enrollRequest("/p"); },
        [&] { off.enumerateContent("dir-notes", std::nullopt); },
    };
    for (const auto& call : guardedCalls) EXPECT_EQ(thrown<DaemonError>(call), DaemonError::daemonUnreachable());
    // An operation the fake does not offer says so even while unreachable, instead of reporting
    // the connection.
    EXPECT_EQ(thrown<DaemonError>([&] { off.lineDiff("r", "s"); }), DaemonError::unsupported());
    // The project list is empty, yet pushing a state for the unknown x still notifies.
    off.push("x", RepoSyncState::live());
    EXPECT_EQ(heard.load(), 1);
    off.setReachable(true);
    EXPECT_EQ(off.enrollRequest("/p/a").requestToken, "request-1-a");  // the counter did not move while unreachable
}

TEST_F(FakeDaemonClientTest, PullAndProjects) {
    // A pull leaves a conflict as it is, while the project that was behind moves to syncing.
    EXPECT_EQ(fake.pull("orvel"), RepoSyncState::conflict(1));
    EXPECT_EQ(fake.pull("dune-levy"), RepoSyncState::syncing());
    // Index 1 is dune-levy in the sample list, so the pull has changed the stored state and not
    // just its return value.
    EXPECT_EQ(fake.currentRepos()[1].state, RepoSyncState::syncing());
    EXPECT_EQ(thrown<DaemonError>([&] { fake.pull("nope"); }), DaemonError::unknownRepo("nope"));
    // One publication for each successful pull, even for orvel, whose state stayed the same; the
    // unknown project published nothing.
    EXPECT_EQ(publications.load(), 2);

    // Surrounding white space is trimmed but the trailing slash stays in the path. The identifier
    // is the last path component, x.
    auto added = fake.addRepo("  /tmp/x/\n", std::nullopt);
    EXPECT_EQ(added.repoID, "x");
    EXPECT_EQ(added.localPath, "/tmp/x/");
    // Adding the same path again creates no second project, so the list has 3 + 1 = 4 entries, but
    // it does publish: 2 + 2 = 4.
    fake.addRepo("/tmp/x/", std::nullopt);
    EXPECT_EQ(fake.listRepos().size(), 4u);
    EXPECT_EQ(publications.load(), 4);
    EXPECT_EQ(thrown<DaemonError>([&] { fake.addRepo(" ", std::nullopt); }), DaemonError::unknownRepo("(empty path)"));

    fake.addRepo("/elsewhere/x2", std::string("x"));  // same identifier: existing project
    EXPECT_EQ(thrown<DaemonError>([&] { fake.removeRepo("ghost"); }), DaemonError::unknownRepo("ghost"));
    // Taken afresh, so the checks below do not depend on whether the calls just above published.
    int before = publications.load();
    EXPECT_EQ(fake.removeRepo("x"), "x");
    // Back to the three samples, which also shows that /elsewhere/x2 had not become a project of
    // its own.
    EXPECT_EQ(fake.currentRepos().size(), 3u);
    EXPECT_EQ(publications.load(), before + 1);

    // A push after the cancel must leave the counter alone.
    token->cancel();
    fake.push("orvel", RepoSyncState::live());
    EXPECT_EQ(publications.load(), before + 1);
}

TEST_F(FakeDaemonClientTest, SubscriberMayCallBackIntoTheClient) {
    std::size_t seen = 0;
    // The callback calls into the client during the push. If push held a plain mutex while
    // notifying, currentRepos would wait for it forever.
    auto t = fake.subscribe([&](std::vector<RepoStatus>) { seen = fake.currentRepos().size(); });
    fake.push("orvel", RepoSyncState::live());
    // Read right after push without any wait, so delivery has to happen before push returns.
    EXPECT_EQ(seen, 3u);
}

TEST(FakeDaemonClientLifetimeTest, TokensOutliveTheClient) {
    // Cancelled after the client is gone: does nothing.
    std::shared_ptr<SubscriptionToken> late;
    {
        FakeDaemonClient fake;
        // Only the token leaves this block; the client is destroyed at its end.
        late = fake.subscribe([](std::vector<RepoStatus>) {});
    }
    late->cancel();
    EXPECT_TRUE(late->isCancelled());

    // Cancelled while the client is being destroyed on another thread: the
    // token must never lock a mutex that is going away (ASan reports it when
    // a round hits the window).
    for (int round = 0; round < 200; ++round) {
        auto fake = std::make_unique<FakeDaemonClient>(FakeDaemonClient::sampleRepos("/s"));
        auto token = fake->subscribe([](std::vector<RepoStatus>) {});
        // Holds the canceller back until the main thread is about to destroy the client, which
        // brings cancel and destruction close together. The overlap is a matter of chance, hence
        // the many rounds.
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            while (!go.load()) std::this_thread::yield();
            token->cancel();
        });
        go = true;
        fake.reset();
        // The thread uses go and token by reference, so it has to finish before they go out of
        // scope.
        canceller.join();
        EXPECT_TRUE(token->isCancelled());
    }
}

TEST_F(FakeDaemonClientTest, MilestonePages) {
    // The page is a start index written as text, and next is the start plus the limit if entries
    // remain: page 1 with limit 2 gives m1 and m2, then 3. Text that is no number, or too large
    // for 64 bits, starts at 0. A limit of 0 is raised to 1, and a start beyond the end gives an
    // empty page.
    struct Case {
        std::optional<std::string> page;
        std::optional<std::int64_t> limit;
        std::vector<std::string> ids;
        std::optional<std::string> next;
    } cases[] = {
        {std::nullopt, std::nullopt, {"m0", "m1", "m2", "m3"}, std::nullopt},
        {"1", 2, {"m1", "m2"}, "3"},
        {"3", 2, {"m3"}, std::nullopt},
        {"abc", 1, {"m0"}, "1"},
        {std::nullopt, 0, {"m0"}, "1"},
        {"9", std::nullopt, {}, std::nullopt},
        {"99999999999999999999", 1, {"m0"}, "1"},
    };
    for (const auto& c : cases) {
        auto page = fake.milestones("any", c.page, c.limit);
        std::vector<std::string> ids;
        for (const auto& m : page.items) ids.push_back(m.snapshotID());
        EXPECT_EQ(ids, c.ids) << c.page.value_or("-");
        // The total counts the whole timeline, not the entries on the page, and holds even for the
        // empty page.
        EXPECT_EQ(page.total, 4);
        EXPECT_EQ(page.nextPage, c.next) << c.page.value_or("-");
    }
    auto all = fake.milestones("r", std::nullopt, std::nullopt).items;
    EXPECT_EQ(all[2].label(), "Payments wiring");
    EXPECT_EQ(all[3].timestamp(), UnixTime{1'700'010'800});
    EXPECT_EQ(all[0].changedFiles(), 214);
}

TEST_F(FakeDaemonClientTest, Restore) {
    // A blank label counts as none, so the default text is used, and an empty path list comes back
    // as nullopt.
    auto result = fake.restore("r", "m2", std::string("  "), std::vector<std::string>{});
    EXPECT_EQ(result.checkpointLabel, "Before restore to m2");
    EXPECT_EQ(result.checkpoint, "checkpoint-m2");
    EXPECT_EQ(result.head, "head-m2");
    EXPECT_EQ(result.paths, std::nullopt);
    // A label that is given is only trimmed.
    EXPECT_EQ(fake.restore("r", "m1", std::string(" Mine "), std::vector<std::string>{"a"}).checkpointLabel, "Mine");
    EXPECT_EQ(thrown<DaemonProtocolError>([&] { fake.restore("r", "m9", std::nullopt, std::nullopt); }),
              DaemonProtocolError::daemonError("unknown_commit: m9 is not in this repo's timeline"));
    fake.setRestoreError("disk full");
    // The set error comes before the check of the commit: m9, which is not in the timeline, also
    // reports the full disk.
    for (const char* commit : {"m1", "m9"}) {
        EXPECT_EQ(thrown<DaemonProtocolError>([&] { fake.restore("r", commit, std::nullopt, std::nullopt); }),
                  DaemonProtocolError::daemonError("disk full"));
    }
    fake.setRestoreError(std::nullopt);
    EXPECT_NO_THROW(fake.restore("r", "m1", std::nullopt, std::nullopt));
    // No restore publishes, whether it succeeds or fails.
    EXPECT_EQ(publications.load(), 0);
}

TEST_F(FakeDaemonClientTest, DemonstrationData) {
    // The search looks for a part of the path and ignores case. The empty text matches, but a
    // single space is not trimmed and finds nothing, as payments.ts contains none.
    EXPECT_EQ(fake.ghostFind("r", "PAY").size(), 1u);
    EXPECT_EQ(fake.ghostFind("r", "").size(), 1u);
    EXPECT_TRUE(fake.ghostFind("r", "notes").empty());
    EXPECT_TRUE(fake.ghostFind("r", " ").empty());
    EXPECT_EQ(fake.submitReview("r", "rv-1", ReviewDecision::requestChanges, std::nullopt).state, "changes_requested");
    // Submitting a review returns the new state but does not store it, so the list still says
    // open.
    EXPECT_EQ(fake.reviews("r")[0].state, "open");
    EXPECT_EQ(fake.search("r", "")[0].title, "Result for \u201C\u201D");
    // A negative limit gives an empty list, and no limit gives all three entries.
    EXPECT_EQ(fake.activityHistory(-5).size(), 0u);
    EXPECT_EQ(fake.activityHistory(std::nullopt).size(), 3u);
    auto one = fake.activityHistory(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].repo, "vorne-lome");

    auto root = fake.enumerateContent(std::string(ContentItem::rootContainerIdentifier), std::nullopt);
    ASSERT_EQ(root.items.size(), 2u);
    EXPECT_EQ(root.items[0].identifier, "dir-notes");
    EXPECT_TRUE(root.items[0].isDirectory);
    EXPECT_TRUE(root.items[1].filename.starts_with("readme.m"));
    auto notes = fake.enumerateContent("dir-notes", std::nullopt);
    ASSERT_EQ(notes.items.size(), 1u);
    EXPECT_EQ(notes.items[0].parent, "dir-notes");
    // An unknown container is empty, not an error.
    EXPECT_TRUE(fake.enumerateContent("other", std::nullopt).items.empty());
}

TEST_F(FakeDaemonClientTest, DemonstrationRecordsAreExact) {
    // Fields not set here keep their defaults and are compared too.
    GhostHit ghost;
    ghost.path = "payments.ts";
    ghost.contentHash = "demoghost";
    ghost.killedByCommit = "m3";
    ghost.reason = "delete";
    ghost.killedAt = UnixTime{1'700'010'800};
    EXPECT_EQ(fake.ghostFind("r", "ments.T"), std::vector<GhostHit>{ghost});
    EXPECT_EQ(fake.reviews("any"), (std::vector<ReviewSummary>{{"rv-demo", "run-42", "Auth refactor", "open", false}}));
    // The identifier is echoed from the call, though the list of reviews holds only rv-demo; the
    // other fields come from that demonstration review.
    EXPECT_EQ(fake.submitReview("r", "rv-7", ReviewDecision::approve, std::string("ok")),
              (ReviewSummary{"rv-7", "run-42", "Auth refactor", "approved", true}));
    // The query goes into the title untrimmed, with its spaces.
    EXPECT_EQ(fake.search("r", " q "),
              (std::vector<OmniHit>{{"skill-demo", "Result for \u201C q \u201D", "verified skill (demo)", true}}));
    EXPECT_EQ(fake.brokerStatus("r"), (BrokerStatus{true, 0, "Secrets are brokered (demo)"}));
    // Settings exist for any name: an unknown project gets these defaults instead of an error.
    auto settings = fake.settings("not-a-project");
    EXPECT_TRUE(settings.watching);
    EXPECT_EQ(settings.encryptionTier, RepoSettings::EncryptionTier::plaintext);
    EXPECT_EQ(settings.watchedDirs, std::vector<std::string>{"."});

    // A limit above the number of entries gives them all, newest first.
    EXPECT_EQ(fake.activityHistory(200),
              (std::vector<ActivityHistoryEntry>{
                  {"vorne-lome", SyncActivityEvent{SyncDirection::up, 3, 1300, UnixTime{1'700'010'000}}},
                  {"dune-levy", SyncActivityEvent{SyncDirection::down, 12, 4200, UnixTime{1'700'009'400}}},
                  {"orvel", SyncActivityEvent{SyncDirection::up, 1, 800, UnixTime{1'700'006'400}}},
              }));

    // The offset is in seconds from 1,700,000,000, so "Payments wiring" at 7200 has the time
    // 1,700,007,200.
    struct Row {
        const char* label;
        std::int64_t offset;
        RecallFidelity fidelity;
        std::int64_t changed;
    } rows[] = {{"Imported repo", 0, RecallFidelity::exact, 214},
                {"Auth refactor", 3600, RecallFidelity::near, 14},
                {"Payments wiring", 7200, RecallFidelity::exact, 9},
                {"Latest snapshot", 10800, RecallFidelity::near, 1}};
    auto timeline = fake.milestones("r", std::nullopt, std::nullopt).items;
    // Must stop the test on a mismatch, since the loop indexes four entries.
    ASSERT_EQ(timeline.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(timeline[i].snapshotID(), "m" + std::to_string(i));
        EXPECT_EQ(timeline[i].label(), rows[i].label);
        EXPECT_EQ(timeline[i].timestamp(), UnixTime{1'700'000'000.0 + static_cast<double>(rows[i].offset)});
        EXPECT_EQ(timeline[i].fidelity(), rows[i].fidelity);
        EXPECT_EQ(timeline[i].changedFiles(), rows[i].changed);
    }

    const std::string root(ContentItem::rootContainerIdentifier);
    // The page is ignored: any text gives the same two items.
    auto items = fake.enumerateContent(root, std::string("any page")).items;
    ASSERT_EQ(items.size(), 2u);
    // A directory has no content identifier and a size of 0.
    EXPECT_EQ(items[0], (ContentItem{"dir-notes", root, "notes", std::nullopt, 0, "v1", true, true}));
    EXPECT_EQ(items[1].identifier, "f-readme");
    EXPECT_EQ(items[1].parent, root);
    EXPECT_EQ(items[1].contentId, "c1");
    EXPECT_EQ(items[1].size, 12);
    EXPECT_EQ(items[1].version, "v1");
    EXPECT_TRUE(items[1].isDownloaded);
    EXPECT_FALSE(items[1].isDirectory);
    EXPECT_EQ(fake.enumerateContent("dir-notes", std::nullopt).items,
              (std::vector<ContentItem>{{"f-plan", "dir-notes", "plan.md", "c2", 34, "v1", false, false}}));
}

TEST(FakeDaemonSampleTest, SampleProjects) {
    // The given folder is put in front of each name. The other tests rely on the order and states
    // here: pull needs one project that is behind and one in conflict.
    auto repos = FakeDaemonClient::sampleRepos("/Users/me/Sites");
    ASSERT_EQ(repos.size(), 3u);
    EXPECT_EQ(repos[0], (RepoStatus{"vorne-lome", "Vorne-Lome", "/Users/me/Sites/Vorne-Lome", RepoSyncState::live(),
                                    std::nullopt, false, false}));
    EXPECT_EQ(repos[1], (RepoStatus{"dune-levy", "dune-levy", "/Users/me/Sites/dune-levy",
                                    RepoSyncState::behind(3, "MacBook"), std::nullopt, false, false}));
    EXPECT_EQ(repos[2], (RepoStatus{"orvel", "orvel", "/Users/me/Sites/orvel", RepoSyncState::conflict(1),
                                    std::nullopt, false, false}));
}

TEST(FakeEncryptedScopesTest, ProvisioningAndRecovery) {
    // The fourth argument lists paths that count as not empty, and the last one is the error that
    // recoverScope is to raise, here none.
    FakeDaemonClient fake({}, true, {}, {"/p/a"}, std::nullopt);
    std::atomic<int> publications{0};
    auto token = fake.subscribe([&](std::vector<RepoStatus>) { ++publications; });
    using E = DaemonProtocolError;
    // The passphrase is checked before the folder, so this call does not use up the refusal that
    // the next one gets.
    EXPECT_EQ(thrown<E>([&] { fake.provisionScope("/p/a", "  "); }),
              E::daemonError("bad_request: provision.scope requires 'recoveryPassphrase'"));
    EXPECT_EQ(thrown<E>([&] { fake.provisionScope(" /p/a ", "pw"); }), E::repoNotEmpty());
    // The same folder is accepted now: a path listed as not empty is refused once, and then
    // provisioning goes through.
    EXPECT_EQ(fake.provisionScope("/p/a", "pw"), (ProvisionResult{"encrypted", "repo://fake/a"}));
    // The project is known by the last component of its path, a.
    EXPECT_EQ(fake.settings("a").encryptionTier, RepoSettings::EncryptionTier::ciphertext);
    EXPECT_EQ(thrown<E>([&] { fake.provisionScope(" ", "pw"); }),
              E::daemonError("bad_request: provision.scope requires a non-empty 'path'"));
    // Only the provisioning that succeeded has published.
    EXPECT_EQ(publications.load(), 1);

    // Exact mode keeps the phrase as typed, spaces included, also inside the kit. Canonical mode
    // trims it, and the trimmed form is what lastPreparePhrase reports.
    auto exact = fake.prepareRecovery("/p/a", " words here ", RecoveryPhraseMode::exact);
    EXPECT_EQ(exact.phrase, " words here ");
    EXPECT_EQ(exact.kit, "quillbank-recovery-kit-v1\n words here \nstub");
    EXPECT_EQ(fake.lastPrepareMode(), "exact");
    EXPECT_EQ(fake.prepareRecovery("/p/a", " words ", RecoveryPhraseMode::canonical).phrase, "words");
    EXPECT_EQ(fake.lastPreparePhrase(), "words");
    // Exact mode still refuses a phrase of nothing but spaces.
    EXPECT_EQ(thrown<E>([&] { fake.prepareRecovery("/p/a", "  ", RecoveryPhraseMode::exact); }),
              E::daemonError("bad_request: recovery.prepare requires 'recoveryPassphrase'"));

    // A blank scope identifier is accepted without an error but not recorded, so only s1 shows up
    // below.
    fake.discardRecovery("/p/a", " ");
    fake.discardRecovery("/p/a", "s1");
    EXPECT_EQ(fake.discardedScopeIDs(), std::vector<std::string>{"s1"});
    EXPECT_EQ(thrown<E>([&] { fake.discardRecovery(" ", "s"); }),
              E::daemonError("bad_request: recovery.discard requires a non-empty 'path'"));

    auto recovered = fake.recoverScope("/p/b", "material");
    EXPECT_EQ(recovered.scopeId, "repo://fake/b");
    EXPECT_TRUE(recovered.providerId.starts_with("portable"));

    // The configured error wins over the checks of the arguments: path and material are blank
    // here, yet no bad_request is raised.
    FakeDaemonClient failing({}, true, {}, {}, std::string("recovery_key_rejected"));
    EXPECT_EQ(thrown<E>([&] { failing.recoverScope(" ", ""); }), E::daemonError("recovery_key_rejected"));
}

TEST(FakeEncryptedScopesTest, EnrolmentCounterAndScopes) {
    FakeDaemonClient fake;
    using E = DaemonProtocolError;
    // Requests and grants draw from one counter, and the token ends with the last path component:
    // request-1-a, grant-2-a, request-3-a.
    auto request = fake.enrollRequest("/p/a");
    EXPECT_EQ(request.requestToken, "request-1-a");
    EXPECT_EQ(request.pendingPath, "/p/a/.orvel/scope-enroll-pending.json");
    // The form of the token is checked before the scope: /p/a is not provisioned yet, but the
    // answer is about the token. With a well-formed token the locked scope is reported.
    EXPECT_EQ(thrown<E>([&] { fake.enrollDevice("/p/a", "bogus"); }), E::daemonError("enroll request: malformed token"));
    EXPECT_EQ(thrown<E>([&] { fake.enrollDevice("/p/a", request.requestToken); }), E::scopeLocked());
    fake.provisionScope("/p/a", "pw");
    // The fake keeps no list of issued tokens; one of the right form is enough once the scope is
    // provisioned.
    auto device = fake.enrollDevice("/p/a", "request-never-issued");
    EXPECT_EQ(device.grantToken, "grant-2-a");
    EXPECT_EQ(device.vaultEpoch, 2);
    EXPECT_EQ(device.recipientCount, 2);
    EXPECT_EQ(thrown<E>([&] { fake.enrollFinish("/p/c", "nope"); }), E::daemonError("enroll grant: malformed token"));
    // The grant was made for /p/a, but the scope follows the path given here, c.
    auto finish = fake.enrollFinish("/p/c", device.grantToken);
    EXPECT_EQ(finish.vaultEpoch, 2);
    EXPECT_EQ(finish.scopeId, "repo://fake/c");
    EXPECT_TRUE(finish.providerId.starts_with("keychain"));
    // Finishing the enrolment marks the project as encrypted without a call to provisionScope.
    EXPECT_EQ(fake.settings("c").encryptionTier, RepoSettings::EncryptionTier::ciphertext);
    // Three, because the refused calls, the provisioning and enrollFinish did not move the
    // counter.
    EXPECT_EQ(fake.enrollRequest("/p/a").requestToken, "request-3-a");
}

}  // namespace
}  // namespace orvel::sync_model::fake_daemon_client_tests
