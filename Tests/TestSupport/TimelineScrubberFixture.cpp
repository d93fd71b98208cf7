/*
 * Hosts the timeline scrubber over a hand-stepped store and turns what it shows into lines of text
 * that a test can compare. Milestones and projects are made by the builders here, with ages
 * counted back from scrubberClockMillis, the time the constructor gives the store's clock.
 * showWindow publishes a window into the store, open builds the view and its host, and settle
 * alternates store work with layout until the height rests. visibleParts then walks the widget
 * tree through describe, which appends to one shared list in child order. Offscreen application
 * comes first, since no widget can exist without one.
 */
#include "TestSupport/TimelineScrubberFixture.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <sstream>
#include <utility>

#include "OrvelMenuBar/RepoListView/ElidedLabel.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ContentDiffArea.hpp"
#include "OrvelMenuBar/TimelineScrubberView/MilestoneList.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineTrack.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::test_support {

namespace sm = sync_model;

namespace {

// Works in seconds: one minute before 1'700'000'000'000 ms is 1'700'000'000 - 60 = 1'699'999'940.
// A negative argument gives a time after the clock.
sm::UnixTime minutesBeforeClock(double minutes) {
    return sm::UnixTime{static_cast<double>(scrubberClockMillis) / 1000.0 - minutes * 60.0};
}

// Each token brings its own leading space, so callers append the result directly. A widget without
// the two properties yields an empty string and its line ends unchanged.
std::string tokens(const QWidget& widget) {
    std::string out;
    const QString font = widget.property("fontToken").toString();
    const QString color = widget.property("colorToken").toString();
    if (!font.isEmpty()) out += " " + font.toStdString();
    if (!color.isEmpty()) out += " " + color.toStdString();
    return out;
}

std::string timelineQuoted(const QString& text) { return "\"" + text.toStdString() + "\""; }

// An absent number prints as "-", which keeps it distinct from a real 0.
std::string number(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "-"; }

// The first matching type wins and returns, so its children are not walked: a button or text box
// is one line, without its inner widgets. A type that also matches a later check must therefore be
// tested earlier. A widget that matches none adds no line, and only its children are visited.
void describe(QWidget& widget, std::vector<std::string>& parts) {
    using namespace orvel_menu_bar;
    // isHidden tells whether this widget itself was hidden, not whether its ancestors are on
    // screen. Returning here leaves out the whole subtree.
    if (widget.isHidden()) return;
    if (auto* symbol = dynamic_cast<SymbolLabel*>(&widget)) {
        parts.push_back("symbol " + symbol->symbol() + " " +
                        (symbol->secondaryStyle() ? std::string("secondary") : std::string(symbol->color().name())));
        return;
    }
    if (auto* track = dynamic_cast<TimelineTrack*>(&widget)) {
        // A stream writes 0.5 as "0.5", where std::to_string would give "0.500000" and make
        // expected lines harder to write.
        std::ostringstream value;
        value << track->fraction();
        parts.push_back("track " + value.str() + tokens(widget));
        return;
    }
    if (auto* list = dynamic_cast<MilestoneListView*>(&widget)) {
        parts.push_back("milestone list");
        // Rows are read from the list's data, not from painted output. The order is marker,
        // colour, title, semibold, time, file count, chevron; a selected row carries both
        // "semibold" and "chevron.right", and only milestone rows carry a time.
        for (const MilestoneListLine& line : list->lines().rows()) {
            std::string text = "  " + line.marker + " " + std::string(line.markerColor.name()) + " \"" + line.title +
                               "\"" + (line.selected ? " semibold" : "");
            if (line.kind == MilestoneListLine::Kind::milestone) text += " \"" + line.relativeTime + "\"";
            if (line.fileCount) text += " \"" + *line.fileCount + "\"";
            if (line.selected) text += " chevron.right";
            parts.push_back(text);
        }
        return;
    }
    if (auto* list = dynamic_cast<DiffListView*>(&widget)) {
        parts.push_back("diff list");
        for (const DiffListRow& row : list->rows().rows()) {
            switch (row.kind) {
                case DiffListRow::Kind::fileHeader:
                    // A header that cannot be folded is "plain" whatever its expanded flag says.
                    parts.push_back("  header \"" + row.path + "\" \"" + row.text + "\" " +
                                    (!row.disclosable ? "plain" : row.expanded ? "open" : "folded"));
                    break;
                case DiffListRow::Kind::line: {
                    // The colour word is derived here from the line kind rather than read from the
                    // view; any kind other than add or remove gives "primaryText".
                    const char* color = row.lineKind == sm::LineDiffLineKind::add      ? "success"
                                        : row.lineKind == sm::LineDiffLineKind::remove ? "critical"
                                                                                        : "primaryText";
                    // An added row with new number 12, no old number, gutter "+" and text "x"
                    // becomes: line - 12 "+" "x" success.
                    parts.push_back("  line " + number(row.oldNumber) + " " + number(row.newNumber) + " \"" +
                                    row.gutter + "\" \"" + row.text + "\" " + color);
                    break;
                }
                case DiffListRow::Kind::separator: parts.push_back("  separator \"" + row.text + "\""); break;
                // These three kinds share the word "note", so only their text tells them apart in
                // the result.
                case DiffListRow::Kind::noNewline:
                case DiffListRow::Kind::hiddenLines:
                case DiffListRow::Kind::omittedFiles: parts.push_back("  note \"" + row.text + "\""); break;
            }
        }
        return;
    }
    if (auto* box = dynamic_cast<QPlainTextEdit*>(&widget)) {
        parts.push_back("text box " + timelineQuoted(box->toPlainText()) + tokens(widget));
        return;
    }
    if (dynamic_cast<QProgressBar*>(&widget)) {
        parts.push_back("progress");
        return;
    }
    if (auto* field = dynamic_cast<QLineEdit*>(&widget)) {
        // The typed text follows the placeholder only when there is some, so an empty field ends
        // after its placeholder.
        parts.push_back("field " + timelineQuoted(field->placeholderText()) + (field->text().isEmpty() ? "" : " " + timelineQuoted(field->text())));
        return;
    }
    if (auto* button = dynamic_cast<QPushButton*>(&widget)) {
        parts.push_back(std::string(button->isFlat() ? "borderless button " : "button ") + timelineQuoted(button->text()) +
                        (button->isEnabled() ? "" : " disabled") + tokens(widget));
        return;
    }
    if (auto* elided = dynamic_cast<ElidedLabel*>(&widget)) {
        parts.push_back("label " + timelineQuoted(elided->fullText()) + tokens(widget));
        return;
    }
    if (auto* label = dynamic_cast<QLabel*>(&widget)) {
        // A label without text counts only when it has a pixmap; an empty one leaves no trace.
        if (label->text().isEmpty()) {
            if (!label->pixmap().isNull()) parts.push_back("image");
            return;
        }
        parts.push_back("label " + timelineQuoted(label->text()) + tokens(widget));
        return;
    }
    // children() also holds layouts and other plain objects, which the cast drops. Child windows
    // such as dialogs are skipped too. Lines follow the child order, which need not be the order
    // on screen.
    for (QObject* child : widget.children()) {
        if (auto* childWidget = qobject_cast<QWidget*>(child); childWidget && !childWidget->isWindow()) {
            describe(*childWidget, parts);
        }
    }
}

}  // namespace

