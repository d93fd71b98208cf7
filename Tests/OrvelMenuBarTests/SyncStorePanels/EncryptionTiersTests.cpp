// The projects' encryption tiers: a refresh rebuilds the map from the listed
// projects, requests made while a pass runs are answered by one more pass
// over the latest list, and a refresh of the projects refreshes the tiers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBarTests/SyncStorePanels/SyncStorePanelsTesting.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace panels_suite {

// How long a test waits for a worker call that must not come. Only a wrong
// call can make such a wait end early; a right run always waits it out.
constexpr std::chrono::milliseconds noFurtherCallWithin{300};

// Counts the writes of one published field.
template <class T>
struct WriteCount {
    explicit WriteCount(const sm::Published<T>& field)
        : connection(field.subscribe([this](const T&) { ++count; })) {}
    std::size_t count = 0;
    sm::ChangeConnection connection;
};

// Answers every settings call as it arrives: ciphertext for the projects in
// `encrypted`, a failure for those in `failing`, plaintext otherwise.
struct TierWorker {
    std::set<std::string> encrypted;
    std::set<std::string> failing;

    void scriptFor(StoreFixture& f, const std::vector<std::string>& order) const {
        for (const auto& id : order) {
            if (failing.contains(id)) {
                f.scripted->scriptFailure("repo.settings", workerFault());
            } else {
                f.scripted->script("repo.settings", settingsWith(encrypted.contains(id) ? Tier::ciphertext
                                                                                        : Tier::plaintext));
            }
        }
    }
};

