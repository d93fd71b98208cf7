/*
 * Drives TeamManagementViewModel by hand and checks the state it publishes and the client calls it
 * makes. An operation such as load is queued on a main-thread executor, its client request runs on
 * a second executor, and the reply comes back through the first. A test that drains just one of
 * the two can look at the state between stages. The scripted client supplies the answers and logs
 * the calls, so tests can compare the published values and the exact call log.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Teams/TeamManagementError.hpp"
#include "OrvelSyncModel/Teams/TeamManagementViewModel.hpp"

namespace orvel::sync_model {
namespace {

// GoogleTest builds a new fixture for each test, so scripts, queues and model state don't carry
// over between tests. Within a test they do: a script stays in force until it is replaced, and the
// call log grows until it is cleared.
class TeamManagementViewModelTest : public ::testing::Test {
protected:
    using Model = TeamManagementViewModel;
    using ListState = TeamManagementViewModel::ListState;
    using MembersState = TeamManagementViewModel::MembersState;
    using Texts = TeamManagementViewModel::Texts;

    // A client whose every answer the test scripts; it records each call.
    class ScriptedTeams final : public TeamManaging {
    public:
        std::vector<std::string> calls;
        // Scripts are read when a call runs, not when the model asks for it, so a test can replace
        // one while requests are still queued.
        std::function<TeamsOverview()> onListTeams = [] { return TeamsOverview{}; };
        // Shared by createTeam and createFolder; the call log tells the two apart.
        std::function<std::string()> onCreate = [] { return std::string("new-id"); };
        std::function<std::vector<FolderMember>()> onMembers = [] { return std::vector<FolderMember>{}; };
        std::function<std::string()> onInvite = [] { return std::string("invite-token"); };
        // A plain return means the change was accepted; a refusal is scripted by throwing.
        std::function<void()> onChangeRole = [] {};
        std::function<void()> onRevoke = [] {};

        TeamsOverview listTeams() override {
            calls.push_back("listTeams");
            return onListTeams();
        }
        std::string createTeam(const std::string& name) override {
            calls.push_back("createTeam " + name);
            return onCreate();
        }
        std::string createFolder(const std::string& teamId, const std::string& name) override {
            calls.push_back("createFolder " + teamId + " " + name);
            return onCreate();
        }
        std::vector<FolderMember> members(const std::string& folderId) override {
            calls.push_back("members " + folderId);
            return onMembers();
        }
        std::string invite(const std::string& folderId, const std::string& email, FolderRole role) override {
            calls.push_back("invite " + folderId + " " + email + " " + std::string(rawValue(role)));
            return onInvite();
        }
        void changeRole(const std::string& folderId, const std::string& accountId, FolderRole role) override {
            calls.push_back("changeRole " + folderId + " " + accountId + " " + std::string(rawValue(role)));
            onChangeRole();
        }
        void revokeGrant(const std::string& folderId, const std::string& accountId) override {
            calls.push_back("revokeGrant " + folderId + " " + accountId);
            onRevoke();
        }
    };

    // Folders belong to t1, the one team that overviewOf lists. Tests compare whole records, so
    // the count matters: folder("f1", "owner") equals a published folder only if that one also has
    // 3 members.
    static SharedFolderSummary folder(const std::string& id, const std::string& role, std::int64_t count = 3) {
        return SharedFolderSummary{id, "t1", "Folder " + id, role, count};
    }
    // The email follows from the id, so two separate member("a1", "editor") values are equal and
    // can serve as both the reply and the expectation.
    static FolderMember member(const std::string& id, const std::string& role) {
        return FolderMember{id, role, id + "@example.com"};
    }
    static TeamsOverview overviewOf(std::vector<SharedFolderSummary> folders) {
        return TeamsOverview{{TeamSummary{"t1", "Studio", "owner"}}, std::move(folders)};
    }
    // A scripted answer that throws `error`.
    template <class R, class E>
    static std::function<R()> thrower(E error) {
        // The caller names R, which can't be deduced, while E comes from the argument. The error
        // is captured by copy, so the script can throw it on repeated calls.
        return [error]() -> R { throw error; };
    }

    // Runs main-thread work and client calls until nothing is pending.
    void settle() {
        // A client call may put a reply on the main queue, and that reply may ask the client
        // again, so one pass isn't enough. C++ leaves the order of the two operands open; the loop
        // works either way, as it ends only after a pass in which neither queue ran anything.
        while (main->runAll() + calls->runAll() > 0) {
        }
    }
    // Lists the folders and selects `id` with these members.
    void selectWith(std::vector<SharedFolderSummary> folders, const std::string& id,
                    std::vector<FolderMember> members) {
        // The scripts outlive this function's parameters, so they capture by copy. Both stay
        // installed: a later load or reloadMembers gets the same lists unless the test sets
        // another script.
        client->onListTeams = [folders] { return overviewOf(folders); };
        client->onMembers = [members] { return members; };
        // The load must finish before the selection, because the model finds the user's role in
        // the folder list; an id that isn't listed ends in the idle state with no member fetch.
        model->load();
        settle();
        model->selectFolder(id);
        settle();
        // Drops the setup's own listTeams and members entries, so a test's expected log holds just
        // what it triggers itself.
        client->calls.clear();
    }
    std::optional<std::string> error() const { return model->actionError().value(); }

    // Declaration order matters: members are initialized from top to bottom, and the model's
    // initializer uses the three objects before it. They are destroyed in reverse, so the fixture
    // lets go of the model first.
    std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
    std::shared_ptr<ManualExecutor> calls = std::make_shared<ManualExecutor>();
    std::shared_ptr<ScriptedTeams> client = std::make_shared<ScriptedTeams>();
    std::shared_ptr<TeamManagementViewModel> model = Model::create(client, main, calls);
};

// A null client is accepted at creation. A failed load shows in listState, a failed action in
// actionError, and busy is false once the queues are empty.
TEST_F(TeamManagementViewModelTest, WithoutAClientEveryOperationSaysSignInFirstAndCallsNothing) {
    auto bare = Model::create(nullptr, main, calls);
    EXPECT_FALSE(bare->isConfigured());
    EXPECT_TRUE(model->isConfigured());
    bare->load();
    bare->createTeam("Studio");
    settle();
    EXPECT_EQ(bare->listState().value(), ListState::failed(std::string(Texts::notConfigured)));
    // No folder is selected and no list is loaded here, yet the text is about signing in: a
    // missing client is reported ahead of a missing selection.
    const std::vector<std::function<void()>> actions = {
        [&] { bare->createTeam("Studio"); },
        [&] { bare->createFolder("t1", "Plans"); },
        [&] { bare->invite("a@example.com", FolderRole::viewer); },
        [&] { bare->changeRole("a1", FolderRole::viewer); },
        [&] { bare->revoke("a1"); },
    };
    for (const auto& action : actions) {
        action();
        settle();
        EXPECT_EQ(bare->actionError().value(), std::string(Texts::notConfigured));
        EXPECT_FALSE(bare->busy().value());
    }
    EXPECT_EQ(bare->teams().value(), std::vector<TeamSummary>{});
    EXPECT_EQ(Texts::notConfigured, "Sign in on this Mac first to manage team folders.");
}

// Walks one load through its stages by draining one queue at a time: the request on the main
// queue, the client call, then the reply on the main queue. The lists change only in the last
// stage.
TEST_F(TeamManagementViewModelTest, StateChangesOnlyWhenTheMainExecutorRuns) {
    client->onListTeams = [] { return overviewOf({folder("f1", "owner")}); };
    model->load();
    EXPECT_EQ(model->listState().value(), ListState::idle());
    EXPECT_EQ(calls->runAll(), 0u);  // nothing asked before the main thread ran
    EXPECT_EQ(main->runAll(), 1u);
    EXPECT_EQ(model->listState().value(), ListState::loading());
    EXPECT_EQ(calls->runAll(), 1u);
    EXPECT_EQ(model->listState().value(), ListState::loading());  // the reply waits for the main thread
    main->runAll();
    EXPECT_EQ(model->listState().value(), ListState::loaded());
    EXPECT_EQ(model->folders().value(), std::vector<SharedFolderSummary>{folder("f1", "owner")});
    EXPECT_EQ(model->teams().value().size(), 1u);
}

TEST_F(TeamManagementViewModelTest, EachPublishedFieldAnnouncesItsChanges) {
    std::vector<ListState> listStates;
    std::vector<bool> busyStates;
    // Subscribing doesn't replay the current value: the recorded list states begin with loading,
    // not with idle.
    auto listConnection = model->listState().subscribe([&](const ListState& s) { listStates.push_back(s); });
    auto busyConnection = model->busy().subscribe([&](bool b) { busyStates.push_back(b); });
    client->onListTeams = [] { return overviewOf({}); };
    model->createTeam("Studio");
    settle();
    // A successful creation reloads the lists by itself. busy spans both the creation and that
    // reload, so it gives one true and one false instead of dropping in between.
    EXPECT_EQ(listStates, (std::vector<ListState>{ListState::loading(), ListState::loaded()}));
    EXPECT_EQ(busyStates, (std::vector<bool>{true, false}));
    // Resetting the connection unsubscribes. Were it still active, the next load would add loading
    // and loaded, making four entries.
    listConnection.reset();
    model->load();
    settle();
    EXPECT_EQ(listStates.size(), 2u);  // a dropped connection hears nothing more
}

// Members are fetched for the manager and owner roles; the other listed folders become restricted
// without a client call. Role text must match exactly, so "Manager" with a capital is restricted
// as well.
TEST_F(TeamManagementViewModelTest, SelectingAFolderLoadsMembersOnlyWhereTheUserMayManage) {
    struct SelectionCase {
        std::optional<std::string> id;
        MembersState expected;
        std::vector<std::string> calls;
    };
    const std::vector<SharedFolderSummary> folders = {folder("fv", "viewer"), folder("fe", "editor"),
                                                      folder("fm", "manager"), folder("fo", "owner"),
                                                      folder("fx", "Manager")};
    // The rows share one model and run in order, so they also test the move from one selection to
    // the next: the nullopt row follows fo, whose fetch left one member, and must end with none.
    const std::vector<SelectionCase> cases = {
        {"fv", MembersState::restricted(), {}},
        {"fe", MembersState::restricted(), {}},
        {"fx", MembersState::restricted(), {}},
        {"fm", MembersState::loaded(), {"members fm"}},
        {"fo", MembersState::loaded(), {"members fo"}},
        {std::nullopt, MembersState::idle(), {}},
        {"missing", MembersState::idle(), {}},
    };
    client->onListTeams = [folders] { return overviewOf(folders); };
    model->load();
    settle();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.id.value_or("none"));
        client->calls.clear();
        client->onMembers = [] { return std::vector<FolderMember>{member("a1", "editor")}; };
        model->selectFolder(row.id);
        // Runs the selection but not the fetch, so that loading can be seen before the answer
        // replaces it.
        main->runAll();
        if (row.expected == MembersState::loaded()) {
            EXPECT_EQ(model->membersState().value(), MembersState::loading());
        }
        settle();
        // The id is stored even if no folder has it: the last row leaves "missing" selected while
        // the member state is idle.
        EXPECT_EQ(model->selectedFolderId().value(), row.id);
        EXPECT_EQ(model->membersState().value(), row.expected);
        EXPECT_EQ(client->calls, row.calls);
        EXPECT_EQ(model->members().value().size(), row.calls.empty() ? 0u : 1u);
    }
}

// A reload looks for the selected id in the new folder list. If it is there, the selection and its
// members stay untouched; if not, id, members and state are cleared together.
TEST_F(TeamManagementViewModelTest, ReloadKeepsAListedSelectionAndDropsAVanishedOne) {
    selectWith({folder("f1", "owner"), folder("f2", "owner")}, "f1", {member("a1", "editor")});
    // f1 comes back with a count of 9 instead of 3. The changed count doesn't cause a member
    // fetch, so the list still holds a1 alone.
    client->onListTeams = [] { return overviewOf({folder("f1", "owner", 9)}); };
    model->load();
    settle();
    EXPECT_EQ(client->calls, std::vector<std::string>{"listTeams"});  // no member fetch follows
    EXPECT_EQ(model->selectedFolderId().value(), "f1");
    EXPECT_EQ(model->members().value(), std::vector<FolderMember>{member("a1", "editor")});
    EXPECT_EQ(model->membersState().value(), MembersState::loaded());

    client->onListTeams = [] { return overviewOf({folder("f2", "owner")}); };
    model->load();
    settle();
    EXPECT_EQ(model->selectedFolderId().value(), std::nullopt);
    EXPECT_EQ(model->members().value(), std::vector<FolderMember>{});
    EXPECT_EQ(model->membersState().value(), MembersState::idle());
}

// A failure replaces the state value alone. The lists from the last success and the selection
// remain beside the error text.
TEST_F(TeamManagementViewModelTest, AFailedLoadKeepsThePreviousLists) {
    selectWith({folder("f1", "owner")}, "f1", {member("a1", "editor")});
    client->onListTeams = thrower<TeamsOverview>(TeamManagementError::notAuthorized());
    model->load();
    settle();
    EXPECT_EQ(model->listState().value(),
              ListState::failed("Your sign-in on this Mac expired. Reconnect, then try again."));
    EXPECT_EQ(model->folders().value(), std::vector<SharedFolderSummary>{folder("f1", "owner")});
    EXPECT_EQ(model->selectedFolderId().value(), "f1");

    client->onMembers = thrower<std::vector<FolderMember>>(TeamManagementError::transport("The request timed out."));
    // The same rule for members: a1 from the earlier fetch stays while membersState turns to
    // failed, with the transport detail in brackets.
    model->reloadMembers();
    settle();
    EXPECT_EQ(model->membersState().value(),
              MembersState::failed("Couldn't reach the coordinator. Check your connection. (The request timed out.)"));
    EXPECT_EQ(model->members().value(), std::vector<FolderMember>{member("a1", "editor")});
}

// Input that fails these checks never reaches the client. Trimming removes Unicode spaces such as
// U+2028 and U+00A0 as well as the ASCII ones.
TEST_F(TeamManagementViewModelTest, CreatingTrimsNamesChecksThemAndReloadsWhileBusy) {
    model->createTeam(" \t\n\u2028 ");
    // Both refused actions run in the one settle below, and actionError holds the later result.
    // Team and name are both empty here, and the team is the one reported, so it is checked first.
    model->createFolder("", "");
    settle();
    EXPECT_EQ(error(), "Pick a team for the folder.");
    model->createTeam(" \n ");
    settle();
    EXPECT_EQ(error(), "Enter a team name.");
    model->createFolder("t1", "\u00A0\r\n");
    settle();
    EXPECT_EQ(error(), "Enter a folder name.");
    EXPECT_EQ(client->calls, std::vector<std::string>{});

    model->createTeam("  Studio \n");
    main->runAll();
    // Starting a valid action clears the error of the previous one, before an answer has arrived.
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_TRUE(model->busy().value());
    calls->runAll();
    main->runAll();  // the reply: the reload starts, still busy
    EXPECT_TRUE(model->busy().value());
    EXPECT_EQ(model->listState().value(), ListState::loading());
    settle();
    EXPECT_FALSE(model->busy().value());
    EXPECT_EQ(client->calls, (std::vector<std::string>{"createTeam Studio", "listTeams"}));

    client->calls.clear();
    client->onCreate = thrower<std::string>(TeamManagementError::httpError(409, "exists"));
    // A failed creation isn't followed by a reload, so the log has no listTeams. The name is
    // trimmed to Plans but the id keeps its two spaces, hence the double spaces in the expected
    // entry.
    model->createFolder(" t1 ", " Plans ");
    settle();
    EXPECT_EQ(client->calls, std::vector<std::string>{"createFolder  t1  Plans"});  // ids are used as given
    EXPECT_EQ(error(), "The server returned an error (status 409). Please try again.");
    EXPECT_FALSE(model->busy().value());
}

// An invitation needs manager or owner on the selected folder, and the offered role must rank
// below the user's own: a manager may invite an editor but not another manager, while an owner may
// invite a manager.
TEST_F(TeamManagementViewModelTest, InvitationsAreCheckedAgainstTheUsersRole) {
    selectWith({folder("fm", "manager"), folder("fo", "owner"), folder("fe", "editor")}, "fm", {});
    struct InviteCase {
        std::string folderId;
        std::string email;
        FolderRole role;
        // Empty for a row that must go through; the token check at the end of the loop uses it to
        // choose between a token and none.
        std::optional<std::string> error;
        std::vector<std::string> calls;
    };
    // The fe row fixes the order of two checks: its email is empty too, yet the missing manager
    // role is what gets reported.
    const std::vector<InviteCase> cases = {
        {"fm", "a@example.com", FolderRole::manager, "You can't invite someone at or above your own role.", {}},
        {"fm", "a@example.com", FolderRole::owner, "You can't invite someone at or above your own role.", {}},
        {"fm", " \n", FolderRole::viewer, "Enter an email to invite.", {}},
        {"fe", "", FolderRole::viewer, "You need manager on this folder to invite.", {}},
        {"fm", " a@example.com\n", FolderRole::editor, std::nullopt, {"invite fm a@example.com editor"}},
        {"fo", "b@example.com", FolderRole::manager, std::nullopt, {"invite fo b@example.com manager"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.folderId + " " + std::string(rawValue(row.role)));
        model->selectFolder(row.folderId);
        settle();
        // Selecting fm or fo fetches members, so the log is cleared after the settle to leave the
        // invitation alone in it.
        client->calls.clear();
        model->invite(row.email, row.role);
        settle();
        EXPECT_EQ(error(), row.error);
        EXPECT_EQ(client->calls, row.calls);
        EXPECT_EQ(model->lastInviteToken().value(),
                  row.error ? std::nullopt : std::optional<std::string>("invite-token"));
    }
    // The last row has just stored a token. A failed invitation must leave none, or the old token
    // would stand beside the new error.
    client->onInvite = thrower<std::string>(TeamManagementError::malformedResponse("token response is not a JSON object"));
    model->invite("c@example.com", FolderRole::viewer);
    settle();
    EXPECT_EQ(error(), "The server sent an unexpected response. (token response is not a JSON object)");
    EXPECT_EQ(model->lastInviteToken().value(), std::nullopt);
    EXPECT_FALSE(model->busy().value());
}

// A new role is written to the list before the request is sent, and a refusal writes the old one
// back. The user is a manager here, so both the member's present role and the new one must rank
// below manager.
TEST_F(TeamManagementViewModelTest, RoleChangesApplyAheadAndAreUndoneWhenRefused) {
    const std::vector<FolderMember> members = {member("a1", "viewer"), member("a2", "manager"), member("a3", "owner")};
    selectWith({folder("fm", "manager")}, "fm", members);

    // The first two pairs offer a1 a role at or above the user's own; the last two target members
    // who already hold one (a2 is a manager, a3 an owner). None of them changes the list or calls
    // the client.
    for (const auto& [account, role] : std::vector<std::pair<std::string, FolderRole>>{
             {"a1", FolderRole::owner}, {"a1", FolderRole::manager}, {"a2", FolderRole::viewer}, {"a3", FolderRole::viewer}}) {
        model->changeRole(account, role);
        settle();
        EXPECT_EQ(error(), "You can't set that role for this member.") << account;
        EXPECT_EQ(model->members().value(), members);
    }
    model->changeRole("gone", FolderRole::viewer);
    settle();
    EXPECT_EQ(error(), "That member is no longer on this folder.");
    EXPECT_EQ(client->calls, std::vector<std::string>{});

    client->onChangeRole = thrower<void>(TeamManagementError::httpError(500, "boom"));
    model->changeRole("a1", FolderRole::editor);
    // Runs the main queue alone, so the new role is in the list while the changeRole request still
    // waits in the other queue.
    main->runAll();
    EXPECT_EQ(model->members().value()[0], member("a1", "editor"));  // ahead of the server
    EXPECT_TRUE(model->busy().value());
    settle();
    EXPECT_EQ(model->members().value(), members);
    EXPECT_EQ(error(), "The server returned an error (status 500). Please try again.");
    EXPECT_FALSE(model->busy().value());

    client->onChangeRole = [] {};
    model->changeRole("a1", FolderRole::editor);
    settle();
    EXPECT_EQ(model->members().value()[0], member("a1", "editor"));
    EXPECT_EQ(error(), std::nullopt);
    // Two equal entries: the refused attempt and the accepted one. No member fetch follows either,
    // so after success the list keeps the value written ahead.
    EXPECT_EQ(client->calls, (std::vector<std::string>{"changeRole fm a1 editor", "changeRole fm a1 editor"}));
}

// A removal takes the member off the list and one off the folder's count at once, so a refusal has
// two things to undo. Lists are compared in order, which means a2 must return to index 1, between
// a1 and a3.
TEST_F(TeamManagementViewModelTest, ARefusedRevocationPutsTheMemberBackAndRestoresTheCount) {
    const std::vector<FolderMember> members = {member("a1", "viewer"), member("a2", "editor"), member("a3", "owner")};
    selectWith({folder("fo", "owner", 3)}, "fo", members);

    client->onRevoke = thrower<void>(TeamManagementError::notPermitted());
    model->revoke("a2");
    // State before the reply: a2 is gone and the count is 3 - 1 = 2.
    main->runAll();
    EXPECT_EQ(model->members().value(), (std::vector<FolderMember>{member("a1", "viewer"), member("a3", "owner")}));
    EXPECT_EQ(model->folders().value()[0].memberCount, 2);
    settle();
    EXPECT_EQ(model->members().value(), members);  // back at the same position
    EXPECT_EQ(model->folders().value()[0].memberCount, 3);
    EXPECT_EQ(error(), "You need manager on this folder to do that.");
    EXPECT_FALSE(model->busy().value());

    // a3 has the same rank as the user, which isn't enough to remove it. The refusal is local: no
    // request is sent.
    model->revoke("a3");
    settle();
    EXPECT_EQ(error(), "You can't remove this member.");
    model->revoke("nobody");
    settle();
    EXPECT_EQ(error(), "That member is no longer on this folder.");

    client->onRevoke = [] {};
    model->revoke("a1");
    settle();
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_EQ(model->members().value(), (std::vector<FolderMember>{member("a2", "editor"), member("a3", "owner")}));
    EXPECT_EQ(model->folders().value()[0].memberCount, 2);
    // Just the two revocations that passed the checks were sent. There is no listTeams entry
    // either, so the final count of 2 is the model's own subtraction.
    EXPECT_EQ(client->calls, (std::vector<std::string>{"revokeGrant fo a2", "revokeGrant fo a1"}));
}

// The listed count can disagree with the member list; here it is 0 with one member present. The
// removal leaves 0 rather than -1, and the undo then adds one, giving 1 and not the original 0.
TEST_F(TeamManagementViewModelTest, TheMemberCountNeverDropsBelowZero) {
    selectWith({folder("fo", "owner", 0)}, "fo", {member("a1", "viewer")});
    client->onRevoke = thrower<void>(TeamManagementError::httpError(500, ""));
    model->revoke("a1");
    main->runAll();
    EXPECT_EQ(model->folders().value()[0].memberCount, 0);
    settle();
    EXPECT_EQ(model->folders().value()[0].memberCount, 1);

    // A reload that lands between the removal and the refusal brings the
    // coordinator's largest count; the undo stays within range.
    selectWith({folder("fo", "owner", 5)}, "fo", {member("a1", "viewer")});
    client->onListTeams = [] { return overviewOf({folder("fo", "owner", INT64_MAX)}); };
    // Both actions are queued before either runs. The main queue starts them, giving 5 - 1 = 4;
    // the calls then answer in order, so the reload stores INT64_MAX and the undo adds one to
    // that. Without a limit this would overflow a signed integer, which is undefined behaviour in
    // C++.
    model->load();
    model->revoke("a1");
    main->runAll();
    EXPECT_EQ(model->folders().value()[0].memberCount, 4);
    settle();
    EXPECT_EQ(model->folders().value()[0].memberCount, INT64_MAX);
}

// Actions don't wait for one another: a fetch, a revocation and a role change are open together.
// Each undo works on the list it finds, not on a copy from when the action began, which would
// bring back members that a reload has replaced.
TEST_F(TeamManagementViewModelTest, UndoAppliesToTheListAsItStandsWhenTheReplyArrives) {
    const std::vector<FolderMember> members = {member("a1", "viewer"), member("a2", "viewer"), member("a3", "viewer")};
    selectWith({folder("fo", "owner")}, "fo", members);
    client->onRevoke = thrower<void>(TeamManagementError::httpError(503, ""));
    client->onChangeRole = thrower<void>(TeamManagementError::httpError(503, ""));
    client->onMembers = [] { return std::vector<FolderMember>{member("a9", "viewer")}; };

    // The member reload is asked first, so its reply (the list shrunk to
    // a9) lands before the two refusals.
    model->reloadMembers();
    // The undo uses this old index, but by then the list is just a9. Index 2 is past its end, so
    // a3 goes in at index 1.
    model->revoke("a3");  // removed at position 2
    model->changeRole("a1", FolderRole::editor);
    main->runAll();
    EXPECT_EQ(calls->pendingCount(), 3u);
    settle();
    // The refused revocation goes to the end of the shorter list; the role
    // change finds no a1 to put back.
    EXPECT_EQ(model->members().value(), (std::vector<FolderMember>{member("a9", "viewer"), member("a3", "viewer")}));
    EXPECT_EQ(model->actionError().value(), "The server returned an error (status 503). Please try again.");
}

// A change of selection neither cancels a fetch nor discards its reply: the late answer replaces
// the restricted state and the empty list. Code that shows members must therefore compare
// membersFolderId with selectedFolderId.
TEST_F(TeamManagementViewModelTest, AMemberFetchStoresItsReplyEvenAfterTheSelectionMoved) {
    // fv is a viewer folder, so the setup fetches nothing; the a1 list is merely scripted for the
    // later fetch.
    selectWith({folder("fm", "manager"), folder("fv", "viewer")}, "fv", {member("a1", "editor")});
    model->selectFolder("fm");
    main->runAll();
    EXPECT_EQ(model->membersState().value(), MembersState::loading());
    model->selectFolder("fv");  // moves on before the fetch for fm has answered
    main->runAll();
    EXPECT_EQ(model->membersState().value(), MembersState::restricted());
    EXPECT_EQ(model->members().value(), std::vector<FolderMember>{});
    EXPECT_EQ(model->membersFolderId().value(), "fv");
    settle();
    EXPECT_EQ(client->calls, std::vector<std::string>{"members fm"});
    EXPECT_EQ(model->selectedFolderId().value(), "fv");
    EXPECT_EQ(model->members().value(), std::vector<FolderMember>{member("a1", "editor")});
    EXPECT_EQ(model->membersState().value(), MembersState::loaded());
    // The list is marked as the folder it was fetched for, so that a view
    // never presents it as the selected folder's.
    EXPECT_EQ(model->membersFolderId().value(), "fm");
}

// A failed fetch names its folder too: a late failure for a folder selected
// before is marked as that folder's, not the selected one's.
TEST_F(TeamManagementViewModelTest, AMemberFetchFailureNamesItsFolder) {
    selectWith({folder("fa", "manager"), folder("fb", "manager")}, "fb", {});
    // Selecting a folder asks for its members again even if it is already selected, so the three
    // selections leave three open fetches.
    for (const char* id : {"fb", "fa", "fb"}) {
        model->selectFolder(id);
        main->runAll();
    }
    ASSERT_EQ(calls->pendingCount(), 3u);
    client->onMembers = [] { return std::vector<FolderMember>{member("b1", "viewer")}; };
    // Requests are answered in the order they were asked, with the script swapped between them.
    // The single main->runAll that follows applies both replies in that order, so fa's failure
    // comes last and decides the state.
    calls->runNext();  // fb's first fetch
    client->onMembers = thrower<std::vector<FolderMember>>(TeamManagementError::transport("offline"));
    calls->runNext();  // fa's, failing after it
    main->runAll();
    EXPECT_EQ(model->selectedFolderId().value(), "fb");
    EXPECT_EQ(model->membersState().value(),
              MembersState::failed("Couldn't reach the coordinator. Check your connection. (offline)"));
    EXPECT_EQ(model->membersFolderId().value(), "fa");
    client->onMembers = [] { return std::vector<FolderMember>{member("b1", "viewer")}; };
    settle();  // fb's second fetch
    EXPECT_EQ(model->membersFolderId().value(), "fb");
    EXPECT_EQ(model->membersState().value(), MembersState::loaded());
    EXPECT_EQ(client->calls, (std::vector<std::string>{"members fb", "members fa", "members fb"}));

    // A failure for the selected folder itself names it.
    client->onMembers = thrower<std::vector<FolderMember>>(TeamManagementError::transport("offline"));
    model->reloadMembers();
    settle();
    EXPECT_EQ(model->membersFolderId().value(), "fb");
    // Compares the case alone, without the message text.
    EXPECT_EQ(model->membersState().value().kind, MembersState::Case::failed);
}

// The member list names its folder: the selection that emptied it, the
// fetch that filled it; a reload that drops the selection, or a new client,
// clears it.
TEST_F(TeamManagementViewModelTest, TheMemberListNamesTheFolderItBelongsTo) {
    EXPECT_EQ(model->membersFolderId().value(), std::nullopt);
    selectWith({folder("fo", "owner"), folder("fm", "manager")}, "fo", {member("a1", "viewer")});
    EXPECT_EQ(model->membersFolderId().value(), "fo");
    model->selectFolder("fm");
    // The folder's name changes with the selection itself, before the fetch for fm has answered.
    main->runAll();
    EXPECT_EQ(model->membersFolderId().value(), "fm");
    settle();
    EXPECT_EQ(model->membersFolderId().value(), "fm");
    client->onListTeams = [] { return overviewOf({folder("fo", "owner")}); };
    model->load();
    settle();
    EXPECT_EQ(model->selectedFolderId().value(), std::nullopt);
    EXPECT_EQ(model->membersFolderId().value(), std::nullopt);
    model->selectFolder("fo");
    settle();
    EXPECT_EQ(model->membersFolderId().value(), "fo");
    // Attaching the same client again still resets the model.
    model->attach(client);
    settle();
    EXPECT_EQ(model->membersFolderId().value(), std::nullopt);
}

// These answers are derived from the selected folder's role. With nothing selected, there is no
// right to manage and no role to offer.
TEST_F(TeamManagementViewModelTest, DerivedPermissionsFollowTheSelectedFoldersRole) {
    EXPECT_FALSE(model->canManageSelected());
    EXPECT_EQ(model->invitableRoles(), std::vector<FolderRole>{});
    selectWith({folder("fm", "manager"), folder("fe", "editor")}, "fm", {});
    EXPECT_TRUE(model->canManageSelected());
    EXPECT_EQ(model->invitableRoles(), (std::vector<FolderRole>{FolderRole::viewer, FolderRole::editor}));
    EXPECT_EQ(model->assignableRoles(member("a", "viewer")),
              (std::vector<FolderRole>{FolderRole::viewer, FolderRole::editor}));
    // The member's present role counts too: it must rank below the user's before another role is
    // offered, so a manager gets no choices for a fellow manager.
    EXPECT_EQ(model->assignableRoles(member("a", "manager")), std::vector<FolderRole>{});
    // A role the model doesn't know ranks zero, below manager, so such a member can still be
    // removed.
    EXPECT_TRUE(model->canRevoke(member("a", "nobody")));
    EXPECT_FALSE(model->canRevoke(member("a", "owner")));
    model->selectFolder("fe");
    settle();
    EXPECT_FALSE(model->canManageSelected());
    // The list goes by rank alone, and viewer is below editor. It doesn't mean that an invitation
    // is allowed: invite refuses an editor, in line with canManageSelected.
    EXPECT_EQ(model->invitableRoles(), std::vector<FolderRole>{FolderRole::viewer});
    EXPECT_EQ(model->assignableRoles(member("a", "viewer")), std::vector<FolderRole>{});
    EXPECT_FALSE(model->canRevoke(member("a", "viewer")));
}

// Fills the lists, selection, members and token first, so that a field which attach forgot to
// reset would show.
TEST_F(TeamManagementViewModelTest, AttachReturnsTheModelToItsInitialState) {
    selectWith({folder("fo", "owner")}, "fo", {member("a1", "viewer")});
    model->invite("a@example.com", FolderRole::viewer);
    settle();
    // Without a token at this point, the later check for an empty one would prove nothing.
    ASSERT_TRUE(model->lastInviteToken().value());
    auto other = std::make_shared<ScriptedTeams>();
    model->attach(other);
    settle();
    EXPECT_EQ(model->teams().value(), std::vector<TeamSummary>{});
    EXPECT_EQ(model->folders().value(), std::vector<SharedFolderSummary>{});
    EXPECT_EQ(model->listState().value(), ListState::idle());
    EXPECT_EQ(model->selectedFolderId().value(), std::nullopt);
    EXPECT_EQ(model->members().value(), std::vector<FolderMember>{});
    EXPECT_EQ(model->membersState().value(), MembersState::idle());
    EXPECT_EQ(model->actionError().value(), std::nullopt);
    EXPECT_EQ(model->lastInviteToken().value(), std::nullopt);
    EXPECT_FALSE(model->busy().value());
    // attach makes no request of its own: the new client's log holds the single entry from this
    // explicit load.
    model->load();
    settle();
    EXPECT_EQ(other->calls, std::vector<std::string>{"listTeams"});
    model->attach(nullptr);
    settle();
    EXPECT_FALSE(model->isConfigured());
}

// describe takes an exception_ptr, so it can word foreign errors too: a std::exception contributes
// its what(), and anything else, such as the int 42, becomes "unknown error". An HTTP error shows
// its status but not its body.
TEST_F(TeamManagementViewModelTest, EveryErrorGetsItsUserText) {
    struct WordingCase {
        std::exception_ptr error;
        std::string text;
    };
    const std::vector<WordingCase> cases = {
        {std::make_exception_ptr(TeamManagementError::httpError(404, "<html>")),
         "The server returned an error (status 404). Please try again."},
        {std::make_exception_ptr(TeamManagementError::malformedResponse("ack response missing 'ok: true'")),
         "The server sent an unexpected response. (ack response missing 'ok: true')"},
        {std::make_exception_ptr(TeamManagementError::transport("Could not connect to the server.")),
         "Couldn't reach the coordinator. Check your connection. (Could not connect to the server.)"},
        {std::make_exception_ptr(TeamManagementError::notAuthorized()),
         "Your sign-in on this Mac expired. Reconnect, then try again."},
        {std::make_exception_ptr(TeamManagementError::notPermitted()), "You need manager on this folder to do that."},
        {std::make_exception_ptr(TeamManagementError::notConfigured()),
         "Sign in on this Mac first to manage team folders."},
        {std::make_exception_ptr(std::runtime_error("disk on fire")), "Something went wrong: disk on fire"},
        {std::make_exception_ptr(42), "Something went wrong: unknown error"},
    };
    for (const auto& row : cases) EXPECT_EQ(Texts::describe(row.error), row.text);

    // The same wording must reach published state when the client throws something other than a
    // TeamManagementError.
    client->onListTeams = thrower<TeamsOverview>(std::runtime_error("disk on fire"));
    model->load();
    settle();
    EXPECT_EQ(model->listState().value(), ListState::failed("Something went wrong: disk on fire"));
}

// The request is already on the call queue when the test drops its model. settle still drains that
// queue, so pending work must cope with a model that is gone; the fixture keeps the client and
// executors alive.
TEST_F(TeamManagementViewModelTest, RepliesArrivingAfterTheModelIsGoneAreDropped) {
    selectWith({folder("fo", "owner")}, "fo", {member("a1", "viewer")});
    model->load();
    main->runAll();
    model.reset();
    EXPECT_NO_THROW(settle());
}

}  // namespace
}  // namespace orvel::sync_model
