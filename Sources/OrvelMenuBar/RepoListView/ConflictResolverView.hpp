#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/DisplayTime.hpp"
#include "OrvelSyncModel/Presentation/ItemConflict.hpp"
#include "OrvelSyncModel/UnixTime.hpp"

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;
class OverlayHeader;
class RestoreConfirmation;
class RestoreFeedbackBanner;
class WrappingPushButton;

// The dropdown's panel of a project's file conflict: both sides with where
// each came from, and the choices (keep mine, take theirs, or restore the
// whole project to one of the conflict's prior versions). Nothing is
// discarded by the panel itself: keeping a side is only staged here and
// confirmed with "Stage resolution"; a prior version is proposed to the
// store's restore flow and confirmed in the panel's restore confirmation.
//
// It keeps no state but the staged choice (`pending`); everything else is
// read from the store on every redraw, at most once per turn of the main
// executor.
class ConflictResolverView : public QWidget {
public:
    // Where the panel reads the project's conflict from.
    using ConflictSource = std::function<std::optional<sync_model::ItemConflict>(const std::string& repoID)>;

    // `time` writes the times of prior versions.
    ConflictResolverView(std::shared_ptr<SyncStore> store, std::string repoID, QWidget* parent = nullptr,
                         DisplayTime time = DisplayTime::system());
    // The same over another source of conflicts: the store's conflicts carry
    // no prior versions yet, and this lets a caller show some.
    ConflictResolverView(std::shared_ptr<SyncStore> store, std::string repoID, ConflictSource conflicts,
                         QWidget* parent = nullptr, DisplayTime time = DisplayTime::system());
    ~ConflictResolverView() override;

    const std::shared_ptr<SyncStore> store;
    const std::string repoID;

    // The staged keep-mine or take-theirs action, if any.
    const std::optional<sync_model::ConflictResolutionAction>& pending() const noexcept { return pending_; }

    // What assistive tools read for a side row and an option.
    static std::string sideAccessibleName(const std::string& label, const sync_model::ConflictSide& side);
    static std::string optionAccessibleName(const sync_model::ConflictResolutionOption& option,
                                            const std::string& filename);
    // The text under a staged action; empty for a restore.
    static std::string stagingText(const sync_model::ConflictResolutionAction& action);

    // Draws the store's state now.
    void render();
    // What choosing the option at `index` of the shown list does.
    void choose(std::size_t index);

    // The drawn parts.
    OverlayHeader* header() const noexcept { return header_; }
    QLabel* explanationLabel() const noexcept { return explanation_; }
    QLabel* noConflictLabel() const noexcept { return noConflict_; }
    QWidget* mineRow() const noexcept { return mine_.row; }
    QWidget* theirsRow() const noexcept { return theirs_.row; }
    // The option buttons in the order shown.
    std::vector<QPushButton*> optionButtons() const;
    QWidget* restoringRow() const noexcept { return restoring_; }
    RestoreFeedbackBanner* banner() const noexcept { return banner_; }
    QLabel* stagingLabel() const noexcept { return staging_; }
    QPushButton* stageButton() const noexcept { return stage_; }
    QPushButton* cancelStagingButton() const noexcept { return cancelStaging_; }
    RestoreConfirmation* confirmation() const noexcept { return confirmation_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct SideRow {
        QWidget* row = nullptr;
        QLabel* symbol = nullptr;
        QLabel* text = nullptr;
        QLabel* provenance = nullptr;
    };
    struct Option {
        WrappingPushButton* button = nullptr;
        std::optional<sync_model::ConflictResolutionOption> shown;
        std::string symbolName;
    };

    SideRow makeSideRow(const char* name);
    void updateSideRow(SideRow& row, const std::string& label, const sync_model::ConflictSide& side);
    void renderOptions(const sync_model::ItemConflict& conflict);
    // Drops the option buttons past the first `kept`.
    void removeOptions(std::size_t kept);
    void proposeRestore(const sync_model::ItemConflict& conflict, const sync_model::ConflictResolutionAction& action);
    QFrame* makeDivider(const char* name);

    const ConflictSource conflicts_;
    const DisplayTime time_;
    std::optional<sync_model::ConflictResolutionAction> pending_;

    OverlayHeader* header_ = nullptr;
    QLabel* explanation_ = nullptr;
    QLabel* noConflict_ = nullptr;
    QFrame* sidesDivider_ = nullptr;
    SideRow mine_;
    SideRow theirs_;
    QFrame* optionsDivider_ = nullptr;
    QWidget* optionsBox_ = nullptr;
    QVBoxLayout* optionsLayout_ = nullptr;
    std::vector<Option> options_;
    QWidget* restoring_ = nullptr;
    RestoreFeedbackBanner* banner_ = nullptr;
    QFrame* stagingDivider_ = nullptr;
    QLabel* staging_ = nullptr;
    QWidget* confirmRow_ = nullptr;
    QPushButton* stage_ = nullptr;
    QPushButton* cancelStaging_ = nullptr;
    RestoreConfirmation* confirmation_ = nullptr;
    // One render per turn of the main thread, made at the first request.
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
};

}  // namespace orvel::orvel_menu_bar
