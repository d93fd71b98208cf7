#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/OnboardingSheet.hpp"
#include "OrvelMenuBar/RepoListView/QuickActionsRow.hpp"
#include "OrvelMenuBar/RepoListView/SearchHitRow.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"
#include "OrvelSyncModel/RepoSettings.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class ActivityTicker;
class CoalescedRedraw;
class RepoRow;

// What the dropdown takes from elsewhere: the panels and rows of the drive
// encryption and timeline views, the quick actions' machine, the quit action
// and the screen height it must stay within.
struct RepoListViewEnvironment {
    using Tier = sync_model::RepoSettings::EncryptionTier;
    std::function<QWidget*(std::shared_ptr<SyncStore> store, std::string repoID, QWidget* parent)> timelineScrubber;
    std::function<QWidget*(std::shared_ptr<SyncStore> store, std::string path, std::optional<std::string> repoID,
                           QWidget* parent)>
        encryptDrive;
    std::function<QWidget*(std::shared_ptr<SyncStore> store, sync_model::RepoStatus repo, QWidget* parent)> addThisMac;
    std::function<QWidget*(std::shared_ptr<SyncStore> store, std::string path, std::function<void()> onClose,
                           QWidget* parent)>
        recoverDriveKey;
    struct DriveRowActions {
        std::function<void()> onEncrypt;
        std::function<void()> onAddMac;
        std::function<void()> onRecover;
    };
    std::function<QWidget*(std::shared_ptr<SyncStore> store, sync_model::RepoStatus repo, Tier tier,
                           DriveRowActions actions, QWidget* parent)>
        encryptionDriveRow;
    std::function<QWidget*(std::shared_ptr<SyncStore> store, QWidget* parent)> encryptNewDrive;
    std::function<QWidget*(std::shared_ptr<SyncStore> store, QWidget* parent)> recoverDrive;

    // The quick actions: the sign-in restart, the window opener and their
    // machine.
    std::function<void()> reconnect;
    QuickActionsRow::OpenWindow openWindow;
    QuickActionsEnvironment quickActions;
    // The drive folder the search hits are revealed in.
    SearchHitRow::DriveFolderLookup driveFolder;
    OnboardingSheet::Environment onboarding;
    // The application's orderly exit.
    std::function<void()> quit;
    // The available height of the screen the dropdown opens on (empty: the
    // primary screen's). The dropdown keeps within it: the panel or the main
    // list between the header and Quit scrolls.
    std::function<int()> availableHeight;
};

// The content of the tray's popup: either the panel the store's overlay
// names, or the main list of projects, notices and controls.
class RepoListView final : public QWidget {
public:
    static constexpr int inset = 12;
    static constexpr int dropdownWidth = 360;
    static constexpr int spacing = 8;

    RepoListView(std::shared_ptr<SyncStore> store, RepoListViewEnvironment environment, QWidget* parent = nullptr);
    ~RepoListView() override;
    RepoListView(const RepoListView&) = delete;
    RepoListView& operator=(const RepoListView&) = delete;

    const std::shared_ptr<SyncStore> store;

    void render();

    // The notice the view shows now; the upgrade hook is asked only while the
    // worker is unreachable.
    sync_model::DaemonConnectionNotice connectionNotice() const;
    static std::string headerText(const sync_model::MenuBarAggregate& aggregate,
                                  sync_model::DaemonConnectionNotice notice);
    static std::string headerAccessibilityLabel(const sync_model::MenuBarAggregate& aggregate,
                                                sync_model::DaemonConnectionNotice notice);
    static constexpr std::string_view noLongerManagedText = "This Drive is no longer managed.";
    static constexpr std::string_view emptyText = "No projects yet \u2014 add one to start versioning it automatically.";
    static std::string quitTitle();

    // The shown overlay panel (none while the main list shows).
    QWidget* overlayPanel() const noexcept { return overlayPanel_; }
    QWidget* mainList() const noexcept { return mainList_; }
    QScrollArea* scrollArea() const noexcept { return scroll_; }
    QPushButton* quitButton() const noexcept { return quit_; }
    QLabel* headerLabel() const noexcept { return headerText_; }
    std::vector<RepoRow*> repoRows() const;
    ActivityTicker* ticker() const noexcept { return ticker_; }
    OnboardingSheet* onboardingSheet() const noexcept { return onboarding_; }

    // Actions of the main list's controls.
    void revealProject(const std::string& repoID);
    void encryptProject(const std::string& repoID);

protected:
    // The first paint lets the rows below the view be made.
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Sections;
    void buildMainList();
    void renderOverlay(const std::optional<SyncStore::Overlay>& overlay, bool projectFound);
    QWidget* makePanel(const SyncStore::Overlay& overlay);
    QWidget* makeBackOnlyPanel(QWidget* parent);
    void renderMainList(sync_model::DaemonConnectionNotice notice);
    void renderRepoRows(const std::vector<sync_model::RepoStatus>& repos);
    void renderDriveRows(const std::vector<sync_model::RepoStatus>& repos);
    void fitToScreen();
    void chainTabStops();
    // Fits the dropdown again when the layouts below change: a panel, a
    // section or the sheet may change its height after this view was drawn.
    void relayout();
    void requestRelayout();
    // Takes the keyboard back when the control that had it was deleted (a
    // row whose project left the list, a replaced hit, a panel's control):
    // its window is left without a focus widget, and a popup then keeps the
    // keys itself, so Ctrl+Q and Tab would no longer reach the dropdown.
    void reclaimFocus();
    // Before the first paint: how much of the screen's height is not left
    // to the project rows.
    int heightAboveRows() const;
    static int heightAtWidth(QWidget& part);
    int screenHeight() const;
    sync_model::UnixTime now() const;

    RepoListViewEnvironment environment_;
    std::unique_ptr<Sections> sections_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* headerBox_ = nullptr;
    QLabel* headerSymbol_ = nullptr;
    QLabel* headerText_ = nullptr;
    QWidget* demoNotice_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* mainList_ = nullptr;
    QWidget* quitBox_ = nullptr;
    QPushButton* quit_ = nullptr;
    QWidget* overlayPanel_ = nullptr;
    std::optional<SyncStore::Overlay> shownOverlay_;
    // For an add-this-Mac panel: whether its project was listed when it was
    // made.
    bool shownProjectFound_ = false;
    bool relayoutPosted_ = false;
    std::vector<QPointer<QWidget>> tabStops_;
    std::string headerSymbolName_;
    ActivityTicker* ticker_ = nullptr;
    OnboardingSheet* onboarding_ = nullptr;
    std::vector<std::pair<std::string, RepoRow*>> repoRows_;
    // Whether the view has painted once, and whether rows wait for that.
    bool painted_ = false;
    bool rowsPending_ = false;
    struct DriveRow {
        std::string repoID;
        sync_model::RepoStatus repo;
        RepoListViewEnvironment::Tier tier;
        QWidget* widget;
    };
    std::vector<DriveRow> driveRows_;
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
    QMetaObject::Connection focusChanges_;
};

}  // namespace orvel::orvel_menu_bar
