/*
 * Keeps the published state of the teams panel in step with the coordinator. An operation queues
 * itself through onMain, checks its conditions there and hands the client call to await, whose
 * callback publishes the outcome and ends with finish. Fetches report trouble in their own state
 * fields; the actions use actionError_ and hold busy_ from just before the call until its outcome
 * is applied. The selection is stored as an id and looked up in folders_ at each use, so a
 * reloaded role counts at once.
 */
#include "OrvelSyncModel/Teams/TeamManagementViewModel.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "OrvelSyncModel/TextTrimming.hpp"
#include "OrvelSyncModel/Teams/FolderAuthz.hpp"
#include "OrvelSyncModel/Teams/TeamManagementError.hpp"

namespace orvel::sync_model {

namespace {

std::optional<std::string> roleText(const SharedFolderSummary& folder) { return folder.role; }

std::string text(std::string_view fixed) { return std::string(fixed); }

}  // namespace

// Rethrowing is how the concrete type inside an exception_ptr is recovered. The
// TeamManagementError handler has to stand first: the class derives from std::exception, so the
// general handler would otherwise take it and its case would be lost. The pointer must not be
// null, as rethrowing a null one is undefined; the callers here pass it only for an outcome
// without a value.
std::string TeamManagementViewModel::Texts::describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TeamManagementError& e) {
        switch (e.errorCase()) {
            case TeamManagementError::Case::httpError:
                // The reply body stays out of the text although the error carries it; for a 503
                // the user sees just the number 503.
                return "The server returned an error (status " + std::to_string(e.status()) + "). Please try again.";
            case TeamManagementError::Case::malformedResponse:
                return "The server sent an unexpected response. (" + e.message() + ")";
            case TeamManagementError::Case::transport:
                return "Couldn't reach the coordinator. Check your connection. (" + e.message() + ")";
            case TeamManagementError::Case::notAuthorized: return text(notAuthorized);
            case TeamManagementError::Case::notPermitted: return text(notPermitted);
            case TeamManagementError::Case::notConfigured: return text(Texts::notConfigured);
        }
        return "Something went wrong: " + std::string(e.what());
    } catch (const std::exception& e) {
        return "Something went wrong: " + std::string(e.what());
    } catch (...) {
        return "Something went wrong: unknown error";
    }
}

std::shared_ptr<TeamManagementViewModel> TeamManagementViewModel::create(
    std::shared_ptr<TeamManaging> client, std::shared_ptr<MainExecutor> mainExecutor,
    std::shared_ptr<BackgroundExecutor> callExecutor) {
    // Only the executors are required. A null client is a valid state, which isConfigured()
    // reports as false, and attach can supply one later.
    if (!mainExecutor || !callExecutor) throw std::invalid_argument("the team view model needs both executors");
    // std::make_shared cannot reach the private constructor, hence the plain new. Ownership by a
    // shared_ptr matters: weak_from_this(), which onMain and await pass along, is empty for an
    // object no shared_ptr owns.
    return std::shared_ptr<TeamManagementViewModel>(
        new TeamManagementViewModel(std::move(client), std::move(mainExecutor), std::move(callExecutor)));
}

TeamManagementViewModel::TeamManagementViewModel(std::shared_ptr<TeamManaging> client,
                                                 std::shared_ptr<MainExecutor> mainExecutor,
                                                 std::shared_ptr<BackgroundExecutor> callExecutor)
    : client_(std::move(client)), mainExecutor_(std::move(mainExecutor)), callExecutor_(std::move(callExecutor)) {}

// MARK: derived state

std::optional<SharedFolderSummary> TeamManagementViewModel::selectedFolder() const {
    const auto& selected = selectedFolderId_.value();
    if (!selected) return std::nullopt;
    // An id missing from the list counts as no selection, although selectedFolderId_ still holds
    // it. The folder is returned as a copy, so callers can go on using it while folders_ is
    // replaced.
    for (const auto& folder : folders_.value()) {
        if (folder.folderId == *selected) return folder;
    }
    return std::nullopt;
}

bool TeamManagementViewModel::mayManage(const SharedFolderSummary& folder) {
    return FolderAuthz::canManageMembers(roleText(folder));
}

bool TeamManagementViewModel::canManageSelected() const {
    const auto folder = selectedFolder();
    return FolderAuthz::canManageMembers(folder ? roleText(*folder) : std::nullopt);
}

std::vector<FolderRole> TeamManagementViewModel::invitableRoles() const {
    const auto folder = selectedFolder();
    return FolderAuthz::grantableRoles(folder ? roleText(*folder) : std::nullopt);
}

