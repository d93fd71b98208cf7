/*
 * Keeps the widgets that renderMainList fills, shows and hides on each pass, along with the notice
 * and first project id the last pass recorded.
 */
#pragma once

// The widgets of the dropdown's main list that rendering changes, shared by
// the files of RepoListView.

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>
#include <string>

#include "OrvelMenuBar/RepoListView/ActiveTransfersSection.hpp"
#include "OrvelMenuBar/RepoListView/AddProjectControls.hpp"
#include "OrvelMenuBar/RepoListView/DropdownSearchSection.hpp"
#include "OrvelMenuBar/RepoListView/QuickActionsRow.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RestoreFeedbackBanner.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;

struct RepoListView::Sections {
    DropdownSearchSection* search = nullptr;
    ActiveTransfersSection* transfers = nullptr;
    QuickActionsRow* quickActions = nullptr;
    QWidget* driveBox = nullptr;
    QVBoxLayout* driveLayout = nullptr;
    QWidget* noticeBox = nullptr;
    QVBoxLayout* noticeLayout = nullptr;
    QWidget* noticeRow = nullptr;
    // Empty until the first render, so whatever notice comes first counts as a change; an equal
    // notice later keeps noticeRow as it is.
    std::optional<sm::DaemonConnectionNotice> shownNotice;
    // heightAboveRows stops adding at this pointer, so it must sit directly in the main list's
    // layout.
    QWidget* projects = nullptr;
    QVBoxLayout* rowsLayout = nullptr;
    AddProjectControls* compactAdd = nullptr;
    QWidget* empty = nullptr;
    QWidget* restore = nullptr;
    QWidget* progressRow = nullptr;
    RestoreFeedbackBanner* banner = nullptr;
    // Must hold a descendant whose object name is "error": rendering sets the message as its
    // accessible name.
    QWidget* error = nullptr;
    QLabel* errorText = nullptr;
    QWidget* more = nullptr;
    // Empty when there are no projects.
    std::string firstRepoID;
};

}  // namespace orvel::orvel_menu_bar
