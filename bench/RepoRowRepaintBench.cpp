// The dropdown's project list when one project of 500 changes: from applying
// a status snapshot of 500 projects to the list (the list's RepoRowSet: rows
// keyed by project identifier, each compared with its project, setRepo on
// the changed one only) until the changed row's state text has been painted, against setting
// the text of one plain QLabel among 500 until it has been painted. Each list
// is shown offscreen in its own scroll area 360 pixels wide; the sides take
// turns within each iteration so that a changing machine load weighs on all
// alike, and each starts with nothing pending. Goal: within 3x.
//
// Each side is also timed until the event loop has nothing left to do for the
// change (the layout of the whole list may run after the paint), and the
// rows are measured a second time with their texts on one line each (word
// wrap off), which shows what a row height depending on the texts' width
// costs the list.
//
// Each iteration changes a project whose row is in view (one beyond the view
// would paint nothing), its state going from "Live" to behind by a count that
// grows with the iteration and back, so that its second line changes width.
//
// Also counted: rows constructed and setRepo calls while the snapshots are
// applied. Goal: no row constructed, one setRepo per snapshot.
//
//   RepoRowRepaintBench [iterations]   (default 400)
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBar/RepoListView/RepoRowSet.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"

#include "BenchGoals.hpp"

namespace {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::RepoRow;
using orvel::orvel_menu_bar::RepoRowSet;
using Clock = std::chrono::steady_clock;

constexpr int projectCount = 500;
constexpr int listWidth = 360;
constexpr int listHeight = 480;
constexpr sm::UnixTime now{1'700'000'000.0};

// Counts the paint events of one widget.
class PaintCounter final : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// Runs the event loop until `widget` has had a paint event after `before`.
// Gives up (returns false) after many rounds, so a widget out of view cannot
// hang the benchmark.
bool runUntilPainted(const PaintCounter& counter, int before) {
    for (int round = 0; round < 10'000; ++round) {
        QCoreApplication::processEvents();
        if (counter.paints > before) return true;
    }
    return false;
}

// Delivers what earlier steps left pending (layout requests, repaints of the
// other lists), so that no side pays for another.
void settle() {
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

sm::RepoStatus project(int index) {
    sm::RepoStatus repo;
    repo.repoID = "repo-" + std::to_string(index);
    repo.name = "project-" + std::to_string(index);
    repo.localPath = "/home/ada/Sites/project-" + std::to_string(index);
    repo.state = sm::RepoSyncState::live();
    return repo;
}

struct List {
    QScrollArea area;
    QWidget* content = nullptr;
    QVBoxLayout* layout = nullptr;

    List() {
        content = new QWidget;
        layout = new QVBoxLayout(content);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->setSpacing(4);
        area.setWidgetResizable(true);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setWidget(content);
        area.setFixedSize(listWidth, listHeight);
    }

    void show() {
        area.show();
        for (int round = 0; round < 20; ++round) QCoreApplication::processEvents();
    }

    // The widgets of `all` lying entirely inside the scroll area's view.
    template <typename W>
    std::vector<int> inView(const std::vector<W*>& all) const {
        std::vector<int> shown;
        const QRect view = area.viewport()->rect();
        for (int i = 0; i < static_cast<int>(all.size()); ++i) {
            const QRect box(all[static_cast<std::size_t>(i)]->mapTo(area.viewport(), QPoint(0, 0)),
                            all[static_cast<std::size_t>(i)]->size());
            if (view.contains(box)) shown.push_back(i);
        }
        return shown;
    }
};

// The project list: rows keyed by project identifier, kept across snapshots.
struct RowList : List {
    RepoRowSet rows;
    std::vector<RepoRow*> order;
    int rowsConstructed = 0;
    int setRepoCalls = 0;

    // The list's update from one snapshot: a row made for a new project, and
    // setRepo only on the rows whose project changed. Rows are made for the
    // first snapshot only, in its order, so appending them lays them out in
    // order.
    void apply(const std::vector<sm::RepoStatus>& snapshot) {
        const RepoRowSet::Update update = rows.apply(snapshot, now, [this](const sm::RepoStatus& repo) {
            auto* row = new RepoRow(repo, {}, {}, {}, {}, now, content);
            layout->addWidget(row);
            return row;
        });
        rowsConstructed += update.made;
        setRepoCalls += update.updated;
        if (update.reordered) order = rows.rows();
    }
};

struct LabelList : List {
    std::vector<QLabel*> labels;

    LabelList() {
        for (int i = 0; i < projectCount; ++i) {
            auto* label = new QLabel(QStringLiteral("Live"), content);
            label->setTextFormat(Qt::PlainText);
            layout->addWidget(label);
            labels.push_back(label);
        }
    }
};

struct Figures {
    std::vector<double> micros;

    double percentile(double p) {
        std::sort(micros.begin(), micros.end());
        const auto index = static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1) + 0.5);
        return micros[index];
    }
};

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;

    std::vector<sm::RepoStatus> snapshot;
    for (int i = 0; i < projectCount; ++i) snapshot.push_back(project(i));

    RowList rowList;
    rowList.apply(snapshot);
    rowList.show();
    // The same rows with their texts on one line each: what the list costs
    // when a row's height does not depend on the width of its texts.
    RowList unwrappedList;
    unwrappedList.apply(snapshot);
    for (RepoRow* row : unwrappedList.order) {
        for (QLabel* label : {row->nameLabel(), row->stateLabel(), row->activityText()}) label->setWordWrap(false);
    }
    unwrappedList.show();
    LabelList labelList;
    labelList.show();

