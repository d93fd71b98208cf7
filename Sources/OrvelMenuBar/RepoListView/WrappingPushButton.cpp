#include "OrvelMenuBar/RepoListView/WrappingPushButton.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// Wide enough for any title on one line.
constexpr int unboundedWidth = 1'000'000;

// The width `text` takes in `label`'s font, measured as the label measures
// it when it wraps.
int textWidth(const QLabel& label, const QString& text) {
    if (text.isEmpty()) return 0;
    return label.fontMetrics().boundingRect(0, 0, unboundedWidth, unboundedWidth, Qt::TextWordWrap, text).width();
}

}  // namespace

WrappingPushButton::WrappingPushButton(QWidget* parent) : QPushButton(parent) {
    label_ = makePlainLabel(this);
    label_->setObjectName(QStringLiteral("wrapping-button-title"));
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignCenter);
    label_->setForegroundRole(QPalette::ButtonText);
    // Clicks over the title are the button's.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The button is the element; its title label is not another one.
    hideFromAccessibility(*label_);

    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum, QSizePolicy::PushButton);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappingPushButton::setTitle(const QString& title) {
    if (label_->text() == title) return;
    label_->setText(title);
    setText(buttonText(title));
    updateGeometry();
    placeLabel();
}

QString WrappingPushButton::title() const { return label_->text(); }

QSize WrappingPushButton::chromeSize() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    const QSize content(200, 40);
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, content, this) - content;
}

QSize WrappingPushButton::sizeHint() const {
    // One line when there is room: the usual button, at least as wide as
    // the label needs for its title unwrapped.
    const QSize usual = QPushButton::sizeHint();
    const QSize chrome = chromeSize();
    return {std::max(usual.width(), textWidth(*label_, title()) + chrome.width()), usual.height()};
}

QSize WrappingPushButton::minimumSizeHint() const {
    // As narrow as the widest word: narrower would cut it.
    int widest = 0;
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    for (const QString& word : title().split(whitespace, Qt::SkipEmptyParts)) {
        widest = std::max(widest, textWidth(*label_, word));
    }
    return {widest + chromeSize().width(), QPushButton::sizeHint().height()};
}

bool WrappingPushButton::hasHeightForWidth() const { return true; }

int WrappingPushButton::heightForWidth(int width) const {
    const QSize chrome = chromeSize();
    const int labelWidth = std::max(1, width - chrome.width());
    return std::max(QPushButton::sizeHint().height(), label_->heightForWidth(labelWidth) + chrome.height());
}

bool WrappingPushButton::event(QEvent* event) {
    const bool handled = QPushButton::event(event);
    switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::StyleChange:
            updateGeometry();
            placeLabel();
            break;
        default:
            break;
    }
    return handled;
}

void WrappingPushButton::paintEvent(QPaintEvent*) {
    // The button's frame and focus only; the label draws the title.
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
}

void WrappingPushButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    placeLabel();
}

void WrappingPushButton::placeLabel() {
    const QSize chrome = chromeSize();
    const int left = chrome.width() / 2;
    const int top = chrome.height() / 2;
    const QRect area = rect().adjusted(left, top, -(chrome.width() - left), -(chrome.height() - top));
    const int width = std::max(1, area.width());
    const int height = std::min(std::max(1, area.height()), label_->heightForWidth(width));
    label_->setGeometry(area.x(), area.y() + (area.height() - height) / 2, width, height);
}

}  // namespace orvel::orvel_menu_bar
