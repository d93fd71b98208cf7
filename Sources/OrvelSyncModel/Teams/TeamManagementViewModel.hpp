#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/MainActorCalls.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Teams/TeamManaging.hpp"

namespace orvel::sync_model {

// The state behind the teams panel: the account's teams and shared folders,
// the selected folder with its members, and the member actions. Every
// operation runs on the main executor (it may be called from any thread; it
// posts itself there), calls the client on the call executor and applies the
// reply back on the main executor, so the published fields change only
// there. Role changes and removals are applied ahead of the server and
// undone when it refuses. Nothing throws: every failure ends in a published
// state or a one-line user text.
class TeamManagementViewModel final : public std::enable_shared_from_this<TeamManagementViewModel> {
public:
    // Progress of the team and folder list.
    struct ListState {
        enum class Case { idle, loading, loaded, failed };
        Case kind = Case::idle;
        std::string message;  // failed only

        static ListState idle() { return {Case::idle, {}}; }
        static ListState loading() { return {Case::loading, {}}; }
        static ListState loaded() { return {Case::loaded, {}}; }
        static ListState failed(std::string message) { return {Case::failed, std::move(message)}; }
        bool operator==(const ListState&) const = default;
    };

    // Progress of the member list; `restricted` when the user's role on the
    // selected folder does not allow seeing its members.
    struct MembersState {
        enum class Case { idle, loading, loaded, restricted, failed };
        Case kind = Case::idle;
        std::string message;  // failed only

        static MembersState idle() { return {Case::idle, {}}; }
        static MembersState loading() { return {Case::loading, {}}; }
        static MembersState loaded() { return {Case::loaded, {}}; }
        static MembersState restricted() { return {Case::restricted, {}}; }
        static MembersState failed(std::string message) { return {Case::failed, std::move(message)}; }
        bool operator==(const MembersState&) const = default;
    };

    // Runs on the main executor once an operation has ended.
    using Completion = std::function<void()>;

    // The texts the model shows.
    struct Texts {
        Texts() = delete;
        static constexpr std::string_view notConfigured = "Sign in on this Mac first to manage team folders.";
        static constexpr std::string_view enterTeamName = "Enter a team name.";
        static constexpr std::string_view pickTeam = "Pick a team for the folder.";
        static constexpr std::string_view enterFolderName = "Enter a folder name.";
        static constexpr std::string_view needManagerToInvite = "You need manager on this folder to invite.";
        static constexpr std::string_view enterEmail = "Enter an email to invite.";
        static constexpr std::string_view inviteAtOrAbove = "You can't invite someone at or above your own role.";
        static constexpr std::string_view memberGone = "That member is no longer on this folder.";
        static constexpr std::string_view cannotSetRole = "You can't set that role for this member.";
        static constexpr std::string_view cannotRemove = "You can't remove this member.";
        static constexpr std::string_view notAuthorized = "Your sign-in on this Mac expired. Reconnect, then try again.";
        static constexpr std::string_view notPermitted = "You need manager on this folder to do that.";

        // The one-line user text of a caught error.
        static std::string describe(const std::exception_ptr& error);
    };

    // A model in its initial state; loads nothing. `mainExecutor` is the
    // user-interface thread, `callExecutor` runs the client's blocking calls;
    // both must be given.
    static std::shared_ptr<TeamManagementViewModel> create(std::shared_ptr<TeamManaging> client,
                                                           std::shared_ptr<MainExecutor> mainExecutor,
                                                           std::shared_ptr<BackgroundExecutor> callExecutor);

    TeamManagementViewModel(const TeamManagementViewModel&) = delete;
    TeamManagementViewModel& operator=(const TeamManagementViewModel&) = delete;

