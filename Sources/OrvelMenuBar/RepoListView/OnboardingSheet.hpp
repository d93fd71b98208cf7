#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class AddProjectControls;
class CoalescedRedraw;
class PanelModality;

// The first-run sheet, drawn as a page over the dropdown's content: the
// dropdown is a popup that a window of its own would close. It covers the
// panel it is built on and is modal for it (the panel's other children are
// disabled while it shows) and shows while the store's `showOnboarding` is
// true.
//
// Top to bottom: "Get started with …", the introduction, whether the
// drive's folder is there (looked for again at every redraw, not taken from
// the stored checklist), the checklist of the store with each step's state,
// while the first step ("add") is open the drive and add controls, and a
// footer whose button ("Done" when every step is done, else "Maybe later",
// also Escape) hides the sheet by clearing `showOnboarding`.
class OnboardingSheet final : public QWidget {
public:
    // What the sheet takes from the rest of the application.
    struct Environment {
        // The user's home, below which the drive's folder is looked for.
        std::filesystem::path home;
        // The encrypt-a-new-drive and recover-a-drive controls over the
        // store, shown with the add controls; empty shows nothing.
        std::function<QWidget*(std::shared_ptr<SyncStore> store, QWidget* parent)> encryptNewDrive;
        std::function<QWidget*(std::shared_ptr<SyncStore> store, QWidget* parent)> recoverDrive;
    };

    static constexpr int inset = 16;
    static constexpr int itemSpacing = 12;

    static std::string headerText();
    static std::string introText();
    // The symbol of the drive line for the sheet's own drive flag.
    static std::string driveSymbol(bool driveFound);
    // The footer button's title and accessibility label.
    static std::string buttonTitle(bool complete);
    static std::string buttonAccessibilityLabel(bool complete);
    // A step row's accessibility label: the step's, ". " and its detail.
    static std::string stepAccessibilityLabel(const sync_model::OnboardingChecklist::Step& step);

    // A child of `panel`, covering it; presented at once when the store
    // shows onboarding already.
    OnboardingSheet(std::shared_ptr<SyncStore> store, Environment environment, QWidget* panel);
    ~OnboardingSheet() override;

    // Reads the store (and looks for the drive's folder) and presents,
    // updates or dismisses now.
    void render();

    // A drawn checklist row.
    struct StepRow {
        std::string id;
        QWidget* widget = nullptr;
        QLabel* symbol = nullptr;
        QLabel* title = nullptr;
        QLabel* detail = nullptr;
        std::string symbolName;
    };

    bool isPresented() const noexcept;
    // The height the whole content needs at `width`, every text on all its
    // lines. The panel should give the sheet at least this much while it is
    // presented; with less the content scrolls.
    int idealHeight(int width) const;
    // Called after each redraw while presented and once the sheet is
    // dismissed, so that the panel can make room for it again.
    std::function<void()> onLayoutChange;
    QLabel* driveLabel() const noexcept { return driveText_; }
    const std::string& driveSymbolName() const noexcept { return driveSymbolName_; }
    const std::vector<StepRow>& stepRows() const noexcept { return rows_; }
    // The drive and add controls (shown while the first step is open).
    QWidget* addSection() const noexcept { return addSection_; }
    AddProjectControls* addControls() const noexcept { return addControls_; }
    // "You're all set" with its symbol (shown when complete).
    QWidget* completeStatus() const noexcept { return completeStatus_; }
    QPushButton* button() const noexcept { return button_; }

    const std::shared_ptr<SyncStore> store;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void present();
    void renderContent();
    void renderSteps(const std::vector<sync_model::OnboardingChecklist::Step>& steps);
    StepRow makeRow(const std::string& id);

    Environment environment_;
    std::unique_ptr<PanelModality> modality_;
    QScrollArea* scroll_ = nullptr;
    QWidget* body_ = nullptr;
    QLabel* driveSymbolLabel_ = nullptr;
    QLabel* driveText_ = nullptr;
    std::string driveSymbolName_;
    QWidget* stepsBox_ = nullptr;
    QVBoxLayout* stepsLayout_ = nullptr;
    std::vector<StepRow> rows_;
    QWidget* addSection_ = nullptr;
    AddProjectControls* addControls_ = nullptr;
    QWidget* completeStatus_ = nullptr;
    QPushButton* button_ = nullptr;
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
};

}  // namespace orvel::orvel_menu_bar
