#pragma once

#include <QApplication>
#include <QLayout>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace orvel::test_support {

// Hosts one widget alone at a fixed width (the dropdown's, by default), as
// tall as its content needs at that width.
class WidthHost {
public:
    explicit WidthHost(QWidget* view, int width = 360) : width_(width) {
        auto* layout = new QVBoxLayout(&widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        layout->addStretch(1);
        widget.setFixedWidth(width_);
        widget.show();
        relayout();
    }
    void relayout() {
        QApplication::processEvents();
        // Content without wrapping text has no height for a width: its
        // size hint's height is what it needs.
        QLayout* layout = widget.layout();
        const int needed =
            layout->hasHeightForWidth() ? layout->totalHeightForWidth(width_) : layout->totalSizeHint().height();
        widget.setFixedHeight(std::max(1, needed));
        widget.layout()->activate();
        QApplication::processEvents();
    }

    QWidget widget;

private:
    int width_;
};

}  // namespace orvel::test_support
