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
        // A layout without a text that wraps has no height for a width: it
        // then takes the height it asks for.
        int height = widget.layout()->totalHeightForWidth(width_);
        if (!widget.layout()->hasHeightForWidth()) height = widget.layout()->totalSizeHint().height();
        widget.setFixedHeight(std::max(1, height));
        widget.layout()->activate();
        QApplication::processEvents();
    }

    QWidget widget;

private:
    int width_;
};

}  // namespace orvel::test_support
