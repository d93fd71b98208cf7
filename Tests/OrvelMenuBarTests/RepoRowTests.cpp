// The project row: what it shows for each sync state, its action buttons and
// their closures, the activity line and its redraw period, in-place updates,
// outside texts drawn as written, and what accessibility tools read.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelSyncModel/Presentation/RepoRowsAndOnboarding.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace repo_row_tests {

using orvel::orvel_design::OrvelColors;
using orvel::orvel_design::SymbolImages;
using orvel::orvel_menu_bar::RepoRow;
using orvel::sync_model::RepoRowAction;
using orvel::sync_model::RepoStatus;
using orvel::sync_model::RepoSyncState;
using orvel::sync_model::StatusColorHint;
using orvel::sync_model::SyncActivity;
using orvel::sync_model::SyncActivityEvent;
using orvel::sync_model::SyncDirection;
using orvel::sync_model::UnixTime;
using orvel::test_support::AccessibleElement;

constexpr int dropdownWidth = 360;
constexpr UnixTime renderTime{1'000'000.0};

RepoStatus project(RepoSyncState state, std::optional<SyncActivity> activity = std::nullopt,
                   std::string name = "quillbank-web") {
    RepoStatus repo;
    repo.repoID = "repo-1";
    repo.name = std::move(name);
    repo.localPath = "/home/ada/quillbank-web";
    repo.state = std::move(state);
    repo.activity = std::move(activity);
    return repo;
}

// A row whose closures record, by name, which of them ran.
struct RecordingRow {
    std::vector<std::string> calls;
    std::unique_ptr<RepoRow> row;

    explicit RecordingRow(RepoStatus repo, UnixTime now = renderTime) {
        row = std::make_unique<RepoRow>(
            std::move(repo), [this] { calls.emplace_back("sync"); }, [this] { calls.emplace_back("resolve"); },
            [this] { calls.emplace_back("timeTravel"); }, [this] { calls.emplace_back("reveal"); }, now);
        row->setFixedWidth(dropdownWidth);  // the dropdown's width, also for screenshots
        row->resize(dropdownWidth, row->sizeHint().height());
        row->show();
    }
};

std::string text(const QLabel* label) { return label->text().toStdString(); }

std::vector<std::string> toolTips(const RepoRow& row) {
    std::vector<std::string> tips;
    for (const QToolButton* button : row.actionButtons()) tips.push_back(button->toolTip().toStdString());
    return tips;
}

// The opacity summed over an image: how much ink its glyph carries.
long long ink(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    long long total = 0;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) total += qAlpha(argb.pixel(x, y));
    }
    return total;
}

// The buttons drawn bold: an icon-only button shows no font, so its glyph
// must carry more ink than the regular glyph of the same symbol.
std::vector<std::string> boldToolTips(const RepoRow& row) {
    std::vector<std::string> bold;
    for (const QToolButton* button : row.actionButtons()) {
        const QSize size(16, 16);
        const long long shown = ink(button->icon().pixmap(size).toImage());
        const long long regular =
            ink(orvel::orvel_design::SymbolImages::icon(button->icon().name().toStdString()).pixmap(size).toImage());
        if (shown > regular) {
            EXPECT_TRUE(button->font().bold()) << button->toolTip().toStdString();
            bold.push_back(button->toolTip().toStdString());
        } else {
            EXPECT_EQ(shown, regular) << button->toolTip().toStdString();
        }
    }
    return bold;
}

// Where Tab goes from `widget`: the next widget of the focus chain that Tab
// stops at.
QWidget* nextTabStop(QWidget& widget) {
    for (QWidget* next = widget.nextInFocusChain(); next != nullptr && next != &widget; next = next->nextInFocusChain()) {
        if ((next->focusPolicy() & Qt::TabFocus) != 0 && next->isVisible() && next->isEnabled()) return next;
    }
    return nullptr;
}

