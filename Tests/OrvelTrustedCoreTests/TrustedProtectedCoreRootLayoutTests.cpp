/*
 * Runs the filesystem checks of the protected store against real directories, files, links and
 * FIFOs. Most tests are tables: a row plants one deviation in a fresh StoreTree, one call runs
 * under lifecycleOutcome, and the resulting string is compared with "ok", "invalidLayout",
 * "corruptState" or "locked". Calls that take a name relative to a directory get their descriptor
 * from openPlain, which does no checking of its own, so a refusal there comes from the call under
 * test. Closing releases the descriptors between rows. The two production tests need user 0 and
 * are skipped otherwise.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "ProtectedCoreTestSupport.hpp"

namespace orvel::trusted_core {
namespace {

namespace fs = std::filesystem;
using protected_core_testing::barrier;
using protected_core_testing::ForeignLockHolder;
using protected_core_testing::lifecycleOutcome;
using protected_core_testing::owner;
using protected_core_testing::plantFile;
using protected_core_testing::StoreTree;
using FS = TrustedProtectedFilesystem;

// Serves as both user and group in giveAway. It has to differ from the user running the test,
// which is root whenever the chown happens.
constexpr std::uint32_t kForeignOwner = 65534;

// The owner a "foreign owner" row expects. As root the row gives the entry
// to kForeignOwner and expects the test's own user; unprivileged it cannot
// give a file away, so it keeps the file and expects another user instead.
std::uint32_t ownerExpectedBy(bool foreignRow) {
    // As root the entry really changes hands, so the expected user stays owner(). Unprivileged,
    // with owner() at 1000 for example, the entry stays with 1000 and the row expects 1001. Both
    // ways the check meets a mismatch.
    return foreignRow && !test_support::runningAsRoot() ? owner() + 1 : owner();
}

// Does nothing when unprivileged, so a row that calls this must also take its expected user from
// ownerExpectedBy; otherwise the entry would match and the row would report "ok". A failed
// ASSERT_EQ returns from this helper alone, and the row still goes on to its check.
void giveAway(const fs::path& path) {
    if (test_support::runningAsRoot()) {
        ASSERT_EQ(::chown(path.c_str(), kForeignOwner, kForeignOwner), 0);
    }
}

// Opens `path` as a directory the test owns for the length of one call.
int openPlain(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Owns one descriptor for a scope. A negative value is skipped, so the result of a failed open can
// be held too. The implicit copy would close the same descriptor twice, so build it in place with
// braces and do not copy it.
struct Closing {
    int fd;
    ~Closing() {
        if (fd >= 0) ::close(fd);
    }
};

// The logical path is resolved below systemRoot(), and the directory must have exactly mode 0700
// and the expected owner. Bits above 0777 count as well: 02700 and 01700 are refused although
// their permission bits are right. The dot-dot row would lead to the same good directory, so it is
// the spelling of the path that is refused there.
TEST(TrustedProtectedCoreRootLayout, OpenDirectoryRefusesEveryDeviationFromItsIdentity) {
    struct Row {
        const char* name;
        std::function<void(const StoreTree&)> plant;
        const char* logicalPath;
        const char* outcome;
    };
    // The first row is the control: it shows that the plain layout passes, so a refusal further
    // down comes from the one thing that row changes.
    const std::vector<Row> rows = {
        {"exact directory", [](const StoreTree& t) { t.makeDirectory("/stores/v1"); }, "/stores/v1", "ok"},
        {"mode 0701", [](const StoreTree& t) { t.makeDirectory("/stores/v1", 0701); }, "/stores/v1", "invalidLayout"},
        {"set-group-id bit", [](const StoreTree& t) { t.makeDirectory("/stores/v1", 02700); }, "/stores/v1",
         "invalidLayout"},
        {"sticky bit", [](const StoreTree& t) { t.makeDirectory("/stores/v1", 01700); }, "/stores/v1", "invalidLayout"},
        {"foreign owner",
         [](const StoreTree& t) {
             t.makeDirectory("/stores/v1");
             giveAway(t.root());
         },
         "/stores/v1", "invalidLayout"},
        {"extended ACL",
         [](const StoreTree& t) {
             t.makeDirectory("/stores/v1");
             // The helper keeps the mode bits as they were, so comparing the mode with 0700 cannot
             // catch this row; the ACL itself has to be looked at.
             ASSERT_EQ(protected_core_testing::addAclKeepingMode(t.root()), 0);
         },
         "/stores/v1", "invalidLayout"},
        {"symbolic link to a good directory",
         [](const StoreTree& t) {
             // The link's target is a directory with the default good mode and owner. Following
             // the link would therefore succeed, and the row passes only if the last path step is
             // not followed.
             t.makeDirectory("/stores/real");
             fs::create_directory_symlink(t.physical("/stores/real"), t.root());
         },
         "/stores/v1", "invalidLayout"},
        {"symbolic link above the root",
         [](const StoreTree& t) {
             // Here the last step, v1, is a real directory and the link sits one step earlier.
             // Refusing links at the final component alone would let this row through.
             t.makeDirectory("/elsewhere/v1");
             fs::create_directory_symlink(t.physical("/elsewhere"), t.physical("/linked"));
         },
         "/linked/v1", "invalidLayout"},
        {"regular file", [](const StoreTree& t) { plantFile(t.root(), ""); }, "/stores/v1", "invalidLayout"},
        {"missing", [](const StoreTree&) {}, "/stores/v1", "invalidLayout"},
        {"relative path", [](const StoreTree& t) { t.makeDirectory("/stores/v1"); }, "stores/v1", "invalidLayout"},
        {"dot-dot step", [](const StoreTree& t) { t.makeDirectory("/stores/v1"); }, "/stores/../stores/v1",
         "invalidLayout"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        row.plant(tree);
        // On success the call returns an open descriptor, and wrapping it inside the lambda closes
        // it before the next row. Mode 0700 is the exact mode asked for in this table.
        EXPECT_EQ(lifecycleOutcome([&] {
                      // Turning one side into std::string makes this a comparison of text. Two
                      // const char pointers would be compared by address, which need not match for
                      // equal literals.
                      Closing opened{FS::openDirectory(tree.systemRoot(), row.logicalPath,
                                                       ownerExpectedBy(row.name == std::string("foreign owner")), 0700)};
                  }),
                  row.outcome)
            << row.name;
    }
}

// The lock file is named relative to an open root descriptor and must be a regular file with mode
// 0600, one link, the expected owner and no extended ACL. An existing file that deviates is
// refused even when creation is allowed; it is neither repaired nor replaced.
TEST(TrustedProtectedCoreRootLayout, OpenAndLockTakesOnlyAnExactUnheldLockFile) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> plant;
        // Decides the outcome only when the name is missing: true makes the file, false gives
        // "invalidLayout". An existing good file passes with either value.
        bool create;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {"created when missing", [](const fs::path&) {}, true, "ok"},
        {"existing one opened", [](const fs::path& p) { plantFile(p, ""); }, true, "ok"},
        {"existing one without creation", [](const fs::path& p) { plantFile(p, ""); }, false, "ok"},
        {"missing without creation", [](const fs::path&) {}, false, "invalidLayout"},
        {"mode 0644", [](const fs::path& p) { plantFile(p, "", 0644); }, true, "invalidLayout"},
        {"set-user-id bit", [](const fs::path& p) { plantFile(p, "", 04600); }, true, "invalidLayout"},
        {"two hard links",
         [](const fs::path& p) {
             plantFile(p, "");
             // The file is otherwise exact, so its link count of 2 is the single reason for
             // refusal. A second name would let the same file be reached from outside the expected
             // path.
             fs::create_hard_link(p, p.parent_path() / "second");
         },
         true, "invalidLayout"},
        {"symbolic link",
         [](const fs::path& p) {
             // The target is a good lock file in the same directory, so the row fails if the link
             // is followed instead of being refused.
             plantFile(p.parent_path() / "target", "");
             fs::create_symlink(p.parent_path() / "target", p);
         },
         true, "invalidLayout"},
        {"extended ACL",
         [](const fs::path& p) {
             plantFile(p, "");
             ASSERT_EQ(protected_core_testing::addAclKeepingMode(p), 0);
         },
         true, "invalidLayout"},
        {"foreign owner",
         [](const fs::path& p) {
             plantFile(p, "");
             giveAway(p);
         },
         true, "invalidLayout"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, true, "invalidLayout"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        tree.makeDirectory("/stores/v1");
        const fs::path lock = tree.root() / "store.lock";
        row.plant(lock);
        Closing root{openPlain(tree.root())};
        const std::uint32_t expected = ownerExpectedBy(row.name == std::string("foreign owner"));
        // A successful call hands back the descriptor that carries the lock. Closing it at the end
        // of the lambda gives up the lock, so nothing stays held once the outcome is known.
        EXPECT_EQ(lifecycleOutcome([&] { Closing held{FS::openAndLock(root.fd, "store.lock", expected, row.create)}; }),
                  row.outcome)
            << row.name;
        // In this row the call itself made the file, so its mode comes from the code under test
        // and not from plantFile. It must be the same 0600 that a later open will demand.
        if (std::string(row.name) == "created when missing") {
            EXPECT_EQ(test_support::permissionsOf(lock), 0600u);
        }
    }
}

// Contention has an outcome of its own, "locked", so a caller can tell a busy store from a damaged
// one. The call must come back at once; one that waited for the lock would hang this test.
TEST(TrustedProtectedCoreRootLayout, AHeldStoreLockIsReportedAtOnce) {
    StoreTree tree;
    tree.makeDirectory("/stores/v1");
    plantFile(tree.root() / "store.lock", "");
    Closing root{openPlain(tree.root())};
    {
        // The holder lives in its own block because the lock has to be free again before the next
        // open, which is expected to succeed and is not wrapped in lifecycleOutcome.
        ForeignLockHolder holder(tree.root() / "store.lock");
        // Without a lock really held, the next check would fail for a reason that has nothing to
        // do with openAndLock, so the setup is proven first.
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(lifecycleOutcome([&] { Closing held{FS::openAndLock(root.fd, "store.lock", owner(), false)}; }),
                  "locked");
    }
    // A holder in this process, through another open, excludes as well.
    Closing first{FS::openAndLock(root.fd, "store.lock", owner(), false)};
    // The first descriptor stays open until the test ends, so this second open of the same file
    // meets its lock. A classic fcntl record lock belongs to the process and would be granted
    // again here, so the test also guards against switching to that kind.
    EXPECT_EQ(lifecycleOutcome([&] { Closing held{FS::openAndLock(root.fd, "store.lock", owner(), false)}; }),
              "locked");
}

// Two kinds of refusal are kept apart. Too much content and a symbolic link in the file's place
// give "corruptState", while a missing file, a wrong mode or another file type gives
// "invalidLayout". Changing one of these outcomes changes what callers can tell from the failure.
TEST(TrustedProtectedCoreRootLayout, ReadRegularFileIsBoundedAndRefusesWhatItCannotTrust) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> plant;
        // The limit is inclusive: with a maximum of 3, "abc" is read and "abcd" is refused rather
        // than cut short to three bytes.
        std::int64_t maximum;
        const char* outcome;
    };
    // Opening a FIFO for reading normally blocks until a writer appears, and no row supplies one.
    // The FIFO row would hang instead of failing if the file were opened in the plain blocking
    // way.
    const std::vector<Row> rows = {
        {"exact file", [](const fs::path& p) { plantFile(p, "abc"); }, 3, "ok"},
        {"empty file", [](const fs::path& p) { plantFile(p, ""); }, 3, "ok"},
        {"one byte too many", [](const fs::path& p) { plantFile(p, "abcd"); }, 3, "corruptState"},
        {"missing", [](const fs::path&) {}, 3, "invalidLayout"},
        {"mode 0400", [](const fs::path& p) { plantFile(p, "abc", 0400); }, 3, "invalidLayout"},
        {"FIFO in its place", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 3, "invalidLayout"},
        {"dangling symbolic link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, 3, "corruptState"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        tree.makeDirectory("/stores/v1");
        row.plant(tree.root() / "HEAD");
        Closing root{openPlain(tree.root())};
        platform::crypto::Bytes bytes;
        EXPECT_EQ(lifecycleOutcome([&] { bytes = FS::readRegularFile(root.fd, "HEAD", owner(), row.maximum); }),
                  row.outcome)
            << row.name;
        // The outcome alone would not show a short or altered read, so successful rows also
        // compare the bytes with the file read independently. For the empty file both sides are
        // empty.
        if (std::string(row.outcome) == "ok") {
            EXPECT_EQ(platform::crypto::toString(bytes), test_support::readFile(tree.root() / "HEAD")) << row.name;
        }
    }
}

// The wanted mode is a parameter here, and it is matched exactly rather than treated as an upper
// bound: a 0600 file fails when 0400 is asked, although it is good when 0600 is asked. The
// directory row is set to 0600 so that its type is the only thing wrong.
TEST(TrustedProtectedCoreRootLayout, ValidateRegularFileWantsTheExactModeAndOneLink) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::uint16_t mode;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {"0600 as asked", [](const fs::path& p) { plantFile(p, "x"); }, 0600, "ok"},
        {"0400 as asked", [](const fs::path& p) { plantFile(p, "x", 0400); }, 0400, "ok"},
        {"0600 where 0400 is asked", [](const fs::path& p) { plantFile(p, "x"); }, 0400, "invalidLayout"},
        {"set-group-id bit", [](const fs::path& p) { plantFile(p, "x", 02600); }, 0600, "invalidLayout"},
        {"missing", [](const fs::path&) {}, 0600, "invalidLayout"},
        {"two hard links",
         [](const fs::path& p) {
             plantFile(p, "x");
             fs::create_hard_link(p, p.parent_path() / "second");
         },
         0600, "invalidLayout"},
        {"symbolic link to a good file",
         [](const fs::path& p) {
             plantFile(p.parent_path() / "target", "x");
             fs::create_symlink(p.parent_path() / "target", p);
         },
         0600, "invalidLayout"},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0600, "invalidLayout"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0600); }, 0600,
         "invalidLayout"},
        {"extended ACL",
         [](const fs::path& p) {
             plantFile(p, "x");
             ASSERT_EQ(protected_core_testing::addAclKeepingMode(p), 0);
         },
         0600, "invalidLayout"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        tree.makeDirectory("/stores/v1");
        row.plant(tree.root() / "store.lock");
        Closing root{openPlain(tree.root())};
        EXPECT_EQ(lifecycleOutcome([&] { FS::validateRegularFile(root.fd, "store.lock", owner(), row.mode); }),
                  row.outcome)
            << row.name;
    }
}

// A lookup that follows links would report the dangling one as absent, as fs::exists does. The
// entry must count as present even though its target does not exist.
TEST(TrustedProtectedCoreRootLayout, EntryExistsSeesLinksThemselves) {
    StoreTree tree;
    tree.makeDirectory("/stores/v1");
    fs::create_symlink("nowhere", tree.root() / "dangling");
    Closing root{openPlain(tree.root())};
    EXPECT_TRUE(FS::entryExists(root.fd, "dangling"));
    EXPECT_FALSE(FS::entryExists(root.fd, "absent"));
}

// This call takes the logical path of the root, not a descriptor, and judges the root directory
// together with its entries. HEAD may be absent, store.lock may not. Names are matched whole, so
// HEAD.tmp and journal2 are refused, while a pending head is admitted by its prefix with no demand
// on the rest of the name.
TEST(TrustedProtectedCoreRootLayout, ValidateRootContentsAdmitsOnlyTheStoreEntries) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {"bare store", [](const fs::path&) {}, "ok"},
        {"with HEAD", [](const fs::path& r) { plantFile(r / "HEAD", "{}"); }, "ok"},
        {"any pending head name", [](const fs::path& r) { plantFile(r / ".pending-head-whatever", ""); }, "ok"},
        {"HEAD.tmp", [](const fs::path& r) { plantFile(r / "HEAD.tmp", ""); }, "invalidLayout"},
        {"journal2", [](const fs::path& r) { fs::create_directory(r / "journal2"); }, "invalidLayout"},
        {"finder file", [](const fs::path& r) { plantFile(r / ".DS_Store", ""); }, "invalidLayout"},
        {"journal 0755", [](const fs::path& r) { ::chmod((r / "journal").c_str(), 0755); }, "invalidLayout"},
        {"journal a link",
         [](const fs::path& r) {
             // The real journal has to go first, because the link takes over its name.
             fs::remove(r / "journal");
             // The target is placed beside the root, not in it, so that the root gains no unknown
             // name that would be refused by itself. Its mode is then set to 0700, leaving the
             // link as the only deviation.
             fs::create_directory(r.parent_path() / "elsewhere");
             ::chmod((r.parent_path() / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(r.parent_path() / "elsewhere", r / "journal");
         },
         "invalidLayout"},
        {"store.lock with two links", [](const fs::path& r) { fs::create_hard_link(r / "store.lock", r / "../lock2"); },
         "invalidLayout"},
        {"store.lock missing", [](const fs::path& r) { fs::remove(r / "store.lock"); }, "invalidLayout"},
        {"root 0750", [](const fs::path& r) { ::chmod(r.c_str(), 0750); }, "invalidLayout"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        tree.makeDirectory("/stores/v1");
        tree.makeDirectory("/stores/v1/journal");
        plantFile(tree.root() / "store.lock", "");
        // The row changes a layout that is already complete, which is why rows can remove
        // store.lock, replace the journal or loosen a mode, and why the bare row has nothing to
        // do.
        row.plant(tree.root());
        EXPECT_EQ(lifecycleOutcome([&] { FS::validateRootContents(tree.systemRoot(), "/stores/v1", owner()); }),
                  row.outcome)
            << row.name;
    }
}

// The size limit is inclusive, so 4096 bytes pass and 4097 do not. An oversized file is a layout
// fault here, whereas readRegularFile reports one as "corruptState".
TEST(TrustedProtectedCoreRootLayout, LegacyPendingFilesAreBoundedSingleLinkPrivateFiles) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {"4096 bytes", [](const fs::path& p) { plantFile(p, std::string(4096, 'x')); }, "ok"},
        {"4097 bytes", [](const fs::path& p) { plantFile(p, std::string(4097, 'x')); }, "invalidLayout"},
        {"mode 0400", [](const fs::path& p) { plantFile(p, "x", 0400); }, "invalidLayout"},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "invalidLayout"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        tree.makeDirectory("/stores/v1");
        row.plant(tree.root() / ".pending-head-x");
        Closing root{openPlain(tree.root())};
        EXPECT_EQ(lifecycleOutcome([&] { FS::validateLegacyPendingFile(root.fd, ".pending-head-x", owner(), 4096); }),
                  row.outcome)
            << row.name;
    }
}

// Without an exact mode the check refuses write permission for group or others: 0755 passes, 0775
// fails on the group bit and 0757 on the bit for others. With an exact mode of 0700 even 0755 is
// refused, although nobody else could write there.
TEST(TrustedProtectedCoreRootLayout, DirectoryBoundaryRefusesWritableByOthers) {
    struct Row {
        mode_t mode;
        std::optional<std::uint16_t> exact;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {0700, std::nullopt, "ok"}, {0755, std::nullopt, "ok"}, {0775, std::nullopt, "invalidLayout"},
        {0757, std::nullopt, "invalidLayout"}, {0700, 0700, "ok"}, {0755, 0700, "invalidLayout"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        ::chmod(tree.parent().c_str(), row.mode);
        Closing parent{openPlain(tree.parent())};
        // A failing row prints its mode in decimal, so 0755 shows up as 493 and 0775 as 509.
        EXPECT_EQ(lifecycleOutcome([&] { FS::validateDescriptorDirectoryBoundary(parent.fd, owner(), row.exact); }),
                  row.outcome)
            << row.mode;
    }
}

// A system root whose production directories have their exact policies
// (the Linux values: owner 0, group 0, no flags).
void plantProductionAncestors(const StoreTree& tree) {
    ::chmod(tree.systemRoot().c_str(), 0755);
    // Parents come before children, each with an explicit mode. The tests using this helper skip
    // unless they run as root, which is what gives these entries owner 0.
    tree.makeDirectory("/Library", 0755);
    tree.makeDirectory("/Library/Application Support", 0755);
}

TEST(TrustedProtectedCoreRootLayout, ProductionParentsAreCreatedWithTheirPoliciesAndProven) {
    if (!test_support::runningAsRoot()) GTEST_SKIP() << "production owners are user 0";
    StoreTree tree;
    plantProductionAncestors(tree);
    // With false the two product directories are left out of the check, so it passes before they
    // exist. The same tree fails with true on the next line, which shows that the flag is what
    // demands them.
    EXPECT_EQ(lifecycleOutcome([&] { FS::validateProductionAncestors(tree.systemRoot(), false); }), "ok");
    EXPECT_EQ(lifecycleOutcome([&] { FS::validateProductionAncestors(tree.systemRoot(), true); }), "invalidLayout");
    FS::ensureProductionStoreParents(tree.systemRoot(), barrier());
    // The two levels differ on purpose in the check: the product folder may be entered by other
    // users at 0755, the trusted folder below it is closed to them at 0700.
    EXPECT_EQ(test_support::permissionsOf(tree.physical("/Library/Application Support/Quillbank")), 0755u);
    EXPECT_EQ(test_support::permissionsOf(tree.physical("/Library/Application Support/Quillbank/Trusted")), 0700u);
    EXPECT_EQ(lifecycleOutcome([&] { FS::validateProductionAncestors(tree.systemRoot(), true); }), "ok");
    // A second run adopts what the first made.
    EXPECT_EQ(lifecycleOutcome([&] { FS::ensureProductionStoreParents(tree.systemRoot(), barrier()); }), "ok");
}

// Every row starts from the full layout that the previous test proves valid and spoils one
// property. A stricter mode is refused as well: the system root at 0700 fails because 0755 is
// matched exactly. The group row keeps owner 0 and changes the group alone.
TEST(TrustedProtectedCoreRootLayout, ProductionAncestorsRefuseEveryDeviation) {
    if (!test_support::runningAsRoot()) GTEST_SKIP() << "production owners are user 0";
    struct Row {
        const char* name;
        std::function<void(const StoreTree&)> spoil;
    };
    const std::vector<Row> rows = {
        {"application support of another group",
         [](const StoreTree& t) { ASSERT_EQ(::chown(t.physical("/Library/Application Support").c_str(), 0, 1), 0); }},
        {"library 0775", [](const StoreTree& t) { ::chmod(t.physical("/Library").c_str(), 0775); }},
        {"system root 0700", [](const StoreTree& t) { ::chmod(t.systemRoot().c_str(), 0700); }},
        {"trusted 0755",
         [](const StoreTree& t) { ::chmod(t.physical("/Library/Application Support/Quillbank/Trusted").c_str(), 0755); }},
        {"foreign attribute on the product folder",
         [](const StoreTree& t) {
             // Owner, group and mode stay right, so the unexpected extended attribute is the only
             // thing left to refuse.
             ASSERT_EQ(test_support::setAttribute(t.physical("/Library/Application Support/Quillbank"), "user.foreign",
                                                  "x"),
                       0);
         }},
        {"ACL on the library",
         [](const StoreTree& t) { ASSERT_EQ(protected_core_testing::addAclKeepingMode(t.physical("/Library")), 0); }},
        {"library a symbolic link",
         [](const StoreTree& t) {
             // Renaming keeps the whole subtree with its owners and modes, so the link leads to a
             // tree that would pass. What is wrong is the link itself.
             fs::rename(t.physical("/Library"), t.physical("/RealLibrary"));
             fs::create_directory_symlink(t.physical("/RealLibrary"), t.physical("/Library"));
         }},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        plantProductionAncestors(tree);
        FS::ensureProductionStoreParents(tree.systemRoot(), barrier());
        // Spoiling has to follow the creation of the parents, since some rows change the product
        // or trusted folder, which do not exist earlier.
        row.spoil(tree);
        EXPECT_EQ(lifecycleOutcome([&] { FS::validateProductionAncestors(tree.systemRoot(), true); }), "invalidLayout")
            << row.name;
    }
}

// A pending name is the given prefix followed directly by a UUID of 8, 4, 4, 4 and 12 lower-case
// hex digits. This is stricter than validateRootContents, which admits a pending head name with
// any ending. The refused names have upper-case digits, a last group of 11 digits, and the shorter
// prefix where the head prefix is asked for.
TEST(TrustedProtectedCoreRootLayout, PendingNamesCarryALowerCaseCanonicalUUID) {
    EXPECT_TRUE(FS::isPendingName(".pending-head-0123abcd-0123-4567-89ab-0123456789ab", FS::pendingHeadPrefix));
    EXPECT_FALSE(FS::isPendingName(".pending-head-0123ABCD-0123-4567-89ab-0123456789ab", FS::pendingHeadPrefix));
    EXPECT_FALSE(FS::isPendingName(".pending-head-0123abcd-0123-4567-89ab-0123456789a", FS::pendingHeadPrefix));
    EXPECT_FALSE(FS::isPendingName(".pending-0123abcd-0123-4567-89ab-0123456789ab", FS::pendingHeadPrefix));
    EXPECT_TRUE(FS::isPendingName(".pending-0123abcd-0123-4567-89ab-0123456789ab", FS::pendingRecordPrefix));
}

}  // namespace
}  // namespace orvel::trusted_core
