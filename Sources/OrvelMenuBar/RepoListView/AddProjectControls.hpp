#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

class QLabel;
class QProgressBar;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;

// One borderless control of the add stack: a symbol in an 18-point frame,
// the title in the body font and, for the add control, a small busy
// indicator at the trailing end. The whole row takes the click; for
// assistive tools it is one button named by its accessibility label.
class AddProjectButton final : public QAbstractButton {
public:
    static constexpr int spacing = 8;

    AddProjectButton(const QString& title, const QString& symbol, const QString& a11y, bool withProgress,
                     QWidget* parent);

    const QString& symbol() const noexcept { return symbol_; }
    QLabel* titleLabel() const noexcept { return title_; }
    // Null for a control without one.
    QProgressBar* progress() const noexcept { return progress_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void drawSymbol();

    QString symbol_;
    QLabel* symbolLabel_ = nullptr;
    QLabel* title_ = nullptr;
    QProgressBar* progress_ = nullptr;
};

// The two controls that bring a folder of this computer in as a project:
// "Add a project…" asks for a folder and hands it to the store's add, and
// "Clone from Quillbank…", shown for what it will be but not offered: the
// worker has no clone, and handing the chosen folder to the add would version
// that folder (perhaps the whole home) instead of cloning into it.
//
// Both follow the store's `addingRepo`: disabled while an add runs, the add
// control then showing its busy indicator. The folder chooser is the store's
// desktop dialog, without a parent (the dropdown is a popup); cancelling it
// changes nothing.
class AddProjectControls final : public QWidget {
public:
    static constexpr int compactSpacing = 2;
    static constexpr int regularSpacing = 6;

    static constexpr const char* addPrompt = "Add";
    // "Choose a project folder to version with " + the product name + ".".
    static std::string addMessage();

    // `compact` below the project rows; regular in the empty dropdown and the
    // onboarding sheet.
    AddProjectControls(std::shared_ptr<SyncStore> store, bool compact, QWidget* parent = nullptr);
    ~AddProjectControls() override;

    // Reads the store's `addingRepo` and updates both controls now.
    void render();

    bool isCompact() const noexcept { return compact_; }
    AddProjectButton* addButton() const noexcept { return add_; }
    AddProjectButton* cloneButton() const noexcept { return clone_; }

    const std::shared_ptr<SyncStore> store;

private:
    void chooseAndAdd();

    bool compact_;
    AddProjectButton* add_ = nullptr;
    AddProjectButton* clone_ = nullptr;
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
};

}  // namespace orvel::orvel_menu_bar
