#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelMenuBar/PermissionsView/PermissionFactsProbe.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Permissions/SettingsDeepLink.hpp"
#include "Platform/ServiceManagement/ScriptedServiceManagement.hpp"
#include "Platform/Workspace/RecordingDesktopWorkspace.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace permission_facts_probe_tests {

namespace fs = std::filesystem;
using orvel::orvel_menu_bar::applyPermissionFix;
using orvel::orvel_menu_bar::collectPermissionFacts;
using orvel::orvel_menu_bar::openFirstOpenableURL;
using orvel::orvel_menu_bar::PermissionFixEnvironment;
using orvel::orvel_menu_bar::PermissionProbeEnvironment;
using orvel::platform::service_management::LoginItemStatusRawValue;
using orvel::platform::service_management::ScriptedServiceManagement;
using orvel::platform::system::Environment;
using orvel::platform::workspace::RecordingDesktopWorkspace;
using orvel::sync_model::DomainRegistrationJournal;
using orvel::sync_model::FileProviderDomainFact;
using orvel::sync_model::LoginItemApproval;
using orvel::sync_model::PermissionRow;
using orvel::sync_model::SettingsDeepLink;
using orvel::test_support::TemporaryRoots;
using Outcome = DomainRegistrationJournal::Outcome;

// The identifier the probe must find in the domain list. The match is on the whole string: a
// listed "com.vorne.orvel.drive.old" still counts as missing.
constexpr const char* driveDomain = "com.vorne.orvel.drive";

// A probe over temporary roots whose drive host lists `identifiers` (or
// throws what `failure` holds) and counts the times it is asked.
class PermissionFactsProbeTest : public ::testing::Test {
protected:
    // Builds the probe's inputs from the fixture's current fields. Tests change the fields first
    // and call this anew for each collection. The two lambdas capture the fixture, so they read
    // identifiers, failure and lastOutcome when the probe calls them.
    PermissionProbeEnvironment environment() {
        return PermissionProbeEnvironment{
            roots.roots(),
            appGroupId,
            processEnvironment,
            [this]() -> std::set<std::string> {
                // Counted before the failure is raised, so a query that throws is still a query:
                // the failing cases below expect 1, not 0.
                ++domainQueries;
                if (failure) failure();
                return identifiers;
            },
            [this] { return lastOutcome; },
            serviceManagement,
        };
    }

    fs::path plist() const { return roots.home() / "Library/LaunchAgents/com.vorne.orvel.daemon.plist"; }

    TemporaryRoots roots{"permission-probe"};
    // Set by default, so a test that says nothing about the group runs with one. The drive domain
    // test overrides it for each case.
    std::optional<std::string> appGroupId = "TEAM123456.com.vorne.orvel";
    Environment processEnvironment;
    std::set<std::string> identifiers;
    // Empty means the domain list succeeds. Otherwise it is called in place of an answer and is
    // expected to throw; if it returned, the identifiers would be handed over as usual.
    std::function<void()> failure;
    std::optional<Outcome> lastOutcome;
    int domainQueries = 0;
    std::shared_ptr<ScriptedServiceManagement> serviceManagement = std::make_shared<ScriptedServiceManagement>();
};

// Signed in needs a file that can be read as text and a token that isn't empty. The other cases
// must give false rather than an error, even when a folder stands at the file's path.
TEST_F(PermissionFactsProbeTest, SignedInComesFromTheCredentialsFileAndAnUnreadableOneIsSignedOut) {
    const auto credentials = roots.home() / "Library/Application Support/Quillbank/coordinator.env";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        bool asFolder;
        bool signedIn;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, false},
        {"token and address",
         "ORVEL_COORDINATOR_URL=https://coordinator.example.com\nORVEL_COORDINATOR_TOKEN=tok-1\n", false, true},
        {"empty token", "ORVEL_COORDINATOR_URL=https://coordinator.example.com\nORVEL_COORDINATOR_TOKEN=\n", false,
         false},
        {"not UTF-8", std::string("ORVEL_COORDINATOR_URL=https://c.example\nORVEL_COORDINATOR_TOKEN=\xff\xfe\n"),
         false, false},
        {"a folder in its place", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        // Clears the file or folder of the previous case, since the cases share one path. Passing
        // the error_code keeps a failed removal from throwing.
        fs::remove_all(credentials, ignored);
        if (c.text) TemporaryRoots::write(credentials, *c.text);
        if (c.asFolder) fs::create_directories(credentials);
        EXPECT_EQ(collectPermissionFacts(environment()).isSignedIn, c.signedIn) << c.name;
    }
}

