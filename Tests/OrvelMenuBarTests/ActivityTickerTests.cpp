// The shared ticker of the rows' activity lines: its period follows the rows'
// activities, it runs only while its host is shown, a destroyed row is
// dropped untouched, and a tick redraws every row with an activity once, for
// one reading of the injected clock.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelMenuBar/RepoListView/ActivityTicker.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace activity_ticker_tests {

using orvel::orvel_menu_bar::ActivityTicker;
using orvel::orvel_menu_bar::RepoRow;
using orvel::sync_model::RepoStatus;
using orvel::sync_model::RepoSyncState;
using orvel::sync_model::SyncActivity;
using orvel::sync_model::SyncActivityEvent;
using orvel::sync_model::SyncDirection;
using orvel::sync_model::UnixTime;
using std::chrono::seconds;

constexpr double start = 1'000'000.0;

// A transfer under way (redrawn every second) that started at `start`.
SyncActivity pulling() {
    SyncActivity activity;
    activity.direction = SyncDirection::down;
    activity.startedAt = UnixTime{start};
    return activity;
}

// Only the last finished transfer (redrawn every minute), at `start`.
SyncActivity finished() {
    SyncActivity activity;
    activity.lastEvent = SyncActivityEvent{SyncDirection::up, 2, 500, UnixTime{start}};
    return activity;
}

RepoStatus project(const std::string& id, std::optional<SyncActivity> activity) {
    RepoStatus repo;
    repo.repoID = id;
    repo.name = id;
    repo.localPath = "/home/ada/" + id;
    repo.state = activity && activity->direction ? RepoSyncState::syncing() : RepoSyncState::live();
    repo.activity = std::move(activity);
    return repo;
}

// A host widget standing in for the dropdown, a clock that counts its
// readings and moves on by one second at each, and the ticker over both.
class ActivityTickerTest : public ::testing::Test {
protected:
    ActivityTickerTest() {
        orvel::test_support::offscreenApplication();
        host = std::make_unique<QWidget>();
        host->resize(360, 400);
        ticker = std::make_unique<ActivityTicker>(*host, [this] {
            ++clockReadings;
            return UnixTime{start + 10.0 * clockReadings};
        });
    }

    RepoRow& addRow(const std::string& id, std::optional<SyncActivity> activity) {
        auto* row = new RepoRow(project(id, std::move(activity)), {}, {}, {}, {}, UnixTime{start}, host.get());
        ticker->add(*row);
        return *row;
    }

    static std::string activityText(const RepoRow& row) { return row.activityText()->text().toStdString(); }

    int clockReadings = 0;
    std::unique_ptr<QWidget> host;
    std::unique_ptr<ActivityTicker> ticker;
};

