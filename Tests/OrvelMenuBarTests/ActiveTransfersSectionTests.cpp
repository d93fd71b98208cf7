// The dropdown's lines of the projects transferring now: which projects get
// a line, what a line says and reads out, how the lines follow the store
// (kept by project, in the store's order) and how the shared ticker moves
// their times on while the dropdown is shown.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelMenuBar/RepoListView/ActiveTransfersSection.hpp"
#include "OrvelMenuBar/RepoListView/ActivityTicker.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace active_transfers_section_tests {

using orvel::orvel_menu_bar::ActiveTransferLine;
using orvel::orvel_menu_bar::ActiveTransfersSection;
using orvel::orvel_menu_bar::ActivityTicker;
using orvel::orvel_menu_bar::RepoRow;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;
using std::chrono::seconds;

constexpr int dropdownWidth = 360;

// A transfer under way in `direction` of `files` files, started
// `startedAgo` seconds before `now`.
sm::SyncActivity transfer(std::optional<sm::SyncDirection> direction, std::optional<std::int64_t> files,
                          double startedAt) {
    sm::SyncActivity activity;
    activity.direction = direction;
    activity.phase = direction == sm::SyncDirection::up ? std::optional(sm::SyncActivity::Phase::pushing)
                                                        : std::optional(sm::SyncActivity::Phase::pulling);
    activity.files = files;
    activity.startedAt = sm::UnixTime{startedAt};
    return activity;
}

// Only the last finished transfer: an activity without a direction.
sm::SyncActivity finishedOnly(double at) {
    sm::SyncActivity activity;
    activity.lastEvent = sm::SyncActivityEvent{sm::SyncDirection::down, 2, 800, sm::UnixTime{at}};
    return activity;
}

sm::RepoStatus project(const std::string& id, const std::string& name, std::optional<sm::SyncActivity> activity) {
    sm::RepoStatus repo;
    repo.repoID = id;
    repo.name = name;
    repo.localPath = "/home/ada/" + id;
    repo.state = activity && activity->direction ? sm::RepoSyncState::syncing() : sm::RepoSyncState::live();
    repo.activity = std::move(activity);
    return repo;
}

// The section inside a stand-in for the dropdown's list, between two other
// elements, with the shared ticker over that host reading the store's clock.
class ActiveTransfersSectionTest : public ::testing::Test {
protected:
    ActiveTransfersSectionTest() {
        orvel::test_support::offscreenApplication();
        host = std::make_unique<QWidget>();
        host->setFixedWidth(dropdownWidth);
        auto* layout = new QVBoxLayout(host.get());
        layout->setSpacing(8);
        above = new QLabel(QStringLiteral("Search"), host.get());
        layout->addWidget(above);
        ticker = std::make_unique<ActivityTicker>(*host, [this] { return now(); });
        section = new ActiveTransfersSection(f.store, ticker.get(), host.get());
        layout->addWidget(section);
        below = new QLabel(QStringLiteral("Projects"), host.get());
        layout->addWidget(below);
        layout->addStretch(1);
    }

    double wallSeconds() const { return static_cast<double>(f.clock->wallMillis()) / 1000.0; }
    sm::UnixTime now() const { return sm::UnixTime{wallSeconds()}; }

    void publish(std::vector<sm::RepoStatus> repos) {
        f.store->repos.set(std::move(repos));
        settle();
    }
    void settle() {
        f.settle();
        host->adjustSize();
        host->layout()->activate();
        QCoreApplication::processEvents();
    }

    // The shown lines as "<name> | <text> | <symbol>".
    std::vector<std::string> shownLines() const {
        std::vector<std::string> shown;
        for (ActiveTransferLine* line : section->lines()) {
            if (!line->isVisibleTo(host.get())) continue;
            shown.push_back(line->nameLabel()->text().toStdString() + " | " + line->textLabel()->text().toStdString() +
                            " | " + line->symbolLabel()->property("symbolName").toString().toStdString());
        }
        return shown;
    }