std::vector<FolderRole> TeamManagementViewModel::assignableRoles(const FolderMember& member) const {
    if (!canRevoke(member)) return {};
    // canRevoke is true only when selectedFolder() found a folder, so the dereference has a value
    // as long as both calls run on the main thread.
    return FolderAuthz::grantableRoles(roleText(*selectedFolder()));
}

bool TeamManagementViewModel::canRevoke(const FolderMember& member) const {
    const auto folder = selectedFolder();
    if (!folder || !mayManage(*folder)) return false;
    // Strictly below: a member of the same rank as the user's own is refused.
    return FolderAuthz::rank(member.role) < FolderAuthz::rank(folder->role);
}

// MARK: plumbing

void TeamManagementViewModel::finish(const Completion& done) {
    // Completion defaults to empty, and calling an empty std::function throws
    // std::bad_function_call.
    if (done) done();
}

void TeamManagementViewModel::onMain(std::function<void(TeamManagementViewModel&)> operation) {
    postToOwnerOnMain<TeamManagementViewModel>(*mainExecutor_, weak_from_this(), std::move(operation));
}

// The call holds its own shared_ptr to the client, so an attach that replaces client_ meanwhile
// does not destroy the one in use. That pointer is dereferenced untested, so callers check client_
// first. `call` runs off the main thread and must touch only what it captured; work on the model's
// fields belongs in `then`.
template <class R>
void TeamManagementViewModel::await(std::shared_ptr<TeamManaging> client, std::function<R(TeamManaging&)> call,
                                    std::function<void(TeamManagementViewModel&, CallOutcome<R>)> then) {
    callThenApplyOnMain<TeamManagementViewModel, R>(
        *callExecutor_, mainExecutor_, weak_from_this(),
        [client = std::move(client), call = std::move(call)] { return call(*client); }, std::move(then));
}

// Client calls that return nothing report an empty value.
struct TeamCallDone {};

// MARK: operations

void TeamManagementViewModel::attach(std::shared_ptr<TeamManaging> client, Completion done) {
    // Everything tied to the former client is reset before done runs, including its error, invite
    // token and busy flag. Nothing is fetched here: the list state is left idle for a later load.
    // A null client is accepted and makes the model unconfigured again.
    onMain([client = std::move(client), done = std::move(done)](TeamManagementViewModel& self) {
        self.client_ = client;
        self.teams_.set({});
        self.folders_.set({});
        self.listState_.set(ListState::idle());
        self.selectedFolderId_.set(std::nullopt);
        self.membersFolderId_.set(std::nullopt);
        self.members_.set({});
        self.membersState_.set(MembersState::idle());
        self.actionError_.set(std::nullopt);
        self.lastInviteToken_.set(std::nullopt);
        self.busy_.set(false);
        finish(done);
    });
}

void TeamManagementViewModel::load(Completion done) {
    onMain([done = std::move(done)](TeamManagementViewModel& self) { self.loadOnMain(done); });
}

// Must already be on the main executor, because it sets the fields directly; load and
// reloadAfterCreating both call it there. Each of the three ways out calls done.
void TeamManagementViewModel::loadOnMain(Completion done) {
    if (!client_) {
        listState_.set(ListState::failed(text(Texts::notConfigured)));
        finish(done);
        return;
    }
    listState_.set(ListState::loading());
    await<TeamsOverview>(
        client_, [](TeamManaging& client) { return client.listTeams(); },
        [done](TeamManagementViewModel& self, CallOutcome<TeamsOverview> outcome) {
            // teams_ and folders_ keep what an earlier load brought, so a failed refresh changes
            // only the state.
            if (!outcome.value) {
                self.listState_.set(ListState::failed(Texts::describe(outcome.error)));
                finish(done);
                return;
            }
            self.teams_.set(std::move(outcome.value->teams));
            self.folders_.set(std::move(outcome.value->folders));
            self.listState_.set(ListState::loaded());
            const auto& selected = self.selectedFolderId_.value();
            // A folder that is still listed keeps its selection and its member list, without a new
            // fetch. One that is gone takes its members with it: with "f2" selected and a reply
            // listing "f1" and "f3", the selection ends empty and the member state idle.
            if (selected) {
                const auto& folders = self.folders_.value();
                const bool stillListed = std::any_of(folders.begin(), folders.end(),
                                                     [&](const auto& folder) { return folder.folderId == *selected; });
                if (!stillListed) {
                    self.selectedFolderId_.set(std::nullopt);
                    self.membersFolderId_.set(std::nullopt);
                    self.members_.set({});
                    self.membersState_.set(MembersState::idle());
                }
            }
            finish(done);
        });
}

