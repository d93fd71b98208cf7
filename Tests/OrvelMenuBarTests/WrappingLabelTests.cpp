// The wrapping label of outside texts: it wraps at word boundaries and
// breaks a word only where the word alone is wider than a line, so no text
// is cut; and the views that show names from outside keep their controls in
// the dropdown's width however long such a name is.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/RepoListView/ActiveTransfersSection.hpp"
#include "OrvelMenuBar/RepoListView/ConflictResolverView.hpp"
#include "OrvelMenuBar/RepoListView/DropdownSearchSection.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "OrvelMenuBar/RepoListView/RestoreFeedbackBanner.hpp"
#include "OrvelMenuBar/RepoListView/TransferHistoryView.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelMenuBar/RepoListView/WrappingPushButton.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace wrapping_label_tests {

using orvel::orvel_menu_bar::WrappingLabel;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;

// A name with no place to break a line: no spaces, no hyphens.
const std::string unbrokenName = "QuillbankWebFrontendReleaseCandidateBuildForTheStudioMachines2026Final";

int linesOf(const WrappingLabel& label, int width) {
    return label.heightForWidth(width) / QFontMetrics(label.font()).lineSpacing();
}

// Whether the band of line `line` (0-based) of an image of the label holds
// any drawn text.
bool lineHasInk(const QImage& image, const QLabel& label, int line) {
    const int spacing = QFontMetrics(label.font()).lineSpacing();
    const double ratio = image.devicePixelRatio();
    for (int y = static_cast<int>(line * spacing * ratio); y < static_cast<int>((line + 1) * spacing * ratio); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (y < image.height() && qAlpha(image.pixel(x, y)) > 0) return true;
        }
    }
    return false;
}

// How many lines of the label's font `height` holds, rounded down.
int linesIn(const WrappingLabel& label, int height) { return height / QFontMetrics(label.font()).lineSpacing(); }

// Whether any pixel of `image` in the columns from `left` on differs from
// the label's background.
bool inkFrom(const QImage& image, int left) {
    const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = left; x < image.width(); ++x) {
            if (image.pixel(x, y) != background) return true;
        }
    }
    return false;
}

