#include "OrvelMenuBar/RepoListView/ActivityTicker.hpp"

#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <utility>

#include "OrvelMenuBar/RepoListView/RepoRow.hpp"

namespace orvel::orvel_menu_bar {

ActivityTicker::ActivityTicker(QWidget& host, Clock clock, QObject* parent)
    : QObject(parent), host_(host), clock_(std::move(clock)), timer_(new QTimer(this)), hostShown_(host.isVisible()) {
    connect(timer_, &QTimer::timeout, this, &ActivityTicker::tick);
    host_.installEventFilter(this);
}

ActivityTicker::~ActivityTicker() {
    host_.removeEventFilter(this);
}

void ActivityTicker::add(RepoRow& row) {
    const auto known = std::find_if(rows_.begin(), rows_.end(), [&](const Entry& e) { return e.key == &row; });
    if (known != rows_.end()) return;
    rows_.push_back(Entry{&row, QPointer<RepoRow>(&row)});
    // By the time `destroyed` arrives the row is half gone: only its address
    // is compared.
    connect(&row, &QObject::destroyed, this, [this](QObject* gone) {
        std::erase_if(rows_, [gone](const Entry& e) { return e.key == gone; });
        reschedule();
    });
    reschedule();
}

void ActivityTicker::remove(RepoRow& row) {
    disconnect(&row, &QObject::destroyed, this, nullptr);
    std::erase_if(rows_, [&row](const Entry& e) { return e.key == &row; });
    reschedule();
}

void ActivityTicker::rowsChanged() {
    reschedule();
}

std::optional<std::chrono::seconds> ActivityTicker::period() const {
    std::optional<std::chrono::seconds> shortest;
    for (const Entry& entry : rows_) {
        if (!entry.row) continue;
        const std::optional<std::chrono::seconds> own = entry.row->activityRedrawPeriod();
        if (own && (!shortest || *own < *shortest)) shortest = own;
    }
    return shortest;
}

std::size_t ActivityTicker::rowCount() const {
    return static_cast<std::size_t>(
        std::count_if(rows_.begin(), rows_.end(), [](const Entry& e) { return !e.row.isNull(); }));
}

void ActivityTicker::tick() {
    dropDestroyed();
    const sync_model::UnixTime now = clock_();
    // A redraw may run code that adds or removes rows: walk a copy.
    const std::vector<QPointer<RepoRow>> current = [this] {
        std::vector<QPointer<RepoRow>> rows;
        rows.reserve(rows_.size());
        for (const Entry& entry : rows_) rows.push_back(entry.row);
        return rows;
    }();
    for (const QPointer<RepoRow>& row : current) {
        if (row && row->activityRedrawPeriod()) row->redrawActivity(now);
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
            reschedule();
        } else if (event->type() == QEvent::Hide) {
            hostShown_ = false;
            reschedule();
        }
    }
    return QObject::eventFilter(watched, event);
}

void ActivityTicker::dropDestroyed() {
    std::erase_if(rows_, [](const Entry& e) { return e.row.isNull(); });
}

void ActivityTicker::reschedule() {
    const std::optional<std::chrono::seconds> wanted = period();
    if (!hostShown_ || !wanted) {
        timer_->stop();
        return;
    }
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(*wanted);
    if (timer_->isActive() && timer_->intervalAsDuration() == interval) return;
    timer_->start(interval);
}

}  // namespace orvel::orvel_menu_bar
