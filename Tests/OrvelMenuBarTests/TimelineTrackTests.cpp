/*
 * Drives a TimelineTrack widget with hand-made mouse, key and accessibility input and checks which
 * of its three callbacks fire, and with what numbers. The arithmetic of TrackFlick is checked
 * first on bare sample lists, then again through the widget, where press, moves and release build
 * up the samples. Event times are set by the tests, so velocities do not depend on how fast the
 * machine runs. The callbacks write into vectors beside the track, and the table-driven widget
 * tests build a new track per case so that nothing carries over.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "OrvelMenuBar/TimelineScrubberView/TimelineTrack.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace timeline_track_tests {

using orvel::orvel_menu_bar::TimelineTrack;
using orvel::orvel_menu_bar::TrackFlick;
using Sample = TrackFlick::Sample;

// Makes the application before any widget.
struct ApplicationFirst {
    ApplicationFirst() { orvel::test_support::offscreenApplication(); }
};

// A track alone, `width` wide, recording what it asks for.
struct RecordedTrack {
    // The callbacks capture `this`, so they write into the vectors of this very object, which has
    // to stay where it was built.
    explicit RecordedTrack(int width = 200)
        : track(TimelineTrack::Actions{[this](double f) { scrubs.push_back(f); },
                                       [this](double v) { releases.push_back(v); },
                                       [this](int s) { steps.push_back(s); }}) {
        track.setMinimumWidth(0);
        track.setFixedWidth(width);
        track.show();
        // Delivers what showing and sizing the widget has queued, before a test sends its own
        // events.
        QApplication::processEvents();
    }

    // Sends the event straight to the track, which has handled it by the time this returns. `x` is
    // in the track's own pixels and may lie outside it; `ms` becomes the event time from which the
    // flick is measured.
    void mouse(QEvent::Type type, double x, unsigned long ms) {
        // Qt reports the buttons held after the event, so a release holds none, while a move holds
        // the left one but names no button as its cause.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const QPointF local(x, 12);
        QMouseEvent event(type, local, track.mapToGlobal(local), button, held, Qt::NoModifier);
        event.setTimestamp(ms);
        QApplication::sendEvent(&track, &event);
    }
    bool key(int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        // A new event counts as accepted. Clearing the flag first means that a true result can
        // only come from a handler that took the key.
        event.ignore();
        QApplication::sendEvent(&track, &event);
        return event.isAccepted();
    }

    // Members are built in the order declared here: the application before the widget, and the
    // vectors before the callbacks that fill them. They are destroyed in reverse, so the track
    // goes while its vectors still exist.
    ApplicationFirst application;
    std::vector<double> scrubs;
    std::vector<double> releases;
    std::vector<int> steps;
    TimelineTrack track;
};

TEST(TimelineTrack, FlickVelocityComesFromTheLast100MillisecondsOfEventTimes) {
    struct Case {
        const char* name;
        // Event time in milliseconds, then x in pixels.
        std::deque<Sample> samples;
        double width;
        double pointerVelocity;  // pixels per second
        double releaseVelocity;  // track widths per second, for the store
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Leftwards, -40 px in 100 ms is -400 px/s, which carries 100 px back, half the track, times 4
    // gives -2. In the pause case no earlier sample lies within 100 ms of the last one at t = 400,
    // so no motion is left to measure.
    const std::vector<Case> cases = {
        {"no samples", {}, 200, 0, 0},
        {"a press alone", {{0, 40}}, 200, 0, 0},
        // 400 px/s carried on for 0.25 s: 100 px ahead, half the track, times 4.
        {"steady drag", {{0, 0}, {50, 20}, {100, 40}}, 200, 400, 2},
        {"leftwards", {{0, 100}, {100, 60}}, 200, -400, -2},
        // Only the stretch after t = 100 counts: 20 px in 100 ms.
        {"older samples drop out", {{0, 0}, {100, 100}, {150, 110}, {200, 120}}, 200, 200, 1},
        {"a pause before the release", {{0, 0}, {16, 100}, {400, 100}}, 200, 0, 0},
        {"no time between the samples", {{50, 0}, {50, 30}}, 200, 0, 0},
        {"event times running backwards", {{90, 0}, {80, 30}}, 200, 0, 0},
        {"a track under 1 wide divides by 1", {{0, 0}, {100, 1}}, 0.5, 10, 10},
        {"a track of no width divides by 1", {{0, 0}, {100, 1}}, 0, 10, 10},
        {"a width that is no number divides by 1", {{0, 0}, {100, 1}}, nan, 10, 10},
        {"positions that are no number", {{0, 0}, {100, nan}}, 200, 0, 0},
        {"an infinite distance", {{0, 0}, {100, std::numeric_limits<double>::infinity()}}, 200, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This comparison never holds for a NaN, so the cases with odd positions prove a real 0.
        EXPECT_DOUBLE_EQ(TrackFlick::pointerVelocity(c.samples), c.pointerVelocity);
        EXPECT_DOUBLE_EQ(TrackFlick::releaseVelocity(c.samples, c.width), c.releaseVelocity);
    }
    // The last position, 40, plus 400 px/s for 0.25 s.
    EXPECT_DOUBLE_EQ(TrackFlick::predictedEnd({{0, 0}, {50, 20}, {100, 40}}), 140);
    // A position left of the track gives a negative fraction; nothing is clamped.
    EXPECT_DOUBLE_EQ(TrackFlick::fraction(-30, 200), -0.15);
    EXPECT_DOUBLE_EQ(TrackFlick::fraction(5, 0), 5);
}

TEST(TimelineTrack, PointerScrubsFromThePressWithoutClampingAndReleasesWithTheFlick) {
    enum Kind { press, move, release };
    struct Event {
        Kind kind;
        double x;
        unsigned long ms;
    };
    struct Case {
        const char* name;
        int width;
        std::vector<Event> events;
        std::vector<double> scrubs;
        std::vector<double> releases;
    };
    // In the flick, x of 0, 20 and 40 on 200 px scrubs to 0, 0.1 and 0.2, and 40 px in 100 ms
    // releases at 2 widths per second. The release itself adds no scrub.
    const std::vector<Case> cases = {
        {"a press at the leading edge scrubs to 0", 200, {{press, 0, 10}}, {0}, {}},
        {"drags past both edges", 200, {{press, 10, 0}, {move, -30, 16}, {move, 250, 32}}, {0.05, -0.15, 1.25}, {}},
        {"a track under 1 wide divides by 1", 0, {{press, 5, 0}, {move, -2, 16}}, {5, -2}, {}},
        {"a still release", 200, {{press, 50, 0}, {release, 50, 300}}, {0.25}, {0}},
        {"a still release right after the press", 200, {{press, 50, 0}, {release, 50, 0}}, {0.25}, {0}},
        {"a flick", 200, {{press, 0, 0}, {move, 20, 50}, {move, 40, 100}, {release, 40, 100}}, {0, 0.1, 0.2}, {2}},
        {"a drag that stopped before the release", 200,
         {{press, 0, 0}, {move, 100, 16}, {release, 100, 400}}, {0, 0.5}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedTrack t(c.width);
        for (const Event& e : c.events) {
            t.mouse(e.kind == press ? QEvent::MouseButtonPress
                                    : e.kind == move ? QEvent::MouseMove : QEvent::MouseButtonRelease,
                    e.x, e.ms);
        }
        // The doubles are compared exactly. That works because whole pixels divided by 200 round
        // to the same double as the literals.
        EXPECT_EQ(t.scrubs, c.scrubs);
        EXPECT_EQ(t.releases, c.releases);
        EXPECT_TRUE(t.steps.empty());
        // Only a case that released must have ended its drag; the others stop with the button
        // still down.
        EXPECT_FALSE(t.track.isDragging() && !c.releases.empty());
    }
    // A move without a press, and a release without one, ask for nothing.
    RecordedTrack idle;
    // This move reports the left button as held, so it is the missing press, not the button state,
    // that keeps the track quiet.
    idle.mouse(QEvent::MouseMove, 30, 0);
    idle.mouse(QEvent::MouseButtonRelease, 30, 10);
    EXPECT_TRUE(idle.scrubs.empty());
    EXPECT_TRUE(idle.releases.empty());
}

TEST(TimelineTrack, LeftAndRightStepUpAndDownAreTakenAndDoNothing) {
    struct Case {
        int key;
        bool taken;
        std::vector<int> steps;
    };
    // Qt passes a key that a widget ignores on to its parent. Up and Down are accepted without a
    // step, so they stop at the track, while A would travel on.
    const std::vector<Case> cases = {
        {Qt::Key_Left, true, {-1}},
        {Qt::Key_Right, true, {1}},
        {Qt::Key_Up, true, {}},
        {Qt::Key_Down, true, {}},
        {Qt::Key_A, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        RecordedTrack t;
        EXPECT_EQ(t.key(c.key), c.taken);
        EXPECT_EQ(t.steps, c.steps);
        EXPECT_TRUE(t.scrubs.empty());
    }
}

TEST(TimelineTrack, ShownValuesNeverCallBackButAValueSetByAnAssistiveToolScrubs) {
    RecordedTrack t;
    // Only the last value is read back. The ones out of range and the NaN must neither call back
    // nor spoil the 0.75 that follows.
    for (const double value : {0.4, 1.7, -3.0, std::numeric_limits<double>::quiet_NaN(), 0.75}) t.track.setFraction(value);
    EXPECT_DOUBLE_EQ(t.track.fraction(), 0.75);
    EXPECT_TRUE(t.scrubs.empty());
    EXPECT_TRUE(t.releases.empty());

    t.track.setAccessibleName(QStringLiteral("Timeline scrubber for Atlas."));
    // Qt keeps ownership of the interface, so it is not deleted here.
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&t.track);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), QAccessible::Slider);
    EXPECT_EQ(element->text(QAccessible::Name).toStdString(), "Timeline scrubber for Atlas.");
    EXPECT_TRUE(element->state().focusable);
    QAccessibleValueInterface* value = element->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), 0.75);
    EXPECT_DOUBLE_EQ(value->minimumValue().toDouble(), 0);
    EXPECT_DOUBLE_EQ(value->maximumValue().toDouble(), 1);
    // Takes the path of an assistive tool, which must ask for a scrub just as the pointer does.
    value->setCurrentValue(0.25);
    EXPECT_EQ(t.scrubs, std::vector<double>{0.25});
    // What the tool set is shown once the store publishes it, not before.
    EXPECT_DOUBLE_EQ(t.track.fraction(), 0.75);
    EXPECT_EQ(t.track.height(), TimelineTrack::trackHeight);
    EXPECT_EQ(t.track.focusPolicy(), Qt::StrongFocus);
}

}  // namespace timeline_track_tests