    // Published fields: read them, and subscribe to them, on the main thread.
    const Published<std::vector<TeamSummary>>& teams() const noexcept { return teams_; }
    const Published<std::vector<SharedFolderSummary>>& folders() const noexcept { return folders_; }
    const Published<ListState>& listState() const noexcept { return listState_; }
    const Published<std::optional<std::string>>& selectedFolderId() const noexcept { return selectedFolderId_; }
    const Published<std::vector<FolderMember>>& members() const noexcept { return members_; }
    // The folder that `members` and `membersState` are about: the one
    // selected when the list was emptied, or the one whose fetch answered
    // last, filling the list or failing. A fetch answers even after the
    // selection moved on, so this may name another folder than
    // `selectedFolderId`; none before any selection.
    const Published<std::optional<std::string>>& membersFolderId() const noexcept { return membersFolderId_; }
    const Published<MembersState>& membersState() const noexcept { return membersState_; }
    const Published<std::optional<std::string>>& actionError() const noexcept { return actionError_; }
    // Opaque; never parsed, logged or kept anywhere else.
    const Published<std::optional<std::string>>& lastInviteToken() const noexcept { return lastInviteToken_; }
    const Published<bool>& busy() const noexcept { return busy_; }

    // The user-interface thread the fields change on, where views of the
    // model redraw.
    const std::shared_ptr<MainExecutor>& mainExecutor() const noexcept { return mainExecutor_; }

    // Derived state; read on the main thread.
    bool isConfigured() const noexcept { return client_ != nullptr; }
    std::optional<SharedFolderSummary> selectedFolder() const;
    bool canManageSelected() const;
    std::vector<FolderRole> invitableRoles() const;
    std::vector<FolderRole> assignableRoles(const FolderMember& member) const;
    bool canRevoke(const FolderMember& member) const;

    // Operations: each posts itself to the main executor and calls `done`
    // there when it has ended.
    void attach(std::shared_ptr<TeamManaging> client, Completion done = {});
    void load(Completion done = {});
    void selectFolder(std::optional<std::string> folderId, Completion done = {});
    void reloadMembers(Completion done = {});
    void createTeam(std::string name, Completion done = {});
    void createFolder(std::string teamId, std::string name, Completion done = {});
    void invite(std::string email, FolderRole role, Completion done = {});
    void changeRole(std::string accountId, FolderRole role, Completion done = {});
    void revoke(std::string accountId, Completion done = {});

private:
    TeamManagementViewModel(std::shared_ptr<TeamManaging> client, std::shared_ptr<MainExecutor> mainExecutor,
                            std::shared_ptr<BackgroundExecutor> callExecutor);

    template <class R>
    using CallOutcome = sync_model::CallOutcome<R>;

    // Runs `call` with `client` on the call executor, then `then` with the
    // outcome on the main executor (unless the model is gone by then).
    template <class R>
    void await(std::shared_ptr<TeamManaging> client, std::function<R(TeamManaging&)> call,
               std::function<void(TeamManagementViewModel&, CallOutcome<R>)> then);
    void onMain(std::function<void(TeamManagementViewModel&)> operation);

    void loadOnMain(Completion done);
    void reloadMembersOnMain(Completion done);
    void adjustMemberCount(const std::string& folderId, std::int64_t change);
    static bool mayManage(const SharedFolderSummary& folder);
    static void finish(const Completion& done);
    static std::function<void(TeamManagementViewModel&, CallOutcome<std::string>)> reloadAfterCreating(
        Completion done);

    std::shared_ptr<TeamManaging> client_;
    std::shared_ptr<MainExecutor> mainExecutor_;
    std::shared_ptr<BackgroundExecutor> callExecutor_;

    Published<std::vector<TeamSummary>> teams_;
    Published<std::vector<SharedFolderSummary>> folders_;
    Published<ListState> listState_;
    Published<std::optional<std::string>> selectedFolderId_;
    Published<std::vector<FolderMember>> members_;
    Published<std::optional<std::string>> membersFolderId_;
    Published<MembersState> membersState_;
    Published<std::optional<std::string>> actionError_;
    Published<std::optional<std::string>> lastInviteToken_;
    Published<bool> busy_{false};
};

}  // namespace orvel::sync_model
