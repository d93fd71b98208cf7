// Scrubbing the timeline: drag moves over the track of a timeline scrubber
// whose store holds a fully loaded window of 10,000 milestones, each move
// followed by the redraw the store's change asks for and an offscreen render
// of the whole scrubber (QWidget::grab), against the same moves over a window
// of 2 milestones. Each side has its own store and scrubber, 360 points wide,
// on the offscreen platform; the sides take turns in rounds so that a
// changing machine load weighs on both alike.
//
// Figures: frames per second on each side and their ratio (goal: the 10,000
// milestone side at least half as fast as the 2 milestone side), the median
// and 95th percentile of one frame, and how a frame divides into the drag
// move reaching the store, the scrubber's redraw and the render.
//
//   TimelineScrubberBench [frames per side]   (default 600)
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineTrack.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Presentation/MilestoneWindow.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"

#include "BenchGoals.hpp"

namespace {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::StoreRuntime;
using orvel::orvel_menu_bar::SyncStore;
using orvel::orvel_menu_bar::TimelineScrubberView;
using Clock = std::chrono::steady_clock;

constexpr int viewWidth = 360;
constexpr int roundFrames = 50;
constexpr int warmFrames = 20;
constexpr std::int64_t clockMillis = 1'700'000'000'000;

sm::TimelineMilestone milestone(std::int64_t index, std::int64_t count) {
    sm::TimelineMilestone::Fields fields;
    fields.snapshotID = "snapshot-" + std::to_string(index);
    fields.label = "Saved changes to chapter " + std::to_string(index % 97);
    fields.timestamp = sm::UnixTime{static_cast<double>(clockMillis) / 1000.0 - static_cast<double>(count - index) * 90};
    fields.fidelity = index % 3 == 0 ? sm::RecallFidelity::near : sm::RecallFidelity::exact;
    fields.changedFiles = 1 + index % 7;
    const std::string folder = "chapters/part-" + std::to_string(index % 5);
    fields.changedPaths = std::vector<std::string>{folder + "/draft.md", folder + "/notes.txt", "README.md"};
    fields.changedPathsTotal = 3;
    fields.changes = std::vector<sm::MilestonePathChange>{{folder + "/draft.md", sm::MilestoneChangeStatus::modified},
                                                          {"README.md", sm::MilestoneChangeStatus::added}};
    return sm::TimelineMilestone(std::move(fields));
}

// A store holding a fully loaded window of `count` milestones and its
// project's scrubber, shown.
struct Side {
    explicit Side(std::int64_t count) : milestones(count) {
        sm::RepoStatus repo;
        repo.repoID = "novel";
        repo.name = "Novel";
        repo.localPath = "/home/ada/Novel";
        repo.pathRestore = true;
        store = SyncStore::make(std::make_shared<sm::FakeDaemonClient>(std::vector<sm::RepoStatus>{repo}), false,
                                StoreRuntime{main, background, timer, clock, nullptr});
        store->repos.set({repo});
        std::vector<sm::TimelineMilestone> loaded;
        loaded.reserve(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) loaded.push_back(milestone(i, count));
        store->applyTimelineWindow(sm::MilestoneWindow("novel", "Novel", std::move(loaded), count, std::nullopt),
                                   std::nullopt);
        view = std::make_unique<TimelineScrubberView>(store, "novel", nullptr,
                                                      orvel::orvel_menu_bar::MilestoneTimeFormat{"en_US", "UTC"});
        view->setFixedWidth(viewWidth);
        view->show();
        settle();
        view->resize(viewWidth, view->heightForWidth(viewWidth) > 0 ? view->heightForWidth(viewWidth)
                                                                    : view->sizeHint().height());
        settle();
        track = view->track();
        press(0);
    }

    void settle() {
        for (int round = 0; round < 10; ++round) {
            std::size_t ran = main->runAll() + background->runAll();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (ran == 0) break;
        }
    }

    void mouse(QEvent::Type type, double x) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const QPointF local(x, track->height() / 2.0);
        QMouseEvent event(type, local, track->mapToGlobal(local), button, held, Qt::NoModifier);
        event.setTimestamp(eventTime += 16);
        QApplication::sendEvent(track, &event);
    }
    void press(double x) { mouse(QEvent::MouseButtonPress, x); }

