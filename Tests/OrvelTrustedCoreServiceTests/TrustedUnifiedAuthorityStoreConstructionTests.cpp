/*
 * Drives Store::construct from its first configuration check to the closing of the finished store.
 * Each test prepares a temporary root, by planting files, committing an enrolment or crashing a
 * child process in it, then constructs a store there and examines the error, the files left on
 * disk and the number of open descriptors. The checks follow the order of construction:
 * configuration, root, journal and lock, then the enrolment, which is committed or compared under
 * the lock. Failures are expected to close what was opened in reverse order and to report it
 * through the callbacks collected by Reports. The last tests use child processes and threads to
 * show that a crash or a race still leaves exactly one enrolment record.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"
#include "UnifiedJournalStoreTestSupport.hpp"
#include "UnifiedProductionChainTestSupport.hpp"
#include "UnifiedRecordTestSupport.hpp"

// The public construction: configuration checks, root opening and its
// refusals, the enrolment bootstrap, the failed-open conclusion and crashes
// during the bootstrap enrolment.
namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_construction_tests {

using Access = TrustedUnifiedAuthorityStoreTestAccess;
using Store = TrustedUnifiedAuthorityStore;
using Error = TrustedUnifiedAuthorityError;
using Failpoint = TrustedUnifiedAuthorityFailpoint;
using Product = TrustedUnifiedAuthorityFailureProduct;
using Record = TrustedUnifiedAuthorityCleanupRecord;
using Resource = TrustedUnifiedAuthorityResource;
using test_support::ForkedChild;
using unified_authority_store_test_support::openDescriptorCount;
using unified_journal_store_test_support::JournalRoot;
using unified_journal_test_support::authorityError;
using unified_production_chain_test_support::FakeProductionSystem;
using unified_record_test_support::boundEnrollment;
namespace fs = std::filesystem;

// The fixed time handed to the stores through arguments(), so that no result depends on when the
// tests run. One test reads it back from the store to prove that the given clock is the one in
// use.
constexpr std::int64_t kNow = 1700000000000;

std::uint32_t me() { return static_cast<std::uint32_t>(::geteuid()); }

// Construction arguments with the test clock and, when given, a bootstrap enrolment.
Store::ConstructionArguments arguments(std::optional<TrustedUnifiedEnrollment> enrollment = std::nullopt) {
    // Callbacks, fault injector, identifiers and nonces keep their defaults here; tests that need
    // them set them on the returned value before constructing.
    Store::ConstructionArguments given;
    given.bootstrapEnrollment = std::move(enrollment);
    given.now = [] { return kNow; };
    return given;
}

std::shared_ptr<Store> construct(const JournalRoot& root, std::optional<TrustedUnifiedEnrollment> enrollment) {
    // A refusal leaves as an exception, so callers that expect one wrap this in authorityError.
    // The default test configuration may create a missing root.
    return Store::construct(Access::configuration(root.root()), arguments(std::move(enrollment)));
}

// How many journal records carry an enrolment event.
int enrollmentRecords(const JournalRoot& root) {
    // Reads the records back from disk rather than asking a store, so it counts what was really
    // committed. The crash and race tests rely on it to find a second enrolment.
    int count = 0;
    for (const std::int64_t sequence : root.journalSequences()) {
        if (root.record(sequence).event.kind() == TrustedUnifiedJournalEvent::Kind::enroll) ++count;
    }
    return count;
}

void makePrivateDirectory(const fs::path& path) {
    // New directories get their mode from the process umask, which may leave group bits that the
    // store refuses. The mode is therefore set to 0700 afterwards, on the last directory only;
    // parents created on the way keep theirs.
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all);
}

// --- the production root

TEST(TrustedUnifiedAuthorityStoreConstruction, ProductionRootIsTheLexicalProductionPathOwnedByTheEffectiveUser) {
    test_support::TemporaryRoots roots("orvel-unified-construction");
    const fs::path link = roots.folder() / "v2-link";
    // The link may dangle, since creating it does not need its target. That is enough, because the
    // row expects the link to be refused for its own path, whatever it points to.
    fs::create_directory_symlink(TrustedUnifiedAuthorityFormat::productionRoot(), link);
    struct Row {
        const char* label;
        fs::path root;
        std::uint32_t owner;
        bool productionRootRefusal;
    };
    const fs::path production = TrustedUnifiedAuthorityFormat::productionRoot();
    // The first three rows differ in path or owner and must stop at "production root". The last
    // differs in spelling only: ".." cancels the first "Trusted", "." and the trailing slash fall
    // away, and what remains is the production path.
    const std::vector<Row> rows{
        {"another path", roots.folder() / "v2", me(), true},
        {"a link to the production path is another path", link, me(), true},
        {"another owner than the effective user", production, me() + 1, true},
        {"the same path written otherwise",
         fs::path("/Library/Application Support/Quillbank/Trusted/../Trusted/./v2/"), me(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The factory expects owner 0. Replacing the owner with the row's value lets the owner
        // check be tried under whichever user runs the tests.
        auto configuration = TrustedUnifiedAuthorityConfiguration::production("adapter-1", {15, 4, 0});
        configuration.rootURL = row.root;
        configuration.expectedOwnerID = row.owner;
        const Error error = authorityError([&] { Store::construct(configuration, arguments()); });
        if (row.productionRootRefusal) {
            EXPECT_EQ(error, Error::insecureLayout("production root"));
        } else {
            // Past the path and owner check: the chain walk refuses this machine.
            EXPECT_NE(error, Error::insecureLayout("production root"));
            // The error is of the same kind but names a different place, which shows that
            // construction got further than in the other rows.
            EXPECT_EQ(error.errorCase(), Error::Case::insecureLayout);
        }
    }
}

// The production chain under a fake system root: which directories the
// construction creates and which it never does.
TEST(TrustedUnifiedAuthorityStoreConstruction, ProductionChainCreatesOnlyTheStoreDirectories) {
    if (::geteuid() != 0) GTEST_SKIP() << "the production chain is root-owned and walked under chroot: needs root";
    FakeProductionSystem fake;
    const auto constructInside = [&] {
        // Both ways out are turned into text, so success and refusal can be compared with one
        // table column.
        return fake.inside([] {
            auto given = arguments();
            // A fixed identifier and 32 fixed nonce bytes take the place of generated ones, which
            // leaves the directory chain as the thing that varies between rows.
            given.randomUUID = [] { return std::string("00000000-0000-4000-8000-000000000001"); };
            given.nonceSource = std::make_shared<trusted_ipc::TrustedFixedNonceSource>(platform::crypto::Bytes(32, 7));
            try {
                auto store =
                    Store::construct(TrustedUnifiedAuthorityConfiguration::production("adapter-1", {15, 4, 0}), given);
                // No bootstrap enrolment is given, so "enrolled" would mean that a plain open had
                // committed one, and the row would fail.
                return std::string(Access::state(*store).enrollment ? "enrolled" : "ok");
            } catch (const Error& error) {
                return error.rendered();
            }
        });
    };
    struct Row {
        const char* label;
        // Counts from the top of the path: with 3 present, Library, Application Support and
        // Quillbank exist and the fourth, Trusted, is missing.
        std::size_t existing;  // production components present before
        std::string outcome;
    };
    const std::vector<Row> rows{
        {"absent Trusted", 3, "ok"},
        {"absent v2", 4, "ok"},
        {"absent Application Support", 1, Error::insecureLayout("Application Support").rendered()},
        {"absent Library", 0, Error::insecureLayout("Library").rendered()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        fake.build(row.existing);
        EXPECT_EQ(constructInside(), row.outcome);
        if (row.outcome == "ok") {
            // Components 4 and 5 are Trusted and v2. When 3 exist the store has to make both, when
            // 4 exist only v2, and the result must look the same either way.
            for (std::size_t count = 4; count <= 5; ++count) {
                struct ::stat status {};
                ASSERT_EQ(::stat(fake.component(count).c_str(), &status), 0);
                EXPECT_EQ(status.st_uid, 0u);
                EXPECT_EQ(status.st_gid, 0u);
                // The mask 07777 also takes in the set-user-ID, set-group-ID and sticky bits, so a
                // stray one of these fails the comparison too.
                EXPECT_EQ(status.st_mode & 07777, 0700u);
            }
            EXPECT_TRUE(fs::is_directory(fake.component(5) / "journal"));
            EXPECT_TRUE(fs::is_regular_file(fake.component(5) / "authority.lock"));
        } else {
            // The first missing component must still be missing: with 1 present, component 2,
            // Application Support, has not been made. The refusal thus comes before anything is
            // created in its place.
            EXPECT_FALSE(fs::exists(fake.component(row.existing + 1)));
        }
    }
}

// --- other roots

TEST(TrustedUnifiedAuthorityStoreConstruction, RootJournalAndLockLayoutRefusals) {
    struct Row {
        const char* label;
        std::function<void(const JournalRoot&)> plant;
        bool createIfMissing;
        // A function rather than a value, because some errors carry the path of the root, which is
        // not known until the loop has made that row's JournalRoot.
        std::function<Error(const JournalRoot&)> expected;
    };
    // Wraps an error whose text does not depend on the root. The text is captured by value, so the
    // returned function stays valid after this call ends.
    const auto layout = [](std::string text) {
        return [text](const JournalRoot&) { return Error::insecureLayout(text); };
    };
    // The texts separate the stages. "journal create" means missing and not to be made, "journal"
    // the wrong kind of file, and "journal metadata" a real directory with the wrong mode. For the
    // lock, "authority descriptors" covers a directory or link in its place, while "authority
    // lock" is a regular file with too many links.
    const std::vector<Row> rows{
        {"missing root, creation not allowed", [](const JournalRoot&) {}, false,
         [](const JournalRoot&) { return Error::of(Error::Case::unprovisioned); }},
        {"root with group permissions",
         [](const JournalRoot& r) {
             fs::create_directories(r.root());
             // 0750 gives the group read and search rights, which is already enough for a refusal;
             // the store does not tighten an existing root.
             fs::permissions(r.root(), fs::perms(0750));
         },
         true, [](const JournalRoot& r) { return Error::insecureLayout(r.root().string()); }},
        {"root reached through a link",
         [](const JournalRoot& r) {
             makePrivateDirectory(r.root().parent_path() / "real");
             // The target is itself private, so the refusal can only be due to the link. The
             // journal link below is planted the same way.
             fs::create_directory_symlink(r.root().parent_path() / "real", r.root());
         },
         true, [](const JournalRoot& r) { return Error::insecureLayout(r.root().string()); }},
        {"journal missing, creation not allowed", [](const JournalRoot& r) { makePrivateDirectory(r.root()); }, false,
         layout("journal create")},
        {"journal a symbolic link",
         [](const JournalRoot& r) {
             makePrivateDirectory(r.root());
             makePrivateDirectory(r.root() / "elsewhere");
             fs::create_directory_symlink(r.root() / "elsewhere", r.journal());
         },
         true, layout("journal")},
        {"journal a regular file",
         [](const JournalRoot& r) {
             makePrivateDirectory(r.root());
             test_support::writeFile(r.journal(), "", 0600);
         },
         true, layout("journal")},
        {"journal 0750",
         [](const JournalRoot& r) {
             makePrivateDirectory(r.root());
             fs::create_directory(r.journal());
             fs::permissions(r.journal(), fs::perms(0750));
         },
         true, layout("journal metadata")},
        {"lock with two links",
         [](const JournalRoot& r) {
             makePrivateDirectory(r.root());
             test_support::writeFile(r.root() / "authority.lock", "", 0600);
             // Both names lie inside the private root, yet the link count of 2 alone gets the lock
             // refused.
             fs::create_hard_link(r.root() / "authority.lock", r.root() / "second-name");
         },
         true, layout("authority lock")},
        {"lock a directory",
         [](const JournalRoot& r) {
             makePrivateDirectory(r.root());
             makePrivateDirectory(r.root() / "authority.lock");
         },
         true, layout("authority descriptors")},
        {"lock a symbolic link",
         [](const JournalRoot& r) {
             makePrivateDirectory(r.root());
             test_support::writeFile(r.root() / "target", "", 0600);
             fs::create_symlink(r.root() / "target", r.root() / "authority.lock");
         },
         true, layout("authority descriptors")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        JournalRoot root;
        row.plant(root);
        auto configuration = Access::configuration(root.root());
        configuration.createIfMissing = row.createIfMissing;
        // Taken after planting and just before constructing, so a higher number afterwards means
        // that the refused construction left a descriptor open.
        const std::size_t descriptors = openDescriptorCount();
        EXPECT_EQ(authorityError([&] { Store::construct(configuration, arguments()); }), row.expected(root));
        EXPECT_EQ(openDescriptorCount(), descriptors);
        // With creation not allowed, the refusal must also leave no journal behind, including in
        // the row where the root itself exists and is usable.
        if (!row.createIfMissing) {
            EXPECT_FALSE(fs::exists(root.journal()));
        }
    }
}

TEST(TrustedUnifiedAuthorityStoreConstruction, MissingRootIsCreatedPrivateWithItsParentsAndTheLexicalPathIsUsed) {
    JournalRoot root;
    const fs::path parent = root.root().parent_path() / "a";
    // "a/b/../c/v2/": the standard form is "a/c/v2"; "a/b" is never made.
    const fs::path written = parent / "b" / ".." / "c" / "v2" / "";
    auto store = Store::construct(Access::configuration(written), arguments());
    EXPECT_FALSE(fs::exists(parent / "b"));
    // The missing parents must be as private as the store root itself, so each made level is
    // checked and not just the last.
    for (const fs::path& made : {parent, parent / "c", parent / "c" / "v2", parent / "c" / "v2" / "journal"}) {
        EXPECT_EQ(test_support::permissionsOf(made), 0700u) << made;
    }
    EXPECT_EQ(test_support::permissionsOf(parent / "c" / "v2" / "authority.lock"), 0600u);
    // The order matters as well as the set: root, then journal, then lock. The failed-open tests
    // below expect the closes in the reverse of this order.
    EXPECT_EQ(Access::acquiredOwnership(*store),
              (std::vector<Resource>{Resource::rootDescriptor, Resource::journalDescriptor, Resource::lockDescriptor}));
    EXPECT_TRUE(store->isAdmittingOperations());
    // Opening an empty root without an enrolment commits nothing: the store admits operations but
    // has neither an enrolment nor a head.
    EXPECT_FALSE(Access::state(*store).enrollment.has_value());
    EXPECT_FALSE(Access::head(*store).has_value());
}

TEST(TrustedUnifiedAuthorityStoreConstruction, ExistingLockWithMode0644IsMadePrivateAndAccepted) {
    JournalRoot root;
    makePrivateDirectory(root.root());
    test_support::writeFile(root.root() / "authority.lock", "", 0644);
    // Confirms the starting mode. If the file had been private already, finding 0600 later would
    // prove nothing.
    ASSERT_EQ(test_support::permissionsOf(root.root() / "authority.lock"), 0644u);
    auto store = construct(root, std::nullopt);
    EXPECT_EQ(test_support::permissionsOf(root.root() / "authority.lock"), 0600u);
    EXPECT_GE(Access::lockFD(*store), 0);
}

// An existing lock file of one link owned by someone else is given to the
// store's owner with mode 0600 and accepted, as a wrong mode is.
TEST(TrustedUnifiedAuthorityStoreConstruction, ExistingLockOfAnotherOwnerIsTakenOverAndAccepted) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    JournalRoot root;
    makePrivateDirectory(root.root());
    const fs::path lock = root.root() / "authority.lock";
    test_support::writeFile(lock, "", 0644);
    // Any ID other than the effective user's will do. Both user and group are changed, so the file
    // is plainly not the store's before the open.
    ASSERT_EQ(::chown(lock.c_str(), 12345, 12345), 0);
    auto store = construct(root, std::nullopt);
    struct ::stat after {};
    ASSERT_EQ(::stat(lock.c_str(), &after), 0);
    // The test gets here only when run as root, so the expected owner is user 0, and it must have
    // replaced 12345.
    EXPECT_EQ(after.st_uid, me());
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_GE(Access::lockFD(*store), 0);
}

// A hard link planted as "authority.lock" is refused before the store
// changes any owner or mode: the other file keeps both.
TEST(TrustedUnifiedAuthorityStoreConstruction, PlantedLockHardLinkNeverChangesTheOtherFile) {
    JournalRoot root;
    makePrivateDirectory(root.root());
    const fs::path other = root.root().parent_path() / "other-file";
    test_support::writeFile(other, "someone else's", 0644);
    // Only root can give the file to another owner. Other users still run the test, and then the
    // unchanged mode of 0644 is the telling part.
    const bool foreign = ::geteuid() == 0;
    if (foreign) {
        ASSERT_EQ(::chown(other.c_str(), 12345, 12345), 0);
    }
    // Taken before the link is made. The link count is left out of the comparison below, since the
    // test itself raises it to 2.
    struct ::stat before {};
    ASSERT_EQ(::stat(other.c_str(), &before), 0);
    fs::create_hard_link(other, root.root() / "authority.lock");

    // The two tests above let the store repair a lock of one link. Here the same repair would
    // reach the other file through the shared inode, so the link count has to be checked before
    // any change of owner or mode.
    EXPECT_EQ(authorityError([&] { construct(root, std::nullopt); }), Error::insecureLayout("authority lock"));
    struct ::stat after {};
    ASSERT_EQ(::stat(other.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

// --- the enrolment bootstrap

TEST(TrustedUnifiedAuthorityStoreConstruction, BootstrapEnrolmentIsCommittedOnceAndCheckedOnEveryOpen) {
    JournalRoot root;
    {
        // This store is gone at the end of the block, so the rows below are answered from what it
        // left on disk.
        auto store = construct(root, boundEnrollment());
        ASSERT_TRUE(Access::head(*store).has_value());
        EXPECT_EQ(Access::head(*store)->sequence, 1);
        EXPECT_EQ(root.journalSequences(), std::vector<std::int64_t>{1});
        EXPECT_EQ(root.record(1).event, TrustedUnifiedJournalEvent::enroll(boundEnrollment()));
        EXPECT_EQ(Access::state(*store).enrollment, boundEnrollment());
    }
    // Every row, accepted or refused, must leave exactly these names and this head behind.
    const auto journal = root.journalNames();
    const auto head = root.headRecord();

    auto otherEnrollment = boundEnrollment();
    // One differing field is enough for a mismatch, although the account and the binding are
    // unchanged.
    otherEnrollment.approvalID = "approval-2";
    auto otherIdentity = Access::configuration(root.root());
    // The identity is changed in the configuration and not in the enrolment. It is compared on
    // opening even when no bootstrap enrolment is passed, as the last row shows.
    otherIdentity.mountAdapterCodeIdentity = "adapter-2";
    struct Row {
        const char* label;
        TrustedUnifiedAuthorityConfiguration configuration;
        std::optional<TrustedUnifiedEnrollment> enrollment;
        // Empty means that the open must succeed.
        std::optional<Error> refusal;
    };
    const std::vector<Row> rows{
        {"the same enrolment", Access::configuration(root.root()), boundEnrollment(), std::nullopt},
        {"no bootstrap enrolment", Access::configuration(root.root()), std::nullopt, std::nullopt},
        {"another enrolment", Access::configuration(root.root()), otherEnrollment,
         Error::corruptStore("enrollment mismatch")},
        {"another configured code identity", otherIdentity, boundEnrollment(),
         Error::corruptStore("adapter identity mismatch")},
        {"another configured code identity, no bootstrap", otherIdentity, std::nullopt,
         Error::corruptStore("adapter identity mismatch")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.refusal) {
            EXPECT_EQ(authorityError([&] { Store::construct(row.configuration, arguments(row.enrollment)); }),
                      *row.refusal);
        } else {
            auto store = Store::construct(row.configuration, arguments(row.enrollment));
            EXPECT_EQ(Access::state(*store).enrollment, boundEnrollment());
            // The reopened store must arrive at the same head from disk, not merely at an equal
            // enrolment.
            EXPECT_EQ(Access::head(*store), head);
        }
        // Nothing is ever committed on reopening.
        EXPECT_EQ(root.journalNames(), journal);
        EXPECT_EQ(root.headRecord(), head);
    }
}

TEST(TrustedUnifiedAuthorityStoreConstruction, EmptyStoreBootstrapRefusalsCommitNothing) {
    auto otherIdentity = boundEnrollment();
    // The reverse of the mismatch in the previous test: the configuration keeps its identity and
    // the enrolment names another. With an empty journal there is no stored enrolment to compare,
    // so the offered one is checked against the configuration.
    otherIdentity.mountAdapterCodeIdentity = "adapter-2";
    struct Row {
        const char* label;
        TrustedUnifiedEnrollment enrollment;
        std::function<void(TrustedUnifiedAuthorityConfiguration&, const JournalRoot&)> configure;
        Error refusal;
    };
    const std::vector<Row> rows{
        {"enrolment for another code identity", otherIdentity,
         [](TrustedUnifiedAuthorityConfiguration&, const JournalRoot&) {},
         Error::corruptStore("adapter identity mismatch")},
        {"legacy root refused", boundEnrollment(),
         [](TrustedUnifiedAuthorityConfiguration& c, const JournalRoot& r) {
             // A link where the legacy root should be: never followed.
             const fs::path legacy = r.root().parent_path() / "legacy";
             makePrivateDirectory(r.root().parent_path() / "legacy-real");
             fs::create_directory_symlink(r.root().parent_path() / "legacy-real", legacy);
             // Both legacy-real and the link live next to the store root, inside this row's
             // temporary folder.
             c.legacyLifecycleRoot = legacy;
         },
         Error::insecureLayout("legacy root")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        JournalRoot root;
        auto configuration = Access::configuration(root.root());
        // Runs once the row's root is known, because the legacy link is planted beside it.
        row.configure(configuration, root);
        EXPECT_EQ(authorityError([&] { Store::construct(configuration, arguments(row.enrollment)); }), row.refusal);
        // No record and no HEAD: the refusal comes before the first commit, so a rejected
        // enrolment cannot turn up on a later open.
        EXPECT_TRUE(root.journalNames().empty());
        EXPECT_FALSE(fs::exists(root.head()));
        // The root stays usable: an open without the enrolment succeeds unenrolled.
        auto store = Store::construct(Access::configuration(root.root()), arguments());
        EXPECT_FALSE(Access::state(*store).enrollment.has_value());
    }
}

// --- failures and their conclusion

// What a construction reported through its callbacks.
struct Reports {
    std::vector<Product> products;
    int terminals = 0;

    // The callbacks hold a pointer to this object, so it must outlive the store built with them.
    // The tests declare their Reports before the store for that reason.
    Store::ConstructionArguments withCallbacks(Store::ConstructionArguments given) {
        given.failureSink = [this](const Product& product) { products.push_back(product); };
        given.terminalCleanup = [this](const TrustedUnifiedAuthorityLifecycleTerminal&) { ++terminals; };
        return given;
    }
};

TEST(TrustedUnifiedAuthorityStoreConstruction, FailureAfterTheRootOpenedClosesItThroughTheFailedOpenConclusion) {
    JournalRoot root;
    makePrivateDirectory(root.root());
    // A regular file in the journal's place lets the root open and makes the next step fail, so
    // there is exactly one descriptor to close.
    test_support::writeFile(root.journal(), "", 0600);
    Reports reports;
    const std::size_t descriptors = openDescriptorCount();
    EXPECT_EQ(authorityError([&] {
                  Store::construct(Access::configuration(root.root()), reports.withCallbacks(arguments()));
              }),
              Error::insecureLayout("journal"));
    EXPECT_EQ(openDescriptorCount(), descriptors);
    // The terminal belongs to a store that was fully constructed. A failed construction reports
    // one failure product instead.
    EXPECT_EQ(reports.terminals, 0);
    ASSERT_EQ(reports.products.size(), 1u);
    const Product& product = reports.products.front();
    EXPECT_EQ(product.stage, Product::Stage::initialization);
    // The failure happened before any locked operation began, so neither the product nor its
    // cleanup record names a scope.
    EXPECT_FALSE(product.scope.has_value());
    EXPECT_EQ(product.primary, TrustedUnifiedAuthorityFailurePrimary::authority(Error::insecureLayout("journal")));
    // One record for the one descriptor opened. More would claim closes of a journal and a lock
    // that were never acquired.
    ASSERT_EQ(product.cleanup.size(), 1u);
    EXPECT_EQ(product.cleanup[0].attempt, Record::Attempt::descriptorClose);
    EXPECT_EQ(product.cleanup[0].resource, Resource::rootDescriptor);
    EXPECT_TRUE(product.cleanup[0].succeeded);
    EXPECT_FALSE(product.cleanup[0].scope.has_value());
}

TEST(TrustedUnifiedAuthorityStoreConstruction, BootstrapFailureReportsTheInitializeUnlockAndEveryClose) {
    JournalRoot root;
    // The returned store is dropped at once; what counts is the enrolment it leaves on disk, which
    // the next construction contradicts.
    construct(root, boundEnrollment());
    auto other = boundEnrollment();
    other.approvalID = "approval-2";
    Reports reports;
    // Counted after the first store has closed, so its descriptors do not hide a leak in the
    // second construction.
    const std::size_t descriptors = openDescriptorCount();
    EXPECT_EQ(authorityError([&] {
                  Store::construct(Access::configuration(root.root()), reports.withCallbacks(arguments(other)));
              }),
              Error::corruptStore("enrollment mismatch"));
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_EQ(reports.terminals, 0);
    ASSERT_EQ(reports.products.size(), 1u);
    const auto& cleanup = reports.products.front().cleanup;
    // One unlock and three closes. The enrolment is compared while the lock is held, so this
    // failure has a lock to release as well as descriptors to close.
    ASSERT_EQ(cleanup.size(), 4u);
    // The unlock must come first, since it needs the lock descriptor that the next record closes.
    // It carries the scope of the operation that held the lock.
    EXPECT_EQ(cleanup[0].attempt, Record::Attempt::scopedUnlock);
    ASSERT_TRUE(cleanup[0].scope.has_value());
    EXPECT_EQ(cleanup[0].scope->operation, "initialize");
    // The reverse of the order in which a successful construction acquires them: lock, journal,
    // root.
    const std::vector<Resource> closed{cleanup[1].resource, cleanup[2].resource, cleanup[3].resource};
    EXPECT_EQ(closed,
              (std::vector<Resource>{Resource::lockDescriptor, Resource::journalDescriptor, Resource::rootDescriptor}));
    for (const auto& record : cleanup) EXPECT_TRUE(record.succeeded);
}

TEST(TrustedUnifiedAuthorityStoreConstruction, ConfigurationRefusalOpensAndReportsNothing) {
    JournalRoot root;
    auto configuration = Access::configuration(root.root());
    // One below the smallest accepted interval of 2.
    configuration.checkpointInterval = 1;
    Reports reports;
    EXPECT_EQ(authorityError([&] { Store::construct(configuration, reports.withCallbacks(arguments())); }),
              Error::limitExceeded("configuration"));
    // The default test configuration would have created the root, so its absence shows that
    // validation runs before the file system is touched.
    EXPECT_FALSE(fs::exists(root.root()));
    // With nothing opened there is nothing to conclude, so not even a failure product is sent.
    EXPECT_TRUE(reports.products.empty());
    EXPECT_EQ(reports.terminals, 0);
}

TEST(TrustedUnifiedAuthorityStoreConstruction, ConstructedStoreIsSharedAndPublishesItsTerminalOnce) {
    JournalRoot root;
    Reports reports;
    // Watches the store without keeping it alive, so the check after the block can tell whether
    // something still holds it.
    std::weak_ptr<Store> weak;
    {
        auto store = Store::construct(Access::configuration(root.root()), reports.withCallbacks(arguments()));
        weak = store;
        EXPECT_EQ(Access::now(*store), kNow);
        // The first hold is released: a second object on the same root opens.
        auto second = construct(root, std::nullopt);
        EXPECT_TRUE(second->isAdmittingOperations());
    }
    // The store goes when its last owner does. A reference kept by the store itself or by its
    // callbacks would keep this pointer from expiring.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(reports.products.empty());
    // The second store was built without these callbacks, so the single terminal comes from the
    // first. It is sent when that store ends, although no failure occurred.
    EXPECT_EQ(reports.terminals, 1);
}

// --- crashes during the bootstrap enrolment

constexpr int kStopped = 42;  // the child ended at its fault point
// Differs from kStopped so that the parent can tell a finished run from a stopped one by the exit
// status.
constexpr int kFinished = 7;  // the child never reached it

// Arguments: root, failpoint name.
const ForkedChild::RegisterRole bootstrapCrashRole(
    "unified-bootstrap-crash", [](const ForkedChild::Channel&, const std::vector<std::string>& args) {
        // The name travels as text from the parent. value() throws on an unknown name, so a
        // misspelt point cannot pass as one that was never reached.
        const auto point = parseTrustedUnifiedAuthorityFailpoint(args.at(1)).value();
        auto given = arguments(boundEnrollment());
        given.faultInjector = [point](Failpoint reached) {
            // _exit ends the process on the spot: no destructors and no exit handlers run, so the
            // files stay as they were at that step. An ordinary return or exception would let the
            // store clean up and would not resemble a crash.
            if (reached == point) ::_exit(kStopped);
        };
        Store::construct(Access::configuration(args.at(0)), given);
        return kFinished;
    });

TEST(TrustedUnifiedAuthorityStoreConstruction, CrashDuringTheBootstrapEnrolmentReopensEnrolledOnce) {
    using F = Failpoint;
    // What the child left: the enrolment record under its name, and HEAD.
    // A record without HEAD is adopted on reopening; without the record the
    // reopening commits the enrolment itself.
    struct Row {
        // The point is sent to the child by name and is also the label in a failure.
        Failpoint point;
        bool reached;  // an enrolment alone on an empty journal prunes nothing
        bool recordLeft;
        bool headLeft;
    };
    // Two renames divide the table. Before the decision rename nothing counts as committed,
    // between it and the HEAD rename there is a record without HEAD, and after that both exist.
    // For example, afterHeadFileSynced leaves 1 record and no HEAD, while afterHeadRenamed leaves
    // both.
    const std::vector<Row> rows{
        {F::afterCapacityReserved, true, false, false},
        {F::afterDecisionFileSynced, true, false, false},
        {F::afterDecisionRenamed, true, true, false},
        {F::afterJournalSynced, true, true, false},
        {F::afterHeadFileSynced, true, true, false},
        {F::afterHeadRenamed, true, true, true},
        {F::afterRootSynced, true, true, true},
        {F::afterCheckpointPruneUnlink, false, true, true},
        {F::afterCheckpointPruneDirectorySynced, false, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(text(row.point)));
        JournalRoot root;
        ForkedChild child("unified-bootstrap-crash", {root.root().string(), std::string(text(row.point))});
        // Waiting first matters: the files are examined once the child is gone. A wrong status
        // ends the test, since the checks below would then describe some other state.
        ASSERT_EQ(child.wait(), row.reached ? kStopped : kFinished);
        EXPECT_EQ(root.journalSequences().size(), row.recordLeft ? 1u : 0u);
        EXPECT_EQ(fs::exists(root.head()), row.headLeft);

        // Passes the same enrolment again, as a restarted process would. It has to be recognised
        // when the record survived and committed when it did not.
        auto store = construct(root, boundEnrollment());
        EXPECT_EQ(Access::state(*store).enrollment, boundEnrollment());
        // Adopting the old record and committing a new one must end alike, with one enrolment at
        // sequence 1. A second record here would mean that the surviving one was overlooked.
        EXPECT_EQ(enrollmentRecords(root), 1);
        EXPECT_EQ(root.journalSequences(), std::vector<std::int64_t>{1});
        EXPECT_EQ(root.headRecord(), *Access::head(*store));
        // A crash between syncing a file and renaming it can leave the file under its temporary
        // name; reopening has to clear that away.
        EXPECT_TRUE(root.temporaries().empty());
        EXPECT_FALSE(Access::poisoned(*store));
    }
}

// Arguments: root. Opens the root with the bootstrap enrolment.
const ForkedChild::RegisterRole bootstrapOpenRole(
    "unified-bootstrap-open", [](const ForkedChild::Channel&, const std::vector<std::string>& args) {
        auto store = Store::construct(Access::configuration(args.at(0)), arguments(boundEnrollment()));
        // The child reports through its exit status: 7 for the expected enrolment, 1 for a
        // different one.
        return Access::state(*store).enrollment == boundEnrollment() ? kFinished : 1;
    });

// Two processes and two threads bootstrap one empty root at once: the
// advisory lock serialises recovery and enrolment, so exactly one of them
// commits the enrolment and every one opens the enrolled store.
TEST(TrustedUnifiedAuthorityStoreConstruction, ConcurrentBootstrapsCommitTheEnrolmentOnce) {
    JournalRoot root;
    // Made up front so that the four contenders meet at the journal and the lock, not at the
    // creation of the root.
    makePrivateDirectory(root.root());
    // Both children are started before the threads, so no fork takes place while other threads are
    // running in this process.
    ForkedChild first("unified-bootstrap-open", {root.root().string()});
    ForkedChild second("unified-bootstrap-open", {root.root().string()});
    // Sized in advance and never resized, so each thread can write its own slot without a lock and
    // the references stay valid.
    std::vector<std::optional<TrustedUnifiedEnrollment>> seen(2);
    {
        // std::jthread joins when destroyed, so the end of this block guarantees that both slots
        // are written before they are read.
        std::vector<std::jthread> threads;
        for (auto& slot : seen) {
            threads.emplace_back([&root, &slot] {
                // An exception leaving a thread function would terminate the whole test process,
                // so it is turned into a test failure here.
                try {
                    // The store lives only to the end of this statement, so the enrolment is
                    // copied into the slot, which outlasts it.
                    slot = Access::state(*construct(root, boundEnrollment())).enrollment;
                } catch (const std::exception& error) {
                    ADD_FAILURE() << error.what();
                }
            });
        }
    }
    EXPECT_EQ(first.wait(), kFinished);
    EXPECT_EQ(second.wait(), kFinished);
    // A slot left empty by a failed thread does not equal the enrolment either, so it fails here
    // too.
    for (const auto& enrollment : seen) EXPECT_EQ(enrollment, boundEnrollment());
    EXPECT_EQ(enrollmentRecords(root), 1);
    // One record at sequence 1 after four opens: the three that came later found the enrolment and
    // compared it instead of adding their own.
    EXPECT_EQ(root.journalSequences(), std::vector<std::int64_t>{1});
}

}  // namespace trusted_unified_authority_store_construction_tests
}  // namespace orvel::trusted_core_service
