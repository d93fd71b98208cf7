/*
 * Turns sets of permission facts into a report and checks its four rows, which keep a fixed order:
 * drive extension, background sync, drive mount, old app copies. Most tests start from facts in
 * which everything is fine, change one input and read back the row it affects, so a failure points
 * to one rule. The fixture installs a main bundle for the duration of each test, because the row
 * texts contain the product name. The last tests cover the values beneath the rows: symbols,
 * spoken labels, button titles, login item status numbers and settings links.
 */
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Permissions/PermissionsReport.hpp"
#include "OrvelSyncModel/Permissions/SettingsDeepLink.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"

namespace orvel::sync_model {
namespace {

// The checklist reads the product name from an installed "Info.json" whose
// display name is "Quillbank".
class PermissionChecklist : public ::testing::Test {
protected:
    using Fix = PermissionRow::Fix;
    using Fact = FileProviderDomainFact;
    using Approval = LoginItemApproval;
    using State = PermissionState;

    // The stream is a temporary, so it is closed and flushed at the end of its statement, before
    // fromDirectory reads the folder. The two names differ on purpose: texts saying "Quillbank"
    // prove that the display name wins over CFBundleName.
    static platform::bundle::BundleInfo infoFromFile(const testing::TempDirectory& directory) {
        std::ofstream(directory / "Info.json") << R"({"CFBundleDisplayName": "Quillbank", "CFBundleName": "Orvel"})";
        return platform::bundle::BundleInfo::fromDirectory(directory.path());
    }

    // Baseline in which every row is satisfied. The values are positional: signed in, drive
    // extension fact, login item approval, drive folder found, leftover bundles. Tests that change
    // one field rely on the others causing no attention.
    static PermissionFacts bestFacts() {
        return PermissionFacts{true, Fact::registered(), Approval::enabled(), true, {}};
    }

    // Returns a copy, since the report is local to this call. The size check is not fatal because
    // fatal assertions need a void function; at() still throws on a bad index instead of reading
    // past the end.
    static PermissionRow rowOf(const PermissionFacts& facts, std::size_t index) {
        const auto report = PermissionsReport::from(facts);
        EXPECT_EQ(report.rows.size(), 4U);
        return report.rows.at(index);
    }