    StoreFixture f;
    std::unique_ptr<QWidget> host;
    std::unique_ptr<ActivityTicker> ticker;
    QLabel* above = nullptr;
    QLabel* below = nullptr;
    ActiveTransfersSection* section = nullptr;
};

// Which projects get a line, and what the section then takes: nothing at all
// without a transferring project (the elements around it close up as if it
// were not there), else one line per transferring project in the store's
// order. Each state is photographed and its elements read out.
TEST_F(ActiveTransfersSectionTest, OnlyProjectsWithATransferDirectionGetALine) {
    const double t = wallSeconds();
    struct Case {
        const char* screenshot;
        std::vector<sm::RepoStatus> repos;
        std::vector<std::string> lines;
        std::vector<AccessibleElement> elements;
    };
    const std::vector<Case> cases{
        {"active-transfers-none", {}, {}, {}},
        {"active-transfers-no-direction",
         {project("a", "atlas", std::nullopt), project("b", "notes", finishedOnly(t - 30))},
         {},
         {}},
        {"active-transfers-two",
         {project("w", "web & docs", transfer(sm::SyncDirection::up, 4, t - 75)),
          project("b", "notes", finishedOnly(t - 30)),
          project("n", "<b>notes</b>", transfer(sm::SyncDirection::down, 1, t - 12))},
         {"web & docs | Pushing 4 files\u2026 \u00B7 1m 15s | arrow.up.circle",
          "<b>notes</b> | Pulling 1 file\u2026 \u00B7 12s | arrow.down.circle"},
         {{QAccessible::StaticText, "web & docs: Sync in progress: sending changes, started 1m 15s ago."},
          {QAccessible::StaticText, "<b>notes</b>: Sync in progress: receiving 1 file, started 12s ago."}}},
    };
    host->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screenshot);
        publish(c.repos);
        EXPECT_EQ(shownLines(), c.lines);
        EXPECT_EQ(section->isVisibleTo(host.get()), !c.lines.empty());
        if (c.lines.empty()) {
            // No room: the element below follows the one above at the host's
            // spacing, as if the section were not in the list.
            EXPECT_EQ(below->geometry().top(), above->geometry().bottom() + 1 + 8);
        }
        for (ActiveTransferLine* line : section->lines()) {
            // Worker texts are drawn as written, never as markup, and a short
            // name has its whole room.
            EXPECT_EQ(line->nameLabel()->textFormat(), Qt::PlainText);
            EXPECT_GE(line->nameLabel()->width(), line->nameLabel()->sizeHint().width());
            EXPECT_GE(line->textLabel()->width(), line->textLabel()->sizeHint().width());
        }
        std::vector<AccessibleElement> elements;
        if (section->isVisibleTo(host.get())) elements = orvel::test_support::accessibleElements(*section);
        EXPECT_EQ(elements, c.elements);
        orvel::test_support::saveWidgetScreenshot(*host, c.screenshot);
    }
}

// The symbol takes the colour of the transfer's direction: teal up, blue
// down, whatever the project's name.
TEST_F(ActiveTransfersSectionTest, TheSymbolIsDrawnInTheDirectionColour) {
    const double t = wallSeconds();
    for (const sm::SyncDirection direction : {sm::SyncDirection::up, sm::SyncDirection::down}) {
        SCOPED_TRACE(std::string(sm::rawValue(direction)));
        publish({project("p", "plans", transfer(direction, 2, t - 3))});
        ASSERT_EQ(section->lines().size(), 1U);
        const QImage image = section->lines()[0]->symbolLabel()->pixmap().toImage();
        const QColor expected = orvel::orvel_design::OrvelColors::direction(direction);
        bool found = false;
        for (int y = 0; y < image.height() && !found; ++y) {
            for (int x = 0; x < image.width() && !found; ++x) {
                const QColor pixel = image.pixelColor(x, y);
                found = pixel.alpha() == 255 && pixel.rgb() == expected.rgb();
            }
        }
        EXPECT_TRUE(found) << "no opaque pixel in " << expected.name().toStdString();
    }
}

