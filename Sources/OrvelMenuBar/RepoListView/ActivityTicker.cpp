/*
 * Drives one timer that redraws time-dependent rows while the host widget is shown. Rows come in
 * through addTarget() and leave through removeTarget() or their own destruction. A change to the
 * list, to the rows' periods or to the host's visibility ends in reschedule(), which alone starts
 * and stops the timer. A timeout runs tick(), which reads the clock once, redraws the rows and
 * reschedules, so the pace follows what the rows then ask for.
 */
#include "OrvelMenuBar/RepoListView/ActivityTicker.hpp"

#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace orvel::orvel_menu_bar {

ActivityTicker::ActivityTicker(QWidget& host, Clock clock, QObject* parent)
    : QObject(parent), host_(host), clock_(std::move(clock)), timer_(new QTimer(this)), hostShown_(host.isVisible()) {
    connect(timer_, &QTimer::timeout, this, &ActivityTicker::tick);
    host_.installEventFilter(this);
}

ActivityTicker::~ActivityTicker() {
    host_.removeEventFilter(this);
}

void ActivityTicker::addTarget(QObject& object, Target& row) {
    const auto known = std::find_if(rows_.begin(), rows_.end(), [&](const Entry& e) { return e.key == &object; });
    if (known != rows_.end()) return;
    rows_.push_back(Entry{&object, QPointer<QObject>(&object), &row});
    // By the time `destroyed` arrives the row is half gone: only its address
    // is compared.
    connect(&object, &QObject::destroyed, this, [this](QObject* gone) {
        // The QPointer is already null when this signal arrives, so the entry can be found only by
        // its raw key.
        std::erase_if(rows_, [gone](const Entry& e) { return e.key == gone; });
        reschedule();
    });
    reschedule();
}

void ActivityTicker::removeTarget(QObject& object) {
    // Without this, adding the same object again later would leave it with two `destroyed`
    // connections.
    disconnect(&object, &QObject::destroyed, this, nullptr);
    std::erase_if(rows_, [&object](const Entry& e) { return e.key == &object; });
    reschedule();
}

void ActivityTicker::rowsChanged() {
    reschedule();
}

std::optional<std::chrono::seconds> ActivityTicker::period() const {
    std::optional<std::chrono::seconds> shortest;
    for (const Entry& entry : rows_) {
        if (!entry.object) continue;
        const std::optional<std::chrono::seconds> own = entry.row->activityRedrawPeriod();
        if (own && (!shortest || *own < *shortest)) shortest = own;
    }
    return shortest;
}

std::size_t ActivityTicker::rowCount() const {
    return static_cast<std::size_t>(
        std::count_if(rows_.begin(), rows_.end(), [](const Entry& e) { return !e.object.isNull(); }));
}

void ActivityTicker::tick() {
    dropDestroyed();
    const sync_model::UnixTime now = clock_();
    // A redraw may run code that adds or removes rows: walk a copy.
    const std::vector<Entry> current = rows_;
    for (const Entry& entry : current) {
        if (entry.object && entry.row->activityRedrawPeriod()) entry.row->redrawActivity(now);
    }
    reschedule();
}

bool ActivityTicker::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &host_) {
        if (event->type() == QEvent::Show) {
            hostShown_ = true;
            // The lines were last drawn when the host was hidden: bring them
            // to the present before the first period ends.
            if (period()) tick();
            // Does the work when no row has a period, since tick() was then skipped; after a
            // tick() it finds the timer already right.
            reschedule();
        } else if (event->type() == QEvent::Hide) {
            hostShown_ = false;
            reschedule();
        }
    }
    return QObject::eventFilter(watched, event);
}

void ActivityTicker::dropDestroyed() {
    std::erase_if(rows_, [](const Entry& e) { return e.object.isNull(); });
}

void ActivityTicker::reschedule() {
    const std::optional<std::chrono::seconds> wanted = period();
    if (!hostShown_ || !wanted) {
        timer_->stop();
        return;
    }
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(*wanted);
    // Starting again would reset the countdown: with a 60 s period and an update every 40 s, the
    // timer would never fire. A change from 60000 ms to 1000 ms does restart it.
    if (timer_->isActive() && timer_->intervalAsDuration() == interval) return;
    timer_->start(interval);
}

}  // namespace orvel::orvel_menu_bar