// Rows come, change and go; the ticker runs at the shortest period any row
// needs, and not at all when no row has an activity.
TEST_F(ActivityTickerTest, ThePeriodIsTheShortestAmongTheRows) {
    host->show();
    RepoRow* quiet = nullptr;
    RepoRow* minute = nullptr;
    RepoRow* second = nullptr;
    struct Step {
        const char* name;
        std::function<void()> change;
        std::optional<seconds> period;
    };
    const std::vector<Step> steps{
        {"no rows", [] {}, std::nullopt},
        {"a row without activity", [&] { quiet = &addRow("quiet", std::nullopt); }, std::nullopt},
        {"a last transfer", [&] { minute = &addRow("minute", finished()); }, seconds(60)},
        {"a transfer under way", [&] { second = &addRow("second", pulling()); }, seconds(1)},
        {"the transfer finishes",
         [&] {
             second->setRepo(project("second", finished()), UnixTime{start});
             ticker->rowsChanged();
         },
         seconds(60)},
        {"a quiet row starts a transfer",
         [&] {
             quiet->setRepo(project("quiet", pulling()), UnixTime{start});
             ticker->rowsChanged();
         },
         seconds(1)},
        {"every activity ends",
         [&] {
             for (RepoRow* row : {quiet, minute, second}) row->setRepo(project("x", std::nullopt), UnixTime{start});
             ticker->rowsChanged();
         },
         std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(ticker->period(), step.period);
        EXPECT_EQ(ticker->isRunning(), step.period.has_value());
        const auto* timer = ticker->findChild<QTimer*>();
        ASSERT_NE(timer, nullptr);
        if (step.period) {
            EXPECT_EQ(timer->intervalAsDuration(), *step.period);
        }
    }
}

// The ticker runs only while the host is shown; showing the host brings the
// lines to the present at once.
TEST_F(ActivityTickerTest, ItRunsOnlyWhileTheHostIsShown) {
    RepoRow& row = addRow("web", pulling());
    EXPECT_FALSE(ticker->isRunning()) << "hidden host";
    EXPECT_EQ(clockReadings, 0);

    host->show();
    EXPECT_TRUE(ticker->isRunning());
    EXPECT_EQ(clockReadings, 1) << "one redraw on showing";
    EXPECT_EQ(activityText(row), "Pulling\u2026 \u00B7 10s");

    host->hide();
    EXPECT_FALSE(ticker->isRunning());
    host->show();
    EXPECT_TRUE(ticker->isRunning());

    // A ticker made while its host is already shown runs from the start.
    ActivityTicker late(*host, [] { return UnixTime{start}; });
    late.add(row);
    EXPECT_TRUE(late.isRunning());
}

// A destroyed row leaves the ticker: no later tick touches it (AddressSanitizer
// reports any use), and the period follows the rows that remain. A removed
// row is no longer redrawn, however often it was added.
TEST_F(ActivityTickerTest, DestroyedAndRemovedRowsAreNotTouched) {
    host->show();
    auto* second = &addRow("second", pulling());
    RepoRow& minute = addRow("minute", finished());
    RepoRow& removed = addRow("removed", pulling());
    ticker->add(removed);  // a second add keeps one entry
    EXPECT_EQ(ticker->rowCount(), 3U);
    ticker->remove(removed);
    EXPECT_EQ(ticker->rowCount(), 2U);
    const std::string removedText = activityText(removed);

    delete second;
    EXPECT_EQ(ticker->rowCount(), 1U);
    EXPECT_EQ(ticker->period(), seconds(60));
    ticker->tick();
    EXPECT_EQ(clockReadings, 1);
    EXPECT_EQ(activityText(minute), "\u2191 2 files \u00B7 10s ago");
    EXPECT_EQ(activityText(removed), removedText);

    delete &minute;
    EXPECT_FALSE(ticker->isRunning());
    ticker->tick();
}

// One tick reads the clock once and redraws each row with an activity for
// that time; a row without activity stays without a line. The timer's
// timeout is that same tick.
TEST_F(ActivityTickerTest, OneTickRedrawsEachActiveRowForOneClockReading) {
    RepoRow& first = addRow("first", pulling());
    RepoRow& other = addRow("other", pulling());
    RepoRow& quiet = addRow("quiet", std::nullopt);
    const int before = clockReadings;

    ticker->tick();
    EXPECT_EQ(clockReadings, before + 1);
    EXPECT_EQ(activityText(first), "Pulling\u2026 \u00B7 10s");
    EXPECT_EQ(activityText(other), "Pulling\u2026 \u00B7 10s");
    EXPECT_EQ(activityText(quiet), "");

    host->show();  // one redraw on showing
    auto* timer = ticker->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout"));
    EXPECT_EQ(clockReadings, before + 3);
    EXPECT_EQ(activityText(first), "Pulling\u2026 \u00B7 30s");
    EXPECT_EQ(activityText(other), "Pulling\u2026 \u00B7 30s");
    EXPECT_EQ(activityText(quiet), "");
}

}  // namespace activity_ticker_tests
