// The settings panel: the settings, then the secret broker, with a notice
// when the settings fail; replies for a panel no longer open keep only the
// project's encryption tier.

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBarTests/SyncStorePanels/SyncStorePanelsTesting.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace panels_suite {

// Each case plants old values, scripts the two answers, opens the panel, and then reads the state
// twice: right after the open, where the old values must be gone, and after settling, where the
// answers must show. The two requests fail independently, so a failed settings call still leaves a
// broker status to show, and the reverse.
TEST(SyncStorePanels, SettingsLoadShowsSettingsBrokerAndNotice) {
    const sm::BrokerStatus broker{true, 2, "2 secrets held"};
    struct Case {
        const char* name;
        // A null pointer means the call answers; otherwise the call fails with this error. The
        // same holds for brokerError.
        std::exception_ptr settingsError;
        std::exception_ptr brokerError;
        std::optional<sm::RepoSettings> shown;
        std::optional<std::string> notice;
        Render::BrokerRender brokerRender;
        std::optional<sm::BrokerStatus> brokerShown;
        Tier tier;
    };
    // When the settings fail the expected tier is plaintext because nothing was stored for the
    // project, not because the worker said so. Only a settings failure fills the notice; a broker
    // failure is told through brokerRender alone.
    const std::vector<Case> cases = {
        {"both answer", nullptr, nullptr, settingsWith(Tier::ciphertext), std::nullopt,
         Render::BrokerRender::status(broker), broker, Tier::ciphertext},
        {"settings fail", workerFault(), nullptr, std::nullopt, "Settings unavailable: " + described(workerFault()),
         Render::BrokerRender::status(broker), broker, Tier::plaintext},
        {"broker unsupported", nullptr, unsupported(), settingsWith(Tier::ciphertext), std::nullopt,
         Render::BrokerRender::olderDaemon(Render::brokerOlderDaemon()), std::nullopt, Tier::ciphertext},
        {"broker fails", nullptr, workerFault(), settingsWith(Tier::ciphertext), std::nullopt,
         Render::BrokerRender::failed("Secret-broker status couldn\u2019t be loaded."), std::nullopt,
         Tier::ciphertext},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        // These differ from what the worker will answer, so the checks before settling can only
        // pass if opening the panel clears them.
        s.repoSettings.set(settingsWith(Tier::plaintext));
        s.brokerStatus.set(sm::BrokerStatus{});
        s.capabilityNotice.set("old");
        if (c.settingsError) {
            f.scripted->scriptFailure("repo.settings", c.settingsError);
        } else {
            f.scripted->script("repo.settings", settingsWith(Tier::ciphertext));
        }
        if (c.brokerError) {
            f.scripted->scriptFailure("broker.status", c.brokerError);
        } else {
            f.scripted->script("broker.status", broker);
        }
        bool loaded = false;
        s.openSettings("a", [&] { loaded = true; });
        // Read before settling: the reset belongs to the open itself and does not wait for a
        // reply.
        EXPECT_EQ(*s.repoSettings, std::nullopt);
        EXPECT_EQ(*s.brokerStatus, std::nullopt);
        EXPECT_EQ(*s.brokerRender, Render::BrokerRender::pending());
        EXPECT_EQ(*s.capabilityNotice, std::nullopt);
        f.settle();
        EXPECT_TRUE(loaded);
        // Settings first, then the broker, whatever the settings gave.
        const auto calls = f.scripted->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].method, "repo.settings");
        EXPECT_EQ(calls[1].method, "broker.status");
        EXPECT_EQ(*s.repoSettings, c.shown);
        EXPECT_EQ(*s.capabilityNotice, c.notice);
        EXPECT_EQ(*s.brokerRender, c.brokerRender);
        EXPECT_EQ(*s.brokerStatus, c.brokerShown);
        EXPECT_EQ(s.encryptionTier("a"), c.tier);
        // This tells an absent entry from a stored plaintext one, which encryptionTier reports
        // alike: after a failed settings call the map has 0 entries for "a", otherwise 1.
        EXPECT_EQ(s.encryptionTiers->count("a"), c.settingsError ? 0u : 1u);
    }
}