// The root itself is neither described nor checked for being hidden; only what lies below it
// counts.
std::vector<std::string> visibleParts(QWidget& root) {
    std::vector<std::string> parts;
    for (QObject* child : root.children()) {
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) describe(*widget, parts);
    }
    return parts;
}

sm::TimelineMilestone scrubberMilestone(const std::string& id, double minutesAgo,
                                        std::optional<std::int64_t> changedFiles, sm::RecallFidelity fidelity) {
    sm::TimelineMilestone::Fields fields;
    fields.snapshotID = id;
    fields.label = "Milestone " + id;
    fields.timestamp = minutesBeforeClock(minutesAgo);
    fields.fidelity = fidelity;
    fields.changedFiles = changedFiles;
    return sm::TimelineMilestone(std::move(fields));
}

// With two paths and a pathsTotal of 5, changedFiles is 2 and changedPathsTotal is 5; without a
// pathsTotal both are 2.
sm::TimelineMilestone scrubberMilestone(const std::string& id, double minutesAgo, std::vector<std::string> paths,
                                        std::optional<std::vector<sm::MilestonePathChange>> changes,
                                        std::optional<std::int64_t> pathsTotal, bool truncated) {
    sm::TimelineMilestone::Fields fields;
    fields.snapshotID = id;
    fields.label = "Milestone " + id;
    fields.timestamp = minutesBeforeClock(minutesAgo);
    fields.fidelity = sm::RecallFidelity::exact;
    // Both sizes must be read before `paths` is moved away two lines below.
    fields.changedFiles = static_cast<std::int64_t>(paths.size());
    fields.changedPathsTotal = pathsTotal.value_or(static_cast<std::int64_t>(paths.size()));
    fields.changedPaths = std::move(paths);
    fields.changedPathsTruncated = truncated;
    fields.changes = std::move(changes);
    return sm::TimelineMilestone(std::move(fields));
}