void TeamManagementViewModel::selectFolder(std::optional<std::string> folderId, Completion done) {
    onMain([folderId = std::move(folderId), done = std::move(done)](TeamManagementViewModel& self) {
        // The id is stored before selectedFolder() is asked, since that reads selectedFolderId_.
        // Emptying the list in the same step keeps the previous folder's members from showing
        // under the new one, and its invite token and error go too.
        self.selectedFolderId_.set(folderId);
        self.membersFolderId_.set(folderId);
        self.members_.set({});
        self.lastInviteToken_.set(std::nullopt);
        self.actionError_.set(std::nullopt);
        const auto folder = self.selectedFolder();
        // True for a cleared selection and also for an id the loaded folders do not contain; in
        // the second case the id stays set.
        if (!folder) {
            self.membersState_.set(MembersState::idle());
            finish(done);
            return;
        }
        if (mayManage(*folder)) {
            // done is handed on, not called here, so it runs once the fetch has answered.
            self.reloadMembersOnMain(done);
            return;
        }
        self.membersState_.set(MembersState::restricted());
        finish(done);
    });
}

void TeamManagementViewModel::reloadMembers(Completion done) {
    onMain([done = std::move(done)](TeamManagementViewModel& self) { self.reloadMembersOnMain(done); });
}

void TeamManagementViewModel::reloadMembersOnMain(Completion done) {
    const auto folder = selectedFolder();
    // reloadMembers can arrive at any time, so the conditions are tested here as well. When one
    // fails, the list and its state stay as they are and only done runs.
    if (!client_ || !folder || !mayManage(*folder)) {
        finish(done);
        return;
    }
    membersState_.set(MembersState::loading());
    // Both closures get a copy of the id, because they run after this method has returned and its
    // folder is gone.
    const std::string folderId = folder->folderId;
    await<std::vector<FolderMember>>(
        client_, [folderId](TeamManaging& client) { return client.members(folderId); },
        [done, folderId](TeamManagementViewModel& self, CallOutcome<std::vector<FolderMember>> outcome) {
            // Stored even when the selection changed meanwhile, marked as
            // that folder's: a list, and a failure too, which says nothing
            // of the folder selected since.
            self.membersFolderId_.set(folderId);
            if (outcome.value) {
                self.members_.set(std::move(*outcome.value));
                self.membersState_.set(MembersState::loaded());
            } else {
                self.membersState_.set(MembersState::failed(Texts::describe(outcome.error)));
            }
            finish(done);
        });
}

// What a creation does with the coordinator's answer: a refusal becomes the
// action's error; a new team or folder reloads the overview, and the model
// stays busy until that reload has landed.
std::function<void(TeamManagementViewModel&, TeamManagementViewModel::CallOutcome<std::string>)>
TeamManagementViewModel::reloadAfterCreating(Completion done) {
    return [done = std::move(done)](TeamManagementViewModel& model, CallOutcome<std::string> outcome) {
        if (!outcome.value) {
            model.actionError_.set(Texts::describe(outcome.error));
            model.busy_.set(false);
            return finish(done);
        }
        // The value the creation returned is not used; the fresh overview brings the new entry.
        // This completion clears busy_ before it calls done, and it runs after a failed reload
        // too, whose error then shows in listState_ and not in actionError_. The model is captured
        // weakly, so this completion does not keep it alive.
        model.loadOnMain([weak = model.weak_from_this(), done] {
            if (const auto again = weak.lock()) again->busy_.set(false);
            finish(done);
        });
    };
}

void TeamManagementViewModel::createTeam(std::string name, Completion done) {
    onMain([name = std::move(name), done = std::move(done)](TeamManagementViewModel& self) {
        // The check and the request both use the trimmed name: "  Ops " is sent as "Ops", and a
        // name of nothing but spaces counts as empty.
        const std::string trimmed(trimWhitespaceAndNewlines(name));
        self.actionError_.set(std::nullopt);
        if (!self.client_) {
            self.actionError_.set(text(Texts::notConfigured));
            return finish(done);
        }
        if (trimmed.empty()) {
            self.actionError_.set(text(Texts::enterTeamName));
            return finish(done);
        }
        // Set only after every check has passed, because the early returns above do not clear it.
        self.busy_.set(true);
        self.await<std::string>(
            self.client_, [trimmed](TeamManaging& client) { return client.createTeam(trimmed); },
            reloadAfterCreating(std::move(done)));
    });
}

