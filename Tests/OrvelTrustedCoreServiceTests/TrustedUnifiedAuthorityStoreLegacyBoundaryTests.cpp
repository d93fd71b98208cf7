/*
 * Builds small legacy directory trees on disk and checks both the digest taken over them and the
 * errors raised when a tree cannot be accepted. Digest tests spell out the expected byte stream by
 * hand, hash it and compare, so they pin the stream format itself. Refusal tests plant one bad
 * entry, or change the tree through the walk's hook, and compare the raised error by value. The
 * boundary tests then combine marker probing, the digest and signed receipts, where a receipt has
 * to be made while the tree is in the state it should describe.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"
#include "UnifiedJournalTestSupport.hpp"
#include "UnifiedMigrationReceiptTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_legacy_boundary_tests {

using Store = TrustedUnifiedAuthorityStore;
using Access = TrustedUnifiedAuthorityStoreTestAccess;
using Error = TrustedUnifiedAuthorityError;
using Point = Store::LegacyInventoryInspectionPoint;
using namespace unified_migration_receipt_test_support;
using unified_journal_test_support::authorityError;
namespace fs = std::filesystem;

// Owner handed to the walk. Files planted by a test belong to the effective user, so they meet the
// owner check unless a test changes them.
std::uint32_t me() { return static_cast<std::uint32_t>(::geteuid()); }

// The digest stream's separator.
const std::string nul(1, '\0');

std::string sha256(std::string_view bytes) { return platform::crypto::Sha256::hex(bytes); }

// A legacy tree: a 0700 root holding files and directories with exact modes.
class LegacyTree : public ::testing::Test {
public:
    // Also called by hand inside loops that have just removed the root, to get an empty 0700 root
    // back.
    void SetUp() override { directory(root()); }

    // One level below the temporary folder, so a test can remove, rename or replace the root while
    // its siblings stay in place.
    fs::path root() const { return roots_.folder() / "legacy"; }
    // Creates one level only, so the parent must exist. The mode is set in a separate step because
    // a mode given at creation is cut by the umask.
    void directory(const fs::path& path, fs::perms mode = fs::perms::owner_all) {
        fs::create_directory(path);
        fs::permissions(path, mode);
    }
    // The name is relative to the root and may contain slashes if the directories exist. Setting
    // the mode again bypasses the umask, which at 022 would turn a wanted 0620 into 0600 and spoil
    // the refusal cases.
    void file(const std::string& name, std::string_view text, mode_t mode = 0600) {
        test_support::writeFile(root() / name, std::string(text), mode);
        fs::permissions(root() / name, fs::perms(mode));
    }

    std::string digest(std::int64_t entries = Store::maximumLegacyInventoryEntries,
                       std::int64_t nameBytes = Store::maximumLegacyInventoryNameBytes,
                       const Store::LegacyInventoryInspectionHook& hook = {}) {
        return Store::canonicalLegacyInventoryDigest(root(), me(), entries, nameBytes, hook);
    }
    // Runs the same walk as digest and returns the error it raises, so a test can check the exact
    // kind and not just that something was thrown.
    Error refusal(std::int64_t entries = Store::maximumLegacyInventoryEntries,
                  std::int64_t nameBytes = Store::maximumLegacyInventoryNameBytes,
                  const Store::LegacyInventoryInspectionHook& hook = {}) {
        return authorityError([&] { digest(entries, nameBytes, hook); });
    }

    test_support::TemporaryRoots roots_{"orvel-unified-legacy"};
};

const Error invalidReceipt = Error::of(Error::Case::invalidMigrationReceipt);

// --- digest vectors

TEST_F(LegacyTree, OneHeadFileHashesItsPathModeSizeAndContentHash) {
    // Each field is closed by a NUL, the last one included. The mode is written in decimal, so
    // 0600 appears as 384, and "{}" gives the size 2.
    file("HEAD", "{}");
    const std::string stream = std::string("HEAD") + nul + "regular" + nul + "384" + nul + "2" + nul +
                               "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a" + nul;
    EXPECT_EQ(digest(), sha256(stream));
}

// A directory contributes path, type and mode only, with no size or hash; 0700 appears as 448. The
// root adds no entry of its own.
TEST_F(LegacyTree, DirectoryEntryPrecedesItsEntriesWithTheRelativePath) {
    file("HEAD", "{}");
    directory(root() / "journal");
    file("journal/a", "x");
    const std::string stream = std::string("HEAD") + nul + "regular" + nul + "384" + nul + "2" + nul +
                               "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a" + nul + "journal" +
                               nul + "directory" + nul + "448" + nul + "journal/a" + nul + "regular" + nul + "384" +
                               nul + "1" + nul + "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881" +
                               nul;
    EXPECT_EQ(digest(), sha256(stream));
}

TEST_F(LegacyTree, FileOfSeveralReadBlocksHashesItsWholeContent) {
    // 196625 bytes, so the tail is 17 bytes after three runs of 65536. The pattern repeats every
    // 251 bytes, which does not divide 65536: byte 0 is 0 but byte 65536 is 22. A block that is
    // repeated, skipped or swapped therefore changes the hash.
    std::string content(3 * 65536 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    file("HEAD", content);
    const std::string stream = std::string("HEAD") + nul + "regular" + nul + "384" + nul +
                               std::to_string(content.size()) + nul + sha256(content) + nul;
    EXPECT_EQ(digest(), sha256(stream));
}

TEST_F(LegacyTree, EmptyRootHashesTheEmptyStream) { EXPECT_EQ(digest(), sha256("")); }

TEST_F(LegacyTree, NamesWithTheSameComposedFormAreOrderedByTheirBytes) {
    // "e" + combining acute and the precomposed "é" compose alike; "f" sorts
    // before both composed forms. The tie goes to the smaller raw bytes.
    const std::string decomposed = "e\xcc\x81";
    const std::string composed = "\xc3\xa9";
    // Planted in an order that differs from the expected one, so creation order cannot pass by
    // luck. The filesystem must keep the two spellings as separate names.
    for (const auto& name : {composed, std::string("f"), decomposed}) file(name, "");
    const auto entry = [](const std::string& name) {
        return name + nul + "regular" + nul + "384" + nul + "0" + nul + sha256("") + nul;
    };
    EXPECT_EQ(digest(), sha256(entry("f") + entry(decomposed) + entry(composed)));
}

// Group read and execute are fine, and only the write bit for group or others is refused below. In
// decimal, 0640 is 416 and 0750 is 488.
TEST_F(LegacyTree, GroupReadableEntriesAreAcceptedAndHashedWithTheirMode) {
    file("HEAD", "{}", 0640);
    directory(root() / "journal", fs::perms(0750));
    const std::string stream = std::string("HEAD") + nul + "regular" + nul + "416" + nul + "2" + nul + sha256("{}") +
                               nul + "journal" + nul + "directory" + nul + "488" + nul;
    EXPECT_EQ(digest(), sha256(stream));
}

// --- refusals of the walk

TEST_F(LegacyTree, SharedWritableSpecialOrMissingEntriesAreRefused) {
    struct Case {
        const char* label;
        // Takes the fixture so a case can use its helpers. A fatal assertion in here, as in the
        // FIFO case, leaves only the lambda and not the test.
        std::function<void(LegacyTree&)> plant;
    };
    const Case cases[] = {
        {"group-writable file", [](LegacyTree& t) { t.file("HEAD", "{}", 0620); }},
        {"other-writable file deep down",
         [](LegacyTree& t) {
             t.directory(t.root() / "journal");
             t.file("journal/a", "x", 0602);
         }},
        {"group-writable directory", [](LegacyTree& t) { t.directory(t.root() / "journal", fs::perms(0770)); }},
        {"group-writable root", [](LegacyTree& t) { fs::permissions(t.root(), fs::perms(0770)); }},
        {"symbolic link", [](LegacyTree& t) { fs::create_symlink("elsewhere", t.root() / "HEAD"); }},
        {"FIFO", [](LegacyTree& t) { ASSERT_EQ(::mkfifo((t.root() / "HEAD").c_str(), 0600), 0); }},
        {"root missing", [](LegacyTree& t) { fs::remove_all(t.root()); }},
        {"root a symbolic link",
         [](LegacyTree& t) {
             // The link leads to the very tree that was acceptable a moment ago, so the refusal
             // can only come from the root being a link.
             fs::rename(t.root(), t.root().string() + "-real");
             fs::create_directory_symlink(t.root().string() + "-real", t.root());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removing a symbolic link leaves its target, hence the second removal for the renamed
        // tree. Neither call minds a path that is absent.
        fs::remove_all(root());
        fs::remove_all(root().string() + "-real");
        SetUp();
        c.plant(*this);
        EXPECT_EQ(refusal(), invalidReceipt);
    }
}

TEST_F(LegacyTree, ForeignOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    file("HEAD", "{}");
    // A group of -1 leaves the group as it is, so the owner is the only thing that changes.
    ASSERT_EQ(::chown((root() / "HEAD").c_str(), 12345, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(refusal(), invalidReceipt);
}

TEST_F(LegacyTree, DepthIsBoundedAt128Components) {
    fs::path path = root();
    // The path grows inside the argument, so each pass creates one level below the last. 128
    // components pass and the 129th is refused, as an invalid receipt and not as an exceeded
    // limit.
    for (int depth = 1; depth <= 128; ++depth) directory(path /= "d");
    EXPECT_NO_THROW(digest());
    directory(path / "d");
    EXPECT_EQ(refusal(), invalidReceipt);
}

// Only an entry's own name counts towards the bytes: "dir", "ab" and "c" make 6, whereas full
// relative paths would make 10. Limits equal to the totals pass, one less fails, and a negative
// limit is refused with the same error.
TEST_F(LegacyTree, EntriesAndNameBytesAreBoundedInclusive) {
    directory(root() / "dir");  // 3 bytes
    file("dir/ab", "");         // 2 bytes
    file("c", "");              // 1 byte
    EXPECT_NO_THROW(digest(3, 6));
    EXPECT_EQ(refusal(2, 6), Error::limitExceeded("legacy inventory"));
    EXPECT_EQ(refusal(3, 5), Error::limitExceeded("legacy inventory"));
    EXPECT_EQ(refusal(-1, 6), Error::limitExceeded("legacy inventory"));
}

TEST_F(LegacyTree, ChangesSeenThroughTheHookAreRefused) {
    file("HEAD", "{}");
    directory(root() / "journal");
    file("journal/a", "x");
    struct Case {
        const char* label;
        std::string path;
        // Together with the path, selects the moment of the walk at which the change is made.
        Point point;
        std::function<void(const fs::path&)> change;
        Error expected;
    };
    // An entry added after the listing is the one case reported as an exceeded limit, although
    // both limits are at their maximum. The 0500 case must stay last: a user other than root could
    // not unlink journal/a from that directory in the next round's cleanup.
    const Case cases[] = {
        {"file content grows", "HEAD", Point::afterFileRead,
         [](const fs::path& r) { std::ofstream(r / "HEAD", std::ios::app) << "more"; }, invalidReceipt},
        {"file replaced by a same-size file", "journal/a", Point::afterFileRead,
         [](const fs::path& r) {
             // The new file also holds one byte, so its size cannot give the swap away. Since both
             // files exist before the rename, the path ends up at a different inode.
             test_support::writeFile(r / "journal/b", "y");
             fs::rename(r / "journal/b", r / "journal/a");
         },
         invalidReceipt},
        {"entry renamed after listing", "journal", Point::afterDirectoryListed,
         [](const fs::path& r) { fs::rename(r / "journal/a", r / "journal/z"); }, invalidReceipt},
        {"entry added after listing", "", Point::afterDirectoryListed,
         [](const fs::path& r) { test_support::writeFile(r / "late", "x"); }, Error::limitExceeded("legacy inventory")},
        {"directory mode changed during its walk", "journal/a", Point::afterFileRead,
         [](const fs::path& r) { fs::permissions(r / "journal", fs::perms(0500)); }, invalidReceipt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root());
        SetUp();
        file("HEAD", "{}");
        directory(root() / "journal");
        file("journal/a", "x");
        bool fired = false;
        const fs::path r = root();
        const auto hook = [&](const std::string& path, Point point) {
            // The hook runs for several entries, but the change must happen once only.
            if (fired || path != c.path || point != c.point) return;
            fired = true;
            c.change(r);
        };
        EXPECT_EQ(refusal(Store::maximumLegacyInventoryEntries, Store::maximumLegacyInventoryNameBytes, hook),
                  c.expected);
        // Proves that the chosen path and point were reached, so the refusal is not due to
        // something else.
        EXPECT_TRUE(fired);
    }
}

TEST_F(LegacyTree, HookSeesEveryDirectoryAndFileAndItsErrorAbortsTheWalk) {
    file("HEAD", "{}");
    directory(root() / "journal");
    file("journal/a", "x");
    std::vector<std::pair<std::string, Point>> seen;
    // The root is reported with an empty path, and a directory is reported before its entries.
    digest(100, 100, [&](const std::string& path, Point point) { seen.emplace_back(path, point); });
    const std::vector<std::pair<std::string, Point>> expected{{"", Point::afterDirectoryListed},
                                                              {"HEAD", Point::afterFileRead},
                                                              {"journal", Point::afterDirectoryListed},
                                                              {"journal/a", Point::afterFileRead}};
    EXPECT_EQ(seen, expected);
    const Error hookError = Error::of(Error::Case::conflict);
    // The hook's own error comes out unchanged and is not turned into an invalid receipt.
    EXPECT_EQ(refusal(100, 100,
                      [&](const std::string& path, Point) {
                          if (path == "journal/a") throw hookError;
                      }),
              hookError);
}

// --- authority markers

TEST_F(LegacyTree, AuthorityStateIsAnyOfTheFiveMarkersOfAnyType) {
    // An absent root is an ordinary "no", unlike the roots in the next test, which exist but raise
    // an error.
    EXPECT_FALSE(Store::hasAuthorityState(root() / "absent"));
    file("other", "x");
    EXPECT_FALSE(Store::hasAuthorityState(root()));
    for (const char* marker : {"HEAD", "published-view.json", "journal", "transactions", "leases"}) {
        SCOPED_TRACE(marker);
        fs::remove_all(root());
        SetUp();
        // The link dangles, so the probe has to look at the entry itself; following it would find
        // nothing. Each round plants a single marker, which shows that one is enough.
        fs::create_symlink("nowhere", root() / marker);
        EXPECT_TRUE(Store::hasAuthorityState(root()));
    }
}

TEST_F(LegacyTree, RootThatCannotBeProbedIsAnInsecureLegacyRoot) {
    fs::create_directory_symlink(root(), roots_.folder() / "link");
    EXPECT_EQ(authorityError([&] { Store::hasAuthorityState(roots_.folder() / "link"); }),
              Error::insecureLayout("legacy root"));
    test_support::writeFile(roots_.folder() / "file", "x");
    EXPECT_EQ(authorityError([&] { Store::hasAuthorityState(roots_.folder() / "file"); }),
              Error::insecureLayout("legacy root"));
}

// --- the boundary

class LegacyBoundary : public LegacyTree {
protected:
    fs::path lifecycleRoot() const { return roots_.folder() / "v1"; }
    fs::path viewRoot() const { return roots_.folder() / "TrustedCore"; }

    // Makes a fresh store for each call, so no state carries over between checks in one test.
    // Returns normally if the boundary holds and throws otherwise.
    void check(const std::optional<TrustedUnifiedMigrationReceipt>& receipt,
               const TrustedUnifiedMigrationKeyring& keyring = rfcKeyring()) {
        auto configuration = Access::configuration(roots_.folder() / "v2");
        configuration.legacyLifecycleRoot = lifecycleRoot();
        configuration.legacyViewRoot = viewRoot();
        const auto store = Access::make(configuration);
        Access::validateLegacyBoundary(*store, referenceEnrollment(), receipt, keyring);
    }
    Error checkError(const std::optional<TrustedUnifiedMigrationReceipt>& receipt,
                     const TrustedUnifiedMigrationKeyring& keyring = rfcKeyring()) {
        return authorityError([&] { check(receipt, keyring); });
    }

    // A live lifecycle root holding "HEAD" and an empty view root.
    void plantLiveLifecycle() {
        directory(lifecycleRoot());
        test_support::writeFile(lifecycleRoot() / "HEAD", "{}", 0600);
        directory(viewRoot());
    }
    // Hashes the lifecycle tree as it stands now, so plant the tree first and make later changes
    // only after this call. The view digest is zero because the planted view root has no marker.
    ReceiptFields matchingFields() {
        ReceiptFields fields;
        fields.lifecycleDigest = Store::canonicalLegacyInventoryDigest(
            lifecycleRoot(), me(), Store::maximumLegacyInventoryEntries, Store::maximumLegacyInventoryNameBytes, {});
        fields.viewDigest = std::string(trustedUnifiedZeroDigest);
        return fields;
    }
};

const Error requiresMigration = Error::of(Error::Case::legacyLiveAuthorityRequiresMigration);

TEST_F(LegacyBoundary, WithoutLiveLegacyRootsNoReceiptIsNeeded) {
    EXPECT_NO_THROW(check(std::nullopt));  // both absent
    directory(lifecycleRoot());
    directory(viewRoot());
    // "notes" is none of the five markers, so this root is not live even though it is not empty.
    test_support::writeFile(viewRoot() / "notes", "x", 0600);
    EXPECT_NO_THROW(check(std::nullopt));  // present, no marker
    // A receipt given anyway is not looked at.
    ReceiptFields wrong;
    wrong.version = 7;
    EXPECT_NO_THROW(check(signedReceipt(wrong)));
}

TEST_F(LegacyBoundary, LiveLifecycleRootWithAnEmptyViewRootNeedsTheZeroViewDigest) {
    plantLiveLifecycle();
    EXPECT_NO_THROW(check(signedReceipt(matchingFields())));
    auto emptyTreeDigest = matchingFields();
    emptyTreeDigest.viewDigest = sha256("");  // the digest of the empty view tree is not the zero hash
    EXPECT_EQ(checkError(signedReceipt(emptyTreeDigest)), requiresMigration);
}

TEST_F(LegacyBoundary, EveryReceiptFaultRequiresMigration) {
    plantLiveLifecycle();
    EXPECT_EQ(checkError(std::nullopt), requiresMigration);
    // Each fault starts from fresh matching fields, so exactly one thing is wrong at a time.
    auto unquiesced = matchingFields();
    unquiesced.quiesced = false;
    EXPECT_EQ(checkError(signedReceipt(unquiesced)), requiresMigration);
    auto stale = matchingFields();
    stale.lifecycleDigest = repeated('1');
    EXPECT_EQ(checkError(signedReceipt(stale)), requiresMigration);
    // The fields match the tree here, and only the name under which the keyring holds the key
    // differs.
    EXPECT_EQ(checkError(signedReceipt(matchingFields()), {{"another-key", hexBytes(rfcPublicKey)}}),
              requiresMigration);
}

TEST_F(LegacyBoundary, LegacyTreeChangedSinceTheReceiptRequiresMigration) {
    plantLiveLifecycle();
    const auto receipt = signedReceipt(matchingFields());
    // HEAD is untouched; one more empty entry is enough to change the digest.
    test_support::writeFile(lifecycleRoot() / "journal", "", 0600);
    EXPECT_EQ(checkError(receipt), requiresMigration);
}

TEST_F(LegacyBoundary, LiveTreeThatCannotBeWalkedIsAnInvalidReceiptAndASymlinkedRootIsInsecure) {
    plantLiveLifecycle();
    const auto receipt = signedReceipt(matchingFields());
    // Must come after the receipt is made, since hashing the tree would now fail. The walk's own
    // error reaches the caller and is not reported as a required migration.
    fs::permissions(lifecycleRoot() / "HEAD", fs::perms(0620));
    EXPECT_EQ(checkError(receipt), invalidReceipt);
    fs::remove_all(viewRoot());
    fs::create_directory_symlink(lifecycleRoot(), viewRoot());
    // The lifecycle root is still live and no receipt is given, yet the linked view root is what
    // gets reported.
    EXPECT_EQ(checkError(std::nullopt), Error::insecureLayout("legacy root"));
}

}  // namespace trusted_unified_authority_store_legacy_boundary_tests
}  // namespace orvel::trusted_core_service
