/*
 * Exercises the reader that fetches a staged genesis authorization for a store, checking what it
 * returns, which refusal it gives and what it leaves behind. The main fixture puts a store and its
 * staging area side by side in a temporary tree, stages a transaction directory holding an
 * authorization and a marker, and turns the result of a read into text that table rows compare.
 * The first successful read leaves a staging authority retained in the store object, so tests that
 * count open descriptors do one good read before taking their baseline. Rows damage a freshly
 * staged directory either before the read or through a hook that runs inside it. Further tests
 * call the descriptor check, the decoder and the stat comparisons directly, and a last fixture
 * repeats the read on production stores, which need root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedGenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_genesis_staging_tests {

using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::snapshot;

using test_support::TempTree;
using trusted_core::testing::openDescriptorCount;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;

const std::string kCheckout = "checkout-1";
const std::string kTransaction = "genesis-transaction-1";
// The reader looks for these two file names inside the transaction directory. The marker counts by
// its presence and its properties, since a proper one is empty.
const std::string kMarker = "IMPORTED";
const std::string kAuthorizationFile = "target-genesis-imported-authorization.json";
// These are the exact texts that outcomeOf gives for a refusal. The tables compare whole strings,
// so rewording a reason in the store means changing it here as well.
const std::string kChanged = "corruptStore(\"changed genesis staging transaction\")";
const std::string kInvalidDescriptor = "corruptStore(\"invalid immutable descriptor\")";
const std::string kWrongTransaction = "corruptStore(\"genesis staging transaction\")";
const std::string kMissingTransaction = "corruptStore(\"missing genesis staging transaction\")";
// Another account and group for the ownership rows, which need root.
constexpr std::uint32_t kOtherID = 65534;

// Only the transaction ID varies between claims, and equal IDs must give equal claims: the fixture
// and the decoder test each build their own and rely on the same content. An ID that is no path
// component, such as "..", still yields a claim; it is the reader that refuses it.
TrustedGenesisImportClaim claimOf(const std::string& transactionID) {
    // The request ID holds a "/", so that an escaped slash can be staged.
    return TrustedGenesisImportClaim::make(kCheckout, transactionID, "genesis-request/1",
                                           hashOf("source authorization"), hashOf("source inventory"), 2,
                                           hashOf("source metadata"), 2);
}

// The binding takes the claim's digest, so an authorization belongs to the one claim it was made
// from. The target inventory count of 2 is also spelled out in the row that turns a count into
// text: with another number here, that row would find nothing to replace and the read would give
// "ok".
TrustedGenesisImportedAuthorization authorizationOf(const TrustedGenesisImportClaim& claim) {
    const auto binding = TrustedGenesisImportBinding::make(
        kCheckout, claim.claimDigest, hashOf("relationship"), hashOf("enrollment"),
        {hashOf("view"), hashOf("generation"), hashOf("route")}, hashOf("target inventory"), 2,
        hashOf("target metadata"), 2);
    return TrustedGenesisImportedAuthorization::make(kCheckout, claim, binding);
}

// `text` with the first `from` replaced by `to`.
std::string replacedOnce(std::string text, const std::string& from, const std::string& to) {
    // When `from` does not occur, the text comes back unchanged. A row whose pattern no longer
    // matches the encoding therefore stages a valid authorization and fails by reading "ok",
    // instead of passing for the wrong reason.
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A canonical-vector store with its staging area "staging" beside it, and
// the transaction directory of one complete import staged there.
class ProtectedViewStoreGenesisStagingTest : public ::testing::Test {
protected:
    // Each test gets its own store object and so starts without a retained authority. The staging
    // root must exist before stage() makes the transaction directory within it.
    void SetUp() override {
        makeDirectory(tree / "store");
        makeDirectory(stagingRoot());
        store.emplace(tree / "store", kCheckout);
        stage();
    }

    fs::path stagingRoot() const { return tree / "staging"; }
    // The directory is named after the claim's transaction ID, which is how the reader gets from a
    // claim to its staged files.
    fs::path transaction() const { return stagingRoot() / kTransaction; }
    fs::path marker() const { return transaction() / kMarker; }
    fs::path stagedFile() const { return transaction() / kAuthorizationFile; }

    // The transaction directory as an importer leaves it after a complete
    // import: the authorization, then the marker.
    void stage() {
        // On the first call nothing is there yet: both chmod calls fail without effect and
        // remove_all has nothing to do. The overload that takes an error code keeps a failed
        // removal from throwing.
        std::error_code ignored;
        // Rows leave directories without write permission; open them up so
        // that the whole transaction directory goes.
        ::chmod(transaction().c_str(), 0700);
        ::chmod(marker().c_str(), 0700);
        fs::remove_all(transaction(), ignored);
        makeDirectory(transaction());
        // Mode 0400 is part of a valid import for both files; the tables show that 0600 is refused
        // for either one.
        test_support::writeFile(stagedFile(), stagedText, 0400);
        test_support::writeFile(marker(), "", 0400);
    }
    // Swaps the authorization and leaves the marker alone, so the reader still finds a finished
    // import and goes on to judge the new bytes.
    void restage(const std::string& text) {
        ::unlink(stagedFile().c_str());
        test_support::writeFile(stagedFile(), text, 0400);
    }

    // Gives "ok" or the text of the refusal for the fixture's own claim. The reader calls
    // `afterRead` once it has the authorization's bytes but before its closing checks, so a change
    // made in the hook can be noticed only by those checks.
    std::string read(const std::function<void()>& afterRead = {}) const {
        return outcomeOf([&] { Internals::readExpectedGenesisImportedAuthorization(*store, claim, afterRead); });
    }

    // Members are destroyed in reverse order, so the store, with any descriptors it retains, goes
    // before the tree it points into.
    TempTree tree;
    std::optional<Store> store;
    // Each of these three initializers uses the member above it: the authorization is made from
    // the claim and the text from the authorization. Reordering the declarations would read a
    // member before it is initialized.
    TrustedGenesisImportClaim claim = claimOf(kTransaction);
    TrustedGenesisImportedAuthorization authorization = authorizationOf(claim);
    std::string stagedText = TrustedCanonical::encode(authorization);
};

TEST_F(ProtectedViewStoreGenesisStagingTest, ReadsTheStagedAuthorizationAndChangesNothing) {
    // Taken before the store's first read, so the comparison also covers the building of the
    // staging authority, not just the reading of the file.
    const auto before = snapshot(tree.root());
    const auto staged = Internals::readExpectedGenesisImportedAuthorization(*store, claim);
    EXPECT_EQ(staged, authorization);
    EXPECT_EQ(snapshot(tree.root()), before) << "neither the store nor the staging area is written";

    // A staged copy that differs from what the store would derive is still
    // returned as staged: the acknowledgement compares, not this reader.
    auto other = authorization;
    // Only the count moves, from 2 to 7; the digest field keeps the value made with 2. The record
    // is still encoded canonically, so it decodes and comes back as it was staged.
    other.targetInventoryCount = 7;
    restage(TrustedCanonical::encode(other));
    EXPECT_EQ(Internals::readExpectedGenesisImportedAuthorization(*store, claim), other);
}

// The first read builds and keeps the staging authority; every later read
// revalidates that one, and a failed build keeps nothing.
TEST_F(ProtectedViewStoreGenesisStagingTest, CachesTheStagingAuthorityAndRevalidatesItOnEveryRead) {
    // Moving the root aside makes the first build fail with the plain system error. Once the root
    // is moved back the same store object must succeed, which shows that the failure was not
    // remembered.
    fs::rename(stagingRoot(), tree / "staging-aside");
    EXPECT_EQ(read(), "ENOENT") << "the staging root is missing";
    EXPECT_EQ(Internals::retainedGenesisStagingAuthority(*store), nullptr);
    fs::rename(tree / "staging-aside", stagingRoot());

    EXPECT_EQ(read(), "ok");
    const auto* first = Internals::retainedGenesisStagingAuthority(*store);
    ASSERT_NE(first, nullptr);
    // Counted after the first good read, because the retained authority keeps descriptors open.
    // From then on a read must close whatever it opens.
    const std::size_t descriptors = openDescriptorCount();
    EXPECT_EQ(read(), "ok");
    EXPECT_EQ(Internals::retainedGenesisStagingAuthority(*store), first);
    EXPECT_EQ(openDescriptorCount(), descriptors);

    // A fresh authority would accept the new root; the retained one pinned
    // the old directory and refuses, and stays retained.
    fs::rename(stagingRoot(), tree / "staging-old");
    // The new root has the same path and the same transaction inside, moved over from the old one.
    // The root directory itself is the one thing replaced, so the refusal can come only from the
    // retained authority's hold on the old directory.
    makeDirectory(stagingRoot());
    fs::rename(tree / "staging-old" / kTransaction, transaction());
    EXPECT_EQ(read(), "corruptStore(\"changed genesis staging ancestry\")");
    EXPECT_EQ(Internals::retainedGenesisStagingAuthority(*store), first);

    // Another store object of the same root builds its own.
    const Store reopened(tree / "store", kCheckout);
    EXPECT_EQ(outcomeOf([&] { Internals::readExpectedGenesisImportedAuthorization(reopened, claim); }), "ok");
}

TEST_F(ProtectedViewStoreGenesisStagingTest, RefusesATransactionIDThatIsNoPathComponentBeforeOpeningAnything) {
    // The rows cover dot names, an empty name, a separator, a space and a line feed. The last has
    // 129 characters, one more than the longest valid ID.
    const std::vector<std::string> ids = {"..", ".", "", "a/b", "txn 1", "txn\n", std::string(129, 'a')};
    for (const auto& id : ids) {
        EXPECT_EQ(outcomeOf([&] { Internals::readExpectedGenesisImportedAuthorization(*store, claimOf(id)); }),
                  "invalidInput(\"genesis staging transaction\")")
            << id;
    }
    // Still null after all the refusals, so the ID is checked before the staging authority is
    // built.
    EXPECT_EQ(Internals::retainedGenesisStagingAuthority(*store), nullptr);
    // The directory for this ID exists but is empty. The ID of 128 characters passes the check and
    // the read goes on until it misses the marker, hence a conflict and not invalidInput.
    makeDirectory(stagingRoot() / std::string(128, 'a'));
    EXPECT_EQ(outcomeOf([&] {
                  Internals::readExpectedGenesisImportedAuthorization(*store, claimOf(std::string(128, 'a')));
              }),
              "conflict(\"genesis import is not staged as imported\")")
        << "128 characters are a valid transaction id";
}

// Every way the staged transaction can be incomplete or built wrongly, each
// refused with its reason, with every descriptor closed and nothing changed.
TEST_F(ProtectedViewStoreGenesisStagingTest, RefusesEveryIncompleteOrWronglyBuiltStagedTransaction) {
    ASSERT_EQ(read(), "ok");  // the retained authority holds its descriptors from here on
    const std::size_t descriptors = openDescriptorCount();
    const fs::path m = marker();
    const fs::path a = stagedFile();
    const fs::path t = transaction();
    // `plant` damages a freshly staged directory and `expected` is the exact refusal. Rows with
    // `needsRoot` give a file or directory to another account or group, which an ordinary user may
    // not do.
    struct Case {
        std::string label;
        std::function<void()> plant;
        std::string expected;
        bool needsRoot = false;
    };
    // Most rows spoil one property and keep the rest valid, so that the outcome points at a single
    // check. The size rows sit on either side of the limit: 131072 spaces are read and then fail
    // as a record, while 131073 are refused by the descriptor check. The lambdas capture by
    // reference and run only in the loop below, where the paths still live.
    const std::vector<Case> cases = {
        {"marker absent, authorization present", [&] { fs::remove(m); },
         "conflict(\"genesis import is not staged as imported\")"},
        {"marker a symbolic link to a proper marker",
         [&] {
             // The link leads to a marker that would pass by itself, so the refusal is about the
             // link. It counts as no marker at all and gives the same conflict as an absent one.
             fs::rename(m, t / "IMPORTED.real");
             fs::create_symlink("IMPORTED.real", m);
         },
         "conflict(\"genesis import is not staged as imported\")"},
        {"marker of size 1", [&] { test_support::writeFile(m, "x", 0400); }, kInvalidDescriptor},
        {"marker of mode 0600", [&] { ::chmod(m.c_str(), 0600); }, kInvalidDescriptor},
        {"marker with two links", [&] { fs::create_hard_link(m, t / "IMPORTED.second"); }, kInvalidDescriptor},
        {"marker a directory",
         [&] {
             fs::remove(m);
             ::mkdir(m.c_str(), 0400);
         },
         kInvalidDescriptor},
        {"marker a FIFO",
         [&] {
             // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait
             // forever. The row expects a refusal like that for any other wrong kind of file.
             fs::remove(m);
             ::mkfifo(m.c_str(), 0400);
         },
         kInvalidDescriptor},
        {"marker with an ACL", [&] {
             // The ACL's mask shows in the group bits; the mode is put back.
             ASSERT_EQ(test_support::addExtendedAcl(m), 0);
             ::chmod(m.c_str(), 0400);
         },
         "corruptStore(\"authority ACL\")"},
        {"marker with an attribute",
         [&] {
             // Only a writable file takes a user attribute from its owner;
             // the mode is put back.
             ::chmod(m.c_str(), 0600);
             // A failed ASSERT inside a lambda leaves only that lambda. The loop goes on to the
             // read, whose outcome then fails for the row too.
             ASSERT_EQ(test_support::setAttribute(m, "user.origin", "x"), 0);
             ::chmod(m.c_str(), 0400);
         },
         "EIO"},
        {"marker of another owner", [&] { ASSERT_EQ(::chown(m.c_str(), kOtherID, 0), 0); }, kInvalidDescriptor,
         true},
        {"marker of another group", [&] { ASSERT_EQ(::chown(m.c_str(), 0, kOtherID), 0); }, kInvalidDescriptor,
         true},
        {"authorization absent, marker present", [&] { fs::remove(a); },
         "conflict(\"genesis imported authorization is not durable\")"},
        {"authorization a symbolic link",
         [&] {
             fs::rename(a, t / "authorization.real");
             fs::create_symlink("authorization.real", a);
         },
         "conflict(\"genesis imported authorization is not durable\")"},
        {"authorization of mode 0600", [&] { ::chmod(a.c_str(), 0600); }, kInvalidDescriptor},
        {"authorization with two links", [&] { fs::create_hard_link(a, t / "authorization.second"); },
         kInvalidDescriptor},
        {"authorization of 131073 bytes", [&] { restage(std::string(131073, ' ')); }, kInvalidDescriptor},
        {"authorization of 131072 bytes is read, then is no record", [&] { restage(std::string(131072, ' ')); },
         "corruptStore(\"invalid canonical descriptor record\")"},
        {"authorization with an ACL", [&] {
             // The ACL's mask shows in the group bits; the mode is put back.
             ASSERT_EQ(test_support::addExtendedAcl(a), 0);
             ::chmod(a.c_str(), 0400);
         },
         "corruptStore(\"authority ACL\")"},
        {"authorization of another group", [&] { ASSERT_EQ(::chown(a.c_str(), 0, kOtherID), 0); },
         kInvalidDescriptor, true},
        {"authorization empty", [&] { restage(""); }, "corruptStore(\"invalid canonical descriptor record\")"},
        {"authorization not JSON", [&] { restage("not json"); },
         "corruptStore(\"invalid canonical descriptor record\")"},
        {"authorization without its digest",
         [&] {
             // The pattern includes the comma after the digest, so cutting it out leaves
             // well-formed JSON. What is wrong is the missing field, not the syntax.
             const std::string digest = "\"authorizationDigest\":\"" + authorization.authorizationDigest + "\",";
             restage(replacedOnce(stagedText, digest, ""));
         },
         "corruptStore(\"invalid canonical descriptor record\")"},
        {"authorization with a count as text",
         [&] { restage(replacedOnce(stagedText, "\"targetInventoryCount\":2", "\"targetInventoryCount\":\"2\"")); },
         "corruptStore(\"invalid canonical descriptor record\")"},
        {"authorization with unsorted keys",
         [&] {
             // The version is cut from its place together with the comma before it, then put back
             // as the first key. Keys and values stay the same and only their order differs, so
             // the text decodes and is refused as noncanonical, not as invalid.
             const std::string withoutVersion = replacedOnce(stagedText, ",\"schemaVersion\":1", "");
             restage(replacedOnce(withoutVersion, "{", "{\"schemaVersion\":1,"));
         },
         "corruptStore(\"noncanonical descriptor record\")"},
        {"authorization with an escaped slash",
         [&] { restage(replacedOnce(stagedText, "genesis-request/1", "genesis-request\\/1")); },
         "corruptStore(\"noncanonical descriptor record\")"},
        {"authorization with a line feed at the end", [&] { restage(stagedText + "\n"); },
         "corruptStore(\"noncanonical descriptor record\")"},
        {"transaction directory absent", [&] { fs::remove_all(t); }, kMissingTransaction},
        {"transaction directory a symbolic link to a staged one",
         [&] {
             // The real directory stays in the staging root under another name, so the link leads
             // to a complete import and is refused for being a link. stage() does not know that
             // name; the loop removes it.
             fs::rename(t, stagingRoot() / "elsewhere");
             fs::create_symlink("elsewhere", t);
         },
         kMissingTransaction},
        {"transaction directory a regular file",
         [&] {
             // The file gets mode 0700, the mode of a proper transaction directory, so that its
             // kind is what stands out.
             fs::remove_all(t);
             test_support::writeFile(t, "", 0700);
         },
         kMissingTransaction},
        {"transaction directory of mode 0750", [&] { ::chmod(t.c_str(), 0750); }, kWrongTransaction},
        {"transaction directory of mode 0500", [&] { ::chmod(t.c_str(), 0500); }, kWrongTransaction},
        {"transaction directory with an ACL",
         [&] {
             ASSERT_EQ(test_support::addExtendedAcl(t), 0);
             ::chmod(t.c_str(), 0700);
         },
         "corruptStore(\"authority ACL\")"},
        {"transaction directory with an attribute",
         [&] { ASSERT_EQ(test_support::setAttribute(t, "user.origin", "x"), 0); }, "EIO"},
        {"transaction directory of another owner", [&] { ASSERT_EQ(::chown(t.c_str(), kOtherID, 0), 0); },
         kWrongTransaction, true},
        {"transaction directory of another group", [&] { ASSERT_EQ(::chown(t.c_str(), 0, kOtherID), 0); },
         kWrongTransaction, true},
        // The root's own policy is the retained authority's, which refuses it
        // first.
        {"staging root of mode 0750", [&] { ::chmod(stagingRoot().c_str(), 0750); },
         "corruptStore(\"genesis staging ancestry\")"},
        {"staging root with an ACL",
         [&] {
             ASSERT_EQ(test_support::addExtendedAcl(stagingRoot()), 0);
             ::chmod(stagingRoot().c_str(), 0700);
         },
         "corruptStore(\"authority ACL\")"},
    };
    // stage() rebuilds the transaction directory but nothing above it. The staging root's mode and
    // ACL are therefore put right after each row; left as they were, they would make the later
    // rows fail with the root's refusal.
    for (const auto& c : cases) {
        // Without root these rows are passed over silently, so only a run as root covers the
        // ownership checks.
        if (c.needsRoot && !test_support::runningAsRoot()) continue;
        stage();
        c.plant();
        // Taken after planting, so that the damage is part of the baseline and a difference can
        // come only from the read.
        const auto before = snapshot(tree.root());
        EXPECT_EQ(read(), c.expected) << c.label;
        EXPECT_EQ(openDescriptorCount(), descriptors) << c.label << ": every descriptor opened is closed";
        EXPECT_EQ(snapshot(tree.root()), before) << c.label;
        ::chmod(stagingRoot().c_str(), 0700);
        ::removexattr(stagingRoot().c_str(), "system.posix_acl_access");
        fs::remove_all(stagingRoot() / "elsewhere");
    }
    stage();
    EXPECT_EQ(read(), "ok") << "the retained authority survives every refusal";
}

// Whatever changes the marker, the transaction directory or the staging root
// while the authorization is read voids the read.
TEST_F(ProtectedViewStoreGenesisStagingTest, RefusesAStagedTransactionThatChangesWhileItIsRead) {
    ASSERT_EQ(read(), "ok");
    const std::size_t descriptors = openDescriptorCount();
    const fs::path m = marker();
    const fs::path t = transaction();
    // utimensat takes the access time first and the modification time second. Both go to a moment
    // in the past: a time that moves back has to count as a change just like one that moves
    // forward.
    const timespec earlier[2] = {{1600000000, 0}, {1600000000, 0}};
    // `change` runs inside the read. The default outcome suits all rows but the last, which gives
    // its own.
    struct Case {
        std::string label;
        std::function<void()> change;
        std::string expected = kChanged;
    };
    // A directory that ends up with mode 0750 reads as changed here, while the same mode planted
    // before the read is a wrong transaction. After the read the state is compared with what was
    // seen at its start.
    const std::vector<Case> cases = {
        {"marker moved to another name", [&] { fs::rename(m, t / "IMPORTED.moved"); }},
        {"marker moved away and back", [&] {
             // At the end the name, the file and its content are what they were. The two renames
             // still update the directory's times, so looking only at the final names and contents
             // would miss this.
             fs::rename(m, t / "IMPORTED.moved");
             fs::rename(t / "IMPORTED.moved", m);
         }},
        {"marker replaced by an identical one", [&] { test_support::writeFile(m, "", 0400); }},
        {"marker linked from the staging root", [&] { fs::create_hard_link(m, stagingRoot() / "IMPORTED.copy"); }},
        {"marker's status changed in place", [&] { ::chmod(m.c_str(), 0400); }},
        {"marker's modification time set back", [&] { ::utimensat(AT_FDCWD, m.c_str(), earlier, 0); }},
        {"authorization replaced by a renamed copy",
         [&] {
             // The copy holds the same bytes as the file it replaces, so comparing contents could
             // not tell them apart.
             test_support::writeFile(t / "copy", stagedText, 0400);
             fs::rename(t / "copy", stagedFile());
         }},
        {"a directory appears in the transaction directory", [&] { makeDirectory(t / "extra"); }},
        {"transaction directory's modification time set back",
         [&] { ::utimensat(AT_FDCWD, t.c_str(), earlier, 0); }},
        {"transaction directory's mode changed and restored",
         [&] {
             ::chmod(t.c_str(), 0750);
             ::chmod(t.c_str(), 0700);
         }},
        {"an entry appears in the staging root", [&] { makeDirectory(stagingRoot() / "other"); }},
        {"staging root's modification time set back",
         [&] { ::utimensat(AT_FDCWD, stagingRoot().c_str(), earlier, 0); }},
        {"transaction directory of mode 0750 after the read", [&] { ::chmod(t.c_str(), 0750); }},
        // Only the final revalidation of the chain sees the root's parent.
        {"staging root's parent loosened", [&] { ::chmod(tree.root().c_str(), 0750); },
         "corruptStore(\"genesis staging ancestry\")"},
    };
    for (const auto& c : cases) {
        stage();
        EXPECT_EQ(read(c.change), c.expected) << c.label;
        EXPECT_EQ(openDescriptorCount(), descriptors) << c.label;
        ::chmod(tree.root().c_str(), 0700);
        // stage() does not reach the staging root's other entries, so what a row left there is
        // removed here. The tree root's mode has to be restored as well, or the final read would
        // be refused for a loosened parent.
        fs::remove_all(stagingRoot() / "other");
        fs::remove(stagingRoot() / "IMPORTED.copy");
    }
    stage();
    // Runs with a hook that does nothing, which shows that the refusals come from the changes and
    // not from the hook's presence.
    EXPECT_EQ(read([] {}), "ok");
}

// Calls the descriptor check directly with the expected owner and group as arguments, so the
// ownership mismatches can be tried without root.
TEST_F(ProtectedViewStoreGenesisStagingTest, ATransactionDirectoryMustBeALivePrivateDirectoryOfTheOwner) {
    const auto owner = static_cast<std::uint32_t>(::geteuid());
    // The expected group is the primary group of the effective user. The first row passes only if
    // the staged directory has that group.
    const auto group = static_cast<std::uint32_t>(*platform::files::primaryGroupOf(::geteuid()));
    makeDirectory(tree / "removed");
    const test_support::OpenDir live(transaction());
    // Opened before the directory is removed, so the descriptor remains usable although no path
    // leads to its directory any more. Looking up the path could not produce this case.
    const test_support::OpenDir removed(tree / "removed");
    fs::remove(tree / "removed");
    const int file = ::open(marker().c_str(), O_RDONLY | O_CLOEXEC);
    struct Case {
        const char* label;
        int descriptor;
        std::uint32_t owner;
        std::uint32_t group;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the staged directory", live.get(), owner, group, "ok"},
        {"another owner expected", live.get(), owner + 1, group, kWrongTransaction},
        {"another group expected", live.get(), owner, group + 1, kWrongTransaction},
        {"a removed directory", removed.get(), owner, group, kWrongTransaction},
        {"a regular file", file, owner, group, kWrongTransaction},
        {"no descriptor", -1, owner, group, kWrongTransaction},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] {
                      Internals::validateGenesisStagingTransactionDescriptor(c.descriptor, c.owner, c.group);
                  }),
                  c.expected)
            << c.label;
    }
    ::close(file);
}

// The decoder accepts a staged file only as exactly its canonical encoding.
TEST(ProtectedViewStoreGenesisStagingDecoderTest, AcceptsOnlyTheCanonicalEncoding) {
    // Built without a fixture, since the decoder works on bytes alone and needs neither a store
    // nor a staging area.
    const auto authorization = authorizationOf(claimOf(kTransaction));
    const std::string canonical = TrustedCanonical::encode(authorization);
    EXPECT_EQ(Store::decodeStagedGenesisImportedAuthorization(canonical), authorization);
    struct Case {
        const char* label;
        std::string bytes;
        std::string expected;
    };
    // Two refusals are told apart. Text that decodes to a record but is spelled differently,
    // through an added space or an extra key, is noncanonical. Text that yields no record, through
    // a byte order mark, a second value or an enclosing array, is invalid.
    const std::vector<Case> cases = {
        {"leading space", " " + canonical, "corruptStore(\"noncanonical descriptor record\")"},
        {"pretty printed", replacedOnce(canonical, ",", ", "), "corruptStore(\"noncanonical descriptor record\")"},
        {"an extra key", replacedOnce(canonical, "{", "{\"extra\":1,"),
         "corruptStore(\"noncanonical descriptor record\")"},
        {"a byte order mark", "\xEF\xBB\xBF" + canonical, "corruptStore(\"invalid canonical descriptor record\")"},
        {"two values", canonical + canonical, "corruptStore(\"invalid canonical descriptor record\")"},
        {"an array", "[" + canonical + "]", "corruptStore(\"invalid canonical descriptor record\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { Store::decodeStagedGenesisImportedAuthorization(c.bytes); }), c.expected)
            << c.label;
    }
}

TEST(ProtectedViewStoreGenesisStagingStabilityTest, ComparesEveryFieldButADirectorysSize) {
    // The size, owner, group and access time are not set here; the rows that change them count on
    // base holding something other than 1 or 9. The mode is that of a regular file, and the
    // directory comparison accepts it all the same: it compares two records and does not judge
    // their kind.
    platform::files::FileStat base;
    base.device = 1;
    base.inode = 2;
    base.mode = S_IFREG | 0400;
    base.linkCount = 1;
    base.flags = 0;
    base.modificationTime = {10, 5};
    base.statusChangeTime = {11, 6};
    // The two flags are the expected answers for the same pair of records, first when compared as
    // a file and then as a directory.
    struct Case {
        const char* label;
        std::function<void(platform::files::FileStat&)> change;
        bool sameLeaf;
        bool sameDirectory;
    };
    // An access time may move because of the read itself, so neither comparison looks at it. The
    // nanosecond rows keep the seconds equal, for instance 10 s and 5 ns against 10 s and 6 ns, so
    // a comparison of whole seconds would miss them.
    const std::vector<Case> cases = {
        {"unchanged", [](auto&) {}, true, true},
        {"access time", [](auto& s) { s.accessTime = {99, 9}; }, true, true},
        {"size", [](auto& s) { s.size = 1; }, false, true},
        {"device", [](auto& s) { s.device = 9; }, false, false},
        {"inode", [](auto& s) { s.inode = 9; }, false, false},
        {"owner", [](auto& s) { s.owner = 9; }, false, false},
        {"group", [](auto& s) { s.group = 9; }, false, false},
        {"mode", [](auto& s) { s.mode = S_IFREG | 0600; }, false, false},
        {"links", [](auto& s) { s.linkCount = 2; }, false, false},
        {"flags", [](auto& s) { s.flags = 0x10; }, false, false},
        {"modification nanoseconds", [](auto& s) { s.modificationTime.nanoseconds = 6; }, false, false},
        {"status-change seconds", [](auto& s) { s.statusChangeTime.seconds = 12; }, false, false},
        {"status-change nanoseconds", [](auto& s) { s.statusChangeTime.nanoseconds = 7; }, false, false},
    };
    for (const auto& c : cases) {
        // Each row starts from a new copy, so that a single field differs and earlier changes do
        // not add up.
        auto changed = base;
        c.change(changed);
        EXPECT_EQ(Internals::sameStableAuthorityLeaf(base, changed), c.sameLeaf) << c.label;
        EXPECT_EQ(Internals::sameStableAuthorityDirectory(base, changed), c.sameDirectory) << c.label;
    }
}

// The production stores: the TrustedCore store has no staging area; the v2
// projection store reads its staging area through the whole production chain.
class ProtectedViewStoreProductionGenesisStagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. That matters because `production`
        // stays empty then, and the accessors below dereference it without a check.
        if (!test_support::runningAsRoot()) GTEST_SKIP() << "the production stores need euid 0";
        production.emplace(tree / "system");
    }
    fs::path system() const { return production->system; }
    fs::path applicationSupport() const { return production->applicationSupport(); }
    fs::path stagingRoot() const { return production->stagingRoot(); }
    Store::ProductionMachine machine() const { return production->machine(); }
    TempTree tree;
    std::optional<protected_view_store_genesis_import_test_support::ProductionGenesisMachine> production;
    TrustedGenesisImportClaim claim = claimOf(kTransaction);
};

TEST_F(ProtectedViewStoreProductionGenesisStagingTest, TheTrustedCoreStoreHasNoStagingArea) {
    const Store store = Store::production(kCheckout, TrustedViewStoreLimits::production(), machine());
    // Taken once the store exists, so the comparison at the end covers the two refused reads and
    // not the store's construction.
    const auto before = snapshot(system());
    EXPECT_EQ(outcomeOf([&] { Internals::readExpectedGenesisImportedAuthorization(store, claim); }),
              "unsupportedStore");
    // The claim is complete before the reader is entered, so ".." does reach it. On a store with a
    // staging area this ID gives invalidInput; here the kind of store is checked first.
    EXPECT_EQ(outcomeOf([&] { Internals::readExpectedGenesisImportedAuthorization(store, claimOf("..")); }),
              "unsupportedStore")
        << "refused before the claim is looked at";
    EXPECT_EQ(Internals::retainedGenesisStagingAuthority(store), nullptr);
    EXPECT_EQ(snapshot(system()), before);
}

TEST_F(ProtectedViewStoreProductionGenesisStagingTest, TheProjectionStoreProvesTheWholeProductionChain) {
    const Store store = Store::productionV2Projection(kCheckout, TrustedViewStoreLimits::production(), machine());
    makeDirectory(stagingRoot());
    makeDirectory(stagingRoot() / kTransaction);
    // This fixture holds only a claim, so the test stages the import itself, with the marker
    // written last as in stage().
    const auto authorization = authorizationOf(claim);
    test_support::writeFile(stagingRoot() / kTransaction / kAuthorizationFile, TrustedCanonical::encode(authorization),
                            0400);
    test_support::writeFile(stagingRoot() / kTransaction / kMarker, "", 0400);

    // A test chain proves only the root and its parent; the production chain
    // refuses a loosened directory far above them.
    ::chmod(applicationSupport().c_str(), 0775);
    // Mode 0775 adds write permission for the group to a directory that otherwise has 0755.
    EXPECT_EQ(outcomeOf([&] { Internals::readExpectedGenesisImportedAuthorization(store, claim); }),
              "corruptStore(\"genesis staging ancestry\")");
    // The failed build kept nothing, so the next read starts afresh and succeeds on the same store
    // object once the mode is back.
    EXPECT_EQ(Internals::retainedGenesisStagingAuthority(store), nullptr);
    ::chmod(applicationSupport().c_str(), 0755);
    EXPECT_EQ(Internals::readExpectedGenesisImportedAuthorization(store, claim), authorization);
    EXPECT_NE(Internals::retainedGenesisStagingAuthority(store), nullptr);
}

}  // namespace orvel::trusted_core::protected_view_store_genesis_staging_tests