class WrappingLabelTest : public ::testing::Test {
protected:
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

// How many lines a text takes at a width: words stay whole where they fit,
// a word wider than the line breaks inside, line feeds end lines. The text
// is kept as given and shown as plain text.
TEST_F(WrappingLabelTest, WrapsAtWordsAndBreaksOnlyWordsWiderThanALine) {
    WrappingLabel probe;
    probe.setFont(orvel::orvel_design::OrvelType::body());
    const QFontMetrics metrics(probe.font());
    const auto advance = [&metrics](const std::string& text) { return metrics.horizontalAdvance(QString::fromStdString(text)); };
    struct Case {
        const char* name;
        std::string text;
        int width;
        int lines;
    };
    const std::vector<Case> cases{
        {"fits", "Atlas notes", advance("Atlas notes") + 4, 1},
        {"two words, room for one", "notes notes", advance("notes") + 4, 2},
        {"line feed", "first\nsecond", 400, 2},
        {"markup stays text", "<b>bold</b> <a href=\"x\">y</a>", 1000, 1},
        {"a word three lines wide", unbrokenName, advance(unbrokenName) / 3 + metrics.maxWidth(), 3},
        {"a long word after a short one", "Project " + unbrokenName, advance(unbrokenName) / 2 + metrics.maxWidth(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WrappingLabel label(nullptr, QString::fromStdString(c.text));
        label.setFont(probe.font());
        EXPECT_EQ(label.text().toStdString(), c.text);
        EXPECT_EQ(label.textFormat(), Qt::PlainText);
        EXPECT_EQ(label.textInteractionFlags(), Qt::NoTextInteraction);
        EXPECT_TRUE(label.hasHeightForWidth());
        EXPECT_EQ(linesOf(label, c.width), c.lines);

        // Every line is drawn within the label's width.
        label.resize(c.width, label.heightForWidth(c.width));
        const QImage image = label.grab().toImage();
        for (int line = 0; line < c.lines; ++line) EXPECT_TRUE(lineHasInk(image, label, line)) << "line " << line;
    }
}

// The least width a label asks for is its widest word, but never more than
// a dozen characters: a long name cannot widen what holds it. Widths are
// rounded up to whole pixels, so that the text fits in them.
TEST_F(WrappingLabelTest, AskNoMoreThanADozenCharactersOfWidth) {
    WrappingLabel shortWords(nullptr, QStringLiteral("Atlas and notes"));
    const QFontMetrics metrics(shortWords.font());
    const auto roundedUp = [exact = QFontMetricsF(shortWords.font())](const QString& text) {
        return static_cast<int>(std::ceil(exact.horizontalAdvance(text)));
    };
    EXPECT_EQ(shortWords.minimumSizeHint().width(),
              std::max({roundedUp(QStringLiteral("Atlas")), roundedUp(QStringLiteral("and")),
                        roundedUp(QStringLiteral("notes"))}));
    WrappingLabel longWord(nullptr, QString::fromStdString(unbrokenName));
    EXPECT_EQ(longWord.minimumSizeHint().width(), 12 * metrics.averageCharWidth());
    EXPECT_EQ(longWord.sizeHint().width(), roundedUp(QString::fromStdString(unbrokenName)));

    // Without word wrap it is one line, as wide as its text, like any label.
    longWord.setWordWrap(false);
    EXPECT_EQ(longWord.minimumSizeHint().width(), metrics.horizontalAdvance(QString::fromStdString(unbrokenName)));
}

// Given the width it asks for, a label keeps its text on one line, and given
// its least width it breaks only between words, whatever fraction of a pixel
// its words end on.
TEST_F(WrappingLabelTest, ItsOwnWidthsKeepLinesAndWordsWhole) {
    for (const char* text : {"web & docs", "<b>x</b> notes", "Atlas notes", "Studio Mac", "ill-formed \u00B7 %"}) {
        SCOPED_TRACE(text);
        WrappingLabel label(nullptr, QString::fromUtf8(text));
        label.setFont(orvel::orvel_design::OrvelType::body());
        EXPECT_EQ(linesOf(label, label.sizeHint().width()), 1);
        for (const QString& word : label.text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            WrappingLabel alone(nullptr, word);
            alone.setFont(label.font());
            EXPECT_EQ(linesOf(alone, label.minimumSizeHint().width()), 1) << word.toStdString();
        }
    }
}

// How many lines a text takes at a width, and what the label asks for: a
// word wider than the line breaks inside itself instead of being cut or
// widening the label; words that fit break only between them.
TEST_F(WrappingLabelTest, BreaksInsideAWordOnlyWhereTheWordIsWiderThanTheLine) {
    struct Case {
        const char* name;
        QString text;
        int width;
        int minLines;
        int maxLines;
    };
    const QString unbroken(150, QLatin1Char('x'));
    const std::vector<Case> cases = {
        {"short text", QStringLiteral("Loading settings\u2026"), 300, 1, 1},
        {"one long word", unbroken, 300, 3, 6},
        {"a long word among short ones", QStringLiteral("docs/") + unbroken + QStringLiteral(".md and more"), 300, 3,
         7},
        {"words that fit break between words",
         QStringLiteral("Restoring a single deleted file isn't available yet. You can restore the whole project."), 200,
         3, 5},
        {"a line feed starts a line", QStringLiteral("first\nsecond"), 300, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WrappingLabel label(nullptr, c.text);
        label.setFont(orvel::orvel_design::OrvelType::caption());
        const int lines = linesIn(label, label.heightForWidth(c.width));
        EXPECT_GE(lines, c.minLines);
        EXPECT_LE(lines, c.maxLines);
        // Never wider than a dozen characters at its narrowest, and never
        // more than a line of eighty.
        const int average = QFontMetrics(label.font()).averageCharWidth();
        EXPECT_LE(label.minimumSizeHint().width(), average * WrappingLabel::widestUnbrokenWord);
        EXPECT_LE(label.sizeHint().width(), average * WrappingLabel::widestLine);
        // At its narrowest it asks for the height of its lines unwrapped, so
        // that a layout gives it the height for the width it gets, no more.
        EXPECT_EQ(label.minimumSizeHint().height(), std::min(label.heightForWidth(QWIDGETSIZE_MAX),
                                                             label.sizeHint().height()));
        EXPECT_LE(label.minimumSizeHint().height(), label.heightForWidth(c.width));
        // The text is kept as given: no break characters added.
        EXPECT_EQ(label.text(), c.text);
        EXPECT_EQ(label.textFormat(), Qt::PlainText);
        EXPECT_EQ(label.textInteractionFlags(), Qt::NoTextInteraction);
    }
}

// In a row of the dropdown's width beside a button, a long unbroken name
// wraps in its room: the button stays in view, the label gets the height of
// all its lines, and its ink stays inside its own width.
TEST_F(WrappingLabelTest, ALongWordInARowKeepsTheButtonBesideItInView) {
    QWidget row;
    auto* column = new QVBoxLayout(&row);
    auto* line = new QHBoxLayout;
    auto* label = new WrappingLabel(&row, QStringLiteral("docs/") + QString(150, QLatin1Char('y')) + ".md");
    auto* button = new QPushButton(QStringLiteral("Restore"), &row);
    line->addWidget(label, 1);
    line->addWidget(button);
    column->addLayout(line);
    column->addStretch(1);
    row.setFixedWidth(360);
    row.resize(360, 400);
    row.show();
    column->activate();
    EXPECT_LE(row.minimumSizeHint().width(), 360);
    EXPECT_LE(button->geometry().right(), 360);
    EXPECT_GE(button->width(), button->sizeHint().width());
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_GE(linesIn(*label, label->height()), 3);
    const QImage image = label->grab().toImage();
    EXPECT_TRUE(inkFrom(image, 0));
    // What the label draws fits its width: nothing under the button.
    EXPECT_FALSE(inkFrom(image, image.width() - 1));
    orvel::test_support::saveWidgetScreenshot(row, "wrapping-label-long-word");
}

// The label draws in its palette's text colour and with its alignment: a
// right-aligned short text leaves the left of its line empty.
TEST_F(WrappingLabelTest, DrawsWithItsAlignment) {
    WrappingLabel label(nullptr, QStringLiteral("yes"));
    label.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label.resize(200, label.heightForWidth(200));
    const QImage image = label.grab().toImage();
    EXPECT_TRUE(inkFrom(image, 150));
    QImage left = image.copy(0, 0, 100, image.height());
    EXPECT_FALSE(inkFrom(left, 0));
}

// The dropdown's scrolling middle: 360 wide inside a 12-point inset, no
// horizontal scroll bar, its content as wide as the view lets it be.
struct DropdownScroll {
    static constexpr int width = 360 - 2 * 12;

    explicit DropdownScroll(QWidget* view) {
        area.setFrameShape(QFrame::NoFrame);
        area.setWidgetResizable(true);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        layout->addStretch(1);
        area.setWidget(content);
        area.setFixedSize(width, 700);
        area.show();
        QApplication::processEvents();
    }
    // Whether `widget` lies within the shown width.
    bool withinWidth(const QWidget& widget) const {
        const QPoint at = widget.mapTo(area.viewport(), QPoint(0, 0));
        return at.x() >= 0 && at.x() + widget.width() <= width;
    }

    QScrollArea area;
};

// Each view that shows a name from outside, given one without any place to
// break a line, in the dropdown's width.
struct ViewCase {
    const char* name;
    // Builds the view over the store; answers it.
    std::function<QWidget*(StoreFixture&)> make;
    // The label that shows the long text, and the text it must show whole.
    std::function<QLabel*(QWidget&)> label;
    std::string text;
    // The controls that must stay within the width.
    std::function<std::vector<QWidget*>(QWidget&)> controls;
};

sm::RepoStatus longNamed(sm::RepoSyncState state) {
    sm::RepoStatus repo;
    repo.repoID = "a";
    repo.name = unbrokenName;
    repo.localPath = "/home/ada/atlas";
    repo.state = std::move(state);
    return repo;
}

std::vector<QWidget*> rowButtons(QWidget& view) {
    std::vector<QWidget*> buttons;
    for (QToolButton* button : static_cast<orvel::orvel_menu_bar::RepoRow&>(view).actionButtons()) buttons.push_back(button);
    return buttons;
}

// The confirmation over a panel (it has no meta-object of its own to find
// it by).
orvel::orvel_menu_bar::RestoreConfirmation* confirmationIn(QWidget& panel) {
    return dynamic_cast<orvel::orvel_menu_bar::RestoreConfirmation*>(
        panel.findChild<QWidget*>(QStringLiteral("restore-confirmation")));
}

// A panel with the confirmation over it, proposing `intent` at `time`.
QWidget* confirmationPanel(StoreFixture& f, const sm::RestoreIntent& intent, const std::string& time) {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->addWidget(new QLabel(QStringLiteral("A panel under the dialog."), panel));
    layout->addStretch(1);
    panel->setMinimumHeight(320);
    new orvel::orvel_menu_bar::RestoreConfirmation(f.store, panel);
    f.store->proposeRestore(intent, time);
    f.settle();
    return panel;
}

std::vector<QWidget*> confirmationButtons(QWidget& panel) {
    auto* dialog = confirmationIn(panel);
    return {dialog->confirmButton(), dialog->cancelButton()};
}

// The store clock's time, in seconds.
double storeSeconds(StoreFixture& f) { return static_cast<double>(f.clock->wallMillis()) / 1000.0; }

// A transfer of the long-named project under way since the store's now.
sm::RepoStatus longNamedTransferring(StoreFixture& f) {
    sm::RepoStatus repo = longNamed(sm::RepoSyncState::syncing());
    sm::SyncActivity activity;
    activity.direction = sm::SyncDirection::up;
    activity.phase = sm::SyncActivity::Phase::pushing;
    activity.files = 3;
    activity.startedAt = sm::UnixTime{storeSeconds(f)};
    repo.activity = activity;
    return repo;
}

// The dropdown's search section, its store searched for `query`.
QWidget* searchSection(StoreFixture& f, const std::string& query, std::optional<std::string> notice) {
    f.store->dropdownQuery.set(query);
    f.store->dropdownNotice.set(std::move(notice));
    f.settle();
    return new orvel::orvel_menu_bar::DropdownSearchSection(f.store, [] { return std::optional<std::filesystem::path>(); });
}

std::vector<QWidget*> searchField(QWidget& view) { return {view.findChild<QLineEdit*>()}; }

std::vector<QWidget*> historyBack(QWidget& view) {
    return {static_cast<orvel::orvel_menu_bar::TransferHistoryView&>(view).header()->backButton()};
}

std::vector<ViewCase> viewCases() {
    using orvel::orvel_menu_bar::ConflictResolverView;
    using orvel::orvel_menu_bar::RepoRow;
    using orvel::orvel_menu_bar::RestoreConfirmation;
    using orvel::orvel_menu_bar::RestoreFeedbackBanner;
    const std::string machine = "StudioMacProWithTheVeryLongHostNameOfTheRenderFarmNumberTwelve";
    sm::RestoreSuccess restored;
    restored.repoID = "a";
    restored.restored = "snap-3";
    restored.checkpointID = "ckpt-7";
    restored.checkpointLabel = "Monday";
    restored.timeLabel = unbrokenName;
    sm::RestoreIntent deleted;
    deleted.repoID = "a";
    deleted.targetSnapshotID = "c-9";
    deleted.targetLabel = unbrokenName + ".md";
    deleted.presentCheckpointName = "before-restore @ 2026-12-18T09:00:00Z";
    deleted.selection = sm::RestoreSelection::deletedFile("docs/" + unbrokenName + ".md");
    deleted.confirmationName = unbrokenName + ".md";
    sm::RestoreIntent whole;
    whole.repoID = "a";
    whole.targetSnapshotID = "c-9";
    whole.targetLabel = unbrokenName;
    whole.presentCheckpointName = "before-restore @ 2026-12-18T09:00:00Z";
    whole.selection = sm::RestoreSelection::project();
    return {
        {"repo-row-name",
         [](StoreFixture&) -> QWidget* {
             return new RepoRow(longNamed(sm::RepoSyncState::live()), {}, {}, {}, {}, sm::UnixTime{1e6});
         },
         [](QWidget& v) -> QLabel* { return static_cast<RepoRow&>(v).nameLabel(); }, unbrokenName, rowButtons},
        {"repo-row-machine",
         [machine](StoreFixture&) -> QWidget* {
             auto repo = longNamed(sm::RepoSyncState::behind(2, machine));
             repo.name = "Atlas";
             return new RepoRow(repo, {}, {}, {}, {}, sm::UnixTime{1e6});
         },
         [](QWidget& v) -> QLabel* { return static_cast<RepoRow&>(v).stateLabel(); },
         "2 behind \u00B7 " + machine, rowButtons},
        {"conflict-panel-title",
         [](StoreFixture& f) -> QWidget* {
             f.store->repos.set({longNamed(sm::RepoSyncState::conflict(1))});
             f.store->openResolveConflicts("a");
             f.settle();
             return new ConflictResolverView(f.store, "a");
         },
         [](QWidget& v) -> QLabel* { return static_cast<ConflictResolverView&>(v).header()->titleLabel(); },
         "Resolve conflicts \u2014 " + unbrokenName,
         [](QWidget& v) {
             auto& view = static_cast<ConflictResolverView&>(v);
             std::vector<QWidget*> controls{view.header()->backButton()};
             for (QPushButton* option : view.optionButtons()) controls.push_back(option);
             return controls;
         }},
        {"banner-message",
         [restored](StoreFixture& f) -> QWidget* {
             f.store->restorePhase.set(sm::RestorePhase::succeeded(restored));
             f.settle();
             return new RestoreFeedbackBanner(f.store);
         },
         [](QWidget& v) -> QLabel* { return static_cast<RestoreFeedbackBanner&>(v).messageLabel(); },
         restored.message(),
         [](QWidget& v) -> std::vector<QWidget*> { return {static_cast<RestoreFeedbackBanner&>(v).undoButton()}; }},
        {"restore-confirmation-title",
         [deleted](StoreFixture& f) { return confirmationPanel(f, deleted, "before it was deleted"); },
         [](QWidget& v) -> QLabel* { return confirmationIn(v)->titleLabel(); },
         "Restore " + unbrokenName + ".md as it was before it was deleted?", confirmationButtons},
        {"restore-confirmation-message",
         [whole](StoreFixture& f) { return confirmationPanel(f, whole, unbrokenName); },
         [](QWidget& v) -> QLabel* { return confirmationIn(v)->messageLabel(); },
         "Your files will be set to how they were at " + unbrokenName +
             ". Your current work is saved first as a checkpoint, so you can undo this.",
         confirmationButtons},
        {"active-transfer-name",
         [](StoreFixture& f) -> QWidget* {
             f.store->repos.set({longNamedTransferring(f)});
             f.settle();
             return new orvel::orvel_menu_bar::ActiveTransfersSection(f.store, nullptr);
         },
         [](QWidget& v) -> QLabel* {
             const auto lines = static_cast<orvel::orvel_menu_bar::ActiveTransfersSection&>(v).lines();
             return lines.empty() ? nullptr : lines.front()->nameLabel();
         },
         unbrokenName,
         [](QWidget& v) -> std::vector<QWidget*> {
             const auto lines = static_cast<orvel::orvel_menu_bar::ActiveTransfersSection&>(v).lines();
             return {lines.empty() ? nullptr : lines.front()->textLabel()};
         }},
        {"history-row-name",
         [](StoreFixture& f) -> QWidget* {
             sm::ActivityHistoryEntry entry;
             entry.repo = unbrokenName;
             entry.event = sm::SyncActivityEvent{sm::SyncDirection::down, 1, 12'000, sm::UnixTime{storeSeconds(f)}};
             f.store->historyLoad.set(orvel::orvel_menu_bar::SyncStore::HistoryLoadState::loaded({entry}));
             f.settle();
             return new orvel::orvel_menu_bar::TransferHistoryView(f.store);
         },
         [](QWidget& v) -> QLabel* {
             const auto rows = static_cast<orvel::orvel_menu_bar::TransferHistoryView&>(v).rows();
             return rows.empty() ? nullptr : rows.front()->findChild<QLabel*>(QStringLiteral("repo"));
         },
         unbrokenName, historyBack},
        {"history-failure",
         [](StoreFixture& f) -> QWidget* {
             f.store->historyLoad.set(
                 orvel::orvel_menu_bar::SyncStore::HistoryLoadState::failed("History failed: " + unbrokenName));
             f.settle();
             return new orvel::orvel_menu_bar::TransferHistoryView(f.store);
         },
         [](QWidget& v) -> QLabel* { return static_cast<orvel::orvel_menu_bar::TransferHistoryView&>(v).failureText(); },
         "History failed: " + unbrokenName, historyBack},
        {"search-no-matches", [](StoreFixture& f) { return searchSection(f, unbrokenName, std::nullopt); },
         [](QWidget& v) -> QLabel* { return v.findChild<QLabel*>(QStringLiteral("noMatches")); },
         orvel::orvel_menu_bar::DropdownSearchSection::noMatches(unbrokenName), searchField},
        {"search-notice",
         [](StoreFixture& f) { return searchSection(f, "notes", "Search failed: " + unbrokenName); },
         [](QWidget& v) -> QLabel* { return v.findChild<QLabel*>(QStringLiteral("notice")); },
         "Search failed: " + unbrokenName, searchField},
    };
}

// However long the name, the view stays in the dropdown's width: its text
// wraps whole onto more lines and every control stays in view.
TEST_F(WrappingLabelTest, ALongNameKeepsEveryViewInTheDropdownWidth) {
    for (const ViewCase& c : viewCases()) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        QWidget* view = c.make(f);
        DropdownScroll scroll(view);
        f.settle();
        QApplication::processEvents();
        EXPECT_EQ(scroll.area.widget()->width(), DropdownScroll::width) << "the content grew wider than the dropdown";
        QLabel* label = c.label(*view);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), c.text) << "shown whole";
        EXPECT_TRUE(scroll.withinWidth(*label));
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "no line is cut";
        EXPECT_GE(label->height(), 2 * QFontMetrics(label->font()).lineSpacing()) << "the long name wraps";
        const auto controls = c.controls(*view);
        EXPECT_FALSE(controls.empty());
        for (QWidget* control : controls) {
            ASSERT_NE(control, nullptr);
            EXPECT_TRUE(control->isVisible());
            EXPECT_TRUE(scroll.withinWidth(*control)) << control->accessibleName().toStdString();
        }
        orvel::test_support::saveWidgetScreenshot(scroll.area, std::string("long-name-") + c.name);
    }
}

}  // namespace wrapping_label_tests
