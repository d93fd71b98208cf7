#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <concepts>
#include <functional>
#include <optional>
#include <vector>

#include "OrvelSyncModel/UnixTime.hpp"

class QWidget;

namespace orvel::orvel_menu_bar {

// The one timer behind every line of the dropdown whose text depends on the
// current time (the activity lines of the project rows, the lines of the
// transfers under way), so that their times advance without a change in the
// store. It fires at the shortest redraw period among its rows (a project row
// asks every second while a transfer direction is known, else every minute)
// and redraws each row that asks for a period, all for the same time read
// once from the clock. It runs only while the host widget (the dropdown) is
// shown and some row asks for a period; a destroyed row is dropped, never
// touched. Main thread only.
class ActivityTicker final : public QObject {
public:
    using Clock = std::function<sync_model::UnixTime()>;

    // What a row redrawn by the ticker offers. A row is a QObject as well,
    // whose destruction takes it out of the ticker.
    class Target {
    public:
        // How often the row must be redrawn; none while it shows nothing
        // that ages.
        virtual std::optional<std::chrono::seconds> activityRedrawPeriod() const = 0;
        // Redraws the row for the time `now`.
        virtual void redrawActivity(sync_model::UnixTime now) = 0;

    protected:
        Target() = default;
        Target(const Target&) = default;
        Target& operator=(const Target&) = default;
        ~Target() = default;
    };

    // Watches `host` for Show and Hide; the host must outlive the ticker.
    ActivityTicker(QWidget& host, Clock clock, QObject* parent = nullptr);
    ~ActivityTicker() override;
    ActivityTicker(const ActivityTicker&) = delete;
    ActivityTicker& operator=(const ActivityTicker&) = delete;

    // Adds a row (once; adding it again does nothing) or takes it away.
    template <class Row>
        requires std::derived_from<Row, QObject> && std::derived_from<Row, Target>
    void add(Row& row) {
        addTarget(static_cast<QObject&>(row), static_cast<Target&>(row));
    }
    template <class Row>
        requires std::derived_from<Row, QObject> && std::derived_from<Row, Target>
    void remove(Row& row) {
        removeTarget(static_cast<QObject&>(row));
    }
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

    // What the timer does at each period: redraws every row that asks for a
    // period for the clock's current time, then reads the periods again.
    void tick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        const QObject* key;
        QPointer<QObject> object;
        Target* row;
    };

    void addTarget(QObject& object, Target& row);
    void removeTarget(QObject& object);
    void dropDestroyed();
    void reschedule();

    QWidget& host_;
    Clock clock_;
    QTimer* timer_ = nullptr;
    std::vector<Entry> rows_;
    bool hostShown_ = false;
};

}  // namespace orvel::orvel_menu_bar