TEST(SyncStorePanels, TierRefreshRebuildsTheMapFromTheListedProjects) {
    using Tiers = std::map<std::string, Tier>;
    struct Case {
        const char* name;
        std::vector<std::string> listed;
        Tiers before;
        TierWorker worker;
        Tiers after;
    };
    const std::vector<Case> cases = {
        {"no projects", {}, {{"gone", Tier::ciphertext}}, {}, {}},
        {"answers replace what was known", {"a", "b"}, {{"a", Tier::ciphertext}}, {{"b"}, {}},
         {{"a", Tier::plaintext}, {"b", Tier::ciphertext}}},
        {"a failed query keeps the earlier tier", {"a", "b"}, {{"a", Tier::ciphertext}, {"gone", Tier::ciphertext}},
         {{}, {"a", "b"}}, {{"a", Tier::ciphertext}, {"b", Tier::plaintext}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        std::vector<sm::RepoStatus> listed;
        for (const auto& id : c.listed) listed.push_back(project(id));
        s.repos.set(listed);
        s.encryptionTiers.set(c.before);
        c.worker.scriptFor(f, c.listed);
        WriteCount<std::map<std::string, Tier>> writes(s.encryptionTiers);
        bool done = false;
        s.refreshEncryptionTiers([&] { done = true; });
        f.settle();
        EXPECT_TRUE(done);
        EXPECT_EQ(writes.count, 1u);  // the whole map at once, even when empty
        EXPECT_EQ(*s.encryptionTiers, c.after);
        std::vector<std::string> asked;
        for (const auto& call : f.scripted->calls("repo.settings")) asked.push_back(call.arguments["repoID"]);
        EXPECT_EQ(asked, c.listed);
    }
}

// The storm: snapshots arrive while a pass waits on the worker. One pass runs
// at a time and one more answers every request made meanwhile; the map
// published last is that of the list as it was last.
TEST(SyncStorePanels, SnapshotsDuringATierPassCauseOneMorePassOverTheLatestList) {
    StoreFixture f(StoreFixture::Calls::threads);
    SyncStore& s = *f.store;
    s.encryptionTiers.set({{"c", Tier::ciphertext}});
    s.applyRepoSnapshot({project("a"), project("b"), project("c")});
    ASSERT_TRUE(f.runMain());  // the snapshot's refresh: the first pass asks for "a"
    ASSERT_TRUE(f.scripted->waitForCalls(1, "repo.settings"));

    int answered = 0;
    std::vector<std::string> asked;
    std::optional<std::size_t> askedWhenFirstAnswered;
    for (int i = 0; i < 30; ++i) {
        std::vector<sm::RepoStatus> list = {project("a"), project("b")};
        if (i == 29) list = {project("d"), project("a")};
        s.applyRepoSnapshot(list);
        s.refreshEncryptionTiers([&] {
            if (answered++ == 0) askedWhenFirstAnswered = asked.size();
        });
    }
    f.main->runAll();

    while (answered < 30) {
        const auto held = f.scripted->heldCall("repo.settings");
        ASSERT_TRUE(held);
        const auto call = f.scripted->calls()[*held];
        const std::string id = call.arguments["repoID"];
        asked.push_back(id);
        if (id == "b") {
            f.scripted->releaseError(*held, sm::DaemonError::daemonUnreachable());
        } else {
            f.scripted->release(*held, settingsWith(id == "a" ? Tier::plaintext : Tier::ciphertext));
        }
        ASSERT_TRUE(f.runMain());
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c", "d", "a"}));
    // Requests made while the first pass ran are answered by the second.
    EXPECT_EQ(askedWhenFirstAnswered, 5u);
    EXPECT_EQ(f.scripted->heldCount(), 0u);
    // No third pass: one would reach the worker from the pool, later.
    EXPECT_FALSE(f.scripted->waitForCalls(asked.size() + 1, "repo.settings", noFurtherCallWithin));
    const std::map<std::string, Tier> tiers = {{"a", Tier::plaintext}, {"d", Tier::ciphertext}};
    EXPECT_EQ(*s.encryptionTiers, tiers);
    EXPECT_EQ(s.encryptionTier("b"), Tier::plaintext);
    EXPECT_EQ(s.encryptionTier("c"), Tier::plaintext);
}

// Requests made while the second pass runs are all answered by exactly one
// more pass; without any, the second pass is the last.
TEST(SyncStorePanels, RequestsDuringTheSecondTierPassCauseExactlyOneMore) {
    struct Case {
        const char* name;
        int requestsDuringSecond;
        std::size_t passes;
    };
    const std::vector<Case> cases = {
        {"none", 0, 2},
        {"one", 1, 3},
        {"several", 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f(StoreFixture::Calls::threads);
        SyncStore& s = *f.store;
        s.repos.set({project("a")});
        int answered = 0;
        const auto request = [&] { s.refreshEncryptionTiers([&] { ++answered; }); };
        request();  // the first pass asks for "a"
        ASSERT_TRUE(f.scripted->waitForCalls(1, "repo.settings"));
        request();  // answered by the second pass
        ASSERT_TRUE(f.scripted->releaseNext("repo.settings", settingsWith(Tier::ciphertext)));
        ASSERT_TRUE(f.runMain());  // the first pass ends, the second asks
        ASSERT_TRUE(f.scripted->waitForCalls(2, "repo.settings"));
        EXPECT_EQ(answered, 1);
        for (int i = 0; i < c.requestsDuringSecond; ++i) request();
        std::size_t passes = 1;
        while (f.scripted->callCount("repo.settings") > passes) {
            ASSERT_TRUE(f.scripted->releaseNext("repo.settings", settingsWith(Tier::ciphertext)));
            ASSERT_TRUE(f.runMain());
            ++passes;
            // A pass that is due reaches the worker from the pool: wait for
            // it before deciding there is none.
            f.scripted->waitForCalls(passes + 1, "repo.settings", noFurtherCallWithin);
        }
        EXPECT_EQ(passes, c.passes);
        EXPECT_EQ(answered, 2 + c.requestsDuringSecond);
        EXPECT_EQ(f.scripted->heldCount(), 0u);
    }
}

TEST(SyncStorePanels, RefreshReposAppliesTheListOrReconnectsThenRefreshesTheTiers) {
    for (const bool listingFails : {false, true}) {
        SCOPED_TRACE(listingFails ? "listing fails" : "listing answers");
        StoreFixture f;
        SyncStore& s = *f.store;
        if (listingFails) {
            f.scripted->scriptFailure("repo.list", workerFault());
            // The reconnect's listing.
            f.scripted->script("sync.status", std::vector{project("b")});
        } else {
            f.scripted->script("repo.list", std::vector{project("a"), project("b"), project("a")});
        }
        for (int i = 0; i < 4; ++i) f.scripted->script("repo.settings", settingsWith(Tier::ciphertext));
        bool done = false;
        s.refreshRepos([&] { done = true; });
        f.settle();
        EXPECT_TRUE(done);
        if (listingFails) {
            EXPECT_EQ(*s.repos, std::vector{project("b")});
            EXPECT_EQ(f.scripted->callCount("sync.status"), 1u);
            EXPECT_EQ(*s.lastError, std::nullopt);
            const std::map<std::string, Tier> tiers = {{"b", Tier::ciphertext}};
            EXPECT_EQ(*s.encryptionTiers, tiers);
        } else {
            EXPECT_EQ(*s.repos, (std::vector{project("a"), project("b")}));
            EXPECT_EQ(f.scripted->callCount("sync.status"), 0u);
            const std::map<std::string, Tier> tiers = {{"a", Tier::ciphertext}, {"b", Tier::ciphertext}};
            EXPECT_EQ(*s.encryptionTiers, tiers);
        }
    }
}

}  // namespace panels_suite