// A project's line is kept while it transfers, whatever else changes, and
// follows the store's order; a project that stops loses its line, and with
// it the line's place in the ticker.
TEST_F(ActiveTransfersSectionTest, LinesAreKeptPerProjectAndFollowTheStoreOrder) {
    const double t = wallSeconds();
    const auto up = transfer(sm::SyncDirection::up, 2, t - 5);
    const auto down = transfer(sm::SyncDirection::down, 3, t - 5);
    host->show();
    publish({project("a", "atlas", up), project("b", "notes", down)});
    ASSERT_EQ(section->lines().size(), 2U);
    ActiveTransferLine* const atlas = section->lines()[0];
    ActiveTransferLine* const notes = section->lines()[1];
    EXPECT_EQ(ticker->rowCount(), 2U);

    struct Step {
        const char* name;
        std::vector<sm::RepoStatus> repos;
        std::vector<ActiveTransferLine*> lines;
        std::vector<std::string> names;
        std::size_t ticked;
    };
    const std::vector<Step> steps{
        {"reordered and renamed",
         {project("b", "notes 2", down), project("a", "atlas", up)},
         {notes, atlas},
         {"notes 2", "atlas"},
         2},
        {"one stops", {project("b", "notes 2", finishedOnly(t)), project("a", "atlas", up)}, {atlas}, {"atlas"}, 1},
        {"none left", {project("a", "atlas", std::nullopt)}, {}, {}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        publish(step.repos);
        std::vector<std::string> names;
        for (ActiveTransferLine* line : section->lines()) names.push_back(line->nameLabel()->text().toStdString());
        EXPECT_EQ(names, step.names);
        ASSERT_EQ(section->lines().size(), step.lines.size());
        for (std::size_t i = 0; i < step.lines.size(); ++i) EXPECT_EQ(section->lines()[i], step.lines[i]);
        EXPECT_EQ(ticker->rowCount(), step.ticked);
        EXPECT_EQ(ticker->isRunning(), step.ticked > 0);
    }
    EXPECT_EQ(section->linesMade(), 2);

    // A project that starts again gets a new line and the section its room.
    publish({project("a", "atlas", up)});
    EXPECT_EQ(section->linesMade(), 3);
    EXPECT_TRUE(section->isVisibleTo(host.get()));
}

// One ticker moves on the transfer lines and the project rows' activity
// lines together, every second and only while the dropdown is shown; the
// lines read the tick's time.
TEST_F(ActiveTransfersSectionTest, TheSharedTickerMovesTheLinesOnWhileShown) {
    const double t = wallSeconds();
    publish({project("n", "notes", transfer(sm::SyncDirection::down, 1, t - 12))});
    auto* row = new RepoRow(project("n", "notes", transfer(sm::SyncDirection::down, 1, t - 12)), {}, {}, {}, {},
                            now(), host.get());
    ticker->add(*row);
    EXPECT_EQ(ticker->period(), seconds(1));
    EXPECT_FALSE(ticker->isRunning()) << "dropdown not shown";

    f.clock->advance(std::chrono::seconds(3));
    host->show();  // brings the lines to the present at once
    settle();
    EXPECT_TRUE(ticker->isRunning());
    EXPECT_EQ(shownLines(), std::vector<std::string>{"notes | Pulling 1 file\u2026 \u00B7 15s | arrow.down.circle"});
    EXPECT_EQ(row->activityText()->text().toStdString(), "Pulling 1 file\u2026 \u00B7 15s");

    f.clock->advance(std::chrono::seconds(50));
    auto* timer = ticker->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout"));
    EXPECT_EQ(shownLines(), std::vector<std::string>{"notes | Pulling 1 file\u2026 \u00B7 1m 5s | arrow.down.circle"});
    EXPECT_EQ(section->lines()[0]->accessibleName().toStdString(),
              "notes: Sync in progress: receiving 1 file, started 1m 5s ago.");
    EXPECT_EQ(row->activityText()->text().toStdString(), "Pulling 1 file\u2026 \u00B7 1m 5s");

    host->hide();
    EXPECT_FALSE(ticker->isRunning());
}

}  // namespace active_transfers_section_tests