void TeamManagementViewModel::createFolder(std::string teamId, std::string name, Completion done) {
    onMain([teamId = std::move(teamId), name = std::move(name), done = std::move(done)](TeamManagementViewModel& self) {
        const std::string trimmed(trimWhitespaceAndNewlines(name));
        self.actionError_.set(std::nullopt);
        if (!self.client_) {
            self.actionError_.set(text(Texts::notConfigured));
            return finish(done);
        }
        // Tested before the name, so with both missing the user is asked for the team first. The
        // id is sent as given; only the name is trimmed.
        if (teamId.empty()) {
            self.actionError_.set(text(Texts::pickTeam));
            return finish(done);
        }
        if (trimmed.empty()) {
            self.actionError_.set(text(Texts::enterFolderName));
            return finish(done);
        }
        self.busy_.set(true);
        self.await<std::string>(
            self.client_, [teamId, trimmed](TeamManaging& client) { return client.createFolder(teamId, trimmed); },
            reloadAfterCreating(std::move(done)));
    });
}

void TeamManagementViewModel::invite(std::string email, FolderRole role, Completion done) {
    onMain([email = std::move(email), role, done = std::move(done)](TeamManagementViewModel& self) {
        const std::string trimmed(trimWhitespaceAndNewlines(email));
        self.actionError_.set(std::nullopt);
        // An earlier token has to go first, or after a refused invitation it would look like the
        // result of this one.
        self.lastInviteToken_.set(std::nullopt);
        const auto folder = self.selectedFolder();
        if (!self.client_ || !folder) {
            self.actionError_.set(text(Texts::notConfigured));
            return finish(done);
        }
        if (!mayManage(*folder)) {
            self.actionError_.set(text(Texts::needManagerToInvite));
            return finish(done);
        }
        if (trimmed.empty()) {
            self.actionError_.set(text(Texts::enterEmail));
            return finish(done);
        }
        const auto grantable = FolderAuthz::grantableRoles(folder->role);
        // The role comes from the caller, so it is tested here and not assumed to be one that
        // invitableRoles() offered.
        if (std::find(grantable.begin(), grantable.end(), role) == grantable.end()) {
            self.actionError_.set(text(Texts::inviteAtOrAbove));
            return finish(done);
        }
        self.busy_.set(true);
        const std::string folderId = folder->folderId;
        self.await<std::string>(
            self.client_,
            [folderId, trimmed, role](TeamManaging& client) { return client.invite(folderId, trimmed, role); },
            [done](TeamManagementViewModel& model, CallOutcome<std::string> outcome) {
                if (outcome.value) {
                    model.lastInviteToken_.set(std::move(*outcome.value));
                } else {
                    model.actionError_.set(Texts::describe(outcome.error));
                }
                // The flag drops before done runs, so a completion that starts the next action
                // finds it clear.
                model.busy_.set(false);
                finish(done);
            });
    });
}

void TeamManagementViewModel::changeRole(std::string accountId, FolderRole role, Completion done) {
    onMain([accountId = std::move(accountId), role, done = std::move(done)](TeamManagementViewModel& self) {
        self.actionError_.set(std::nullopt);
        const auto folder = self.selectedFolder();
        if (!self.client_ || !folder) {
            self.actionError_.set(text(Texts::notConfigured));
            return finish(done);
        }
        const auto& members = self.members_.value();
        const auto found = std::find_if(members.begin(), members.end(),
                                        [&](const FolderMember& member) { return member.accountId == accountId; });
        if (found == members.end()) {
            self.actionError_.set(text(Texts::memberGone));
            return finish(done);
        }
        // Members hold their role as text, so the enum is converted for the rule check and the
        // list entry; the client gets the enum itself.
        const std::string newRole(rawValue(role));
        if (!FolderAuthz::canChangeGrant(folder->role, found->role, newRole)) {
            self.actionError_.set(text(Texts::cannotSetRole));
            return finish(done);
        }
        // Copied before the change, since the undo needs the old role and found points into the
        // list being edited. The place is kept as an index because found is a read-only iterator,
        // while modify hands out a writable list.
        const FolderMember previous = *found;
        const auto index = static_cast<std::size_t>(found - members.begin());
        self.members_.modify([&](std::vector<FolderMember>& list) { list[index].role = newRole; });
        self.busy_.set(true);
        const std::string folderId = folder->folderId;
        self.await<TeamCallDone>(
            self.client_,
            [folderId, accountId, role](TeamManaging& client) {
                client.changeRole(folderId, accountId, role);
                return TeamCallDone{};
            },
            [done, previous](TeamManagementViewModel& model, CallOutcome<TeamCallDone> outcome) {
                if (!outcome.value) {
                    // The list may have changed meanwhile: find the member again.
                    const auto& current = model.members_.value();
                    const auto again = std::find_if(current.begin(), current.end(), [&](const FolderMember& member) {
                        return member.accountId == previous.accountId;
                    });
                    // The undo goes by account, not by the old index: if the member stood at 2 and
                    // a reload moved it to 0, entry 0 is restored. A member no longer listed is
                    // not put back, but the error is still shown.
                    if (again != current.end()) {
                        const auto at = static_cast<std::size_t>(again - current.begin());
                        model.members_.modify([&](std::vector<FolderMember>& list) { list[at] = previous; });
                    }
                    model.actionError_.set(Texts::describe(outcome.error));
                }
                model.busy_.set(false);
                finish(done);
            });
    });
}

