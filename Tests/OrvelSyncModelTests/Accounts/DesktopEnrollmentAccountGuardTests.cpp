/*
 * Checks two decisions made before a machine is enrolled: whether the incoming account may take
 * the place of what is already bound here, and whether the local drive folder holds nothing but
 * starter content. The first runs a table of inputs through decide, where earlier rows take
 * precedence over later ones. The second compares maps of file bytes and sets of folder names with
 * the fixed starter content. Both work on plain values, so no test here touches the disk or shares
 * state with another.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/Accounts/DesktopBackingRootClassifier.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollmentAccountGuard.hpp"
#include "OrvelSyncModel/Accounts/QuillbankStarterFiles.hpp"

namespace orvel::sync_model {
namespace {

class DesktopEnrollmentAccountGuardTest : public ::testing::Test {
protected:
    using Decision = DesktopEnrollmentAccountDecision;
    using Case = DesktopEnrollmentAccountDecision::Case;

    // Verified accounts are optional because a credential may exist without its account having
    // been confirmed; nullopt stands for that, and for persisted it means that no marker is
    // stored.
    struct Row {
        const char* name;
        std::string incoming;
        std::optional<std::string> verifiedIncoming;
        bool hasCurrentCredentials;
        std::optional<std::string> persisted;
        bool backingRootHasEntries;
        std::optional<std::string> verifiedCurrent;
        Decision expected;
    };

    static Decision decideRow(const Row& row) {
        // The argument order of decide differs from the field order of Row. Two optional strings
        // and then two flags stand side by side, so swapping neighbours would still compile; keep
        // this mapping in one place.
        return DesktopEnrollmentAccountGuard::decide(row.incoming, row.verifiedIncoming, row.persisted,
                                                     row.verifiedCurrent, row.hasCurrentCredentials,
                                                     row.backingRootHasEntries);
    }
};

TEST_F(DesktopEnrollmentAccountGuardTest, EveryRowOfTheDecisionTable) {
    // Serves the outcomes without an account. The different-account outcome needs one and is built
    // by its own factory, because of throws for it.
    const auto of = [](Case c) { return Decision::of(c); };
    const std::optional<std::string> none;
    // Many rows satisfy several conditions, and the first rule that applies decides. An unverified
    // incoming account is refused even when it equals the bound one, and a mismatch with the
    // token's account is reported before the state of this machine is looked at. Accounts compare
    // exactly, so "abc" and "ABC" are different, as are "A" and "a".
    const std::vector<Row> rows = {
        // Row 1: no verification of the new credential wins over everything.
        {"unverified incoming, empty Mac", "B", none, false, none, false, none,
         of(Case::refuseUnverifiedIncomingCredential)},
        {"unverified incoming, bound Mac", "B", none, true, "A", true, "A",
         of(Case::refuseUnverifiedIncomingCredential)},
        {"unverified incoming, same account", "A", none, true, "A", false, "A",
         of(Case::refuseUnverifiedIncomingCredential)},
        // Row 2: the callback names another account than its token's.
        {"incoming mismatch", "B", "C", false, none, false, none, of(Case::refuseIncomingCredentialMismatch)},
        {"incoming mismatch by case only", "abc", "ABC", false, none, false, none,
         of(Case::refuseIncomingCredentialMismatch)},
        {"incoming mismatch on a bound Mac", "A", "B", true, "A", false, "A",
         of(Case::refuseIncomingCredentialMismatch)},
        // Rows 3 to 5: no current credentials.
        {"marker without credentials, empty drive", "B", "B", false, "A", false, none,
         of(Case::refuseUnverifiedExistingCredential)},
        {"marker without credentials, same account", "A", "A", false, "A", false, "A",
         of(Case::refuseUnverifiedExistingCredential)},
        {"marker without credentials, drive with data", "B", "B", false, "A", true, none,
         of(Case::refuseUnverifiedExistingCredential)},
        {"no binding, drive with data", "B", "B", false, none, true, none, of(Case::refuseUnboundBackingRoot)},
        {"no binding, clean drive", "B", "B", false, none, false, none, of(Case::allowInitial)},
        {"no binding, clean drive, stray current verification", "B", "B", false, none, false, "A",
         of(Case::allowInitial)},
        // Row 6: current credentials whose account was not verified.
        {"current credentials unverified", "B", "B", true, none, false, none,
         of(Case::refuseUnverifiedExistingCredential)},
        {"current credentials unverified, marker equal", "A", "A", true, "A", true, none,
         of(Case::refuseUnverifiedExistingCredential)},
        // Row 7: the marker disagrees with the current credentials.
        {"marker differs from current", "A", "A", true, "M", false, "A",
         of(Case::refuseExistingCredentialBindingMismatch)},
        {"marker differs by case", "A", "A", true, "a", false, "A",
         of(Case::refuseExistingCredentialBindingMismatch)},
        // Row 8: the same account signs in again, whatever the drive holds.
        {"same account, no marker, drive with data", "A", "A", true, none, true, "A", of(Case::allowSameAccount)},
        {"same account, marker equal", "A", "A", true, "A", false, "A", of(Case::allowSameAccount)},
        // Row 9: bound to another verified account.
        {"other account, marker equal", "B", "B", true, "A", false, "A", Decision::refuseDifferentAccount("A")},
        {"other account, no marker, drive with data", "B", "B", true, none, true, "A",
         Decision::refuseDifferentAccount("A")},
        {"other account by case", "a", "a", true, none, false, "A", Decision::refuseDifferentAccount("A")},
    };
    for (const auto& row : rows) {
        const Decision decision = decideRow(row);
        // Prints the name of the decision reached, since the row name alone would not tell which
        // rule fired.
        EXPECT_EQ(decision, row.expected) << row.name << ": got " << decision.name();
        // Only the two allow outcomes may report true; this ties the flag to the expected case for
        // each row, so a new refusal that allowed enrolment by mistake would be caught.
        EXPECT_EQ(decision.allowsEnrolment(),
                  row.expected.decisionCase() == Case::allowInitial ||
                      row.expected.decisionCase() == Case::allowSameAccount)
            << row.name;
    }
}

TEST_F(DesktopEnrollmentAccountGuardTest, RefuseDifferentAccountCarriesTheCurrentAccount) {
    const Decision decision = DesktopEnrollmentAccountGuard::decide("B", std::string("B"), std::string("A"),
                                                                    std::string("A"), true, false);
    EXPECT_EQ(decision.decisionCase(), Case::refuseDifferentAccount);
    // The account carried is the one currently bound, not the incoming "B", so a caller can tell
    // the user which account is in the way.
    EXPECT_EQ(decision.current(), "A");
    EXPECT_EQ(decision.name(), "refuseDifferentAccount");
    // Equality includes the carried account: the same case with another account is a different
    // decision.
    EXPECT_NE(decision, Decision::refuseDifferentAccount("B"));
    EXPECT_THROW(Decision::of(Case::refuseDifferentAccount), std::invalid_argument);
}

class DesktopBackingRootClassifierTest : public ::testing::Test {
protected:
    using Files = std::map<std::string, platform::crypto::Bytes>;
    using Folders = std::set<std::string>;

    // Returns a copy, so each case can alter its own files without changing the shared starter
    // content.
    static Files starterFiles() { return QuillbankStarterFiles::contents(); }
    static Folders starterFolders() { return {"Projects"}; }
};

TEST_F(DesktopBackingRootClassifierTest, StarterTextsAreTheFixedBytes) {
    // The exact bytes matter because a drive is recognised by them: a reworded text would make
    // folders filled with the earlier text count as holding user data.
    const auto& text = QuillbankStarterFiles::text();
    ASSERT_EQ(text.size(), 2u);
    const std::string& welcome = text.at("Welcome to Quillbank.md");
    const std::string& readme = text.at("Projects/README.md");
    EXPECT_EQ(welcome,
              "# Welcome to Quillbank\n\nThis is your Quillbank Drive.\n\n- Projects: repositories live here.\n"
              "- Other folders sync like regular drive content.\n\nKeep working in Finder; Quillbank keeps the history.");
    EXPECT_EQ(welcome.size(), 193u);
    // Together with the size this pins that the text ends without a line feed; a case further down
    // adds one and is refused.
    EXPECT_TRUE(welcome.ends_with("history."));
    EXPECT_EQ(readme, "# Projects\n\nPut repositories in this folder.");
    EXPECT_EQ(readme.size(), 44u);
    EXPECT_TRUE(readme.ends_with("folder."));
    EXPECT_EQ(QuillbankStarterFiles::directories(), (std::set<std::string>{"Projects"}));

    const auto& contents = QuillbankStarterFiles::contents();
    ASSERT_EQ(contents.size(), 2u);
    // The byte form has to be the same text under the same path, since the classifier compares
    // bytes while the wording is checked as text.
    EXPECT_EQ(contents.at("Welcome to Quillbank.md"), platform::crypto::toBytes(welcome));
    EXPECT_EQ(contents.at("Projects/README.md"), platform::crypto::toBytes(readme));
}

TEST_F(DesktopBackingRootClassifierTest, CleanOnlyWhenEmptyOrExactlyTheStarterContent) {
    struct Case {
        const char* name;
        Files files;
        Folders folders;
        bool clean;
    };
    Files changedByte = starterFiles();
    // Replaces the final full stop, so the length stays the same and comparing sizes alone would
    // miss the change.
    changedByte.at("Projects/README.md").back() = '!';
    Files withFinalLf = starterFiles();
    withFinalLf.at("Welcome to Quillbank.md").push_back('\n');
    Files extraFile = starterFiles();
    // The extra file is empty on purpose: its presence counts, not the amount of data in it.
    extraFile.emplace("notes.txt", platform::crypto::Bytes{});
    Files welcomeOnly = starterFiles();
    welcomeOnly.erase("Projects/README.md");
    Files readmeOnly = starterFiles();
    readmeOnly.erase("Welcome to Quillbank.md");
    Files movedReadme = starterFiles();
    // The copy is added before the original is erased, because its bytes are read from there. The
    // content is then complete but under another path, which is enough to refuse it.
    movedReadme.emplace("README.md", movedReadme.at("Projects/README.md"));
    movedReadme.erase("Projects/README.md");

    // Partial starter content is refused as well, so only nothing at all or the full set passes.
    // Files and folders are compared separately: the path Projects/README.md does not make up for
    // a missing "Projects" in the folder set, and an extra empty folder counts as user data.
    const std::vector<Case> cases = {
        {"empty", {}, {}, true},
        {"starter content", starterFiles(), starterFolders(), true},
        {"only the welcome file", welcomeOnly, {}, false},
        {"only the welcome file and Projects", welcomeOnly, starterFolders(), false},
        {"only Projects with its README", readmeOnly, starterFolders(), false},
        {"one byte changed", changedByte, starterFolders(), false},
        {"a final LF added", withFinalLf, starterFolders(), false},
        {"one extra file", extraFile, starterFolders(), false},
        {"one extra empty folder", starterFiles(), {"Projects", "Projects/app"}, false},
        {"starter files without the Projects folder", starterFiles(), {}, false},
        {"only the Projects folder", {}, starterFolders(), false},
        {"README moved", movedReadme, starterFolders(), false},
        {"an empty file alone", {{"x", {}}}, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopBackingRootClassifier::isClean(c.files, c.folders), c.clean) << c.name;
    }
}

}  // namespace
}  // namespace orvel::sync_model
