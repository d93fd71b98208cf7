#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QColor;
class QLabel;
class QPushButton;

namespace orvel::orvel_menu_bar {

class SyncStore;

// The top of every overlay panel: a "Back" button that returns to the main
// list, then the panel's title with its symbol.
class OverlayHeader : public QWidget {
public:
    OverlayHeader(std::string title, std::string symbol, std::function<void()> onBack, QWidget* parent = nullptr);

    // The back action every panel passes: stops the timeline's momentum,
    // then closes the open panel so the dropdown shows its main list.
    static std::function<void()> backToList(std::weak_ptr<SyncStore> store);

    // Shows another title (a panel's project renamed or first listed).
    void setTitle(const std::string& title);
    const std::string& title() const noexcept { return title_text_; }
    // Names the title row for assistive technologies otherwise than by the
    // title's text (until the next `setTitle`).
    void setSpokenTitle(const std::string& spoken);
    // Draws the title's symbol in `color` instead of the text colour.
    void setSymbolColor(const QColor& color);
    // Puts `widget` at the trailing end of the back button's row.
    void addToBackRow(QWidget* widget);

    QPushButton* backButton() const noexcept { return back_; }
    QLabel* titleLabel() const noexcept { return title_; }
    QLabel* symbolLabel() const noexcept { return symbol_; }

    const std::string symbol;
    const std::function<void()> onBack;

private:
    std::string title_text_;
    QWidget* titleRow_ = nullptr;
    QPushButton* back_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* symbol_ = nullptr;
};

}  // namespace orvel::orvel_menu_bar