// Runs from oldest to newest: for a count of 3, m0 is three minutes old, m1 two and m2 one. A
// count of 0 gives an empty list.
std::vector<sm::TimelineMilestone> scrubberMilestones(std::int64_t count) {
    std::vector<sm::TimelineMilestone> milestones;
    for (std::int64_t i = 0; i < count; ++i) {
        milestones.push_back(scrubberMilestone("m" + std::to_string(i), static_cast<double>(count - i)));
    }
    return milestones;
}

sm::RepoStatus scrubberProject(const std::string& repoID, const std::string& name, bool pathRestore, bool lineDiff) {
    sm::RepoStatus repo;
    repo.repoID = repoID;
    repo.name = name;
    repo.localPath = "/home/me/" + repoID;
    repo.pathRestore = pathRestore;
    repo.lineDiff = lineDiff;
    return repo;
}

TimelineScrubberFixture::TimelineScrubberFixture() {
    offscreenApplication();
    f.clock->setWallMillis(scrubberClockMillis);
}

// Closing here runs whatever the view's destruction posted while the store still exists.
TimelineScrubberFixture::~TimelineScrubberFixture() { close(); }

void TimelineScrubberFixture::showWindow(const std::string& repoID, std::vector<sm::TimelineMilestone> milestones,
                                         std::optional<std::int64_t> total, std::optional<std::string> nextPage,
                                         std::optional<std::int64_t> selected) {
    const auto repo = f.store->repo(repoID);
    // Counted before the call, because arguments are evaluated in no fixed order and the
    // milestones may already have been moved out when the total is worked out.
    const std::int64_t count = static_cast<std::int64_t>(milestones.size());
    f.store->applyTimelineWindow(sm::MilestoneWindow(repoID, repo ? repo->name : repoID, std::move(milestones),
                                                     total.value_or(count), std::move(nextPage), selected),
                                 std::nullopt);
    settle();
}

// Any earlier scrubber is destroyed first, so a reference from a previous open must not be used
// afterwards. `view` is a plain pointer: nothing deletes it directly, it goes with the host.
orvel_menu_bar::TimelineScrubberView& TimelineScrubberFixture::open(const std::string& repoID, bool settling) {
    close();
    view = new orvel_menu_bar::TimelineScrubberView(f.store, repoID, nullptr, usEnglishUTC());
    host = std::make_unique<WidthHost>(view);
    if (settling) settle();
    return *view;
}

// Store work runs first so the layout sees its results, and again last for anything the layout
// posted. Heights of 300, 340, 360, 360 take three rounds; after eight the loop stops even if the
// height still changes. Without a host only the store work runs.
void TimelineScrubberFixture::settle() {
    f.settle();
    // A size that changed deep inside (a list that grew) reaches the host one
    // layout level per round of events.
    for (int round = 0; host && round < 8; ++round) {
        const int before = host->widget.height();
        host->relayout();
        if (host->widget.height() == before) break;
    }
    f.settle();
}

// May be called with nothing open. The pointer is cleared before the store runs again, so no task
// finds a stale `view` through the fixture.
void TimelineScrubberFixture::close() {
    host.reset();
    view = nullptr;
    f.settle();
}

}  // namespace orvel::test_support
