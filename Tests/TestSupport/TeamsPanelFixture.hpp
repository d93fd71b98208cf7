#pragma once

#include <QColor>
#include <QFont>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/TeamsPanelView/TeamsPanelView.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Teams/TeamManagementViewModel.hpp"
#include "OrvelSyncModel/Teams/TeamManaging.hpp"
#include "TestSupport/WidthHost.hpp"

class QWidget;

namespace orvel::test_support {

// A teams client whose answers the test sets; it records every call as one
// line ("members f1", "changeRole f1 a1 editor", ...).
class ScriptedTeamsClient final : public sync_model::TeamManaging {
public:
    sync_model::TeamsOverview listTeams() override;
    std::string createTeam(const std::string& name) override;
    std::string createFolder(const std::string& teamId, const std::string& name) override;
    std::vector<sync_model::FolderMember> members(const std::string& folderId) override;
    std::string invite(const std::string& folderId, const std::string& email, sync_model::FolderRole role) override;
    void changeRole(const std::string& folderId, const std::string& accountId, sync_model::FolderRole role) override;
    void revokeGrant(const std::string& folderId, const std::string& accountId) override;

    std::vector<std::string> calls;
    sync_model::TeamsOverview overview;
    // Members per folder id (none listed: an empty list).
    std::map<std::string, std::vector<sync_model::FolderMember>> membersByFolder;
    std::string inviteToken = "inv-7Q2X";
    // When set, the matching calls throw it.
    std::exception_ptr listFailure;
    std::exception_ptr membersFailure;
    std::exception_ptr actionFailure;
};

// The teams panel over a model with hand-stepped executors (the test's
// thread plays the main thread) and a scripted client, hosted alone at the
// setup window's content width.
class TeamsPanelFixture {
public:
    // The width the setup window gives its panels.
    static constexpr int panelWidth = 416;

    // `configured`: the model has the client attached.
    explicit TeamsPanelFixture(bool configured = true);
    ~TeamsPanelFixture();
    TeamsPanelFixture(const TeamsPanelFixture&) = delete;
    TeamsPanelFixture& operator=(const TeamsPanelFixture&) = delete;

    // Runs main-thread work and client calls until none is left, then lets
    // Qt lay the panel out.
    void settle();
    // Loads the overview and, when given, selects that folder.
    void loadAndSelect(const std::optional<std::string>& folderId = std::nullopt);

    const std::shared_ptr<sync_model::ManualMainExecutor> main = std::make_shared<sync_model::ManualMainExecutor>();
    const std::shared_ptr<sync_model::ManualExecutor> calls = std::make_shared<sync_model::ManualExecutor>();
    const std::shared_ptr<ScriptedTeamsClient> client = std::make_shared<ScriptedTeamsClient>();
    const std::shared_ptr<sync_model::TeamManagementViewModel> model;
    int reconnects = 0;
    orvel_menu_bar::TeamsPanelView* panel = nullptr;
    std::unique_ptr<WidthHost> host;
};

// The design token a font or colour of the panel is, by name ("caption",
// "secondary", "critical", ...); "other <value>" when it is none of them.
std::string fontToken(const QFont& font);
std::string colorToken(const QColor& color);

// The shown widgets below `root` in the order they are drawn in, one line
// each: what it is, its text exactly, and its font and colour tokens, its
// symbol, and whether it is disabled. Scroll areas are described with their
// content.
std::vector<std::string> shownWidgets(QWidget& root);

}  // namespace orvel::test_support
