#pragma once

#include <QScrollArea>

namespace orvel::orvel_menu_bar {

// A scrolling region as high as its content up to `cap`, measured whenever
// its parent lays out (after fonts and style apply), never fixed ahead. A
// content whose height depends on its width (wrapping texts) is measured at
// the region's width.
class CappedScrollArea final : public QScrollArea {
public:
    CappedScrollArea(int cap, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    int cap() const noexcept { return cap_; }

protected:
    // The content's layout changed (rows came or went, fonts applied): the
    // region measures itself again.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSize capped(QSize size) const;

    int cap_;
};

}  // namespace orvel::orvel_menu_bar