// Replies of a settings panel that was left (closed, or opened for another
// project) keep only the project's tier, in either order.
TEST(SyncStorePanels, SettingsReplyForAPanelNoLongerOpenKeepsOnlyTheTier) {
    for (const bool firstReplyFirst : {true, false}) {
        SCOPED_TRACE(firstReplyFirst ? "first project's replies first" : "second project's replies first");
        // In this mode a call stays unanswered until the test releases it, which lets the test
        // choose the order of the replies.
        StoreFixture f(StoreFixture::Calls::threads);
        SyncStore& s = *f.store;
        s.openSettings("a");
        // Waiting here before opening the second panel fixes the positions: settings call 0 is for
        // "a" and call 1 is for "b", which answer relies on.
        ASSERT_TRUE(f.scripted->waitForCalls(1, "repo.settings"));
        s.openSettings("b");
        ASSERT_TRUE(f.scripted->waitForCalls(2, "repo.settings"));
        std::size_t brokerCalls = 0;
        // After the stale project's answer, the panel now showing still
        // waits for its own.
        const auto expectPanelOfBStillLoading = [&] {
            EXPECT_EQ(*s.repoSettings, std::nullopt);
            EXPECT_EQ(*s.brokerStatus, std::nullopt);
            EXPECT_EQ(*s.brokerRender, Render::BrokerRender::pending());
            EXPECT_EQ(*s.capabilityNotice, std::nullopt);
        };
        // Plays one project's whole load: it releases the settings, waits for the broker request
        // that follows, answers that, and then runs the main queue. The broker request goes out
        // before runMain, so both answers are in when the store applies them.
        const auto answer = [&](std::size_t which, Tier tier, const std::string& detail) {
            const auto call = f.scripted->calls("repo.settings")[which];
            f.scripted->release(call.index, settingsWith(tier));
            // The count is a running total over both projects, so the first answer waits for 1
            // broker call and the second for 2.
            ASSERT_TRUE(f.scripted->waitForCalls(++brokerCalls, "broker.status"));
            for (const auto& brokerCall : f.scripted->calls("broker.status")) {
                if (!brokerCall.answered && brokerCall.arguments["repoID"] == call.arguments["repoID"]) {
                    f.scripted->release(brokerCall.index, sm::BrokerStatus{false, 0, detail});
                }
            }
            ASSERT_TRUE(f.runMain());
        };
        if (firstReplyFirst) {
            answer(0, Tier::ciphertext, "from a");
            expectPanelOfBStillLoading();
            // Only "a" is in the map here, since the settings of "b" have not been answered.
            const std::map<std::string, Tier> tierOfA = {{"a", Tier::ciphertext}};
            EXPECT_EQ(*s.encryptionTiers, tierOfA);
            answer(1, Tier::plaintext, "from b");
        } else {
            answer(1, Tier::plaintext, "from b");
            answer(0, Tier::ciphertext, "from a");
        }
        EXPECT_EQ(*s.overlay, SyncStore::Overlay::settings("b"));
        EXPECT_EQ(*s.repoSettings, settingsWith(Tier::plaintext));
        EXPECT_EQ(*s.brokerStatus, (sm::BrokerStatus{false, 0, "from b"}));
        const std::map<std::string, Tier> tiers = {{"a", Tier::ciphertext}, {"b", Tier::plaintext}};
        EXPECT_EQ(*s.encryptionTiers, tiers);
    }
}

TEST(SyncStorePanels, SettingsReplyAfterThePanelClosedUpdatesOnlyTheTier) {
    StoreFixture f;
    SyncStore& s = *f.store;
    f.scripted->script("repo.settings", settingsWith(Tier::ciphertext));
    f.scripted->script("broker.status", sm::BrokerStatus{true, 1, "held"});
    s.openSettings("a");
    s.closeOverlay();
    // Counting starts after the open and the close, so their own writes are left out. The single
    // write expected afterwards is the one to the tier map; a late write to a panel field would
    // make it 2.
    int writes = 0;
    const auto watch = s.objectWillChange.subscribe([&] { ++writes; });
    f.settle();
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(s.encryptionTier("a"), Tier::ciphertext);
    EXPECT_EQ(*s.repoSettings, std::nullopt);
    EXPECT_EQ(*s.brokerStatus, std::nullopt);
    EXPECT_EQ(*s.brokerRender, Render::BrokerRender::pending());
    EXPECT_EQ(*s.capabilityNotice, std::nullopt);
}

}  // namespace panels_suite
