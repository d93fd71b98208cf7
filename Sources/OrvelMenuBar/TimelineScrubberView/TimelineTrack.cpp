/*
 * Draws a horizontal slider and turns pointer, arrow-key and assistive input into the scrub,
 * release and step callbacks. A left press starts a drag, its moves scrub, and the release turns
 * the recorded positions and times into a coasting velocity. None of the input handlers touches
 * the drawn position: it changes only through setFraction, so the thumb follows the pointer only
 * if the owner of the callbacks feeds the new position back. Any callback may be left empty, and
 * is then skipped.
 */
#include "OrvelMenuBar/TimelineScrubberView/TimelineTrack.hpp"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <cmath>
#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelMetrics.hpp"
#include "OrvelDesign/OrvelType.hpp"

namespace orvel::orvel_menu_bar {


namespace {

constexpr qreal grooveHeight = 4;
// Half of this is also the inset of the groove at both ends, so that the thumb stays inside the
// widget at 0 and at 1.
constexpr qreal thumbDiameter = 16;

// Needed before std::max or std::clamp, because comparisons with NaN are false and NaN would pass
// through them.
double finiteOrZero(double value) noexcept { return std::isfinite(value) ? value : 0.0; }

// The track for assistive technologies: a slider whose value is the shown
// fraction; a value set here is the user's.
class TrackAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit TrackAccessible(TimelineTrack* track) : QAccessibleWidget(track, QAccessible::Slider) {}

    // The cast to the value interface must come before the conversion to void*: with two base
    // classes that subobject can lie at a different address than the object itself.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QVariant currentValue() const override { return track()->fraction(); }
    void setCurrentValue(const QVariant& value) override {
        bool ok = false;
        const double fraction = value.toDouble(&ok);
        if (ok) track()->setValueByUser(fraction);
    }
    QVariant maximumValue() const override { return 1.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.0; }

private:
    // The cast holds because the constructor takes nothing but a TimelineTrack.
    TimelineTrack* track() const { return static_cast<TimelineTrack*>(widget()); }
};

}  // namespace

double TrackFlick::usableWidth(double width) noexcept { return std::max(finiteOrZero(width), 1.0); }

double TrackFlick::fraction(double x, double width) noexcept { return x / usableWidth(width); }

// Walks back from the newest sample while the times stay within the window, then divides the
// distance by the time between the two ends. With samples at 0, 40 and 120 ms, the one at 40 is 80
// ms old and counts, the one at 0 is 120 ms old and ends the walk.
double TrackFlick::pointerVelocity(const std::deque<Sample>& samples) noexcept {
    if (samples.size() < 2) return 0;
    const Sample& last = samples.back();
    // The oldest sample still inside the window before the newest one.
    auto first = samples.end() - 1;
    while (first != samples.begin()) {
        const auto earlier = first - 1;
        // The order of the two tests matters: the times are unsigned, so subtracting a later time
        // from an earlier one would wrap to a huge number.
        if (earlier->timestampMs > last.timestampMs || last.timestampMs - earlier->timestampMs > velocityWindowMs) {
            break;
        }
        first = earlier;
    }
    if (first == samples.end() - 1) return 0;
    const double seconds = static_cast<double>(last.timestampMs - first->timestampMs) / 1000.0;
    // Events with equal times make the divisor 0; the infinity or NaN that results becomes 0 here.
    return finiteOrZero((last.x - first->x) / seconds);
}

double TrackFlick::predictedEnd(const std::deque<Sample>& samples) noexcept {
    if (samples.empty()) return 0;
    return samples.back().x + pointerVelocity(samples) * predictionSeconds;
}

double TrackFlick::releaseVelocity(const std::deque<Sample>& samples, double width) noexcept {
    if (samples.empty()) return 0;
    const double travel = predictedEnd(samples) - samples.back().x;
    return finiteOrZero(travel / usableWidth(width) * coastFactor);
}

TimelineTrack::TimelineTrack(Actions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("timeline-track"));
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(trackHeight);
    setProperty("colorToken", QString::fromLatin1(orvel_design::OrvelColors::accent.name().data()));
    useAccessibleElement(new TrackAccessible(this));
}

TimelineTrack::~TimelineTrack() = default;

QSize TimelineTrack::sizeHint() const { return {160, trackHeight}; }
QSize TimelineTrack::minimumSizeHint() const { return {static_cast<int>(thumbDiameter), trackHeight}; }