    // Must be declared before the bundle below, whose initializer writes into this folder. Members
    // are destroyed in reverse order, so the folder also outlives the bundle.
    testing::TempDirectory bundleDirectory;
    platform::bundle::ScopedMainBundle bundle{infoFromFile(bundleDirectory)};
};

TEST_F(PermissionChecklist, BestFactsGiveFourSatisfiedRowsInOrder) {
    const auto report = PermissionsReport::from(bestFacts());
    const std::vector<PermissionRow> expected = {
        {"fileProvider", "Drive extension", State::satisfied("The Quillbank drive is registered with macOS."),
         Fix::none()},
        {"loginItem", "Background sync", State::satisfied("The sync agent is allowed to run in the background."),
         Fix::none()},
        {"driveMount", "Drive in Finder", State::satisfied("The Quillbank drive folder is mounted in Finder."),
         Fix::none()},
        {"staleBundles", "Old app copies", State::satisfied("No leftover Quillbank copies in /Applications."),
         Fix::none()},
    };
    // Comparing whole vectors fixes the order and number of rows as well as their contents. Other
    // tests address rows by index and depend on this order.
    EXPECT_EQ(report.rows, expected);
    EXPECT_FALSE(report.needsAttention());
    for (const auto& row : report.rows) {
        EXPECT_EQ(row.symbolName(), "checkmark.circle.fill") << row.id;
        EXPECT_FALSE(row.actionTitle().has_value()) << row.id;
    }
}

TEST_F(PermissionChecklist, DriveExtensionRow) {
    struct Case {
        Fact fact;
        bool signedIn;
        State state;
        Fix fix;
    };
    // Sign-in matters only for notRegistered here: signed in, the row waits for macOS and offers
    // the settings button; signed out, it just says that sign-in comes first. An empty query error
    // is still placed between the parentheses, giving "()". The \xE2\x80\x94 bytes are a UTF-8
    // dash, and the blank after them ends the last hex escape.
    const std::vector<Case> cases = {
        {Fact::registered(), true, State::satisfied("The Quillbank drive is registered with macOS."), Fix::none()},
        {Fact::registered(), false, State::satisfied("The Quillbank drive is registered with macOS."), Fix::none()},
        {Fact::notRegistered(), true,
         State::pending("Waiting for macOS to accept the drive registration. If this never completes, enable the "
                        "Quillbank extension in System Settings."),
         Fix::openExtensionsSettings()},
        {Fact::notRegistered(), false, State::pending("Registers after you sign in."), Fix::none()},
        {Fact::unavailable(), true,
         State::pending("No signed app bundle \xE2\x80\x94 the Finder drive is off in this build."), Fix::none()},
        {Fact::unavailable(), false,
         State::pending("No signed app bundle \xE2\x80\x94 the Finder drive is off in this build."), Fix::none()},
        {Fact::queryFailed("The operation couldn't be completed."), true,
         State::actionNeeded("macOS couldn't list File Provider domains (The operation couldn't be completed.). The "
                             "Quillbank extension may be disabled \xE2\x80\x94 enable it in System Settings."),
         Fix::openExtensionsSettings()},
        {Fact::queryFailed(""), false,
         State::actionNeeded("macOS couldn't list File Provider domains (). The Quillbank extension may be disabled "
                             "\xE2\x80\x94 enable it in System Settings."),
         Fix::openExtensionsSettings()},
        {Fact::lastAttemptFailed("The drive could not be added"), true,
         State::actionNeeded("Drive registration failed: The drive could not be added. Enable the Quillbank "
                             "extension in System Settings, then Refresh."),
         Fix::openExtensionsSettings()},
        {Fact::lastAttemptFailed("x"), false,
         State::actionNeeded("Drive registration failed: x. Enable the Quillbank extension in System Settings, then "
                             "Refresh."),
         Fix::openExtensionsSettings()},
    };
    for (const auto& c : cases) {
        // Fresh facts for each case, so no change carries over from the previous row.
        auto facts = bestFacts();
        facts.fileProvider = c.fact;
        facts.isSignedIn = c.signedIn;
        const auto row = rowOf(facts, 0);
        EXPECT_EQ(row.id, "fileProvider");
        EXPECT_EQ(row.title, "Drive extension");
        EXPECT_EQ(row.state, c.state) << c.state.detail();
        EXPECT_EQ(row.fix, c.fix) << c.state.detail();
    }
}

TEST_F(PermissionChecklist, BackgroundSyncRow) {
    struct Case {
        Approval approval;
        bool signedIn;
        State state;
        Fix fix;
    };
    // A std::string rather than a literal, so that the + in the cases below concatenates text.
    const std::string unknownTail = "). Check Login Items to confirm Quillbank is allowed.";
    // Sign-in changes the wording only for notInstalled; the two notRegistered cases expect
    // identical results. Unrecognized statuses show their number in decimal with its sign, so
    // INT64_MIN must come out as -9223372036854775808 without being narrowed or negated on the
    // way.
    const std::vector<Case> cases = {
        {Approval::notInstalled(), true,
         State::pending("The sync agent isn't installed yet \xE2\x80\x94 it installs automatically after sign-in."),
         Fix::none()},
        {Approval::notInstalled(), false, State::pending("Installs after you sign in."), Fix::none()},
        {Approval::notRegistered(), true,
         State::pending("The sync agent is installed but macOS hasn't registered it yet. If this persists, check "
                        "Login Items."),
         Fix::openLoginItemsSettings()},
        {Approval::notRegistered(), false,
         State::pending("The sync agent is installed but macOS hasn't registered it yet. If this persists, check "
                        "Login Items."),
         Fix::openLoginItemsSettings()},
        {Approval::enabled(), false, State::satisfied("The sync agent is allowed to run in the background."),
         Fix::none()},
        {Approval::requiresApproval(), true,
         State::actionNeeded("macOS is waiting for you to allow Quillbank in Login Items. Sync stays paused until "
                             "then."),
         Fix::openLoginItemsSettings()},
        {Approval::notFound(), false,
         State::actionNeeded("macOS can't find the sync agent it should be managing. Check Login Items, or re-open "
                             "Quillbank to reinstall it."),
         Fix::openLoginItemsSettings()},
        {Approval::fromSmStatusRawValue(7), true,
         State::actionNeeded("macOS reported an unrecognized Login Items status (7" + unknownTail),
         Fix::openLoginItemsSettings()},
        {Approval::fromSmStatusRawValue(-1), false,
         State::actionNeeded("macOS reported an unrecognized Login Items status (-1" + unknownTail),
         Fix::openLoginItemsSettings()},
        {Approval::fromSmStatusRawValue(INT64_MIN), true,
         State::actionNeeded("macOS reported an unrecognized Login Items status (-9223372036854775808" + unknownTail),
         Fix::openLoginItemsSettings()},
    };
    for (const auto& c : cases) {
        auto facts = bestFacts();
        facts.loginItem = c.approval;
        facts.isSignedIn = c.signedIn;
        const auto row = rowOf(facts, 1);
        EXPECT_EQ(row.id, "loginItem");
        EXPECT_EQ(row.title, "Background sync");
        EXPECT_EQ(row.state, c.state) << c.state.detail();
        EXPECT_EQ(row.fix, c.fix) << c.state.detail();
    }
}

// The conditions form a chain in which the first match decides: folder found, then signed out,
// then registered, then everything else. For example, found together with signed out and a failed
// query still gives the mounted text, and signed out with a registered drive asks for sign-in, not
// for patience with macOS.
TEST_F(PermissionChecklist, DriveInFinderRowTestsItsConditionsInOrder) {
    struct Case {
        const char* name;
        bool found;
        bool signedIn;
        Fact fact;
        State state;
        Fix fix;
    };
    const State mounted = State::satisfied("The Quillbank drive folder is mounted in Finder.");
    const State afterSignIn = State::pending("Appears in Finder after you sign in.");
    const State waitingForMount =
        State::pending("Registered \xE2\x80\x94 waiting for macOS to mount the drive folder. If it never appears, "
                       "enable the Quillbank extension in System Settings.");
    const State onceRegistered = State::pending("Appears once the drive extension is registered.");
    // Only the signed-in, registered but unmounted case carries a fix. The failure cases offer
    // none in this row, because the drive extension row already has the settings button for them.
    const std::vector<Case> cases = {
        {"found wins over everything", true, false, Fact::queryFailed("e"), mounted, Fix::none()},
        {"found, signed in", true, true, Fact::registered(), mounted, Fix::none()},
        {"signed out, registered", false, false, Fact::registered(), afterSignIn, Fix::none()},
        {"signed out, not registered", false, false, Fact::notRegistered(), afterSignIn, Fix::none()},
        {"signed in, registered", false, true, Fact::registered(), waitingForMount, Fix::openExtensionsSettings()},
        {"signed in, not registered", false, true, Fact::notRegistered(), onceRegistered, Fix::none()},
        {"signed in, unavailable", false, true, Fact::unavailable(), onceRegistered, Fix::none()},
        {"signed in, query failed", false, true, Fact::queryFailed("e"), onceRegistered, Fix::none()},
        {"signed in, last attempt failed", false, true, Fact::lastAttemptFailed("e"), onceRegistered, Fix::none()},
    };
    for (const auto& c : cases) {
        // Built in full rather than from the baseline, since three of the five facts vary. Login
        // item and leftover bundles stay at their good values.
        const PermissionFacts facts{c.signedIn, c.fact, Approval::enabled(), c.found, {}};
        const auto row = rowOf(facts, 2);
        EXPECT_EQ(row.id, "driveMount") << c.name;
        EXPECT_EQ(row.title, "Drive in Finder") << c.name;
        EXPECT_EQ(row.state, c.state) << c.name;
        EXPECT_EQ(row.fix, c.fix) << c.name;
    }
}

TEST_F(PermissionChecklist, OldAppCopiesRowCountsAndNamesTheBundles) {
    struct Case {
        std::vector<std::string> bundles;
        State state;
    };
    const std::string tail =
        "). macOS can launch an outdated drive extension from these \xE2\x80\x94 move them to the Trash.";
    // One bundle reads "1 leftover copy", two or more read "copies". Names are the last path
    // component in input order, not sorted: b.app.old stays ahead of a.app.old. A trailing
    // separator is dropped first, so "/Applications/Quillbank.app.old/" is shown as
    // Quillbank.app.old, and a bare name such as c.app.old is shown as it is.
    const std::vector<Case> cases = {
        {{}, State::satisfied("No leftover Quillbank copies in /Applications.")},
        {{"/Applications/Quillbank.app.old"},
         State::actionNeeded("Found 1 leftover copy (Quillbank.app.old" + tail)},
        {{"/Applications/Orvel.app.old 2", "/Applications/Quillbank.app.old/"},
         State::actionNeeded("Found 2 leftover copies (Orvel.app.old 2, Quillbank.app.old" + tail)},
        {{"/Applications/b.app.old", "/Applications/a.app.old", "c.app.old"},
         State::actionNeeded("Found 3 leftover copies (b.app.old, a.app.old, c.app.old" + tail)},
    };
    for (const auto& c : cases) {
        auto facts = bestFacts();
        facts.staleBundles = c.bundles;
        // The report is kept in a local because the row below is a reference into it, and because
        // needsAttention is checked on the same report.
        const auto report = PermissionsReport::from(facts);
        const auto& row = report.rows.at(3);
        EXPECT_EQ(row.id, "staleBundles");
        EXPECT_EQ(row.title, "Old app copies");
        EXPECT_EQ(row.state, c.state) << c.state.detail();
        EXPECT_EQ(row.fix, c.bundles.empty() ? Fix::none() : Fix::moveStaleBundlesToTrash(c.bundles))
            << "the fix carries the full paths unchanged";
        // The other three rows are satisfied by the baseline, so the overall flag here depends on
        // the leftover bundles alone.
        EXPECT_EQ(report.needsAttention(), !c.bundles.empty());
    }
}

TEST_F(PermissionChecklist, NeedsAttentionOnlyForActionNeeded) {
    // The state before first sign-in: nothing registered, installed or mounted. Three rows are
    // pending, yet the report must stay quiet, since signing in is what moves them on.
    const PermissionFacts signedOut{false, Fact::notRegistered(), Approval::notInstalled(), false, {}};
    const auto report = PermissionsReport::from(signedOut);
    EXPECT_EQ(report.rows.at(0).state, State::pending("Registers after you sign in."));
    EXPECT_EQ(report.rows.at(0).fix, Fix::none());
    EXPECT_EQ(report.rows.at(1).state, State::pending("Installs after you sign in."));
    EXPECT_EQ(report.rows.at(2).state, State::pending("Appears in Finder after you sign in."));
    EXPECT_FALSE(report.needsAttention()) << "pending rows do not need attention";

    auto facts = bestFacts();
    // A single row needing action is enough to raise the flag for the whole report.
    facts.loginItem = Approval::requiresApproval();
    EXPECT_TRUE(PermissionsReport::from(facts).needsAttention());
}

TEST_F(PermissionChecklist, ProductNameFollowsTheBundle) {
    {
        // An empty bundle description replaces the fixture's bundle within this block, and the
        // product name falls back to "Orvel".
        const platform::bundle::ScopedMainBundle bare{platform::bundle::BundleInfo{}};
        EXPECT_EQ(rowOf(bestFacts(), 0).state.detail(), "The Orvel drive is registered with macOS.");
    }
    // The inner scope has ended, so the fixture's bundle is back in force. The changed text also
    // shows that the name is looked up for each report and not remembered from the first one.
    EXPECT_EQ(rowOf(bestFacts(), 0).state.detail(), "The Quillbank drive is registered with macOS.");
}

TEST_F(PermissionChecklist, StatesFixesAndAccessibilityLabels) {
    struct StateCase {
        State state;
        const char* symbol;
        const char* spoken;
    };
    const std::vector<StateCase> states = {
        {State::satisfied("s"), "checkmark.circle.fill", "granted"},
        {State::pending("p"), "hourglass.circle", "waiting"},
        {State::actionNeeded("a"), "exclamationmark.triangle.fill", "needs your attention"},
    };
    // The symbol and spoken word depend on the kind of state, and the row passes the symbol
    // through. The label joins title, spoken word and detail, so the first case reads "Title:
    // granted. s".
    for (const auto& c : states) {
        EXPECT_EQ(c.state.symbolName(), c.symbol);
        EXPECT_EQ(c.state.spokenState(), c.spoken);
        const PermissionRow row{"id", "Title", c.state, Fix::none()};
        EXPECT_EQ(row.symbolName(), c.symbol);
        EXPECT_EQ(row.accessibilityLabel(), std::string("Title: ") + c.spoken + ". " + c.state.detail());
    }

    const auto first = rowOf(bestFacts(), 0);
    EXPECT_EQ(first.accessibilityLabel(), "Drive extension: granted. The Quillbank drive is registered with macOS.");

    struct FixCase {
        Fix fix;
        std::optional<std::string> title;
    };
    // Button titles come from the fix alone. The rows built below all use a pending state, and the
    // title still changes with the fix; no fix means no title, which is distinct from an empty
    // one.
    const std::vector<FixCase> fixes = {
        {Fix::none(), std::nullopt},
        {Fix::openExtensionsSettings(), "Open Settings"},
        {Fix::openLoginItemsSettings(), "Open Login Items"},
        {Fix::moveStaleBundlesToTrash({"/Applications/Quillbank.app.old"}), "Move to Trash"},
    };
    for (const auto& c : fixes) {
        const PermissionRow row{"id", "Title", State::pending("p"), c.fix};
        // Fatal, so that a missing title ends the test here and the optional below is not
        // dereferenced while empty.
        ASSERT_EQ(row.actionTitle().has_value(), c.title.has_value());
        if (c.title) {
            EXPECT_EQ(std::string(*row.actionTitle()), *c.title);
        }
    }
}

TEST_F(PermissionChecklist, LoginItemApprovalFromStatusRawValues) {
    struct Case {
        std::int64_t raw;
        Approval approval;
    };
    // Numbers 0 to 3 map to named approvals. Anything else tried here, including negatives and the
    // largest 64-bit value, becomes unknown and keeps its number: 4 is the first value past the
    // named range.
    const std::vector<Case> cases = {
        {0, Approval::notRegistered()}, {1, Approval::enabled()},     {2, Approval::requiresApproval()},
        {3, Approval::notFound()},      {4, Approval::unknown(4)},    {7, Approval::unknown(7)},
        {-1, Approval::unknown(-1)},    {INT64_MAX, Approval::unknown(INT64_MAX)},
    };
    for (const auto& c : cases) EXPECT_EQ(Approval::fromSmStatusRawValue(c.raw), c.approval) << c.raw;
    // Equality includes the carried number, so two unknown approvals are equal only when their
    // numbers match. The table above relies on this to notice a lost or altered value.
    EXPECT_NE(Approval::unknown(7), Approval::unknown(-1));
    EXPECT_EQ(Approval::fromSmStatusRawValue(-1).rawValue(), -1);
}

TEST_F(PermissionChecklist, SettingsDeepLinks) {
    const auto login = SettingsDeepLink::loginItemsPane;
    const auto extensions = SettingsDeepLink::extensionsPane;
    EXPECT_EQ(login, "x-apple.systempreferences:com.apple.LoginItems-Settings.extension");
    EXPECT_EQ(extensions, "x-apple.systempreferences:com.apple.ExtensionsPreferences");
    using Links = std::vector<std::string_view>;
    // The argument only changes the order of the same two links. The switch lies between 14 and
    // 15: up to 14 the extensions pane comes first, from 15 the login items pane does. Zero falls
    // on the lower side.
    EXPECT_EQ(SettingsDeepLink::extensionSettingsCandidates(14), (Links{extensions, login}));
    EXPECT_EQ(SettingsDeepLink::extensionSettingsCandidates(0), (Links{extensions, login}));
    EXPECT_EQ(SettingsDeepLink::extensionSettingsCandidates(15), (Links{login, extensions}));
    EXPECT_EQ(SettingsDeepLink::extensionSettingsCandidates(26), (Links{login, extensions}));
    // The login items list takes no version and holds one link, with the extensions pane left out.
    EXPECT_EQ(SettingsDeepLink::loginItemsSettingsCandidates(), (Links{login}));
}

}  // namespace
}  // namespace orvel::sync_model
