/*
 * Pins down which folder role may grant, change or revoke which other role. Most of the work is
 * one decision table: for each actor it lists the permitted outcomes, and the test walks through
 * target and requested roles, expecting a refusal wherever the table is silent. Role texts reach
 * the checks as optional strings, so unknown, wrongly cased, empty and absent roles are covered
 * beside the four real ones. The remaining tests fix the numeric ranks, a few boundary decisions
 * and the mapping between roles and their raw texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Teams/FolderAuthz.hpp"

namespace orvel::sync_model {
namespace {

class FolderAuthzTest : public ::testing::Test {
protected:
    using Role = std::optional<std::string>;

    // One row of the decision table: an actor and every decision it gets.
    struct DecisionRow {
        Role actor;
        bool canManage;
        // Compared as a whole vector, so order counts: roles run from viewer upward.
        std::vector<FolderRole> grantable;
        std::vector<Role> revocableTargets;
        std::vector<Role> changeFrom;
        // `changeFrom` and `changeTo` are independent: a change is expected to pass when the
        // target is in the first and the requested role is in the second.
        std::vector<Role> changeTo;
    };

    // Every target and requested role the table speaks of; "Owner",
    // "Manager", "admin", "" and none stand for "other".
    static std::vector<Role> everyRoleText() {
        return {"owner", "manager", "editor", "viewer", "Owner", "Manager", "admin", "", std::nullopt};
    }
    static std::vector<Role> otherRoleTexts() { return {"Owner", "Manager", "admin", "", std::nullopt}; }

    static std::vector<Role> plus(std::vector<Role> named, const std::vector<Role>& more) {
        named.insert(named.end(), more.begin(), more.end());
        return named;
    }
    // Optionals compare by presence first, so an absent role and an empty text are separate
    // entries and one does not match the other.
    static bool contains(const std::vector<Role>& list, const Role& role) {
        return std::find(list.begin(), list.end(), role) != list.end();
    }
    static std::string show(const Role& role) { return role ? "\"" + *role + "\"" : "none"; }
};

TEST_F(FolderAuthzTest, RankOfEachRoleTextIsExactAndCaseSensitive) {
    EXPECT_EQ(FolderAuthz::rank(std::string("owner")), 4);
    EXPECT_EQ(FolderAuthz::rank(std::string("manager")), 3);
    EXPECT_EQ(FolderAuthz::rank(std::string("editor")), 2);
    EXPECT_EQ(FolderAuthz::rank(std::string("viewer")), 1);
    EXPECT_EQ(FolderAuthz::rank(std::string("Owner")), 0);
    EXPECT_EQ(FolderAuthz::rank(std::string(" owner")), 0);
    EXPECT_EQ(FolderAuthz::rank(std::string("")), 0);
    EXPECT_EQ(FolderAuthz::rank(std::nullopt), 0);
}

TEST_F(FolderAuthzTest, EveryActorGetsTheDecisionsOfTheTable) {
    // A target that is no known role ranks 0 and may be revoked or changed by an owner or manager,
    // but such a text is not accepted as the new role. That is why `otherRoleTexts` is added to
    // the target lists and not to `changeTo`.
    const std::vector<DecisionRow> table = {
        {"owner", true, {FolderRole::viewer, FolderRole::editor, FolderRole::manager},
         plus({"manager", "editor", "viewer"}, otherRoleTexts()), plus({"manager", "editor", "viewer"}, otherRoleTexts()),
         {"viewer", "editor", "manager"}},
        {"manager", true, {FolderRole::viewer, FolderRole::editor}, plus({"editor", "viewer"}, otherRoleTexts()),
         plus({"editor", "viewer"}, otherRoleTexts()), {"viewer", "editor"}},
        {"editor", false, {FolderRole::viewer}, {}, {}, {}},
        {"viewer", false, {}, {}, {}, {}},
        {"Owner", false, {}, {}, {}, {}},
        {"", false, {}, {}, {}, {}},
        {std::nullopt, false, {}, {}, {}, {}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE("actor " + show(row.actor));
        EXPECT_EQ(FolderAuthz::canManageMembers(row.actor), row.canManage);
        EXPECT_EQ(FolderAuthz::grantableRoles(row.actor), row.grantable);
        for (const auto& target : everyRoleText()) {
            EXPECT_EQ(FolderAuthz::canRevoke(row.actor, target), contains(row.revocableTargets, target))
                << "revoke target " << show(target);
            for (const auto& requested : everyRoleText()) {
                // For the actor "manager", "editor" to "viewer" is expected to pass, while
                // "manager" to "viewer" fails on `changeFrom` and "editor" to "manager" fails on
                // `changeTo`. With nine texts on either side, an actor gets 81 such checks.
                const bool expected = contains(row.changeFrom, target) && contains(row.changeTo, requested);
                EXPECT_EQ(FolderAuthz::canChangeGrant(row.actor, target, requested), expected)
                    << "change " << show(target) << " to " << show(requested);
            }
        }
    }
}

TEST_F(FolderAuthzTest, OwnerIsNeverGrantedAndNeverChangedOrRevoked) {
    EXPECT_FALSE(FolderAuthz::canChangeGrant("owner", "manager", "owner"));
    // Changing a role to the one already held is allowed, as long as the actor outranks it (4
    // against 3).
    EXPECT_TRUE(FolderAuthz::canChangeGrant("owner", "manager", "manager"));
    EXPECT_FALSE(FolderAuthz::canChangeGrant("owner", "manager", "Manager"));
    EXPECT_FALSE(FolderAuthz::canChangeGrant("owner", "manager", std::nullopt));
    // A manager has no power over a peer: the target's rank must be lower than the actor's, not
    // equal.
    EXPECT_FALSE(FolderAuthz::canChangeGrant("manager", "manager", "viewer"));
    EXPECT_TRUE(FolderAuthz::canRevoke("manager", std::nullopt));
    EXPECT_FALSE(FolderAuthz::canRevoke("owner", "owner"));
}

TEST_F(FolderAuthzTest, EditorIsOfferedViewerButMayNotManageMembers) {
    // The two answers are separate on purpose: a non-empty list of grantable roles does not imply
    // the right to manage members.
    EXPECT_EQ(FolderAuthz::grantableRoles("editor"), std::vector<FolderRole>{FolderRole::viewer});
    EXPECT_FALSE(FolderAuthz::canManageMembers("editor"));
}

TEST_F(FolderAuthzTest, RolesReadBackFromTheirRawValuesOnly) {
    const std::vector<std::string> raw = {"viewer", "editor", "manager", "owner"};
    // Fatal, because the loop indexes `allFolderRoles()` by positions in `raw`. The order viewer,
    // editor, manager, owner is part of what is checked.
    ASSERT_EQ(allFolderRoles().size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(rawValue(allFolderRoles()[i]), raw[i]);
        EXPECT_EQ(folderRoleFromRawValue(raw[i]), allFolderRoles()[i]);
    }
    EXPECT_EQ(folderRoleFromRawValue("Viewer"), std::nullopt);
    EXPECT_EQ(folderRoleFromRawValue("viewer "), std::nullopt);
    EXPECT_EQ(folderRoleFromRawValue(""), std::nullopt);
}

}  // namespace
}  // namespace orvel::sync_model
