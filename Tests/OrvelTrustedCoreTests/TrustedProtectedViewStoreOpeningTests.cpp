/*
 * Opens protected view stores on real directories and compares the resulting error text and the
 * tree left on disk with literals. The first fixture opens a private root inside a temporary tree,
 * directly or through a configuration that can carry limits and a fault injector. The second lays
 * out a root-owned chain and goes through the two production constructors with an injected
 * machine. outcomeOf reduces a construction to "ok" or an error's text, so that a table row can
 * hold its verdict. snapshot records a tree before and after an opening, which is how the tests
 * show that a repeated opening writes nothing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "StoreLockTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_opening_tests {

using test_support::ForkedChild;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;

// The identity text below spells this ID out again and the tests compare identity.json with it
// byte for byte, so the two constants have to change together.
const std::string kCheckout = "checkout-1";
// Canonical form: no whitespace and the keys in the order checkoutId, format, version. The same
// members with version in front are refused below as a noncanonical record.
const std::string kIdentityJson = R"({"checkoutId":"checkout-1","format":"trusted-view-store-v1","version":1})";

// One entry of a tree as a test compares it: kind, mode, size, inode, the
// content of a file and the modification time (a directory whose time is
// unchanged got no new entry).
struct Entry {
    // 'd', 'f' or 'l', and '?' for any other type, such as a FIFO or a socket.
    char kind = '?';
    mode_t mode = 0;
    off_t size = 0;
    // Shows that a file was replaced by a new one even where name, mode and bytes agree.
    ino_t inode = 0;
    std::int64_t modifiedNanoseconds = 0;
    // Stays empty for anything but a regular file.
    std::string content;
    // The defaulted comparison covers every member, so a field added here at once becomes part of
    // what "unchanged" means in the tests.
    friend bool operator==(const Entry&, const Entry&) = default;
};

// Walks the tree with lstat, so a link is recorded as itself and not as its target. The keys are
// paths relative to root in sorted order, and root itself gets no entry: a test that cares about
// the root's own times has to stat it separately.
std::map<std::string, Entry> snapshot(const fs::path& root) {
    std::map<std::string, Entry> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat record {};
        ::lstat(it->path().c_str(), &record);
        Entry entry;
        entry.kind = S_ISDIR(record.st_mode)   ? 'd'
                     : S_ISREG(record.st_mode) ? 'f'
                     : S_ISLNK(record.st_mode) ? 'l'
                                               : '?';
        // Drops the file type, which kind already holds, and keeps the set-ID and sticky bits: a
        // directory's 040700 becomes 0700.
        entry.mode = record.st_mode & 07777;
        entry.size = record.st_size;
        entry.inode = record.st_ino;
        // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become
        // 2000000005.
        entry.modifiedNanoseconds =
            static_cast<std::int64_t>(record.st_mtim.tv_sec) * 1000000000 + record.st_mtim.tv_nsec;
        // Only regular files are read: a directory has no bytes to give, and opening a FIFO for
        // reading would wait for a writer.
        if (entry.kind == 'f') entry.content = test_support::readFile(it->path());
        entries.emplace(it->path().lexically_relative(root).string(), entry);
    }
    return entries;
}

// The slash is added after the map has sorted the bare names, so a literal list to compare with
// must follow the order of the names without it: "leases" first, then "leases/active".
std::vector<std::string> namesOf(const std::map<std::string, Entry>& entries) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries) names.push_back(name + (entry.kind == 'd' ? "/" : ""));
    return names;
}

// The store's identity has mode 0400, which a process other than root cannot open for writing, so
// the mode is widened first. The new text gets 0400 again, since the opening refuses any other
// mode before a test could see its verdict on the content.
void replaceIdentity(const fs::path& root, const std::string& text) {
    ::chmod((root / "identity.json").c_str(), 0600);
    test_support::writeFile(root / "identity.json", text, 0400);
}

// Gives each test an empty private root named "store" in a tree of its own. Whatever else a test
// needs goes beside the root, so that the root holds nothing until a store is opened there.
class ProtectedViewStoreOpeningTest : public ::testing::Test {
protected:
    void SetUp() override { makePrivate(root()); }
    // The mode is set by a second call because the umask takes bits from the one a directory is
    // created with. On a directory that already exists the creation does nothing and just the mode
    // is set.
    static void makePrivate(const fs::path& path) {
        fs::create_directory(path);
        ::chmod(path.c_str(), 0700);
    }
    fs::path root() const { return tree / "store"; }
    // The store lives only inside the lambda, so it is already destroyed when the verdict comes
    // back and successive calls are separate openings.
    std::string open(const std::string& checkoutID = kCheckout) {
        return outcomeOf([&] { Store store(root(), checkoutID); });
    }
    // Uses the limits that a store opened by root and checkout ID alone also reports, so a test
    // going through this differs from open() just in the fields it then changes.
    Store::Configuration configuration(const std::string& checkoutID = kCheckout) const {
        Store::Configuration value;
        value.root = root();
        value.checkoutID = checkoutID;
        value.limits = TrustedViewStoreLimits::canonicalVector();
        return value;
    }

    TempTree tree;
};

TEST_F(ProtectedViewStoreOpeningTest, FirstOpeningCreatesExactlyTheLayoutAndTheSecondChangesNothing) {
    const Store store(root(), kCheckout);
    EXPECT_EQ(store.root(), root());
    EXPECT_EQ(store.checkoutID(), kCheckout);
    EXPECT_EQ(store.limits(), TrustedViewStoreLimits::canonicalVector());
    // The staging directory is the root's sibling: for tree/store it is tree/staging.
    EXPECT_EQ(store.genesisStagingRoot(), std::optional<fs::path>(tree.root() / "staging"));
    EXPECT_TRUE(store.requiresExplicitNodeMetadata());
    EXPECT_EQ(store.authoritativeRootLogicalID(), TrustedAuthorityIdentity::rootLogicalID(kCheckout));
    EXPECT_EQ(store.governedContentAuthorityHandle()->chunksRoot(), root() / "content-chunks-v2");

    const auto first = snapshot(root());
    // Sixteen entries, thirteen directories and three files. Twelve of them lie directly in the
    // root, a number the inventory test further down builds on.
    const std::vector<std::string> expected = {
        "content-chunks-v2/", "content-manifests-v2/", "generations/",          "identity.json",
        "leases/",            "leases/active/",        "leases/ledger.json",    "leases/released/",
        "objects/",           "overlays/",             "routes/",               "store.lock",
        "transactions/",      "transactions/pending/", "views/",                "write-assemblies/",
    };
    EXPECT_EQ(namesOf(first), expected);
    for (const auto& [name, entry] : first) {
        SCOPED_TRACE(name);
        if (entry.kind == 'd') {
            EXPECT_EQ(entry.mode, 0700u);
            // Nothing but the layout: no directory holds a file yet but
            // the lease ledger.
            EXPECT_EQ(std::count_if(first.begin(), first.end(),
                                    [&](const auto& other) {
                                        // Counts direct children only. The parent of
                                        // "leases/ledger.json" is "leases", which gives that
                                        // directory its one file, while "identity.json" has an
                                        // empty parent path and counts for no directory.
                                        return other.second.kind == 'f' &&
                                               fs::path(other.first).parent_path() == fs::path(name);
                                    }),
                      name == "leases" ? 1 : 0);
        }
    }
    // The identity is written once and then read-only, hence 0400; the ledger and the lock file
    // stay writable for their owner.
    EXPECT_EQ(first.at("identity.json").mode, 0400u);
    EXPECT_EQ(first.at("leases/ledger.json").mode, 0600u);
    EXPECT_EQ(first.at("identity.json").content, kIdentityJson);
    EXPECT_EQ(first.at("store.lock").mode, 0600u);
    EXPECT_EQ(first.at("store.lock").size, 0);

    // The snapshot has no entry for the root, so its time is compared by hand. A temporary file
    // created and removed again in the root would leave the entries equal but still move this
    // time.
    struct stat rootBefore {};
    ::lstat(root().c_str(), &rootBefore);
    const Store again(root(), kCheckout);
    // Equality includes inodes and nanosecond times, so even rewriting a file with the same bytes
    // would show here.
    EXPECT_EQ(snapshot(root()), first);
    struct stat rootAfter {};
    ::lstat(root().c_str(), &rootAfter);
    EXPECT_EQ(rootAfter.st_mtim.tv_nsec, rootBefore.st_mtim.tv_nsec);
    EXPECT_EQ(rootAfter.st_mtim.tv_sec, rootBefore.st_mtim.tv_sec);
    EXPECT_EQ(again.governedContentAuthorityHandle()->chunksRoot(), root() / "content-chunks-v2");
}

TEST_F(ProtectedViewStoreOpeningTest, RootLogicalIDBelongsToTheCheckout) {
    // Two roots are needed because a root belongs to one checkout: the identity written for
    // "alpha" would stop "beta" from opening there.
    makePrivate(tree / "other");
    const Store first(root(), "alpha");
    const Store second(tree / "other", "beta");
    EXPECT_NE(first.authoritativeRootLogicalID(), second.authoritativeRootLogicalID());
    // The ID follows from the checkout ID alone; the path of the root has no part in it.
    EXPECT_EQ(first.authoritativeRootLogicalID(), TrustedAuthorityIdentity::rootLogicalID("alpha"));
    EXPECT_EQ(first.authoritativeRootLogicalID().size(), 64u);
}

TEST_F(ProtectedViewStoreOpeningTest, CheckoutIDsOutsideTheNameRulesAreRefusedBeforeAnythingIsWritten) {
    // 125 letters and the three permitted signs make 128, the longest name accepted. The table
    // appends one more letter to get 129 and expects a refusal.
    const std::string longest = std::string(125, 'a') + "._-";
    ASSERT_EQ(longest.size(), 128u);
    struct Case {
        std::string checkoutID;
        std::string expected;
    };
    // "." and ".." consist of a permitted character but name directories, and a slash would add a
    // path component. The last row spells an accented letter as two UTF-8 bytes, to show that
    // letters outside ASCII are refused too.
    const std::vector<Case> cases = {
        {"", "invalidInput(\"checkout id\")"},
        {".", "invalidInput(\"checkout id\")"},
        {"..", "invalidInput(\"checkout id\")"},
        {longest + "b", "invalidInput(\"checkout id\")"},
        {"a/b", "invalidInput(\"checkout id\")"},
        {"a b", "invalidInput(\"checkout id\")"},
        {"caf\xc3\xa9", "invalidInput(\"checkout id\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checkoutID);
        EXPECT_EQ(open(c.checkoutID), c.expected);
        // Still empty means that not even store.lock was made before the ID was judged.
        EXPECT_TRUE(fs::is_empty(root()));
    }
    // 6 + 119 + 3 = 128 characters, with capitals, small letters, digits and all three signs. It
    // has to come after the table, because this opening fills the root that the rows expect to
    // find empty.
    EXPECT_EQ(open("AZaz09" + std::string(119, 'x') + "._-"), "ok");
}

// The first row breaks the ID and a limit together and must be told about the ID, which fixes the
// order. The other rows keep a valid ID, so that the verdict on the limits can be seen.
TEST_F(ProtectedViewStoreOpeningTest, CheckoutIDIsJudgedBeforeTheLimits) {
    TrustedViewStoreLimits tooManyReadBytes = TrustedViewStoreLimits::canonicalVector();
    // Each of the three variants starts from limits that open a store and changes one field, here
    // to one above 536870912, below to one less than it. A refusal can therefore be traced to that
    // field.
    tooManyReadBytes.maximumReadBytes = 536870913;
    TrustedViewStoreLimits tooFewAssemblyBytes = TrustedViewStoreLimits::canonicalVector();
    tooFewAssemblyBytes.maximumWriteAssemblyBytes = 536870911;
    TrustedViewStoreLimits smallerObjects = TrustedViewStoreLimits::canonicalVector();
    smallerObjects.maximumObjectBytes = 536870911;
    struct Case {
        std::string checkoutID;
        TrustedViewStoreLimits limits;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"..", tooManyReadBytes, "invalidInput(\"checkout id\")"},
        {kCheckout, tooManyReadBytes, "invalidInput(\"limits\")"},
        {kCheckout, tooFewAssemblyBytes, "invalidInput(\"limits\")"},
        {kCheckout, smallerObjects, "invalidInput(\"production D3 object limit\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto value = configuration(c.checkoutID);
        value.limits = c.limits;
        EXPECT_EQ(outcomeOf([&] { Store store(value); }), c.expected);
        EXPECT_TRUE(fs::is_empty(root()));
    }
}

// A row also breaks the steps that come after the one it tests. User 501 with a small object limit
// and ".." hears only about the user; as user 0 it hears about the object limit; once that is
// right too, about the checkout ID.
TEST_F(ProtectedViewStoreOpeningTest, ProductionConstructorsRefuseInTheOrderOfTheirSteps) {
    // The system root is left empty: none of these reaches the disk.
    TrustedViewStoreLimits smallerObjects;
    smallerObjects.maximumObjectBytes = 536870911;
    const auto asUser = [&](std::uint32_t user) {
        Store::ProductionMachine machine;
        machine.systemRoot = tree / "system";
        // With the user ID injected, the test runs the same whoever starts it. The lambda copies
        // user, since the machine outlives the call that made it.
        machine.effectiveUserID = [user] { return user; };
        return machine;
    };
    fs::create_directory(tree / "system");
    struct Case {
        std::string name;
        std::uint32_t user;
        std::string checkoutID;
        TrustedViewStoreLimits limits;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"not root", 501, "..", smallerObjects, "unsupportedStore"},
        {"object limit", 0, "..", smallerObjects, "invalidInput(\"production D3 object limit\")"},
        {"checkout id", 0, "..", TrustedViewStoreLimits::production(), "invalidInput(\"checkout id\")"},
        {"checkout id too long", 0, std::string(129, 'c'), TrustedViewStoreLimits::production(),
         "invalidInput(\"checkout id\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf([&] { Store::production(c.checkoutID, c.limits, asUser(c.user)); }), c.expected);
        EXPECT_EQ(outcomeOf([&] { Store::productionV2Projection(c.checkoutID, c.limits, asUser(c.user)); }),
                  c.expected);
        // Both constructors have run by now, so an empty system root shows that neither began to
        // build its chain before refusing.
        EXPECT_TRUE(fs::is_empty(tree / "system"));
    }
}

TEST_F(ProtectedViewStoreOpeningTest, IdentityOfAnotherStoreOrDamagedIdentityStopsTheOpening) {
    ASSERT_EQ(open(), "ok");
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // The rows stop at different stages. 4097 spaces are refused by size before anyone looks for
    // JSON, broken JSON comes next, then the right members in the wrong order, and only canonical
    // text gets as far as the comparison with the expected identity.
    const std::vector<Case> cases = {
        {"other checkout", R"({"checkoutId":"checkout-2","format":"trusted-view-store-v1","version":1})",
         "corruptStore(\"store identity mismatch\")"},
        {"version 2", R"({"checkoutId":"checkout-1","format":"trusted-view-store-v1","version":2})",
         "corruptStore(\"store identity mismatch\")"},
        {"other format", R"({"checkoutId":"checkout-1","format":"trusted-view-store-v2","version":1})",
         "corruptStore(\"store identity mismatch\")"},
        {"not JSON", "{checkout", "corruptStore(\"invalid canonical record\")"},
        {"not canonical", R"({"version":1,"checkoutId":"checkout-1","format":"trusted-view-store-v1"})",
         "corruptStore(\"noncanonical record\")"},
        {"too long", std::string(4097, ' '), "corruptStore(\"invalid regular file\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replaceIdentity(root(), c.text);
        EXPECT_EQ(open(), c.expected);
        // A refused identity stays as it was; the opening neither repairs nor replaces it.
        EXPECT_EQ(test_support::readFile(root() / "identity.json"), c.text);
    }
    // Opening again with the original bytes shows that the refusals left nothing behind that would
    // keep the store shut.
    replaceIdentity(root(), kIdentityJson);
    EXPECT_EQ(open(), "ok");
    // Writable identity files are not the store's.
    ::chmod((root() / "identity.json").c_str(), 0600);
    // The bytes are right at this point, so the verdict comes from mode 0600 alone.
    EXPECT_EQ(open(), "corruptStore(\"invalid immutable mode\")");
}

TEST_F(ProtectedViewStoreOpeningTest, RootMayHoldOnlyTheLayoutAndItsOptionalFiles) {
    ASSERT_EQ(open(), "ok");
    // published-view.json, the three genesis files and store.lock are all allowed.
    for (const auto& name : Store::optionalRootEntries()) {
        // store.lock exists since the first opening and keeps its mode 0600; only the four other
        // names are planted.
        if (name != "store.lock") test_support::writeFile(root() / name, "", 0400);
    }
    EXPECT_EQ(fs::directory_entry(root() / "store.lock").exists(), true);
    // Twelve root entries of the layout and four planted files. The iterator does not descend, so
    // what lies in leases and transactions is not counted.
    EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 16);
    // The inventory accepts all sixteen names; the genesis records are then
    // read and proved, and these empty ones are no records.
    const std::string emptyGenesisRecords = "corruptStore(\"invalid canonical record\")";
    EXPECT_EQ(open(), emptyGenesisRecords);

    // A seventeenth name is listed and refused by name ...
    test_support::writeFile(root() / "notes.txt", "", 0600);
    EXPECT_EQ(open(), "corruptStore(\"unexpected store root inventory\")");
    // ... an eighteenth stops the listing at its bound.
    test_support::writeFile(root() / "more.txt", "", 0600);
    // Sixteen names are permitted and the listing goes one further. One stray name is therefore
    // still read and compared, while two end the listing before any comparison.
    EXPECT_EQ(open(), "limitExceeded(\"directory entries\")");
    fs::remove(root() / "more.txt");
    fs::remove(root() / "notes.txt");
    EXPECT_EQ(open(), emptyGenesisRecords);

    // Any single unexpected name, a directory as well as a file.
    makePrivate(root() / "extra");
    // Again sixteen permitted names and one more, so the verdict is the one on the inventory and
    // not the one on the listing's bound.
    EXPECT_EQ(open(), "corruptStore(\"unexpected store root inventory\")");
}

TEST_F(ProtectedViewStoreOpeningTest, SymbolicLinkInPlaceOfAStoreDirectoryIsRefusedAndLeftAlone) {
    ASSERT_EQ(open(), "ok");
    // The target is itself a private directory that would pass if the link were followed, so the
    // refusal below can only be about the link.
    makePrivate(tree / "elsewhere");
    fs::remove(root() / "views");
    fs::create_directory_symlink(tree / "elsewhere", root() / "views");

    // The link is opened without being followed and refused as it stands.
    EXPECT_EQ(open(), "ENOTDIR");
    EXPECT_TRUE(fs::is_symlink(root() / "views"));
    EXPECT_EQ(fs::read_symlink(root() / "views"), tree / "elsewhere");
    // Had the opening gone through the link, this is where its traces would be.
    EXPECT_TRUE(fs::is_empty(tree / "elsewhere"));
}

TEST_F(ProtectedViewStoreOpeningTest, RootThatIsNotItsOwnRealPathOrNotPrivateIsUnsupported) {
    // The alias leads to a root that would open under its own path; it is refused because the path
    // given is not the real one. The second directory has a real path but mode 0755.
    fs::create_directory_symlink(root(), tree / "alias");
    EXPECT_EQ(outcomeOf([&] { Store store(tree / "alias", kCheckout); }), "unsupportedStore");
    fs::create_directory(tree / "open");
    ::chmod((tree / "open").c_str(), 0755);
    EXPECT_EQ(outcomeOf([&] { Store store(tree / "open", kCheckout); }), "unsupportedStore");
    EXPECT_TRUE(fs::is_empty(root()));
    EXPECT_TRUE(fs::is_empty(tree / "open"));
}

// The most common test root is a fresh private directory made directly in
// the shared temporary directory; its sticky, root-owned parent is only
// flushed, so the store opens there and again.
TEST_F(ProtectedViewStoreOpeningTest, RootDirectlyUnderASharedOrStickyParentOpensTwice) {
    for (const mode_t parentMode : {mode_t{0755}, mode_t{01777}}) {
        // to_string prints the mode in decimal, so the two parents are named parent-493 and
        // parent-1023.
        const fs::path parent = tree / ("parent-" + std::to_string(parentMode));
        fs::create_directory(parent);
        ::chmod(parent.c_str(), parentMode);
        const fs::path storeRoot = parent / "store";
        makePrivate(storeRoot);
        EXPECT_EQ(outcomeOf([&] { Store store(storeRoot, kCheckout); }), "ok") << parentMode;
        EXPECT_TRUE(fs::exists(storeRoot / "identity.json")) << parentMode;
        EXPECT_EQ(outcomeOf([&] { Store store(storeRoot, kCheckout); }), "ok") << parentMode;
    }
    std::string pattern = (fs::temp_directory_path() / "orvel-store-XXXXXX").string();
    // mkdtemp writes the chosen name into the buffer it is given, which is why pattern is not
    // const, and creates the directory with mode 0700.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory may itself be reached through a link, and a root that is not its own
    // real path would be refused.
    const fs::path fresh = fs::canonical(pattern);
    EXPECT_EQ(outcomeOf([&] { Store store(fresh, kCheckout); }), "ok");
    // This directory lies outside the fixture's tree and has to be removed by hand.
    fs::remove_all(fresh);
}

TEST_F(ProtectedViewStoreOpeningTest, IdentityIsWrittenOnlyAfterTheFaultInjectorLetsItThrough) {
    std::vector<TrustedViewStoreFailpoint> seen;
    auto value = configuration();
    // Records the point and then throws, so the opening ends at the first point it reaches. A list
    // of exactly one entry shows that no other point comes before the identity is written.
    value.faultInjector = [&](TrustedViewStoreFailpoint point) {
        seen.push_back(point);
        throw TrustedViewStoreError::injectedFault(point);
    };
    EXPECT_EQ(outcomeOf([&] { Store store(value); }), "injectedFault(beforeImmutableWrite)");
    EXPECT_EQ(seen, std::vector<TrustedViewStoreFailpoint>{TrustedViewStoreFailpoint::beforeImmutableWrite});
    EXPECT_FALSE(fs::exists(root() / "identity.json"));
    EXPECT_TRUE(test_support::temporariesIn(root()).empty());

    // The next opening finishes what the first began; an existing identity
    // reaches no injection point.
    EXPECT_EQ(open(), "ok");
    seen.clear();
    // The same injector would still throw if it were called, so "ok" and the empty list together
    // prove that an existing identity passes no injection point.
    EXPECT_EQ(outcomeOf([&] { Store store(value); }), "ok");
    EXPECT_TRUE(seen.empty());
}

TEST_F(ProtectedViewStoreOpeningTest, IdentityAppearingWhileItIsWrittenIsAcceptedOnlyWithTheSameBytes) {
    struct Case {
        std::string name;
        std::string appearing;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"same bytes", kIdentityJson, "ok"},
        {"other checkout", R"({"checkoutId":"checkout-2","format":"trusted-view-store-v1","version":1})",
         "corruptStore(\"immutable identity collision\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a root without an identity, since the injector is not called once one
        // exists.
        fs::remove_all(root());
        makePrivate(root());
        auto value = configuration();
        // Stands in for another process that writes the identity after this opening found none and
        // before it puts its own in place. It does not throw, so the opening goes on and meets the
        // file.
        value.faultInjector = [&](TrustedViewStoreFailpoint point) {
            if (point == TrustedViewStoreFailpoint::beforeImmutableWrite) {
                test_support::writeFile(root() / "identity.json", c.appearing, 0400);
            }
        };
        EXPECT_EQ(outcomeOf([&] { Store store(value); }), c.expected);
        // The file that came first stays in both cases, also where it is refused.
        EXPECT_EQ(test_support::readFile(root() / "identity.json"), c.appearing);
        EXPECT_EQ(test_support::permissionsOf(root() / "identity.json"), 0400u);
        EXPECT_TRUE(test_support::temporariesIn(root()).empty());
    }
}

TEST_F(ProtectedViewStoreOpeningTest, OpeningWaitsForTheStoreLockBeforeItTouchesTheTree) {
    ASSERT_EQ(open(), "ok");
    const fs::path lock = root() / "store.lock";
    // Another process holds the lock shared. That the opening has to wait for it shows that it
    // asks for a lock which does not go together with shared holders.
    ForkedChild holder("trustedStoreLockHolder", {lock.string(), "shared"});
    ASSERT_TRUE(holder.awaitReady());
    // Removed while the lock is held, so that its return marks the moment the opening starts to
    // work on the tree.
    fs::remove(root() / "views");

    std::string outcome;
    // The thread writes outcome and the test reads it after join. What is seen while waiting is
    // kept in variables and checked later, because an ASSERT in between would leave with the
    // thread unjoined and end the process.
    std::thread opener([&] { outcome = open(); });
    const bool waiting = testing::awaitLockWaiter(lock, [] { return false; });
    // Blocked on the lock, the opening has not recreated anything yet.
    const bool viewsWhileWaiting = fs::exists(root() / "views");
    holder.release();
    opener.join();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(viewsWhileWaiting);
    EXPECT_EQ(outcome, "ok");
    EXPECT_TRUE(fs::is_directory(root() / "views"));
}

TEST_F(ProtectedViewStoreOpeningTest, RefusedStoreLockStopsTheOpeningBeforeAnythingIsCreated) {
    // An existing lock file with mode 0644 instead of 0600 is not accepted. It must remain the
    // root's single entry and keep its mode.
    test_support::writeFile(root() / "store.lock", "", 0644);
    EXPECT_EQ(open(), "EIO");
    EXPECT_EQ(test_support::namesIn(root()), std::vector<std::string>{"store.lock"});
    EXPECT_EQ(test_support::permissionsOf(root() / "store.lock"), 0644u);
}

// A system root laid out like the production one, owned by root, for the two
// production constructors.
class ProductionViewStoreOpeningTest : public ::testing::Test {
protected:
    // A skip in SetUp also skips the test body. The chain ends at Application Support, so whatever
    // lies below it has to be created by the constructors.
    void SetUp() override {
        if (!test_support::runningAsRoot()) {
            GTEST_SKIP() << "the production constructors require effective user 0 and a root-owned system root";
        }
        makeOwned(system(), 0755);
        makeOwned(system() / "Library", 0755);
        makeOwned(system() / "Library" / "Application Support", 0755);
    }
    fs::path system() const { return tree / "system"; }
    // Only the system root is replaced; effectiveUserID is not set here, unlike in the test above
    // that passes users of its own.
    Store::ProductionMachine machine() const {
        Store::ProductionMachine value;
        value.systemRoot = system();
        return value;
    }
    // Mode and owner are set explicitly, so neither the umask nor a group inherited from the
    // parent directory decides them. It can also be applied to a directory that exists.
    static void makeOwned(const fs::path& path, mode_t mode) {
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
        ::chown(path.c_str(), 0, 0);
    }

    TempTree tree;
};

TEST_F(ProductionViewStoreOpeningTest, BothConstructorsCreateTheirChainAndTheStoreOnAFreshMachine) {
    const fs::path quillbank = system() / "Library" / "Application Support" / "Quillbank";
    const Store core = Store::production(kCheckout, TrustedViewStoreLimits::production(), machine());
    EXPECT_EQ(core.root(), quillbank / "TrustedCore" / kCheckout);
    EXPECT_EQ(core.genesisStagingRoot(), std::nullopt);
    // The common folder may be read by others; privacy with 0700 begins one level below it, for
    // both stores.
    EXPECT_EQ(test_support::permissionsOf(quillbank), 0755u);
    EXPECT_EQ(test_support::permissionsOf(quillbank / "TrustedCore"), 0700u);
    EXPECT_EQ(test_support::readFile(core.root() / "identity.json"), kIdentityJson);

    const Store projection = Store::productionV2Projection(kCheckout, TrustedViewStoreLimits::production(), machine());
    EXPECT_EQ(projection.root(), quillbank / "Trusted" / "v2" / "projection" / kCheckout);
    EXPECT_EQ(projection.genesisStagingRoot(),
              std::optional<fs::path>(quillbank / "Trusted" / "v2" / "migration-staging"));
    for (const auto& part : {quillbank / "Trusted", quillbank / "Trusted" / "v2", projection.root()}) {
        EXPECT_EQ(test_support::permissionsOf(part), 0700u) << part;
    }
    // The projection store has the same sixteen entries as a store opened directly.
    EXPECT_EQ(snapshot(projection.root()).size(), 16u);

    // Taken over the whole system root, so the second round is also held to leaving the folders
    // above the stores alone, their times included.
    const auto before = snapshot(system());
    Store::production(kCheckout, TrustedViewStoreLimits::production(), machine());
    Store::productionV2Projection(kCheckout, TrustedViewStoreLimits::production(), machine());
    EXPECT_EQ(snapshot(system()), before);
}

TEST_F(ProductionViewStoreOpeningTest, LimitsAreJudgedAfterTheCheckoutIDAndAChainOutsideThePolicyIsUnsupported) {
    TrustedViewStoreLimits tooManyReadBytes;
    // The object limit keeps its default, so this value gets past that earlier step and meets the
    // general check of the limits.
    tooManyReadBytes.maximumReadBytes = 536870913;
    EXPECT_EQ(outcomeOf([&] { Store::production(kCheckout, tooManyReadBytes, machine()); }),
              "invalidInput(\"limits\")");
    EXPECT_EQ(outcomeOf([&] { Store::production("..", tooManyReadBytes, machine()); }),
              "invalidInput(\"checkout id\")");

    ::chmod((system() / "Library" / "Application Support").c_str(), 0775);
    // The ancestor was accepted with 0755 in the test above; write permission for its group is
    // enough to have the chain refused.
    EXPECT_EQ(outcomeOf([&] { Store::productionV2Projection(kCheckout, TrustedViewStoreLimits::production(),
                                                            machine()); }),
              "unsupportedStore");
}

TEST_F(ProductionViewStoreOpeningTest, ExistingStoreRootOutsideThePolicyIsUnsupportedAndLeftAsItIs) {
    const fs::path quillbank = system() / "Library" / "Application Support" / "Quillbank";
    // The chain is built in advance with modes the constructors accept, so the store root planted
    // at its end is the one thing left to object to.
    makeOwned(quillbank, 0755);
    makeOwned(quillbank / "TrustedCore", 0700);
    makeOwned(quillbank / "Trusted", 0700);
    makeOwned(quillbank / "Trusted" / "v2", 0700);
    makeOwned(quillbank / "Trusted" / "v2" / "projection", 0700);
    makeOwned(tree / "elsewhere", 0700);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"readable by others", [](const fs::path& p) { makeOwned(p, 0755); }},
        {"another owner",
         [](const fs::path& p) {
             makeOwned(p, 0700);
             ::chown(p.c_str(), 4321, 0);
         }},
        {"symbolic link", [&](const fs::path& p) { fs::create_directory_symlink(tree / "elsewhere", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::pair<std::string, fs::path>> stores = {
            {"core", quillbank / "TrustedCore" / kCheckout},
            {"projection", quillbank / "Trusted" / "v2" / "projection" / kCheckout},
        };
        for (const auto& [which, storeRoot] : stores) {
            SCOPED_TRACE(which);
            c.plant(storeRoot);
            struct stat before {};
            ::lstat(storeRoot.c_str(), &before);
            // The structured binding is copied under its own name because not every compiler lets
            // a default capture take one.
            EXPECT_EQ(outcomeOf([&, which = which] {
                          if (which == "core") {
                              Store::production(kCheckout, TrustedViewStoreLimits::production(), machine());
                          } else {
                              Store::productionV2Projection(kCheckout, TrustedViewStoreLimits::production(),
                                                            machine());
                          }
                      }),
                      "unsupportedStore");
            struct stat after {};
            ::lstat(storeRoot.c_str(), &after);
            // Mode, owner and inode come from lstat, so they describe the planted entry itself, a
            // link included. Tightening the mode, taking ownership or making the directory anew
            // would each change one of them.
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_ino, before.st_ino);
            // The link is tested first because is_empty would follow it. Either way the place is
            // cleared for the next case.
            if (fs::is_symlink(storeRoot)) {
                fs::remove(storeRoot);
            } else {
                EXPECT_TRUE(fs::is_empty(storeRoot));
                fs::remove_all(storeRoot);
            }
        }
    }
    EXPECT_TRUE(fs::is_empty(tree / "elsewhere"));
}

TEST_F(ProductionViewStoreOpeningTest, DefaultMachineIsTheRealSystemRootAndUser) {
    // Only the order of the first steps is observed here: the object limit
    // is refused before the real system root is touched.
    TrustedViewStoreLimits smallerObjects;
    smallerObjects.maximumObjectBytes = 536870911;
    EXPECT_EQ(outcomeOf([&] { Store::production(kCheckout, smallerObjects); }),
              "invalidInput(\"production D3 object limit\")");
    // The empty checkout ID is invalid as well, but the object limit is judged first. Both calls
    // count on running as root, since the user is judged before either.
    EXPECT_EQ(outcomeOf([&] { Store::productionV2Projection("", smallerObjects); }),
              "invalidInput(\"production D3 object limit\")");
}

}  // namespace orvel::trusted_core::protected_view_store_opening_tests
