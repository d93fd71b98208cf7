/*
 * Keeps a label's whole text apart from the text it draws: setFullText stores the whole text, and
 * refit, which also runs on every resize, writes the fitted form into the QLabel. With one line
 * the cut is left to elidedText; with more, a text layout breaks the text and a binary search
 * finds how many characters can stay. heightForWidth counts lines with the same breaking helper as
 * the fitting, so the height asked for follows the lines drawn.
 */
#include "OrvelMenuBar/RepoListView/ElidedLabel.hpp"
#include "OrvelDesign/OrvelType.hpp"

#include <QFontMetrics>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>

namespace orvel::orvel_menu_bar {

namespace {

// The text broken anywhere into lines at most `width` wide.
QStringList brokenLines(const QString& text, const QFont& font, int width) {
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A width of zero or less, as before the first layout, is laid out as 1.
        line.setLineWidth(std::max(1, width));
        lines.append(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return lines;
}

// The first `kept` characters of the text cut in the given place, with an
// ellipsis where characters were left out.
QString cutTo(const QString& text, Qt::TextElideMode mode, qsizetype kept) {
    const QString ellipsis = QStringLiteral("\u2026");
    if (kept >= text.size()) return text;
    switch (mode) {
        case Qt::ElideLeft: return ellipsis + text.right(kept);
        // An odd count gives the extra character to the start: "abcdefgh" with 5 kept becomes
        // "abc…gh".
        case Qt::ElideMiddle: return text.left(kept - kept / 2) + ellipsis + text.right(kept / 2);
        case Qt::ElideRight:
        case Qt::ElideNone: break;
    }
    return text.left(kept) + ellipsis;
}

}  // namespace

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent, int maxLines)
    : QLabel(parent), mode_(mode), maxLines_(std::max(1, maxLines)) {
    setTextFormat(Qt::PlainText);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setWordWrap(false);
    // Ignored makes layouts disregard the width of the size hint, so a long text cannot push its
    // panel wider.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(maxLines_ > 1);
    setSizePolicy(policy);
}

void ElidedLabel::setFullText(const QString& text) {
    // An empty text is not skipped: full_ starts out empty, and the first empty text must still
    // set the property and the accessible name.
    if (text == full_ && !text.isEmpty()) return;
    full_ = text;
    setProperty("fullText", full_);
    setAccessibleName(full_);
    refit();
    // The height follows from full_, which can change while the cut text stays the same, so the
    // layout is told in any case.
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QSize ElidedLabel::sizeHint() const {
    if (maxLines_ == 1) return QLabel::sizeHint();
    const int width = std::max(1, contentsRect().width());
    return {width, heightForWidth(width)};
}

bool ElidedLabel::hasHeightForWidth() const { return maxLines_ > 1; }

int ElidedLabel::heightForWidth(int width) const {
    const QFontMetrics metrics(font());
    if (maxLines_ == 1) return metrics.height();
    const QMargins margins = contentsMargins();
    const int lines = static_cast<int>(
        std::clamp<qsizetype>(brokenLines(full_, font(), width - margins.left() - margins.right()).size(), 1,
                              maxLines_));
    // Room below the last line for what hangs below its descent (an
    // underscore), centred as the label centres its text.
    return lines * metrics.lineSpacing() + 2 * orvel_design::inkBelowDescent(metrics) + margins.top() +
           margins.bottom();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

QString ElidedLabel::fitted(int width) const {
    const QFontMetrics metrics(font());
    if (maxLines_ == 1) return orvel_design::elidedText(metrics, full_, mode_, std::max(0, width));
    // A text within one line needs no breaking.
    if (!full_.contains(QLatin1Char('\n')) && metrics.horizontalAdvance(full_) <= width) return full_;
    const QStringList whole = brokenLines(full_, font(), width);
    // The breaks are written into the text because word wrap is off and the label would not break
    // it by itself.
    if (whole.size() <= maxLines_) return whole.join('\n');
    // The most characters that still fit in the lines, found by halving.
    qsizetype low = 0;
    qsizetype high = full_.size();
    while (low < high) {
        // Rounded up, or low = 3 and high = 4 would give 3 again and never end. With 10 characters
        // of which 7 fit, the middles are 5, 8, 6 and 7.
        const qsizetype middle = (low + high + 1) / 2;
        if (brokenLines(cutTo(full_, mode_, middle), font(), width).size() <= maxLines_) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return brokenLines(cutTo(full_, mode_, low), font(), width).join('\n');
}

void ElidedLabel::refit() {
    const QString shown = fitted(contentsRect().width());
    if (text() != shown) setText(shown);
}

// Calling setText on an elided label through QLabel would change only the drawn text, which the
// next refit replaces from full_.
void setLabelOrElidedText(QLabel& label, const QString& text) {
    if (auto* elided = dynamic_cast<ElidedLabel*>(&label)) {
        elided->setFullText(text);
    } else if (label.text() != text) {
        label.setText(text);
    }
}

}  // namespace orvel::orvel_menu_bar
