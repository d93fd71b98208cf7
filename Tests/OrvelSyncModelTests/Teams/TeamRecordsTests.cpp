/*
 * Checks how team records are read from JSON, which role texts are recognised, and how errors
 * compare and print. Helpers parse a text and pass it to a record's decode function; the tests
 * then compare the result or expect a JsonError. Decoding is strict about required fields and
 * their types, but accepts extra members and unknown role names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelSyncModel/Teams/FolderAuthz.hpp"
#include "OrvelSyncModel/Teams/FolderMember.hpp"
#include "OrvelSyncModel/Teams/TeamManagementError.hpp"
#include "OrvelSyncModel/Teams/TeamsOverview.hpp"

namespace orvel::sync_model {
namespace {

class TeamRecordsTest : public ::testing::Test {
protected:
    // JsonView is built over the local document, so decoding must finish while that exists. It is
    // destroyed on return, and the records returned must hold up without it.
    static TeamsOverview overviewOf(const std::string& text) {
        const auto document = platform::json::parseStrict(text);
        return TeamsOverview::decode(platform::json::JsonView(document));
    }
    static FolderMember memberOf(const std::string& text) {
        const auto document = platform::json::parseStrict(text);
        return FolderMember::decode(platform::json::JsonView(document));
    }
    // Supplies a valid, empty teams list, so that a failure can come only from the folder text put
    // in.
    static std::string overviewWithFolder(const std::string& folderObject) {
        return R"({"teams":[],"folders":[)" + folderObject + "]}";
    }
};

// Each level carries a member that the records don't have (extra, x, cursor), and none of them
// disturbs the result.
TEST_F(TeamRecordsTest, OverviewDecodesEveryFieldAndIgnoresUnlistedMembers) {
    const auto overview = overviewOf(
        R"({"teams":[{"teamId":"t1","name":"Studio","role":"owner","extra":1}],)"
        R"("folders":[{"folderId":"f1","teamId":"t1","name":"Plans","role":"manager","memberCount":3,"x":null}],)"
        R"("cursor":"ignored"})");
    ASSERT_EQ(overview.teams.size(), 1u);
    EXPECT_EQ(overview.teams[0], (TeamSummary{"t1", "Studio", "owner"}));
    EXPECT_EQ(overview.teams[0].id(), "t1");
    ASSERT_EQ(overview.folders.size(), 1u);
    EXPECT_EQ(overview.folders[0], (SharedFolderSummary{"f1", "t1", "Plans", "manager", 3}));
    EXPECT_EQ(overview.folders[0].id(), "f1");
    EXPECT_EQ(overview.folders[0].folderRole(), FolderRole::manager);
}

// Bad entries aren't skipped: one of them makes the whole decode throw, so a caller never gets a
// partial list. A count must be a whole number, so "3", null and 2.5 are refused, and both
// top-level lists must be present.
TEST_F(TeamRecordsTest, OneBadFolderOrTeamFailsTheWholeOverview) {
    const std::vector<std::string> refused = {
        overviewWithFolder(R"({"folderId":"f","teamId":"t","name":"n","role":"viewer"})"),
        overviewWithFolder(R"({"folderId":"f","teamId":"t","name":"n","role":"viewer","memberCount":"3"})"),
        overviewWithFolder(R"({"folderId":"f","teamId":"t","name":"n","role":"viewer","memberCount":null})"),
        overviewWithFolder(R"({"folderId":"f","teamId":"t","name":"n","role":"viewer","memberCount":2.5})"),
        overviewWithFolder(R"({"folderId":null,"teamId":"t","name":"n","role":"viewer","memberCount":1})"),
        overviewWithFolder(R"({"folderId":"f","teamId":"t","name":"n","role":4,"memberCount":1})"),
        overviewWithFolder(R"("f")"),
        R"({"teams":[{"teamId":"t","name":"n"}],"folders":[]})",
        R"({"teams":[],"folders":{}})",
        R"({"teams":[]})",
        R"({"folders":[]})",
        R"([])",
    };
    for (const auto& text : refused) {
        // The text is added to the failure message because the rows have no names of their own.
        EXPECT_THROW(overviewOf(text), platform::json::JsonError) << text;
    }
}

// An unknown role is no decoding error. The raw text is kept, folderRole gives no value, and rank
// 0 leaves the folder without rights that need a higher rank.
TEST_F(TeamRecordsTest, UnknownRoleTextDecodesWithNoRoleAndRanksZero) {
    const auto overview =
        overviewOf(overviewWithFolder(R"({"folderId":"f","teamId":"t","name":"n","role":"Manager","memberCount":0})"));
    ASSERT_EQ(overview.folders.size(), 1u);
    EXPECT_EQ(overview.folders[0].role, "Manager");
    EXPECT_EQ(overview.folders[0].folderRole(), std::nullopt);
    EXPECT_EQ(FolderAuthz::rank(overview.folders[0].role), 0);
}

// A missing email and a null one both decode to no value, but an email of another type is an
// error. The role must be present, though its text may be unknown, like "boss".
TEST_F(TeamRecordsTest, MemberEmailIsOptionalAndRoleRequired) {
    EXPECT_EQ(memberOf(R"({"accountId":"a","role":"editor"})"), (FolderMember{"a", "editor", std::nullopt}));
    EXPECT_EQ(memberOf(R"({"accountId":"a","role":"editor","email":null})"), (FolderMember{"a", "editor", std::nullopt}));
    EXPECT_EQ(memberOf(R"({"accountId":"a","role":"boss","email":"a@example.com"})"),
              (FolderMember{"a", "boss", std::string("a@example.com")}));
    EXPECT_EQ(memberOf(R"({"accountId":"a","role":"boss"})").folderRole(), std::nullopt);
    EXPECT_EQ(memberOf(R"({"accountId":"a","role":"owner"})").folderRole(), FolderRole::owner);
    EXPECT_THROW(memberOf(R"({"accountId":"a"})"), platform::json::JsonError);
    EXPECT_THROW(memberOf(R"({"accountId":"a","role":"editor","email":7})"), platform::json::JsonError);
    EXPECT_THROW(memberOf(R"({"role":"editor"})"), platform::json::JsonError);
}

// Equality needs the same case and the same payload: transport("x") differs from
// malformedResponse("x"), and a 404 differs from another 404 with a different body.
TEST_F(TeamRecordsTest, ErrorsCompareByCaseAndEveryPayloadValue) {
    EXPECT_EQ(TeamManagementError::httpError(404, "gone"), TeamManagementError::httpError(404, "gone"));
    EXPECT_FALSE(TeamManagementError::httpError(404, "gone") == TeamManagementError::httpError(404, "lost"));
    EXPECT_FALSE(TeamManagementError::httpError(404, "gone") == TeamManagementError::httpError(409, "gone"));
    EXPECT_FALSE(TeamManagementError::transport("x") == TeamManagementError::malformedResponse("x"));
    EXPECT_EQ(TeamManagementError::notPermitted(), TeamManagementError::notPermitted());
    EXPECT_FALSE(TeamManagementError::notPermitted() == TeamManagementError::notAuthorized());
    EXPECT_EQ(TeamManagementError::httpError(500, "body").errorCase(), TeamManagementError::Case::httpError);
    // what() gives the status and leaves out the response body, so the body doesn't end up
    // wherever the message is printed. A malformedResponse does include its detail.
    EXPECT_STREQ(TeamManagementError::httpError(500, "secret body").what(), "httpError(status: 500)");
    EXPECT_STREQ(TeamManagementError::malformedResponse("ack response is not a JSON object").what(),
                 "malformedResponse(ack response is not a JSON object)");
    EXPECT_STREQ(TeamManagementError::notConfigured().what(), "notConfigured");
}

}  // namespace
}  // namespace orvel::sync_model
