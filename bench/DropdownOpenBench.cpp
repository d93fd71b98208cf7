// The dropdown's opening: from constructing RepoListView over a store that
// already lists 500 projects, through showing it, until its first paint is
// over, against the same for a store without projects, in turn within each
// iteration so that a changing machine load weighs on both alike. Offscreen,
// the dropdown a window of its own on a screen 800 pixels high (its scrolling
// middle then holds about 16 rows in view). Goal: within 4x.
//
// "First paint over": an event-loop round in which widgets of the dropdown
// had their paint events has ended (a window's widgets are painted in one
// pass). The stores were started beforehand (their workers answered, the
// encryption tiers were asked), so showing the dropdown starts nothing; the
// one without projects shows its onboarding sheet, as for a new user.
//
// The store runs on a main executor like the application's (each task a
// queued call on the Qt event loop), so that rows the dropdown leaves for
// later turns are made as they would be in the application.
//
// Counters, each the median over the iterations, in microseconds:
// - empty_us, projects_us: construction to first paint;
// - empty_construct_us, projects_construct_us: the constructor alone;
// - ratio: projects_us / empty_us.
// Also: projects_rows, the project rows made by the time of the first paint,
// and projects_rows_later, those there once the event loop is idle.
#include <QApplication>
#include <QEvent>
#include <QMetaObject>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"

#include "BenchGoalRun.hpp"

namespace {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::RepoListView;
using orvel::orvel_menu_bar::RepoListViewEnvironment;
using orvel::orvel_menu_bar::StoreRuntime;
using orvel::orvel_menu_bar::SyncStore;
using Clock = std::chrono::steady_clock;

constexpr int projectCount = 500;
constexpr int screenHeight = 800;

// Counts the paint events of the widgets of one window. A window's widgets
// are painted in one pass: once an event-loop round saw one, the frame is
// complete.
class PaintCounter final : public QObject {
public:
    explicit PaintCounter(const QWidget& window) : window_(window) { QCoreApplication::instance()->installEventFilter(this); }
    ~PaintCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    PaintCounter(const PaintCounter&) = delete;
    PaintCounter& operator=(const PaintCounter&) = delete;

    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == &window_) {
            ++paints;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const QWidget& window_;
};

std::vector<sm::RepoStatus> projects(int count) {
    std::vector<sm::RepoStatus> repos;
    for (int i = 0; i < count; ++i) {
        sm::RepoStatus repo;
        repo.repoID = "repo-" + std::to_string(i);
        repo.name = "project-" + std::to_string(i);
        repo.localPath = "/home/ada/Sites/project-" + std::to_string(i);
        repo.state = i % 7 == 3 ? sm::RepoSyncState::behind(i % 5 + 1, "ada-laptop") : sm::RepoSyncState::live();
        repos.push_back(repo);
    }
    return repos;
}

// The main executor of the application: each task a queued call on the Qt
// event loop, run in a later turn of it. Counts the tasks not yet run.
class QueuedMainExecutor final : public sm::MainExecutor {
public:
    void post(std::function<void()> task) override {
        ++pending_;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, task = std::move(task)] {
                --pending_;
                task();
            },
            Qt::QueuedConnection);
    }
    int pending() const { return pending_; }

private:
    int pending_ = 0;
};

// A store over a worker with `count` projects on the application's kind of
// main executor (worker calls stepped by hand), started: its projects are
// listed, its worker calls answered.
struct StartedStore {
    std::shared_ptr<QueuedMainExecutor> main = std::make_shared<QueuedMainExecutor>();
    std::shared_ptr<sm::ManualExecutor> background = std::make_shared<sm::ManualExecutor>();
    std::shared_ptr<SyncStore> store;

    explicit StartedStore(int count) {
        store = SyncStore::make(std::make_shared<sm::FakeDaemonClient>(projects(count), true), false,
                                StoreRuntime{main, background, std::make_shared<orvel::platform::system::ManualScheduler>(),
                                             std::make_shared<orvel::platform::system::ManualClock>(), nullptr});
        store->start();
        settle();
    }
    // Runs worker calls and turns of the event loop until neither has
    // anything left.
    void settle() {
        for (;;) {
            const std::size_t ran = background->runAll();
            QCoreApplication::processEvents();
            if (ran == 0 && main->pending() == 0) break;
        }
        QCoreApplication::processEvents();
    }
};

struct Opening {
    double constructed = 0;  // microseconds
    double painted = 0;
    std::size_t rows = 0;
    std::size_t rowsLater = 0;
};

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Opens one dropdown over `started` and closes it again; gives up waiting
// for the paint after many rounds, so that a dropdown that never paints
// cannot hang the benchmark.
Opening open(StartedStore& started, benchmark::State& state) {
    RepoListViewEnvironment environment;
    environment.availableHeight = [] { return screenHeight; };
    Opening opening;
    const Clock::time_point start = Clock::now();
    auto view = std::make_unique<RepoListView>(started.store, environment);
    opening.constructed = microsSince(start);
    const PaintCounter paints(*view);
    view->show();
    for (int round = 0; round < 100'000 && paints.paints == 0; ++round) QCoreApplication::processEvents();
    opening.painted = microsSince(start);
    if (paints.paints == 0) state.SkipWithError("the dropdown was never painted");
    opening.rows = view->repoRows().size();
    started.settle();
    opening.rowsLater = view->repoRows().size();
    view.reset();
    started.settle();
    return opening;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_DropdownOpenToFirstPaint(benchmark::State& state) {
    StartedStore empty(0);
    StartedStore full(projectCount);
    if (full.store->repos.value().size() != static_cast<std::size_t>(projectCount)) {
        state.SkipWithError("the store does not list the projects");
        return;
    }
    // One opening of each first: fonts, styles and symbol images are made once
    // for the process, not in the first timed opening.
    open(empty, state);
    open(full, state);
    std::vector<double> emptyPainted, fullPainted, emptyConstructed, fullConstructed;
    Opening last;
    for (auto _ : state) {
        const Opening a = open(empty, state);
        const Opening b = open(full, state);
        emptyPainted.push_back(a.painted);
        emptyConstructed.push_back(a.constructed);
        fullPainted.push_back(b.painted);
        fullConstructed.push_back(b.constructed);
        last = b;
    }
    state.counters["empty_us"] = median(emptyPainted);
    state.counters["projects_us"] = median(fullPainted);
    state.counters["empty_construct_us"] = median(emptyConstructed);
    state.counters["projects_construct_us"] = median(fullConstructed);
    state.counters["ratio"] = median(fullPainted) / std::max(1.0, median(emptyPainted));
    state.counters["projects_rows"] = static_cast<double>(last.rows);
    state.counters["projects_rows_later"] = static_cast<double>(last.rowsLater);
}
BENCHMARK(BM_DropdownOpenToFirstPaint)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        runs.reportCounter("open to first paint, 500 projects / none", "BM_DropdownOpenToFirstPaint", "ratio",
                           orvel::bench::Goal::atMost(4));
    });
}
