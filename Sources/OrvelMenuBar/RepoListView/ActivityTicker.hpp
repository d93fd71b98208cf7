#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "OrvelSyncModel/UnixTime.hpp"

class QWidget;

namespace orvel::orvel_menu_bar {

class RepoRow;

// The one timer behind the activity lines of every project row of the list,
// so that their elapsed times advance without a change in the store. It
// fires at the shortest redraw period among its rows (every second while any
// transfer direction is known, else every minute) and redraws the activity
// line of each row that has an activity, all for the same time read once from
// the clock. It runs only while the host widget (the dropdown) is shown and
// some row has an activity; a destroyed row is dropped, never touched.
// Main thread only.
class ActivityTicker final : public QObject {
public:
    using Clock = std::function<sync_model::UnixTime()>;

    // Watches `host` for Show and Hide; the host must outlive the ticker.
    ActivityTicker(QWidget& host, Clock clock, QObject* parent = nullptr);
    ~ActivityTicker() override;
    ActivityTicker(const ActivityTicker&) = delete;
    ActivityTicker& operator=(const ActivityTicker&) = delete;

    // Adds a row (once; adding it again does nothing) or takes it away.
    void add(RepoRow& row);
    void remove(RepoRow& row);
    // Reads the rows' redraw periods again: called after any row was given
    // another project. The timer is restarted only when its period changes,
    // so a stream of unrelated updates never holds back a minute's tick.
    void rowsChanged();

    // The shortest redraw period among the rows; none when no row has an
    // activity.
    std::optional<std::chrono::seconds> period() const;
    // Whether the timer runs now.
    bool isRunning() const noexcept { return timer_->isActive(); }
    // The rows kept (those not destroyed).
    std::size_t rowCount() const;

    // What the timer does at each period: redraws the activity line of every
    // row with an activity for the clock's current time, then reads the
    // periods again.
    void tick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        const QObject* key;
        QPointer<RepoRow> row;
    };

    void dropDestroyed();
    void reschedule();

    QWidget& host_;
    Clock clock_;
    QTimer* timer_ = nullptr;
    std::vector<Entry> rows_;
    bool hostShown_ = false;
};

}  // namespace orvel::orvel_menu_bar
