#pragma once

#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/ActivityTicker.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"

class QLabel;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;

// The live line of one project that is transferring: the transfer's symbol in
// the direction's colour, the project's name and the transfer's short text.
// It is one accessibility element, "<name>: <spoken transfer>". While it has
// nothing to report for the time it is drawn for, it is hidden.
class ActiveTransferLine final : public QWidget, public ActivityTicker::Target {
public:
    ActiveTransferLine(sync_model::RepoStatus repo, sync_model::UnixTime now, QWidget* parent = nullptr);

    // Draws `repo` in place of the project shown so far.
    void setRepo(sync_model::RepoStatus repo, sync_model::UnixTime now);
    const sync_model::RepoStatus& repo() const noexcept { return repo_; }

    // Redrawn every second for as long as it is on screen.
    std::optional<std::chrono::seconds> activityRedrawPeriod() const override;
    void redrawActivity(sync_model::UnixTime now) override;

    QLabel* symbolLabel() const noexcept { return symbol_; }
    QLabel* nameLabel() const noexcept { return name_; }
    QLabel* textLabel() const noexcept { return text_; }

private:
    sync_model::RepoStatus repo_;
    QLabel* symbol_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* text_ = nullptr;
};

// The dropdown's lines of the projects transferring right now: one line per
// listed project whose activity has a direction, in the store's order, each
// kept (keyed by the project's identifier) across the store's changes. With
// no such project the section is hidden and takes no room. It keeps no state
// of its own: it redraws from the store on its change notifications, at most
// once per turn of the main executor; between them the shared ticker, when
// one is given, redraws the lines.
class ActiveTransfersSection final : public QWidget {
public:
    ActiveTransfersSection(std::shared_ptr<SyncStore> store, ActivityTicker* ticker, QWidget* parent = nullptr);
    ~ActiveTransfersSection() override;

    const std::shared_ptr<SyncStore> store;

    // Draws the store's projects now, for the store clock's current time.
    void render();

    // The lines in the order shown (hidden ones included).
    std::vector<ActiveTransferLine*> lines() const;
    // How many lines were made since the section was built.
    int linesMade() const noexcept { return linesMade_; }

    // The projects a line is drawn for: those with an activity that has a
    // direction, in the order given.
    static std::vector<sync_model::RepoStatus> transferring(const std::vector<sync_model::RepoStatus>& repos);

private:
    sync_model::UnixTime now() const;

    ActivityTicker* ticker_ = nullptr;
    // Lines in the order shown, keyed by project identifier and, for an
    // identifier listed twice, by its occurrence.
    std::vector<std::pair<std::pair<std::string, int>, ActiveTransferLine*>> lines_;
    int linesMade_ = 0;
    // Whether the section hid itself for having no line.
    bool collapsed_ = false;
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
};

}  // namespace orvel::orvel_menu_bar