// The sources have a fixed precedence. Without a group or a team the fact is unavailable and the
// list isn't asked. A failing list gives queryFailed, whatever the last attempt was. A listed
// domain is registered, even after a failed attempt. Only when the domain is missing does the last
// outcome matter, and then only a failure changes the answer.
TEST_F(PermissionFactsProbeTest, TheDriveDomainFactFollowsTheDomainListThenTheLastRegistrationAttempt) {
    struct Case {
        const char* name;
        std::optional<std::string> group;
        std::optional<std::string> teamVariable;  // ORVEL_TEAMID; none: unset
        std::set<std::string> listed;
        std::function<void()> failure;
        std::optional<Outcome> last;
        FileProviderDomainFact expected;
        // How often the domain list may be asked. Zero shows that the probe gave up before the
        // query, not that it asked and ignored the answer.
        int queries;
    };
    const std::string group = "TEAM123456.com.vorne.orvel";
    // The drive domain is listed in both unavailable cases, so an answer taken from the list would
    // show up as registered. An empty team variable counts like an unset one, while a team without
    // a group is enough for the query. The last case throws an int, which has no what() to quote,
    // so the message falls back to "unknown error".
    const Case cases[] = {
        {"no group, no team", std::nullopt, std::nullopt, {driveDomain}, {}, std::nullopt,
         FileProviderDomainFact::unavailable(), 0},
        {"no group, empty team", std::nullopt, "", {driveDomain}, {}, std::nullopt,
         FileProviderDomainFact::unavailable(), 0},
        {"team only, listed", std::nullopt, "TEAM123456", {"other", driveDomain}, {}, std::nullopt,
         FileProviderDomainFact::registered(), 1},
        {"listed despite a failed attempt", group, std::nullopt, {driveDomain}, {}, Outcome::failed("old failure"),
         FileProviderDomainFact::registered(), 1},
        {"missing after a failed attempt", group, std::nullopt, {"com.vorne.orvel.drive.old"}, {},
         Outcome::failed("The domain could not be added: permission denied"),
         FileProviderDomainFact::lastAttemptFailed("The domain could not be added: permission denied"), 1},
        {"missing after a success", group, std::nullopt, {}, {}, Outcome::succeeded(),
         FileProviderDomainFact::notRegistered(), 1},
        {"missing after a skipped attempt", group, std::nullopt, {}, {}, Outcome::skippedSignedOut(),
         FileProviderDomainFact::notRegistered(), 1},
        {"missing, nothing attempted", group, std::nullopt, {}, {}, std::nullopt,
         FileProviderDomainFact::notRegistered(), 1},
        {"domain list fails", group, std::nullopt, {driveDomain},
         [] { throw std::runtime_error("the drive host is not running"); }, Outcome::failed("ignored"),
         FileProviderDomainFact::queryFailed("the drive host is not running"), 1},
        {"domain list fails with something else", group, std::nullopt, {}, [] { throw 7; }, std::nullopt,
         FileProviderDomainFact::queryFailed("unknown error"), 1},
    };
    for (const auto& c : cases) {
        appGroupId = c.group;
        // An unset variable and an empty one are different cases, so the variable is left out
        // altogether when the case has no value for it.
        processEnvironment = c.teamVariable ? Environment{{"ORVEL_TEAMID", *c.teamVariable}} : Environment{};
        identifiers = c.listed;
        failure = c.failure;
        lastOutcome = c.last;
        // The counter belongs to the fixture and would otherwise add up over the cases.
        domainQueries = 0;
        const auto facts = collectPermissionFacts(environment());
        // The kind of fact and its message are compared separately, so a failure tells a wrong
        // classification from a wrong text.
        EXPECT_EQ(facts.fileProvider.factCase(), c.expected.factCase()) << c.name;
        EXPECT_EQ(facts.fileProvider.message(), c.expected.message()) << c.name;
        EXPECT_EQ(domainQueries, c.queries) << c.name;
    }
}