void TeamManagementViewModel::revoke(std::string accountId, Completion done) {
    onMain([accountId = std::move(accountId), done = std::move(done)](TeamManagementViewModel& self) {
        self.actionError_.set(std::nullopt);
        const auto folder = self.selectedFolder();
        if (!self.client_ || !folder) {
            self.actionError_.set(text(Texts::notConfigured));
            return finish(done);
        }
        const auto& members = self.members_.value();
        const auto found = std::find_if(members.begin(), members.end(),
                                        [&](const FolderMember& member) { return member.accountId == accountId; });
        if (found == members.end()) {
            self.actionError_.set(text(Texts::memberGone));
            return finish(done);
        }
        // The same rule as canRevoke, applied to the role in the stored list and not to one the
        // caller supplies.
        if (!mayManage(*folder) || FolderAuthz::rank(found->role) >= FolderAuthz::rank(folder->role)) {
            self.actionError_.set(text(Texts::cannotRemove));
            return finish(done);
        }
        // Record and position are saved before the erase, which destroys the entry and invalidates
        // found.
        const FolderMember removed = *found;
        const auto position = static_cast<std::size_t>(found - members.begin());
        self.members_.modify([&](std::vector<FolderMember>& list) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
        });
        const std::string folderId = folder->folderId;
        // The folder's count follows the list at once. The undo below adds the one back under the
        // same folderId, even if another folder is selected by then.
        self.adjustMemberCount(folderId, -1);
        self.busy_.set(true);
        self.await<TeamCallDone>(
            self.client_,
            [folderId, accountId](TeamManaging& client) {
                client.revokeGrant(folderId, accountId);
                return TeamCallDone{};
            },
            [done, removed, position, folderId](TeamManagementViewModel& model, CallOutcome<TeamCallDone> outcome) {
                if (!outcome.value) {
                    // Back at its place, or at the end of a list that has
                    // become shorter meanwhile.
                    model.members_.modify([&](std::vector<FolderMember>& list) {
                        // An iterator past end() would be undefined, so the position is capped: 4
                        // in a list of 2 becomes 2, which is the end.
                        const auto at = std::min(position, list.size());
                        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), removed);
                    });
                    model.adjustMemberCount(folderId, +1);
                    model.actionError_.set(Texts::describe(outcome.error));
                }
                model.busy_.set(false);
                finish(done);
            });
    });
}

void TeamManagementViewModel::adjustMemberCount(const std::string& folderId, std::int64_t change) {
    const auto& folders = folders_.value();
    const auto found = std::find_if(folders.begin(), folders.end(),
                                    [&](const SharedFolderSummary& folder) { return folder.folderId == folderId; });
    // A reload may have dropped the folder, and then there is no count to correct.
    if (found == folders.end()) return;
    const auto at = static_cast<std::size_t>(found - folders.begin());
    folders_.modify([&](std::vector<SharedFolderSummary>& list) {
        std::int64_t count = list[at].memberCount;
        // The coordinator's count may sit at either end of the range.
        std::int64_t sum = 0;
        // This GCC and Clang builtin returns true when the sum does not fit, where a plain signed
        // addition would be undefined. The largest count plus 1 stays the largest; the smallest
        // minus 1 stays the smallest, which the next step turns into 0.
        if (__builtin_add_overflow(count, change, &sum)) {
            sum = change > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        }
        // The stored count never drops below zero: with a change of -1, 5 becomes 4, 1 becomes 0,
        // and 0 gives a sum of -1 and stays 0.
        list[at].memberCount = sum < 1 ? 0 : sum;
    });
}

}  // namespace orvel::sync_model