    // One frame: a drag move, the store's redraw, a render of the whole view.
    void frame(int index) {
        // Back and forth over the track, one sixtieth of its width a frame.
        const int step = index % 120;
        const double along = (step < 60 ? step : 120 - step) / 60.0;
        const auto t0 = Clock::now();
        mouse(QEvent::MouseMove, along * track->width());
        const auto t1 = Clock::now();
        main->runAll();
        const auto t2 = Clock::now();
        const QPixmap shot = view->grab();
        const auto t3 = Clock::now();
        parts[0] += std::chrono::duration<double, std::micro>(t1 - t0).count();
        parts[1] += std::chrono::duration<double, std::micro>(t2 - t1).count();
        parts[2] += std::chrono::duration<double, std::micro>(t3 - t2).count();
        pixels += shot.width() > 0 ? 1 : 0;
    }

    std::int64_t milestones;
    std::shared_ptr<sm::ManualMainExecutor> main = std::make_shared<sm::ManualMainExecutor>();
    std::shared_ptr<sm::ManualExecutor> background = std::make_shared<sm::ManualExecutor>();
    std::shared_ptr<orvel::platform::system::ManualScheduler> timer =
        std::make_shared<orvel::platform::system::ManualScheduler>();
    std::shared_ptr<orvel::platform::system::ManualClock> clock =
        std::make_shared<orvel::platform::system::ManualClock>(clockMillis);
    std::shared_ptr<SyncStore> store;
    std::unique_ptr<TimelineScrubberView> view;
    orvel::orvel_menu_bar::TimelineTrack* track = nullptr;
    unsigned long eventTime = 1000;
    std::vector<double> frameMicros;
    double totalSeconds = 0;
    int framesRun = 0;
    int pixels = 0;
    // The drag move into the store, the view's redraw, the render: summed
    // over every frame, warm-up frames too.
    double parts[3] = {0, 0, 0};
};

double percentile(std::vector<double> values, double at) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::llround(at * static_cast<double>(values.size() - 1)));
    return values[index];
}

void runRound(Side& side, int first, int frames) {
    side.settle();
    for (int i = first; i < first + frames; ++i) {
        const Clock::time_point start = Clock::now();
        side.frame(i);
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        side.frameMicros.push_back(micros);
        side.totalSeconds += micros / 1e6;
        ++side.framesRun;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int frames = argc > 1 ? std::max(roundFrames, std::atoi(argv[1])) : 600;

    Side large(10'000);
    Side small(2);
    // Warm both up (fonts, glyph caches) before anything counts.
    for (int i = 0; i < warmFrames; ++i) {
        large.frame(i);
        small.frame(i);
    }
    for (int done = 0; done < frames; done += roundFrames) {
        runRound(large, done, roundFrames);
        runRound(small, done, roundFrames);
    }
    const double largeFps = large.framesRun / large.totalSeconds;
    const double smallFps = small.framesRun / small.totalSeconds;
    std::printf("TimelineScrubberBench: %d drag frames per side, width %d, offscreen render of the whole scrubber\n",
                frames, viewWidth);
    const auto line = [](const char* what, const Side& side, double fps) {
        std::printf("  %-34s %8.1f frames/s   frame median %8.1f us  p95 %8.1f us\n", what, fps,
                    percentile(side.frameMicros, 0.5), percentile(side.frameMicros, 0.95));
    };
    line("10,000 milestones:", large, largeFps);
    line("2 milestones:", small, smallFps);
    for (const Side* side : {&large, &small}) {
        const double frameCount = side->framesRun + warmFrames;
        std::printf("  %6lld milestones, %dx%d: per frame the drag %.1f us, the redraw %.1f us, the render %.1f us\n",
                    static_cast<long long>(side->milestones), side->view->width(), side->view->height(),
                    side->parts[0] / frameCount, side->parts[1] / frameCount, side->parts[2] / frameCount);
    }
    std::printf("  ratio 10,000 to 2 (goal >= 0.5):   %8.2f\n", largeFps / smallFps);
    orvel::bench::reportRatio("frames per second, 10,000 milestones / 2", largeFps / smallFps,
                              orvel::bench::Goal::atLeast(0.5));
    if (large.pixels != large.framesRun + warmFrames || small.pixels != small.framesRun + warmFrames) {
        std::fprintf(stderr, "TimelineScrubberBench: a render came back empty\n");
        return 1;
    }
    return 0;
}
