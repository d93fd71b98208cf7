#include "OrvelMenuBar/RepoListView/WrappingPushButton.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextBoundaryFinder>

#include <algorithm>

#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// Wide enough for any title on one line.
constexpr int unboundedWidth = 1'000'000;
// A word may break wherever it meets one of these; it draws as nothing.
constexpr char16_t zeroWidthSpace = u'\u200b';
// The most a single word asks for, in average characters: a longer one
// breaks rather than widening the button.
constexpr int widestUnbrokenWord = 12;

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
    if (title_ == title) return;
    title_ = title;
    setText(buttonText(title));
    updateGeometry();
    placeLabel();
}

void WrappingPushButton::setTitleAlignment(Qt::Alignment alignment) {
    label_->setAlignment(alignment);
    placeLabel();
}

void WrappingPushButton::setSymbol(const QPixmap& symbol, int frameWidth, int spacing) {
    if (!symbol_) {
        symbol_ = new QLabel(this);
        symbol_->setObjectName(QStringLiteral("wrapping-button-symbol"));
        symbol_->setAlignment(Qt::AlignCenter);
        symbol_->setAttribute(Qt::WA_TransparentForMouseEvents);
        hideFromAccessibility(*symbol_);
    }
    symbol_->setPixmap(symbol);
    symbolFrameWidth_ = frameWidth;
    symbolSpacing_ = spacing;
    updateGeometry();
    placeLabel();
}

int WrappingPushButton::leadingWidth() const { return symbol_ ? symbolFrameWidth_ + symbolSpacing_ : 0; }

int WrappingPushButton::symbolHeight() const {
    if (!symbol_) return 0;
    const QPixmap symbol = symbol_->pixmap();
    return symbol.isNull() ? 0 : static_cast<int>(symbol.height() / symbol.devicePixelRatio());
}

QString WrappingPushButton::shownTitle(int width) const {
    static const QRegularExpression word(QStringLiteral("\\S+"));
    QString shown;
    qsizetype done = 0;
    auto words = word.globalMatch(title_);
    while (words.hasNext()) {
        const auto match = words.next();
        const QString text = match.captured();
        shown += QStringView(title_).mid(done, match.capturedStart() - done);
        done = match.capturedEnd();
        if (textWidth(*label_, text) <= width) {
            shown += text;
            continue;
        }
        // Too wide for a line of its own: it may break between any two
        // characters as the reader sees them.
        QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
        qsizetype from = 0;
        while (characters.toNextBoundary() != -1) {
            const qsizetype to = characters.position();
            if (from > 0) shown += QChar(zeroWidthSpace);
            shown += QStringView(text).mid(from, to - from);
            from = to;
        }
    }
    shown += QStringView(title_).mid(done);
    return shown;
}

int WrappingPushButton::titleHeight(int width) const {
    if (title_.isEmpty()) return 0;
    const int flags = static_cast<int>(label_->alignment()) | Qt::TextWordWrap;
    return label_->fontMetrics().boundingRect(0, 0, width, unboundedWidth, flags, shownTitle(width)).height();
}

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
    return {std::max(usual.width(), leadingWidth() + textWidth(*label_, title()) + chrome.width()),
            std::max(usual.height(), symbolHeight() + chrome.height())};
}

QSize WrappingPushButton::minimumSizeHint() const {
    // As narrow as the widest word, so that words break only when they
    // must; a very long word breaks instead of asking for more.
    int widest = 0;
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    for (const QString& word : title().split(whitespace, Qt::SkipEmptyParts)) {
        widest = std::max(widest, textWidth(*label_, word));
    }
    widest = std::min(widest, label_->fontMetrics().averageCharWidth() * widestUnbrokenWord);
    return {leadingWidth() + widest + chromeSize().width(), sizeHint().height()};
}

bool WrappingPushButton::hasHeightForWidth() const { return true; }

int WrappingPushButton::heightForWidth(int width) const {
    const QSize chrome = chromeSize();
    const int labelWidth = std::max(1, width - chrome.width() - leadingWidth());
    return std::max(sizeHint().height(), std::max(symbolHeight(), titleHeight(labelWidth)) + chrome.height());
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
    const int leading = leadingWidth();
    if (symbol_) {
        const int height = std::min(std::max(1, area.height()), symbolHeight());
        symbol_->setGeometry(area.x(), area.y() + (area.height() - height) / 2, symbolFrameWidth_, height);
    }
    const int width = std::max(1, area.width() - leading);
    const QString shown = shownTitle(width);
    if (label_->text() != shown) label_->setText(shown);
    const int height = std::min(std::max(1, area.height()), titleHeight(width));
    label_->setGeometry(area.x() + leading, area.y() + (area.height() - height) / 2, width, height);
}

}  // namespace orvel::orvel_menu_bar
