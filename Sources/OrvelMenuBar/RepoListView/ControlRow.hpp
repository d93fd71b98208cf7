#pragma once

#include <QAbstractButton>
#include <QString>

#include <functional>

namespace orvel::orvel_menu_bar {

// A full-width borderless button row of the dropdown: a symbol in an
// 18-point frame, a title, and a chevron at the trailing edge. A click
// anywhere in the row calls `action`. The row is read as one button named
// by its accessibility label; its symbols are not read.
class ControlRow final : public QAbstractButton {
public:
    static constexpr int symbolFrameWidth = 18;
    static constexpr int spacing = 8;
    static constexpr int margin = 4;

    ControlRow(QString title, QString symbol, QString a11y, std::function<void()> action, QWidget* parent = nullptr);

    const QString& title() const noexcept { return title_; }
    const QString& symbol() const noexcept { return symbol_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Where the parts are drawn inside the current rectangle.
    QRect symbolRect() const;
    QRect titleRect() const;
    QRect chevronRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int chevronSize() const;

    QString title_;
    QString symbol_;
};

}  // namespace orvel::orvel_menu_bar