// The agent file decides first: while it is absent, the answer is notInstalled and the query list
// stays empty.
TEST_F(PermissionFactsProbeTest, WithoutTheAgentFileTheLoginItemIsNotInstalledAndTheSystemIsNotAsked) {
    EXPECT_EQ(collectPermissionFacts(environment()).loginItem, LoginItemApproval::notInstalled());
    EXPECT_TRUE(serviceManagement->queries().empty());

    // A dangling link is no file either.
    fs::create_directories(plist().parent_path());
    fs::create_symlink(roots.folder() / "nowhere.plist", plist());
    EXPECT_EQ(collectPermissionFacts(environment()).loginItem, LoginItemApproval::notInstalled());
    EXPECT_TRUE(serviceManagement->queries().empty());
}

// Known raw values map to their named approval; other numbers are kept inside unknown, so 42 comes
// out as unknown(42).
TEST_F(PermissionFactsProbeTest, TheAgentFileStatusIsMappedFromTheServiceManagementsRawValue) {
    // The file has to exist, or the probe would answer notInstalled without asking for the status.
    // Its content is only a placeholder.
    TemporaryRoots::write(plist(), "<plist/>");
    const struct {
        std::int64_t raw;
        LoginItemApproval expected;
    } cases[] = {
        {LoginItemStatusRawValue::notRegistered, LoginItemApproval::notRegistered()},
        {LoginItemStatusRawValue::enabled, LoginItemApproval::enabled()},
        {LoginItemStatusRawValue::requiresApproval, LoginItemApproval::requiresApproval()},
        {LoginItemStatusRawValue::notFound, LoginItemApproval::notFound()},
        {LoginItemStatusRawValue::unrecognized, LoginItemApproval::unknown(-1)},
        {42, LoginItemApproval::unknown(42)},
    };
    for (const auto& c : cases) {
        serviceManagement->setLegacyLoginItemStatus(plist(), c.raw);
        EXPECT_EQ(collectPermissionFacts(environment()).loginItem, c.expected) << c.raw;
    }
    // Six cases must leave six queries, each for the agent file's path. The parentheses matter:
    // they build a vector of that many copies, where braces could be read as a list of elements.
    EXPECT_EQ(serviceManagement->queries(), std::vector<fs::path>(std::size(cases), plist()));
}

// A mount is recognised by the product's name in a folder's name, as long as the folder isn't
// hidden. The name is taken from Brand, so the cases follow it if it changes.
TEST_F(PermissionFactsProbeTest, TheDriveMountIsFoundAmongTheVisibleCloudStorageFolders) {
    const auto product = orvel::sync_model::Brand::productName();
    const auto cloudStorage = roots.home() / "Library/CloudStorage";
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        bool found;
    };
    // The hidden case contains the product's name too and differs by its leading dot, so a search
    // for the name alone would wrongly find it.
    const Case cases[] = {
        {"no folder", {}, false},
        {"another provider only", {"GoogleDrive-ada@example.com", "Dropbox"}, false},
        {"the drive", {"Dropbox", product + "-Personal"}, true},
        {"the drive hidden", {".x-" + product, "Dropbox"}, false},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove_all(cloudStorage, ignored);
        // Creating a provider's folder also creates the CloudStorage folder above it. With an
        // empty list neither exists, so the first case covers a missing parent as well.
        for (const auto& folder : c.folders) fs::create_directories(cloudStorage / folder);
        EXPECT_EQ(collectPermissionFacts(environment()).driveMountFound, c.found) << c.name;
    }
}

