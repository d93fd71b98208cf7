#pragma once

#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace orvel::orvel_menu_bar {

// What a drag on the track tells the store, worked out from the pointer's
// positions and event times alone (pure; no widget).
struct TrackFlick {
    TrackFlick() = delete;

    // One pointer position along the track (pixels from its leading edge)
    // and the time of its event in milliseconds.
    struct Sample {
        std::uint64_t timestampMs = 0;
        double x = 0;
    };

    // Only the samples of this last stretch of the drag count for the
    // pointer's speed at release.
    static constexpr std::uint64_t velocityWindowMs = 100;
    // How far ahead the drag's end is predicted: the pointer's speed at
    // release carried on for this long. With the store's coast (which
    // travels a quarter of the speed it is given) and the factor of four
    // below, a flick ends about where the pointer would have been a quarter
    // of a second later.
    static constexpr double predictionSeconds = 0.25;
    // The store's coast travels a quarter of the speed it is given.
    static constexpr double coastFactor = 4;

    // The divisor of positions: the track's width, at least 1.
    static double usableWidth(double width) noexcept;
    // The fraction a pointer position stands for: x / usable width, not
    // clamped (the store clamps).
    static double fraction(double x, double width) noexcept;
    // The pointer's speed in pixels per second over the samples of the last
    // `velocityWindowMs` before the newest one; 0 with fewer than two such
    // samples, when no time passed between them, or for any other estimate
    // that is not a finite number.
    static double pointerVelocity(const std::deque<Sample>& samples) noexcept;
    // The predicted end of the drag: the last position plus the speed
    // carried on for `predictionSeconds`.
    static double predictedEnd(const std::deque<Sample>& samples) noexcept;
    // The release velocity the store coasts with: (predicted end − last
    // position) / usable width × 4, in track widths per second; 0 when that
    // is not a finite number (a release without movement gives 0 too).
    static double releaseVelocity(const std::deque<Sample>& samples, double width) noexcept;
};

// The scrubber's track: a slider over 0 ... 1 drawn in the accent colour,
// 24 high, that takes the pointer and the keyboard itself. A press moves the
// selection at once (no minimum distance), every move follows the pointer,
// and the release hands the store a flick velocity from the pointer's last
// 100 ms. Left and right arrows step one milestone; up and down are taken
// and do nothing (the dropdown's scroll area would otherwise scroll).
//
// The value the track shows is set with `setFraction` and never calls back:
// only the user's own input (pointer, keys, a value set by an assistive
// tool) reaches the callbacks, so a value the store publishes, while it
// coasts for instance, cannot restart or cancel anything.
//
// For assistive technologies the track is a slider element named by its
// accessible name, whose value (0 ... 1) can be read and set; setting it
// scrubs there and settles (a release without motion).
class TimelineTrack final : public QWidget {
public:
    struct Actions {
        std::function<void(double fraction)> scrub;
        std::function<void(double velocity)> release;
        std::function<void(int steps)> step;
    };

    static constexpr int trackHeight = 24;

    explicit TimelineTrack(Actions actions, QWidget* parent = nullptr);
    ~TimelineTrack() override;

    // The shown position, clamped to 0 ... 1 (not a number shows 0).
    void setFraction(double fraction);
    double fraction() const noexcept { return fraction_; }

    // A value set from outside the widget's own input that must act as the
    // user's (an assistive tool's): scrubs to it, then releases there with
    // no velocity, so the selection settles.
    void setValueByUser(double fraction);

    bool isDragging() const noexcept { return dragging_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void record(std::uint64_t timestampMs, double x);

    Actions actions_;
    double fraction_ = 0;
    bool dragging_ = false;
    std::deque<TrackFlick::Sample> samples_;
};

}  // namespace orvel::orvel_menu_bar