bool sameImage(const QImage& a, const QImage& b) {
    return a.convertToFormat(QImage::Format_ARGB32_Premultiplied) == b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void click(QToolButton& button) { button.click(); }

// Delivers whatever layout requests and repaints are pending.
void settleEvents() {
    for (int round = 0; round < 6; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Rows in a scrolling column of the dropdown's inner width, as the
// dropdown's list holds them: kept across updates or made new each time.
struct RowColumn {
    QScrollArea area;
    QVBoxLayout* layout = nullptr;
    std::vector<RepoRow*> rows;

    RowColumn(const std::vector<RepoStatus>& repos, int height) {
        auto* content = new QWidget;
        layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        for (const RepoStatus& repo : repos) {
            rows.push_back(new RepoRow(repo, {}, {}, {}, {}, renderTime, content));
            layout->addWidget(rows.back());
        }
        layout->addStretch(1);
        area.setFrameShape(QFrame::NoFrame);
        area.setWidgetResizable(true);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setWidget(content);
        area.setFixedSize(dropdownWidth - 24, height);
        area.show();
        settleEvents();
    }

    // Where everything lies: whether the column scrolls, the content's
    // size, and each row's place and size.
    std::vector<std::string> placement() const {
        const auto box = [](const QRect& r) {
            return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                   std::to_string(r.height());
        };
        std::vector<std::string> boxes{std::string(area.verticalScrollBar()->isVisible() ? "scrolls " : "") +
                                       box(area.widget()->rect())};
        for (const RepoRow* row : rows) boxes.push_back(box(row->geometry()));
        return boxes;
    }
};

class RepoRowView : public ::testing::Test {
protected:
    RepoRowView() { orvel::test_support::offscreenApplication(); }
};

// Each state: its symbol in its colour, its second line, and its buttons in
// order with the primary one bold. Counts below 1 read as 1.
TEST_F(RepoRowView, EachStateShowsItsSymbolTextAndButtons) {
    struct Case {
        RepoSyncState state;
        const char* symbol;
        StatusColorHint hint;
        const char* secondLine;
        std::vector<std::string> buttons;
        std::vector<std::string> bold;
    };
    const std::vector<std::string> syncFirst{"Sync now", "Time-travel", "Reveal in Finder"};
    const std::vector<std::string> browseOnly{"Time-travel", "Reveal in Finder"};
    const std::vector<Case> cases{
        {RepoSyncState::behind(3, "Studio Mac"), "arrow.down.circle", StatusColorHint::warning,
         "3 behind \u00B7 Studio Mac", syncFirst, {"Sync now"}},
        {RepoSyncState::behind(0, "Studio Mac"), "arrow.down.circle", StatusColorHint::warning,
         "1 behind \u00B7 Studio Mac", syncFirst, {"Sync now"}},
        {RepoSyncState::conflict(1), "exclamationmark.triangle.fill", StatusColorHint::critical, "Conflict",
         {"Resolve conflicts", "Time-travel", "Reveal in Finder"}, {"Resolve conflicts"}},
        {RepoSyncState::conflict(4), "exclamationmark.triangle.fill", StatusColorHint::critical, "4 conflicts",
         {"Resolve conflicts", "Time-travel", "Reveal in Finder"}, {"Resolve conflicts"}},
        {RepoSyncState::live(), "checkmark.circle.fill", StatusColorHint::neutral, "Live", syncFirst, {"Sync now"}},
        {RepoSyncState::syncing(), "arrow.triangle.2.circlepath", StatusColorHint::info, "Syncing\u2026", browseOnly, {}},
        {RepoSyncState::localOnly(), "tray.and.arrow.up", StatusColorHint::info, "Queued locally", browseOnly, {}},
        {RepoSyncState::offline(), "bolt.horizontal.circle", StatusColorHint::muted, "Offline", syncFirst,
         {"Sync now"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondLine);
        RecordingRow r(project(c.state));
        EXPECT_EQ(text(r.row->nameLabel()), "quillbank-web");
        EXPECT_EQ(text(r.row->stateLabel()), c.secondLine);
        EXPECT_TRUE(sameImage(r.row->stateSymbol()->pixmap().toImage(),
                              SymbolImages::image(c.symbol, 16, OrvelColors::status(c.hint), r.row->devicePixelRatioF())))
            << "the state symbol is not " << c.symbol << " in its colour";
        EXPECT_EQ(toolTips(*r.row), c.buttons);
        EXPECT_EQ(boldToolTips(*r.row), c.bold);
        EXPECT_FALSE(r.row->activityLine()->isVisible()) << "no activity, no third line";
        EXPECT_EQ(r.row->activityRedrawPeriod(), std::nullopt) << "no activity, no periodic redraw";
    }
}

// Each button: its symbol, help text, spoken label, and the one closure it
// runs.
TEST_F(RepoRowView, EachButtonRunsItsOwnClosure) {
    struct Case {
        RepoRowAction action;
        RepoSyncState offeredIn;
        const char* symbol;
        const char* help;
        const char* spoken;
        const char* closure;
    };
    const std::vector<Case> cases{
        {RepoRowAction::syncNow(), RepoSyncState::live(), "arrow.clockwise", "Sync now", "Sync quillbank-web now", "sync"},
        {RepoRowAction::resolveConflicts(), RepoSyncState::conflict(2), "exclamationmark.arrow.triangle.2.circlepath",
         "Resolve conflicts", "Resolve conflicts in quillbank-web", "resolve"},
        {RepoRowAction::timeTravel(), RepoSyncState::live(), "clock", "Time-travel", "Open time-travel for quillbank-web",
         "timeTravel"},
        {RepoRowAction::revealInFinder(), RepoSyncState::syncing(), "folder", "Reveal in Finder",
         "Reveal quillbank-web in Finder", "reveal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.help);
        RecordingRow r(project(c.offeredIn));
        QToolButton* button = r.row->button(c.action);
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->autoRaise()) << "borderless";
        EXPECT_TRUE(button->text().isEmpty()) << "the label is only an image";
        EXPECT_EQ(button->icon().name().toStdString(), c.symbol);
        EXPECT_EQ(button->toolTip().toStdString(), c.help);
        EXPECT_EQ(button->accessibleName().toStdString(), c.spoken);
        click(*button);
        EXPECT_EQ(r.calls, std::vector<std::string>{c.closure});
    }
}

// The activity line: the text at the render time, its redraw period, and an
// empty line (with the schedule still running) when there is nothing to say.
TEST_F(RepoRowView, TheActivityLineFollowsItsPresentationAndPeriod) {
    SyncActivity pushing;
    pushing.direction = SyncDirection::up;
    pushing.phase = SyncActivity::Phase::pushing;
    pushing.files = 3;
    pushing.startedAt = UnixTime{renderTime.secondsSince1970 - 42};
    SyncActivity finished;
    finished.lastEvent = SyncActivityEvent{SyncDirection::down, 1, 900, UnixTime{renderTime.secondsSince1970 - 120}};
    const SyncActivity silent;  // neither a transfer nor a last one

    struct Case {
        const char* name;
        SyncActivity activity;
        std::chrono::seconds period;
        std::optional<std::string> line;
        std::optional<std::string> spoken;
    };
    const std::vector<Case> cases{
        {"pushing", pushing, std::chrono::seconds(1), "Pushing 3 files\u2026 \u00B7 42s",
         "Sync in progress: sending changes, started 42s ago."},
        {"finished", finished, std::chrono::seconds(60), "\u2193 1 file \u00B7 2m ago",
         "Last sync: received 1 file, 2m ago."},
        {"silent", silent, std::chrono::seconds(60), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRow r(project(RepoSyncState::live(), c.activity));
        EXPECT_EQ(r.row->activityRedrawPeriod(), c.period);
        EXPECT_EQ(r.row->activityLine()->isVisible(), c.line.has_value());
        if (c.line) {
            EXPECT_EQ(text(r.row->activityText()), *c.line);
            EXPECT_EQ(r.row->activityLine()->accessibleName().toStdString(), *c.spoken);
            EXPECT_FALSE(r.row->activitySymbol()->pixmap().isNull());
        }
    }
}

// Elapsed times advance at each redraw without a new project value.
TEST_F(RepoRowView, ARedrawAdvancesTheElapsedTime) {
    SyncActivity pulling;
    pulling.direction = SyncDirection::down;
    pulling.startedAt = UnixTime{renderTime.secondsSince1970 - 5};
    RecordingRow r(project(RepoSyncState::syncing(), pulling));
    EXPECT_EQ(text(r.row->activityText()), "Pulling\u2026 \u00B7 5s");
    r.row->redrawActivity(UnixTime{renderTime.secondsSince1970 + 1});
    EXPECT_EQ(text(r.row->activityText()), "Pulling\u2026 \u00B7 6s");
    r.row->redrawActivity(UnixTime{renderTime.secondsSince1970 + 60});
    EXPECT_EQ(text(r.row->activityText()), "Pulling\u2026 \u00B7 1m 5s");

    // The activity going away ends the line and its schedule.
    r.row->setRepo(project(RepoSyncState::live()), UnixTime{renderTime.secondsSince1970 + 61});
    EXPECT_FALSE(r.row->activityLine()->isVisible());
    EXPECT_EQ(r.row->activityRedrawPeriod(), std::nullopt);
}

// A redraw or a new value that keeps a symbol keeps its image (no new
// pixmap, no new layout); a changed symbol is drawn anew.
TEST_F(RepoRowView, AnUnchangedSymbolKeepsItsImage) {
    SyncActivity pulling;
    pulling.direction = SyncDirection::down;
    pulling.startedAt = UnixTime{renderTime.secondsSince1970 - 5};
    RecordingRow r(project(RepoSyncState::syncing(), pulling));
    const auto keys = [&r] {
        return std::pair(r.row->stateSymbol()->pixmap().cacheKey(), r.row->activitySymbol()->pixmap().cacheKey());
    };
    const auto first = keys();
    struct Step {
        const char* name;
        std::function<void(RepoRow&)> change;
        bool stateRedrawn;
    };
    const std::vector<Step> steps{
        {"a tick", [](RepoRow& row) { row.redrawActivity(UnixTime{renderTime.secondsSince1970 + 1}); }, false},
        {"the same project again", [&](RepoRow& row) { row.setRepo(project(RepoSyncState::syncing(), pulling), renderTime); },
         false},
        {"another state", [&](RepoRow& row) { row.setRepo(project(RepoSyncState::live(), pulling), renderTime); }, true},
    };
    auto before = first;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(*r.row);
        const auto after = keys();
        EXPECT_EQ(after.first != before.first, step.stateRedrawn);
        EXPECT_EQ(after.second, first.second) << "the activity symbol stays";
        before = after;
    }
    EXPECT_TRUE(sameImage(r.row->stateSymbol()->pixmap().toImage(),
                          SymbolImages::image("checkmark.circle.fill", 16, OrvelColors::status(StatusColorHint::neutral),
                                              r.row->devicePixelRatioF())));
}

// A new value of the same project changes the row in place: every button is
// the same widget throughout, shown while its action is offered, and every
// label and spoken name follows.
TEST_F(RepoRowView, ANewProjectValueUpdatesTheRowInPlace) {
    RecordingRow r(project(RepoSyncState::live()));
    QToolButton* sync = r.row->button(RepoRowAction::syncNow());
    QToolButton* timeTravel = r.row->button(RepoRowAction::timeTravel());
    QToolButton* reveal = r.row->button(RepoRowAction::revealInFinder());
    QLabel* name = r.row->nameLabel();

    r.row->setRepo(project(RepoSyncState::conflict(2), std::nullopt, "quillbank-api"), renderTime);
    EXPECT_EQ(r.row->nameLabel(), name);
    EXPECT_EQ(text(name), "quillbank-api");
    EXPECT_EQ(text(r.row->stateLabel()), "2 conflicts");
    EXPECT_EQ(r.row->button(RepoRowAction::syncNow()), nullptr);
    EXPECT_EQ(r.row->button(RepoRowAction::timeTravel()), timeTravel);
    EXPECT_EQ(r.row->button(RepoRowAction::revealInFinder()), reveal);
    EXPECT_EQ(toolTips(*r.row), (std::vector<std::string>{"Resolve conflicts", "Time-travel", "Reveal in Finder"}));
    EXPECT_EQ(boldToolTips(*r.row), std::vector<std::string>{"Resolve conflicts"});
    EXPECT_EQ(timeTravel->accessibleName().toStdString(), "Open time-travel for quillbank-api");
    EXPECT_EQ(r.row->accessibleName().toStdString(), "quillbank-api: 2 conflicts need resolution. Open the resolver.");
    // Laid out in the order of the actions, left to right.
    r.row->resize(dropdownWidth, r.row->sizeHint().height());
    const std::vector<QToolButton*> buttons = r.row->actionButtons();
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_LT(buttons[0]->x(), buttons[1]->x());
    EXPECT_LT(buttons[1]->x(), buttons[2]->x());

    // Back to live: the sync button returns, bold, and runs its closure.
    r.row->setRepo(project(RepoSyncState::live()), renderTime);
    ASSERT_NE(r.row->button(RepoRowAction::syncNow()), nullptr);
    EXPECT_EQ(r.row->button(RepoRowAction::resolveConflicts()), nullptr);
    EXPECT_EQ(boldToolTips(*r.row), std::vector<std::string>{"Sync now"});
    click(*r.row->button(RepoRowAction::syncNow()));
    EXPECT_EQ(r.calls, std::vector<std::string>{"sync"});

    // The sync button comes first again for accessibility tools.
    const std::vector<QToolButton*> again = r.row->actionButtons();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0], sync) << "the sync button was made anew";
    const std::vector<AccessibleElement> expected{
        {QAccessible::StaticText, "quillbank-web"},
        {QAccessible::StaticText, "Live"},
        {QAccessible::Button, "Sync quillbank-web now"},
        {QAccessible::Button, "Open time-travel for quillbank-web"},
        {QAccessible::Button, "Reveal quillbank-web in Finder"},
    };
    EXPECT_EQ(orvel::test_support::accessibleElements(*r.row), expected);
}

// Rows kept across updates are placed exactly as rows made anew for the
// same projects, whether or not an update changes a row's height, wraps a
// text only at the narrower width the column has once it scrolls, or makes
// the column scroll or stop scrolling.
TEST_F(RepoRowView, UpdatedRowsArePlacedAsNewRowsWouldBe) {
    const std::string machine = "StudioMacProWithTheVeryLongHostNameOfTheRenderFarm";
    const std::string longName = "the quillbank web frontend and its release candidates for the studio";
    SyncActivity pulling;
    pulling.direction = SyncDirection::down;
    pulling.startedAt = UnixTime{renderTime.secondsSince1970 - 5};
    std::vector<RepoStatus> repos;
    for (int i = 0; i < 8; ++i) {
        repos.push_back(project(RepoSyncState::live(), std::nullopt, "project-" + std::to_string(i)));
        repos.back().repoID = "repo-" + std::to_string(i);
    }
    // A column just tall enough for the first projects: a row growing by a
    // line makes it scroll.
    const int height = RowColumn(repos, 2000).area.widget()->layout()->totalHeightForWidth(dropdownWidth - 24) + 2;

    struct Step {
        const char* name;
        std::function<void(std::vector<RepoStatus>&)> change;
    };
    RowColumn kept(repos, height);
    // A machine whose line fits the state text's room, but not once a
    // scroll bar takes its width.
    const QLabel& stateText = *kept.rows[4]->stateLabel();
    const int room = stateText.width();
    const int narrowRoom = room - kept.area.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const QFontMetrics metrics(stateText.font());
    std::string fitting = "Mac";
    while (metrics.horizontalAdvance(QString::fromStdString("4 behind \u00B7 " + fitting)) <= narrowRoom + 1) {
        fitting += "x";
    }
    ASSERT_LT(metrics.horizontalAdvance(QString::fromStdString("4 behind \u00B7 " + fitting)), room - 1);

    const std::vector<Step> steps{
        {"another state, same height", [](auto& r) { r[0].state = RepoSyncState::behind(2, "Studio Mac"); }},
        {"a machine that fits without a scroll bar", [&](auto& r) { r[4].state = RepoSyncState::behind(4, fitting); }},
        {"a name that wraps, the column scrolls", [&](auto& r) { r[2].name = longName; }},
        {"the fitting machine back", [](auto& r) { r[4].state = RepoSyncState::live(); }},
        {"a machine that wraps", [&](auto& r) { r[1].state = RepoSyncState::behind(3, machine); }},
        {"an activity line", [&](auto& r) { r[3].activity = pulling; }},
        {"the name back", [](auto& r) { r[2].name = "project-2"; }},
        {"the machine back", [](auto& r) { r[1].state = RepoSyncState::live(); }},
        {"the activity gone, the column stops scrolling", [](auto& r) { r[3].activity = std::nullopt; }},
        {"a long name at the end", [&](auto& r) { r[7].name = longName + " " + longName; }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(repos);
        for (std::size_t i = 0; i < repos.size(); ++i) {
            if (!(kept.rows[i]->repo() == repos[i])) kept.rows[i]->setRepo(repos[i], renderTime);
        }
        settleEvents();
        const RowColumn made(repos, height);
        EXPECT_EQ(kept.placement(), made.placement());
    }
}

// In a list, Tab goes from the control before the row through the row's
// shown buttons in their order to the control after it, also after updates
// that took buttons away and brought them back.
TEST_F(RepoRowView, TabFollowsTheShownButtonsAfterAnUpdate) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* before = new QPushButton(QStringLiteral("Before"), &host);
    layout->addWidget(before);
    auto* row = new RepoRow(project(RepoSyncState::live()), {}, {}, {}, {}, renderTime, &host);
    layout->addWidget(row);
    auto* after = new QPushButton(QStringLiteral("After"), &host);
    layout->addWidget(after);
    host.setFixedWidth(dropdownWidth);
    host.show();
    for (const RepoSyncState& state : {RepoSyncState::conflict(2), RepoSyncState::live()}) {
        SCOPED_TRACE(std::string(state.tag()));
        row->setRepo(project(state), renderTime);
        const std::vector<QToolButton*> buttons = row->actionButtons();
        std::vector<QWidget*> expected(buttons.begin(), buttons.end());
        expected.push_back(after);
        std::vector<QWidget*> visited;
        QWidget* stop = before;
        for (std::size_t step = 0; step < expected.size(); ++step) {
            stop = nextTabStop(*stop);
            visited.push_back(stop);
        }
        EXPECT_EQ(visited, expected);
    }
}

// A project's name from the worker is drawn as written: no markup, no link,
// and its "&" stays in every spoken name.
TEST_F(RepoRowView, AProjectNameIsDrawnAsWritten) {
    const std::string hostile = "<img src=\"/etc/passwd\"> R&D <a href=\"x\">y</a>";
    RecordingRow r(project(RepoSyncState::live(), std::nullopt, hostile));
    EXPECT_EQ(r.row->nameLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(r.row->nameLabel()->textInteractionFlags(), Qt::NoTextInteraction);
    EXPECT_EQ(text(r.row->nameLabel()), hostile);
    EXPECT_EQ(r.row->stateLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(r.row->accessibleName().toStdString(), hostile + ": In sync. Up to date with all machines.");
    EXPECT_EQ(r.row->button(RepoRowAction::syncNow())->accessibleName().toStdString(), "Sync " + hostile + " now");
}

// Tools read the row by its sentence, its texts and each button by its action
// label; neither symbol is read, and the activity line is one element.
TEST_F(RepoRowView, AccessibilityReadsTheRowItsTextsAndButtons) {
    SyncActivity pushing;
    pushing.direction = SyncDirection::up;
    pushing.phase = SyncActivity::Phase::pushing;
    pushing.files = 1;
    pushing.startedAt = renderTime;
    RecordingRow r(project(RepoSyncState::conflict(1), pushing));
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(r.row.get());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->role(), QAccessible::Grouping);
    EXPECT_EQ(row->text(QAccessible::Name).toStdString(), "quillbank-web: 1 conflict need resolution. Open the resolver.");
    const std::vector<AccessibleElement> expected{
        {QAccessible::StaticText, "quillbank-web"},
        {QAccessible::StaticText, "Conflict"},
        {QAccessible::StaticText, "Sync in progress: sending changes, started 0s ago."},
        {QAccessible::Button, "Resolve conflicts in quillbank-web"},
        {QAccessible::Button, "Open time-travel for quillbank-web"},
        {QAccessible::Button, "Reveal quillbank-web in Finder"},
    };
    EXPECT_EQ(orvel::test_support::accessibleElements(*r.row), expected);
    for (QLabel* symbol : {r.row->stateSymbol(), r.row->activitySymbol()}) {
        EXPECT_TRUE(QAccessible::queryAccessibleInterface(symbol)->state().invisible);
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(r.row->activityLine())->childCount(), 0);
}

// One screenshot per case worth looking at.
TEST_F(RepoRowView, ScreenshotsOfTheRowStates) {
    SyncActivity pulling;
    pulling.direction = SyncDirection::down;
    pulling.files = 12;
    pulling.startedAt = UnixTime{renderTime.secondsSince1970 - 75};
    SyncActivity finished;
    finished.lastEvent = SyncActivityEvent{SyncDirection::up, 4, 1200, UnixTime{renderTime.secondsSince1970 - 3600}};
    struct Case {
        const char* name;
        RepoStatus repo;
    };
    const std::vector<Case> cases{
        {"repo-row-conflict", project(RepoSyncState::conflict(3))},
        {"repo-row-syncing", project(RepoSyncState::syncing(), pulling)},
        {"repo-row-local-only", project(RepoSyncState::localOnly())},
        {"repo-row-behind-last-transfer", project(RepoSyncState::behind(2, "Studio Mac"), finished)},
        {"repo-row-live-nothing-to-report", project(RepoSyncState::live(), SyncActivity{})},
        {"repo-row-offline", project(RepoSyncState::offline())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRow r(c.repo);
        const auto saved = orvel::test_support::saveWidgetScreenshot(*r.row, c.name);
        const QImage image(QString::fromStdString(saved.string()));
        EXPECT_EQ(image.width(), dropdownWidth * static_cast<int>(image.devicePixelRatio()));
        EXPECT_GT(image.height(), 0);
    }
}

}  // namespace repo_row_tests