// Of five bundles two are stale. "Orvel.app" has no old suffix, ".Orvel.app.old" is hidden and
// "Notes.app" is another program.
TEST_F(PermissionFactsProbeTest, StaleCopiesAreTheFullPathsOfVisibleOldBundlesInApplications) {
    const auto applications = roots.systemRoot() / "Applications";
    for (const auto* name : {"Orvel.app", "Quillbank.app.old-2", "Orvel.app.old", ".Orvel.app.old", "Notes.app"}) {
        fs::create_directories(applications / name);
    }
    // The file system promises no order for a directory's entries, yet the expected list is fixed:
    // the result has to come back sorted by path, with "Orvel.app.old" before
    // "Quillbank.app.old-2" although it was created later.
    EXPECT_EQ(collectPermissionFacts(environment()).staleBundles,
              (std::vector<std::string>{(applications / "Orvel.app.old").string(),
                                        (applications / "Quillbank.app.old-2").string()}));
}

// Listing a plain file fails, and so does following a link that points to itself. Both have to end
// as empty facts, without an exception leaving the probe.
TEST_F(PermissionFactsProbeTest, FoldersThatCannotBeListedCountAsNoMountAndNoCopies) {
    const auto cloudStorage = roots.home() / "Library/CloudStorage";
    const auto applications = roots.systemRoot() / "Applications";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a file in its place", [](const fs::path& folder) { TemporaryRoots::write(folder, "x"); }},
        {"a link to itself", [](const fs::path& folder) {
             fs::create_directories(folder.parent_path());
             // The link's target is its own path, so resolving it never reaches a folder and the
             // system reports an error.
             fs::create_symlink(folder, folder);
         }},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        // Removes what the last case put there. For a link this takes away the link itself and
        // doesn't follow it.
        fs::remove_all(cloudStorage, ignored);
        fs::remove_all(applications, ignored);
        c.make(cloudStorage);
        c.make(applications);
        const auto facts = collectPermissionFacts(environment());
        EXPECT_FALSE(facts.driveMountFound) << c.name;
        EXPECT_TRUE(facts.staleBundles.empty()) << c.name;
    }
}

TEST_F(PermissionFactsProbeTest, UnreadableFoldersCountAsNoMountAndNoCopies) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads folders whatever their permissions";
    const auto cloudStorage = roots.home() / "Library/CloudStorage";
    const auto applications = roots.systemRoot() / "Applications";
    // Both folders hold an entry that would count if it could be read, so the empty facts come
    // from the permissions and not from empty folders.
    fs::create_directories(cloudStorage / (orvel::sync_model::Brand::productName() + "-Personal"));
    fs::create_directories(applications / "Orvel.app.old");
    // The permissions are dropped only after the entries exist, because nothing could be created
    // inside afterwards.
    fs::permissions(cloudStorage, fs::perms::none);
    fs::permissions(applications, fs::perms::none);
    const auto facts = collectPermissionFacts(environment());
    EXPECT_FALSE(facts.driveMountFound);
    EXPECT_TRUE(facts.staleBundles.empty());
}

class PermissionFixTest : public ::testing::Test {
protected:
    // Hands over the recorders the fixture holds at the time of the call. A test that replaces
    // them has to do so before calling this, or the fix would act on the old ones.
    PermissionFixEnvironment environment(int majorOSVersion) {
        return PermissionFixEnvironment{desktop, serviceManagement, majorOSVersion};
    }

    std::shared_ptr<RecordingDesktopWorkspace> desktop = std::make_shared<RecordingDesktopWorkspace>();
    std::shared_ptr<ScriptedServiceManagement> serviceManagement = std::make_shared<ScriptedServiceManagement>();
};