void TimelineTrack::setFraction(double fraction) {
    const double shown = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    // Compared after clamping, so 1.2 on a track already at 1 causes neither a repaint nor an
    // accessibility event.
    if (shown == fraction_) return;
    fraction_ = shown;
    update();
    QAccessibleValueChangeEvent event(this, fraction_);
    QAccessible::updateAccessibility(&event);
}

void TimelineTrack::setValueByUser(double fraction) {
    // A value set at once is a drag there and a release without motion:
    // the selection settles where it was set.
    if (actions_.scrub) actions_.scrub(fraction);
    if (actions_.release) actions_.release(0);
}

void TimelineTrack::record(std::uint64_t timestampMs, double x) {
    samples_.push_back({timestampMs, x});
    // Only the last stretch counts; older samples go (a few are kept even
    // when event times jump, so the estimate always has its newest ones).
    while (samples_.size() > 2 && samples_.back().timestampMs >= samples_.front().timestampMs &&
           samples_.back().timestampMs - samples_.front().timestampMs > TrackFlick::velocityWindowMs) {
        samples_.pop_front();
    }
    while (samples_.size() > 256) samples_.pop_front();
}

void TimelineTrack::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    dragging_ = true;
    // Samples left from an earlier drag would distort the speed of this one.
    samples_.clear();
    const double x = event->position().x();
    record(event->timestamp(), x);
    if (actions_.scrub) actions_.scrub(TrackFlick::fraction(x, width()));
}

void TimelineTrack::mouseMoveEvent(QMouseEvent* event) {
    // Moves outside a drag are not the track's and go to the base class.
    if (!dragging_) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    const double x = event->position().x();
    record(event->timestamp(), x);
    if (actions_.scrub) actions_.scrub(TrackFlick::fraction(x, width()));
}

void TimelineTrack::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button during a drag leaves the drag running.
    if (!dragging_ || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    dragging_ = false;
    // The release counts as a sample too, so a pointer held still before letting go does not
    // flick: with the last move at 0 ms and the release at 150 ms, only the release is inside the
    // window and the velocity is 0.
    record(event->timestamp(), event->position().x());
    const double velocity = TrackFlick::releaseVelocity(samples_, width());
    samples_.clear();
    // Called last, when the drag state is already reset, so isDragging is false for whatever the
    // callback runs.
    if (actions_.release) actions_.release(velocity);
}

void TimelineTrack::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Left:
            event->accept();
            if (actions_.step) actions_.step(-1);
            return;
        case Qt::Key_Right:
            event->accept();
            if (actions_.step) actions_.step(1);
            return;
        case Qt::Key_Up:
        case Qt::Key_Down:
            // Taken, so that no scroll area around the track moves.
            event->accept();
            return;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
}

void TimelineTrack::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colors = palette();
    const qreal radius = thumbDiameter / 2;
    // The distance the thumb's centre can travel, 0 when the widget is narrower than the thumb. At
    // a width of 216 it is 200, and a fraction of 0.25 puts the centre at 8 + 50 = 58.
    const qreal span = std::max<qreal>(0, width() - thumbDiameter);
    const qreal centreX = radius + span * fraction_;
    const qreal centreY = height() / 2.0;

    const QRectF groove(radius, centreY - grooveHeight / 2, span, grooveHeight);
    QColor rest = orvel_design::OrvelColors::secondaryText.resolved(colors);
    // Scales the colour's own alpha instead of replacing it, so a colour that is already
    // translucent stays proportionally fainter.
    rest.setAlphaF(rest.alphaF() * 0.4f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(rest);
    painter.drawRoundedRect(groove, grooveHeight / 2, grooveHeight / 2);
    const QColor accent = orvel_design::OrvelColors::accent.resolved(colors);
    painter.setBrush(accent);
    // The filled part ends at the thumb's centre; its rounded end is hidden because the thumb is
    // painted afterwards.
    painter.drawRoundedRect(QRectF(groove.left(), groove.top(), centreX - groove.left(), grooveHeight),
                            grooveHeight / 2, grooveHeight / 2);

    painter.setBrush(colors.color(QPalette::Base));
    painter.setPen(QPen(accent, 1.5));
    // The radius is 1 smaller to leave room for the outline: 7 plus half of the 1.5 pen is 7.75,
    // within the 8 available.
    painter.drawEllipse(QPointF(centreX, centreY), radius - 1, radius - 1);

    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rect();
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

}  // namespace orvel::orvel_menu_bar