    const std::vector<int> rowsInView = rowList.inView(rowList.order);
    const std::vector<int> labelsInView = labelList.inView(labelList.labels);
    if (rowsInView.empty() || labelsInView.size() < rowsInView.size() ||
        unwrappedList.inView(unwrappedList.order).size() < rowsInView.size()) {
        std::fprintf(stderr, "RepoRowRepaintBench: too few rows or labels in view\n");
        return 1;
    }
    const int constructedBefore = rowList.rowsConstructed;
    const int setRepoBefore = rowList.setRepoCalls;

    // Each side: until the changed text is painted, and until the event
    // loop has nothing left to do for the change (layout included).
    struct Side {
        Figures painted;
        Figures idle;
    };
    PaintCounter paints;
    Side rowSide;
    Figures applyOnly;
    Side unwrappedSide;
    Side labelSide;
    int unpainted = 0;

    // Applies the snapshot to the list and runs the event loop until the
    // changed row's state text is painted: the time taken, in microseconds.
    const auto updateRows = [&](RowList& list, const std::vector<sm::RepoStatus>& shot, const std::string& repoID,
                                Side& side, Figures* applyFigures) {
        QLabel* stateText = list.rows.find(repoID)->stateLabel();
        stateText->installEventFilter(&paints);
        settle();
        const int before = paints.paints;
        const Clock::time_point start = Clock::now();
        list.apply(shot);
        if (applyFigures != nullptr) applyFigures->micros.push_back(microsSince(start));
        if (!runUntilPainted(paints, before)) ++unpainted;
        side.painted.micros.push_back(microsSince(start));
        settle();
        side.idle.micros.push_back(microsSince(start));
        stateText->removeEventFilter(&paints);
    };

    for (int n = 0; n < iterations; ++n) {
        // The k-th label in view stands for the k-th row in view and shows
        // the same text, so that every change is a real one on both sides.
        const std::size_t place = static_cast<std::size_t>(n) % rowsInView.size();
        sm::RepoStatus& changed = snapshot[static_cast<std::size_t>(rowsInView[place])];
        const bool toBehind = changed.state.stateCase() == sm::RepoSyncState::Case::live;
        changed.state = toBehind ? sm::RepoSyncState::behind(n + 1, "ada-laptop") : sm::RepoSyncState::live();

        updateRows(rowList, snapshot, changed.repoID, rowSide, &applyOnly);
        updateRows(unwrappedList, snapshot, changed.repoID, unwrappedSide, nullptr);

        QLabel* label = labelList.labels[static_cast<std::size_t>(labelsInView[place])];
        label->installEventFilter(&paints);
        const QString text = QString::fromStdString(changed.state.presentation().text);
        settle();
        const int labelBefore = paints.paints;
        const Clock::time_point labelStart = Clock::now();
        label->setText(text);
        if (!runUntilPainted(paints, labelBefore)) ++unpainted;
        labelSide.painted.micros.push_back(microsSince(labelStart));
        settle();
        labelSide.idle.micros.push_back(microsSince(labelStart));
        label->removeEventFilter(&paints);
    }

    std::printf("RepoRowRepaintBench: %d projects, width %d, %d iterations, offscreen\n", projectCount, listWidth,
                iterations);
    std::printf("  rows in view %zu, labels in view %zu\n", rowsInView.size(), labelsInView.size());
    const auto line = [](const char* what, Figures& figures) {
        std::printf("  %-40s median %9.1f us  p95 %9.1f us\n", what, figures.percentile(0.5),
                    figures.percentile(0.95));
    };
    const auto ratio = [](const char* what, Figures& figures, Figures& base) {
        std::printf("  %-40s median %9.2f     p95 %9.2f\n", what, figures.percentile(0.5) / base.percentile(0.5),
                    figures.percentile(0.95) / base.percentile(0.95));
    };
    line("snapshot applied (diff and setRepo):", applyOnly);
    line("snapshot to row painted:", rowSide.painted);
    line("snapshot to idle:", rowSide.idle);
    line("one-line rows, snapshot to row painted:", unwrappedSide.painted);
    line("one-line rows, snapshot to idle:", unwrappedSide.idle);
    line("label set to painted:", labelSide.painted);
    line("label set to idle:", labelSide.idle);
    ratio("ratio to painted (goal <= 3):", rowSide.painted, labelSide.painted);
    ratio("ratio to idle (goal <= 3):", rowSide.idle, labelSide.idle);
    ratio("one-line rows, ratio to painted:", unwrappedSide.painted, labelSide.painted);
    ratio("one-line rows, ratio to idle:", unwrappedSide.idle, labelSide.idle);
    std::printf("  rows constructed while updating: %d (goal 0); setRepo calls per snapshot: %.2f (goal 1)\n",
                rowList.rowsConstructed - constructedBefore,
                static_cast<double>(rowList.setRepoCalls - setRepoBefore) / iterations);
    if (unpainted > 0) std::printf("  updates never painted: %d\n", unpainted);
    using orvel::bench::Goal;
    orvel::bench::reportRatio("one changed row of 500 painted / one plain label, median",
                              rowSide.painted.percentile(0.5) / labelSide.painted.percentile(0.5), Goal::atMost(3));
    orvel::bench::reportRatio("one changed row of 500 until idle / one plain label, median",
                              rowSide.idle.percentile(0.5) / labelSide.idle.percentile(0.5), Goal::atMost(3));
    // One row rebuilt per snapshot.
    orvel::bench::reportRatio("setRepo calls per snapshot",
                              static_cast<double>(rowList.setRepoCalls - setRepoBefore) / iterations, Goal::atMost(1));
    return 0;
}