// Each row names the fix, the system's major version and whether the desktop complies, and then
// the complete record expected. Fields left empty are checks as well: a fix must not touch the
// channels it has no use for.
TEST_F(PermissionFixTest, EachFixActsThroughTheDesktopOrTheServiceManagement) {
    const std::string extensions(SettingsDeepLink::extensionsPane);
    const std::string loginItems(SettingsDeepLink::loginItemsPane);
    struct Case {
        const char* name;
        PermissionRow::Fix fix;
        int major;
        // Applies to opening and to trashing alike.
        bool opens;
        std::vector<std::string> opened;
        std::vector<std::vector<fs::path>> trashed;
        int settingsOpenings;
    };
    // Version 14 tries the extensions pane first, versions 15 and 26 the login items pane. When
    // the desktop accepts, only the first address is recorded; when it refuses, both appear in the
    // order tried. The trash case expects a single request holding both paths, recorded even
    // though the desktop reports failure.
    const Case cases[] = {
        {"none", PermissionRow::Fix::none(), 15, true, {}, {}, 0},
        {"extensions before 15", PermissionRow::Fix::openExtensionsSettings(), 14, true, {extensions}, {}, 0},
        {"extensions on 15", PermissionRow::Fix::openExtensionsSettings(), 15, true, {loginItems}, {}, 0},
        {"extensions, nothing opens", PermissionRow::Fix::openExtensionsSettings(), 14, false,
         {extensions, loginItems}, {}, 0},
        {"extensions on 26, nothing opens", PermissionRow::Fix::openExtensionsSettings(), 26, false,
         {loginItems, extensions}, {}, 0},
        {"login items", PermissionRow::Fix::openLoginItemsSettings(), 15, true, {}, {}, 1},
        {"trash", PermissionRow::Fix::moveStaleBundlesToTrash({"/Applications/Orvel.app.old", "/Applications/b c.app.old"}),
         15, false, {}, {{"/Applications/Orvel.app.old", "/Applications/b c.app.old"}}, 0},
    };
    for (const auto& c : cases) {
        // The recorders keep everything they were asked, so each case starts with new ones.
        desktop = std::make_shared<RecordingDesktopWorkspace>();
        desktop->setOpenSucceeds(c.opens);
        desktop->setTrashSucceeds(c.opens);
        serviceManagement = std::make_shared<ScriptedServiceManagement>();
        auto fixEnvironment = environment(c.major);
        applyPermissionFix(c.fix, fixEnvironment);
        EXPECT_EQ(desktop->openedURLs(), c.opened) << c.name;
        EXPECT_EQ(desktop->trashed(), c.trashed) << c.name;
        EXPECT_EQ(serviceManagement->loginItemsSettingsOpenings(), c.settingsOpenings) << c.name;
        EXPECT_TRUE(desktop->revealed().empty()) << c.name;
    }
}

// The result tells whether some address opened. Text that isn't a URL never reaches the desktop,
// so it is absent from the record, and addresses after the first success aren't tried.
TEST_F(PermissionFixTest, AnAddressThatIsNoURLIsSkippedAndTheFirstThatOpensEndsTheTries) {
    desktop->setOpenSucceeds(true);
    EXPECT_TRUE(openFirstOpenableURL({"not a url", "x-apple.systempreferences:a", "x-apple.systempreferences:b"},
                                     *desktop));
    EXPECT_EQ(desktop->openedURLs(), std::vector<std::string>{"x-apple.systempreferences:a"});

    auto refusing = std::make_shared<RecordingDesktopWorkspace>();
    refusing->setOpenSucceeds(false);
    // Every attempt is refused here, so the search goes on past the malformed "%zz" to the last
    // address and ends in false. An empty list below gives false too, with nothing to try.
    EXPECT_FALSE(openFirstOpenableURL({"x-apple.systempreferences:a", "%zz", "x-apple.systempreferences:b"},
                                      *refusing));
    EXPECT_EQ(refusing->openedURLs(),
              (std::vector<std::string>{"x-apple.systempreferences:a", "x-apple.systempreferences:b"}));
    EXPECT_FALSE(openFirstOpenableURL({}, *refusing));
}

}  // namespace permission_facts_probe_tests
