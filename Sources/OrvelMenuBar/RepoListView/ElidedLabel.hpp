#pragma once

#include <QLabel>
#include <QString>

namespace orvel::orvel_menu_bar {

// A plain-text label (no markup, no links, no selection) that cuts its text
// to fit its width, at the end or in the middle (a path keeps its start and
// its file name), so that a long text never widens its panel. It shows at
// most `maxLines` lines; with more than one, the text breaks anywhere, not
// only between words (a path has no blanks), and is cut only when even
// those lines cannot hold it. The whole text stays in `fullText()` (and the
// "fullText" property), and assistive technologies read the whole text.
class ElidedLabel final : public QLabel {
public:
    ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr, int maxLines = 1);

    void setFullText(const QString& text);
    const QString& fullText() const noexcept { return full_; }
    int maxLines() const noexcept { return maxLines_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The text as shown `width` wide: cut to fit, its lines joined by line
    // breaks.
    QString fitted(int width) const;
    void refit();

    Qt::TextElideMode mode_;
    int maxLines_;
    QString full_;
};

// Sets a label's text: an elided label keeps the whole text and shows what
// fits.
void setLabelOrElidedText(QLabel& label, const QString& text);

}  // namespace orvel::orvel_menu_bar
