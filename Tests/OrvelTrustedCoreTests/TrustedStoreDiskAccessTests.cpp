/*
 * Checks the store's disk layer on real files: opening directories without following links,
 * proving files before their bytes are used, listing names within bounds and reading canonical
 * records. openDirectory is tested in two forms, the plain walk and the one handed a
 * TrustedVerifiedStoreObjects, and the tests hold both to the same verdicts apart from one stated
 * difference. Where a system call must be refused or permissions given up, a child process runs
 * the same checks and returns its verdicts as text for comparison. Clock observers and proofs
 * dated ahead replace waiting in the tests on remembered directories.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "TestSupport/FileClockObserverScope.hpp"
#include "TestSupport/RefusedSystemCall.hpp"
#include "OrvelTrustedCore/TrustedContentReference.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedVerifiedStoreObjects.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {
namespace {

using platform::files::UniqueFd;
using test_support::TempTree;
using testing::outcomeOf;
namespace fs = std::filesystem;
using Disk = TrustedStoreDisk;

// Sets the mode separately, since the umask could take bits from the one given at creation.
void makePrivateDirectory(const fs::path& path) {
    fs::create_directory(path);
    ::chmod(path.c_str(), 0700);
}

TEST(StoreDiskAccessTest, OpenDirectoryWalksWithoutFollowingAndRequiresAPrivateLeaf) {
    TempTree tree;
    makePrivateDirectory(tree / "store");
    makePrivateDirectory(tree / "real");
    // The link leads to a private directory that would itself be accepted, so its rows can fail
    // only because of the link.
    fs::create_symlink(tree / "real", tree / "link");
    fs::create_directory(tree / "open");
    ::chmod((tree / "open").c_str(), 0755);
    test_support::writeFile(tree / "file", "not a directory", 0600);
    makePrivateDirectory(tree / "store" / "inner");
    struct Case {
        std::string path;
        std::string expected;
    };
    // A row gives the path as text, because fs::path could tidy up or hide the shapes tested. An
    // error names the component that stopped the walk: for link/x that is "link", not "x". The
    // strings with a NUL carry explicit lengths, 1 and 7, since a plain literal would end at the
    // NUL and lose the rest.
    const std::vector<Case> cases = {
        {(tree / "store").string(), "ok"},
        {(tree / "store").string() + "/", "ok"},
        // Linux reports a symbolic link opened as a directory without following as ENOTDIR (20).
        {(tree / "link").string(), "corruptStore(\"directory component link: 20\")"},
        {(tree / "link" / "x").string(), "corruptStore(\"directory component link: 20\")"},
        {(tree / "open").string(), "corruptStore(\"insecure directory\")"},
        {(tree / "missing" / "deeper").string(), "ENOENT"},
        {"relative/path", "corruptStore(\"invalid directory path\")"},
        {(tree / "store").string() + "//x", "corruptStore(\"invalid directory path\")"},
        {(tree / "store" / "..").string(), "corruptStore(\"invalid directory path\")"},
        {(tree / "file").string(), "corruptStore(\"directory component file: 20\")"},
        {(tree / "file" / "x").string(), "corruptStore(\"directory component file: 20\")"},
        {(tree / "store" / "inner").string(), "ok"},
        // Every shape of path the walk refuses whole, though one resolution
        // would reach a private directory through it: the form that opens a
        // path in one call opens none of them.
        {(tree / "store" / ".").string(), "corruptStore(\"invalid directory path\")"},
        {(tree / "store" / "." / "inner").string(), "corruptStore(\"invalid directory path\")"},
        {(tree / "store" / "inner" / "..").string(), "corruptStore(\"invalid directory path\")"},
        {(tree / "store" / "inner" / ".." / "inner").string(), "corruptStore(\"invalid directory path\")"},
        {(tree / "store").string() + "//", "corruptStore(\"invalid directory path\")"},
        {"/" + (tree / "store").string(), "corruptStore(\"invalid directory path\")"},
        {(tree / "store").string() + "/./", "corruptStore(\"invalid directory path\")"},
        // A NUL ends the text a system call sees, there at the named store.
        {(tree / "store").string() + std::string("\0", 1), "corruptStore(\"invalid directory path\")"},
        {(tree / "store").string() + std::string("\0/inner", 7), "corruptStore(\"invalid directory path\")"},
        {(tree / "store").string() + std::string("/in\0ner", 7), "corruptStore(\"invalid directory path\")"},
        {"", "corruptStore(\"invalid directory path\")"},
        {".", "corruptStore(\"invalid directory path\")"},
        {"store", "corruptStore(\"invalid directory path\")"},
        // Longer than one resolution takes: the walk reaches the verdict.
        {(tree / "store").string() + [] {
             // Each round adds six bytes, so 834 rounds give 5004, above Linux's PATH_MAX of 4096.
             // Taken component by component the path is no problem: the walk passes the existing
             // inner, finds no second one below it and reports ENOENT.
             std::string deeper;
             while (deeper.size() < 5000) deeper += "/inner";
             return deeper;
         }(),
         "ENOENT"},
        {"/", "corruptStore(\"insecure directory\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { UniqueFd fd(Disk::openDirectory(c.path)); }), c.expected) << c.path;
        // The form that remembers its proofs, which opens a path it finds
        // walkable in one call, gives every path the same verdict.
        TrustedVerifiedStoreObjects remembering;
        // The object is new for each path, so no proof from an earlier row can decide the verdict.
        EXPECT_EQ(outcomeOf([&] { UniqueFd fd(Disk::openDirectory(c.path, &remembering)); }), c.expected)
            << c.path << " (remembering)";
    }
    // What is opened is the directory the path names.
    for (const fs::path& path : {tree / "store", tree / "store" / "inner"}) {
        // An "ok" alone would not show which directory was opened; device and inode together
        // identify it.
        UniqueFd fd(Disk::openDirectory(path));
        struct stat opened {};
        struct stat named {};
        ASSERT_EQ(::fstat(fd.get(), &opened), 0);
        ASSERT_EQ(::lstat(path.c_str(), &named), 0);
        EXPECT_EQ(opened.st_dev, named.st_dev) << path;
        EXPECT_EQ(opened.st_ino, named.st_ino) << path;
    }
}

// A kernel without the one-call open, or a filter that refuses it, leaves
// the walk from "/": every path gets the verdict, and every directory the
// descriptor, that it gets where the call exists, from both forms of the
// open.
TEST(StoreDiskAccessTest, WithoutTheOneCallOpenTheWalkGivesTheSameVerdicts) {
    TempTree tree;
    makePrivateDirectory(tree / "store");
    makePrivateDirectory(tree / "store" / "inner");
    makePrivateDirectory(tree / "real");
    fs::create_symlink(tree / "real", tree / "link");
    fs::create_directory(tree / "open");
    ::chmod((tree / "open").c_str(), 0755);
    test_support::writeFile(tree / "file", "not a directory", 0600);
    const std::vector<fs::path> paths = {
        tree / "store", tree / "store" / "inner", tree / "link", tree / "link" / "x", tree / "open",
        tree / "missing" / "deeper", tree / "file", tree / "file" / "x",
    };
    // Produces one line per path with the verdict of both forms. Parent and child run the same
    // lambda over the same tree, so their texts can be compared whole.
    const auto verdicts = [&paths] {
        std::ostringstream out;
        for (const fs::path& path : paths) {
            TrustedVerifiedStoreObjects nothing;
            // True when the descriptor and the path lead to the same device and inode; a failed
            // stat counts as a mismatch.
            const auto named = [&path](int fd) {
                struct stat opened {};
                struct stat expected {};
                return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &expected) == 0 &&
                       opened.st_dev == expected.st_dev && opened.st_ino == expected.st_ino;
            };
            out << path.filename().string() << ": "
                << outcomeOf([&] {
                       UniqueFd fd(Disk::openDirectory(path));
                       // Thrown inside outcomeOf, so a wrong directory becomes part of the verdict
                       // text instead of passing as "ok".
                       if (!named(fd.get())) throw std::runtime_error("another directory");
                   })
                << " / " << outcomeOf([&] {
                       UniqueFd fd(Disk::openDirectory(path, &nothing));
                       if (!named(fd.get())) throw std::runtime_error("another directory");
                   })
                << "\n";
        }
        return out.str();
    };
    // Taken in this process, where no filter has been installed, as the measure for both refusals.
    const std::string expected = verdicts();
    // Parent and child could agree on the same wrong directory, so the reference text is checked
    // by itself first.
    EXPECT_EQ(expected.find("another directory"), std::string::npos) << expected;
    // ENOSYS is what a kernel without the call answers; EPERM is a usual answer of a filter.
    for (const int refusal : {ENOSYS, EPERM}) {
        SCOPED_TRACE(refusal);
        // A system-call filter cannot be taken off a process again, so it is installed in a child
        // and ends with it.
        const auto answer = test_support::runInCrashingChildAnswering([&] {
            if (!test_support::refuseSystemCall(SYS_openat2, refusal)) return std::string("no filter");
            errno = 0;
            // Proves that the call is really refused, and with the errno asked for. Otherwise the
            // comparison could pass without the fallback having run.
            if (platform::files::openDirectoryWithoutLinks("/") != -1 || errno != refusal) {
                return std::string("the call was not refused");
            }
            return verdicts();
        });
        // Without a filter the test is skipped on a developer's machine. Where CI is set it goes
        // on and fails at the comparison, so missing support does not go unnoticed there.
        if (answer.text == "no filter" && std::getenv("CI") == nullptr) {
            GTEST_SKIP() << "the kernel refuses a system-call filter, so no kernel without the call can be stood in for";
        }
        ASSERT_EQ(answer.status, 0) << answer.text;
        EXPECT_EQ(answer.text, expected);
    }
}

TEST(StoreDiskAccessTest, OpenDirectoryRefusesOtherOwnersAndAclEntries) {
    if (!test_support::runningAsRoot()) {
        GTEST_SKIP() << "needs root to plant another owner";
    }
    TempTree tree;
    makePrivateDirectory(tree / "foreign");
    ASSERT_EQ(::chown((tree / "foreign").c_str(), 65534, 65534), 0);
    makePrivateDirectory(tree / "acl");
    // Adding an ACL entry can change the group bits of the mode. The chmod after it brings back
    // 0700, so that the mode is in order and the entry alone is left to object to.
    ASSERT_EQ(test_support::addExtendedAcl(tree / "acl"), 0);
    ::chmod((tree / "acl").c_str(), 0700);
    // The two refusals differ in kind: a foreign owner makes the directory insecure, while an ACL
    // entry makes the store unsupported.
    EXPECT_EQ(outcomeOf([&] { UniqueFd fd(Disk::openDirectory(tree / "foreign")); }),
              "corruptStore(\"insecure directory\")");
    EXPECT_EQ(outcomeOf([&] { UniqueFd fd(Disk::openDirectory(tree / "acl")); }), "unsupportedStore");
}

// A directory's proof dates what it reads by the file clock read after its
// identity is taken and before its ACL is asked for: an ACL entry given at
// that very moment is seen and refused, nothing is remembered, and a proof
// found remembered reads no clock at all.
TEST(StoreDiskAccessTest, ADirectoryProofAsksForTheAclAfterTheClockThatDatesIt) {
    TempTree tree;
    makePrivateDirectory(tree / "child");
    makePrivateDirectory(tree / "proven");
    UniqueFd parent(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent.valid());
    TrustedVerifiedStoreObjects verified;
    // Shared by both observers below, first to plant the entry at a known read and later to prove
    // that no read takes place.
    int clockReads = 0;
    platform::files::FileStat status;
    {
        test_support::FileClockObserverScope observer([&] {
            // The first read sees 0 and plants the entry; later reads only count. Were the ACL
            // asked for before the clock is read, the directory would still be found without an
            // entry and pass.
            if (clockReads++ == 0) {
                ASSERT_EQ(test_support::addExtendedAcl(tree / "child"), 0) << std::strerror(errno);
            }
        });
        EXPECT_EQ(outcomeOf([&] { UniqueFd fd(Disk::openChildDirectory(parent.get(), "child", status, &verified)); }),
                  "unsupportedStore");
    }
    EXPECT_EQ(clockReads, 1);
    // A refused directory must leave no proof, or the next opening could accept it by its
    // identity.
    EXPECT_EQ(verified.count(), 0u);

    // Proved and remembered as settled (as a later call would keep it), the
    // directory is taken by its identity alone.
    {
        UniqueFd fd(Disk::openChildDirectory(parent.get(), "proven", status, &verified));
        // The directory was made a moment ago. Moving the time ahead by 3600 seconds lets its
        // proof be kept as settled without the test having to wait.
        auto later = TrustedStoredFileIdentity::fileClockNow();
        later.seconds += 3600;
        verified.remember(TrustedVerifiedStoreObjects::Proof::operationalDirectory,
                          TrustedStoredFileIdentity::of(status), later);
        ASSERT_EQ(verified.count(), 1u);
    }
    // Reset so that the count covers just the opening below, which should find the proof.
    clockReads = 0;
    {
        test_support::FileClockObserverScope observer([&] { ++clockReads; });
        EXPECT_EQ(outcomeOf([&] { UniqueFd fd(Disk::openChildDirectory(parent.get(), "proven", status, &verified)); }),
                  "ok");
    }
    EXPECT_EQ(clockReads, 0);
}

// A store root below "parent", its proof remembered as a store object
// remembers it once the root has settled.
struct RememberedRoot {
    fs::path parent;
    fs::path root;
    // Holds one proof, that of root. The tests change the surroundings afterwards and pass this
    // same object to the opening again.
    TrustedVerifiedStoreObjects verified;
};

// Expects the root to exist and to be private, since it is opened first. A failed ASSERT leaves
// this helper only, and the calling test goes on.
void rememberRoot(RememberedRoot& remembered) {
    UniqueFd fd(Disk::openDirectory(remembered.root, &remembered.verified));
    platform::files::FileStat status;
    // The identity is taken from the open descriptor and not from the path, so the proof belongs
    // to the directory that was really opened.
    ASSERT_EQ(platform::files::statDescriptorIdentity(fd.get(), status), 0);
    // Stands in for the settle margin having passed since the root last
    // changed: the proof is kept as a later call would keep it.
    auto later = TrustedStoredFileIdentity::fileClockNow();
    later.seconds += 3600;
    remembered.verified.remember(TrustedVerifiedStoreObjects::Proof::operationalDirectory,
                                 TrustedStoredFileIdentity::of(status), later);
    ASSERT_EQ(remembered.verified.count(), 1u);
}

// The verdicts, one line each, of the walk from "/", of the one-call open
// with the remembered proof, and of the one-call open remembering nothing.
std::string verdictsOf(RememberedRoot& remembered) {
    // New on each call, so the third verdict rests on no earlier proof.
    TrustedVerifiedStoreObjects nothing;
    std::ostringstream out;
    // Three verdicts with no newline after the last; callers that join several results add their
    // own separator.
    out << outcomeOf([&] { UniqueFd fd(Disk::openDirectory(remembered.root)); }) << "\n"
        << outcomeOf([&] { UniqueFd fd(Disk::openDirectory(remembered.root, &remembered.verified)); }) << "\n"
        << outcomeOf([&] { UniqueFd fd(Disk::openDirectory(remembered.root, &nothing)); });
    return out.str();
}

// The one-call open of a store root resolves every ancestor again on each
// call, as the walk from "/" does; nothing of an ancestor is remembered, and
// the root's remembered proof holds only for the root itself. So whatever
// happens to an ancestor after the root was remembered, the one-call open
// reaches the walk's verdict with the walk's error text. The walk asks of an
// ancestor only that it is a real directory reached without a link (its
// owner, mode and ACL are not its concern); one difference is kept: an
// ancestor the process may search but not list stops the walk, which opens
// each ancestor for reading, and not the one-call open, which only passes
// through it. Root passes both unless it gives up its permission overrides.
TEST(StoreDiskAccessTest, AOneCallOpenJudgesTheAncestorsOfARememberedRootAsTheWalkDoes) {
    const std::string ok = "ok";
    // Builds the walk's error text: component("parent", ENOTDIR) gives corruptStore("directory
    // component parent: 20").
    const auto component = [](const std::string& name, int code) {
        return "corruptStore(\"directory component " + name + ": " + std::to_string(code) + "\")";
    };
    struct Row {
        std::string name;
        // Applied after the root has been proved and remembered, so each row changes something
        // behind an existing proof.
        std::function<void(const fs::path& parent, const fs::path& root)> change;
        // The walk's verdict for a process that meets mode bits.
        std::string expected;
        // The one-call open's, where it differs.
        std::optional<std::string> oneCall = std::nullopt;
    };
    // Returns a change that sets the parent's mode; bits is copied because the returned lambda
    // outlives this call.
    const auto mode = [](mode_t bits) {
        return [bits](const fs::path& parent, const fs::path&) { ASSERT_EQ(::chmod(parent.c_str(), bits), 0); };
    };
    // The three closed modes fail at different places. With 0 the parent cannot be opened; with
    // 0600 it opens for reading but the lookup of "store" in it fails, so "store" is named; with
    // 0100 it can be passed through but not opened for reading, which stops the walk alone.
    const std::vector<Row> rows = {
        {"parent opened to its group", mode(0775), ok},
        {"parent opened to everyone", mode(0777), ok},
        {"parent opened to everyone with the sticky bit", mode(01777), ok},
        {"parent given an ACL entry",
         [](const fs::path& parent, const fs::path&) {
             ASSERT_EQ(test_support::addExtendedAcl(parent), 0) << std::strerror(errno);
             // Puts the parent's mode back after the ACL entry, so the row differs from an
             // untouched parent by the entry and nothing else.
             ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
         },
         ok},
        {"parent given to another owner",
         [](const fs::path& parent, const fs::path&) { ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0); }, ok},
        {"parent replaced by a link to itself",
         [](const fs::path& parent, const fs::path&) {
             fs::rename(parent, parent.parent_path() / "parent-real");
             // The relative target is resolved in the folder of the link, so the old path still
             // reaches the very same root directory. Only the refusal to follow links can tell the
             // difference.
             fs::create_directory_symlink("parent-real", parent);
         },
         component("parent", ENOTDIR)},
        {"parent replaced by a file",
         [](const fs::path& parent, const fs::path&) {
             fs::rename(parent, parent.parent_path() / "parent-old");
             test_support::writeFile(parent, "x", 0600);
         },
         component("parent", ENOTDIR)},
        {"parent moved away", [](const fs::path& parent,
                                 const fs::path&) { fs::rename(parent, parent.parent_path() / "parent-old"); },
         "ENOENT"},
        {"parent closed to everyone", mode(0), component("parent", EACCES)},
        {"parent listable but not searchable", mode(0600), component("store", EACCES)},
        {"parent searchable but not listable", mode(0100), component("parent", EACCES), ok},
        {"root replaced by a link to itself",
         [](const fs::path&, const fs::path& root) {
             // Same arrangement for the root: its remembered identity still exists behind the
             // link, and the opening has to refuse the link nevertheless.
             fs::rename(root, root.parent_path() / "store-real");
             fs::create_directory_symlink("store-real", root);
         },
         component("store", ENOTDIR)},
        {"root given an ACL entry",
         [](const fs::path&, const fs::path& root) {
             ASSERT_EQ(test_support::addExtendedAcl(root), 0) << std::strerror(errno);
             ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
         },
         "unsupportedStore"},
        {"root opened to its group",
         [](const fs::path&, const fs::path& root) { ASSERT_EQ(::chmod(root.c_str(), 0750), 0); },
         "corruptStore(\"insecure directory\")"},
    };

    TempTree tree;
    // Holding pointers keeps each object and its proofs at one address while the vector grows.
    std::vector<std::unique_ptr<RememberedRoot>> roots;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        SCOPED_TRACE(rows[index].name);
        // One folder per row, so that moving or closing one parent cannot affect another row.
        const fs::path folder = tree / ("row-" + std::to_string(index));
        makePrivateDirectory(folder);
        auto& remembered = *roots.emplace_back(std::make_unique<RememberedRoot>());
        remembered.parent = folder / "parent";
        remembered.root = remembered.parent / "store";
        fs::create_directory(remembered.parent);
        ::chmod(remembered.parent.c_str(), 0755);
        makePrivateDirectory(remembered.root);
        rememberRoot(remembered);
        // Only root can give the parent away; elsewhere that row changes
        // nothing and passes as the untouched root does.
        if (rows[index].name == "parent given to another owner" && !test_support::runningAsRoot()) continue;
        rows[index].change(remembered.parent, remembered.root);
    }

    // As this process is: root passes every ancestor's mode bits.
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        SCOPED_TRACE(row.name);
        // Finds the rows whose verdict is a permission error by the end of their text, 13 being
        // EACCES. Root is not stopped by mode bits, so for root these rows turn into "ok".
        const bool modeBound = row.expected.find(": 13\")") != std::string::npos;
        const std::string expected = modeBound && test_support::runningAsRoot() ? ok : row.expected;
        // For root both forms agree in every row. For another user the value in oneCall applies
        // where a row has one, as with the parent of mode 0100.
        const std::string oneCall = test_support::runningAsRoot() ? expected : row.oneCall.value_or(expected);
        // Walk first, then the one-call form with the remembered proof and the one without; the
        // last two must always agree.
        EXPECT_EQ(verdictsOf(*roots[index]), expected + "\n" + oneCall + "\n" + oneCall);
    }

    // And as a process that meets every mode bit, root or not.
    const auto answer = test_support::runInCrashingChildAnswering([&] {
        // Capabilities are dropped in a child, so the test process keeps them for cleaning up and
        // for later tests.
        if (!test_support::dropPermissionOverrides()) return std::string("no capabilities to drop");
        std::string all;
        for (auto& remembered : roots) all += verdictsOf(*remembered) + "\n--\n";
        return all;
    });
    ASSERT_EQ(answer.status, 0) << answer.text;
    std::string expectedAll;
    for (const Row& row : rows) {
        // No adjustment for root here: without its overrides, root meets the mode bits like any
        // other user, so the table applies as written.
        const std::string oneCall = row.oneCall.value_or(row.expected);
        expectedAll += row.expected + "\n" + oneCall + "\n" + oneCall + "\n--\n";
    }
    EXPECT_EQ(answer.text, expectedAll);
}

TEST(StoreDiskAccessTest, ReadRegularSingleLinkProvesTheLeaf) {
    TempTree tree;
    test_support::OpenDir dir(tree.root());
    test_support::writeFile(tree / "exact", "12345", 0400);
    test_support::writeFile(tree / "mutable", "12345", 0600);
    test_support::writeFile(tree / "empty", "", 0400);
    test_support::writeFile(tree / "linked", "12345", 0400);
    // Gives the file a link count of two, which alone makes it unacceptable.
    fs::create_hard_link(tree / "linked", tree / "linked-twin");
    fs::create_symlink(tree / "exact", tree / "symlink");
    // Opening a FIFO for reading normally waits for a writer, so this row would hang if the read
    // did not guard against it.
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0400), 0);
    // Written with 0600, given the entry and then set to 0400, so that the expected mode is in
    // place and the ACL is all that is wrong.
    test_support::writeFile(tree / "acl", "12345", 0600);
    ASSERT_EQ(test_support::addExtendedAcl(tree / "acl"), 0) << std::strerror(errno);
    ::chmod((tree / "acl").c_str(), 0400);
    struct Case {
        const char* name;
        std::int64_t maximum;
        std::optional<std::uint16_t> permissions;
        std::string expected;
    };
    // The maximum is inclusive: five bytes pass with 5 and fail with 4, and an empty file passes
    // with 0. Without permissions the mode is not compared, which lets the 0600 file through. A
    // missing file gets the same verdict as a wrong type and not ENOENT.
    const std::vector<Case> cases = {
        {"exact", 5, 0400, "ok"},
        {"exact", 4, 0400, "corruptStore(\"invalid regular file\")"},
        {"mutable", 5, 0400, "corruptStore(\"invalid immutable mode\")"},
        {"mutable", 5, std::nullopt, "ok"},
        {"empty", 0, 0400, "ok"},
        {"linked", 5, 0400, "corruptStore(\"invalid regular file\")"},
        {"symlink", 5, 0400, "corruptStore(\"invalid regular file\")"},
        {"fifo", 5, 0400, "corruptStore(\"invalid regular file\")"},
        {"missing", 5, 0400, "corruptStore(\"invalid regular file\")"},
        {"acl", 5, 0400, "unsupportedStore"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { Disk::readRegularSingleLink(dir.get(), c.name, c.maximum, c.permissions); }),
                  c.expected)
            << c.name;
    }
}

TEST(StoreDiskAccessTest, MarkersAreReadOnlyFilesNamedByTheirContent) {
    TempTree tree;
    test_support::writeFile(tree / "SEALED", "SEALED", 0400);
    test_support::writeFile(tree / "PREPARED", "PREPARED", 0600);
    test_support::writeFile(tree / "ABORTED", "other", 0400);
    // A marker that is absent is a plain false. One with the wrong mode or with content other than
    // its name is an error, so a damaged marker cannot be mistaken for an absent one.
    EXPECT_EQ(outcomeOf([&] { EXPECT_TRUE(Disk::markerExists("SEALED", tree.root())); }), "ok");
    EXPECT_EQ(outcomeOf([&] { EXPECT_FALSE(Disk::markerExists("COMMITTED", tree.root())); }), "ok");
    EXPECT_EQ(outcomeOf([&] { Disk::markerExists("PREPARED", tree.root()); }), "corruptStore(\"invalid immutable mode\")");
    EXPECT_EQ(outcomeOf([&] { Disk::markerExists("ABORTED", tree.root()); }),
              "corruptStore(\"invalid transaction marker\")");
    fs::create_symlink("nowhere", tree / "dangling");
    // The entry itself counts, not what it leads to; a check that followed the link would report
    // nothing there.
    EXPECT_TRUE(Disk::itemExists(tree / "dangling"));
    EXPECT_FALSE(Disk::itemExists(tree / "absent"));
}

TEST(StoreDiskAccessTest, EnumerationStopsAtItsLimitsAndSkipsDots) {
    TempTree tree;
    for (const char* name : {"a", "bb", "ccc"}) {
        test_support::writeFile(tree / name, "");
    }
    test_support::OpenDir dir(tree.root());
    std::vector<std::string> seen;
    const auto collect = [&](const std::string& name) { seen.push_back(name); };
    EXPECT_EQ(outcomeOf([&] { Disk::forEachDirectoryEntry(dir.get(), 2, 100, collect); }),
              "limitExceeded(\"directory entries\")");
    // The names within the limit were already handed over when the error came, so a caller must be
    // able to cope with part of a listing.
    EXPECT_EQ(seen.size(), 2u);
    seen.clear();
    // Uses the descriptor the failed listing has already read from, and still all three names
    // arrive: a listing does not depend on where the last one stopped.
    EXPECT_EQ(outcomeOf([&] { Disk::forEachDirectoryEntry(dir.get(), 3, 100, collect); }), "ok");
    EXPECT_EQ(seen.size(), 3u);
    // The names have 1 + 2 + 3 = 6 bytes together, one over the limit of 5. The error has the same
    // text as for too many entries.
    EXPECT_EQ(outcomeOf([&] { Disk::forEachDirectoryEntry(dir.get(), 3, 5, collect); }),
              "limitExceeded(\"directory entries\")");
    EXPECT_EQ(outcomeOf([&] { Disk::forEachDirectoryEntry(dir.get(), -1, 5, collect); }),
              "limitExceeded(\"directory enumeration limits\")");
    // A directory is read in no promised order, so the fixed list here holds only because the
    // result is sorted.
    EXPECT_EQ(Disk::directoryEntries(tree.root(), 10, std::nullopt), (std::vector<std::string>{"a", "bb", "ccc"}));
    // With no byte limit given, a count this large is refused over the name bytes and not over the
    // number of entries.
    EXPECT_EQ(outcomeOf([&] { Disk::directoryEntries(tree.root(), INT64_MAX, std::nullopt); }),
              "limitExceeded(\"directory name bytes\")");
    // Neither byte can occur in UTF-8. The file is planted last because it would spoil the
    // listings above.
    test_support::writeFile(tree / "\xff\xfe", "");
    EXPECT_EQ(outcomeOf([&] { Disk::forEachDirectoryEntry(dir.get(), 10, 1000, [](const std::string&) {}); }),
              "corruptStore(\"non-UTF8 directory entry\")");
}

// The streamed walk bounds each name, never how many there are; by
// descriptor and by directory it is the same walk.
TEST(StoreDiskAccessTest, TheStreamedWalkBoundsEachNameNotTheirNumber) {
    TempTree tree;
    std::vector<std::string> written;
    for (int i = 0; i < 300; ++i) {
        written.push_back("entry-" + std::to_string(i));
        test_support::writeFile(tree / written.back(), "");
    }
    // Sorted as text, where entry-10 comes before entry-2; the numeric order in which the names
    // were made would not match the sorted results below.
    std::sort(written.begin(), written.end());
    test_support::OpenDir dir(tree.root());
    std::vector<std::string> byDescriptor;
    std::vector<std::string> byDirectory;
    EXPECT_EQ(outcomeOf([&] {
                  Disk::streamDirectoryEntries(dir.get(), 255,
                                               [&](const std::string& name) { byDescriptor.push_back(name); });
              }),
              "ok");
    EXPECT_EQ(outcomeOf([&] {
                  Disk::streamDirectoryEntries(tree.root(), 255,
                                               [&](const std::string& name) { byDirectory.push_back(name); });
              }),
              "ok");
    std::sort(byDescriptor.begin(), byDescriptor.end());
    std::sort(byDirectory.begin(), byDirectory.end());
    EXPECT_EQ(byDescriptor, written);
    EXPECT_EQ(byDirectory, written);

    const auto nothing = [](const std::string&) {};
    // entry-0 to entry-99 have at most 8 bytes and fit; entry-100 has 9 and is refused.
    EXPECT_EQ(outcomeOf([&] { Disk::streamDirectoryEntries(tree.root(), 8, nothing); }),
              "limitExceeded(\"directory entries\")");
    EXPECT_EQ(outcomeOf([&] { Disk::streamDirectoryEntries(tree.root(), -1, nothing); }),
              "limitExceeded(\"directory enumeration limits\")");
    EXPECT_EQ(outcomeOf([&] {
                  Disk::streamDirectoryEntries(tree.root(), 255, [](const std::string& name) {
                      // An exception from the callback must end the walk and reach the caller
                      // unchanged.
                      if (name == "entry-7") throw TrustedViewStoreError::corruptStore("stop");
                  });
              }),
              "corruptStore(\"stop\")");
    EXPECT_EQ(outcomeOf([&] { Disk::streamDirectoryEntries(tree / "absent", 255, nothing); }), "ENOENT");
}

TEST(StoreDiskCanonicalTest, RecordsReadBackOnlyInTheirCanonicalBytes) {
    TempTree tree;
    TrustedContentReference reference;
    reference.manifestDigest = std::string(64, 'a');
    reference.contentDigest = std::string(64, 'b');
    reference.merkleRootDigest = std::string(64, 'c');
    reference.logicalLength = 3;
    const std::string canonical = TrustedCanonical::encode(reference);
    // The keys are in sorted order, and chunkSize appears although it was not set above, so it
    // comes from the default. The reordering below relies on its being the first member.
    EXPECT_EQ(canonical.rfind("{\"chunkSize\":1048576,\"contentDigest\":", 0), 0u) << canonical;
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
        bool immutable;
        std::string expected;
    };
    // Cuts the first member out from behind the opening brace and puts it in front of the closing
    // one. Names and values stay the same, so the order of the keys is the only thing to object
    // to.
    std::string reordered = canonical;
    reordered.replace(1, std::string("\"chunkSize\":1048576,").size(), "");
    reordered.insert(reordered.size() - 1, ",\"chunkSize\":1048576");
    // Text that is no JSON or has another shape is an invalid record; text that decodes but
    // differs from its own encoding is noncanonical. The immutable flag fixes the mode in both
    // directions: true takes 0400 and refuses 0600, false the reverse.
    const std::vector<Case> cases = {
        {"canonical", canonical, 0400, true, "ok"},
        {"trailingNewline", canonical + "\n", 0400, true, "corruptStore(\"noncanonical record\")"},
        {"addedSpace", " " + canonical, 0400, true, "corruptStore(\"noncanonical record\")"},
        {"keysReordered", reordered, 0400, true, "corruptStore(\"noncanonical record\")"},
        {"notJson", "not json", 0400, true, "corruptStore(\"invalid canonical record\")"},
        {"otherShape", "{\"version\":2}", 0400, true, "corruptStore(\"invalid canonical record\")"},
        {"mutableAsImmutable", canonical, 0600, true, "corruptStore(\"invalid immutable mode\")"},
        {"immutableAsMutable", canonical, 0400, false, "corruptStore(\"invalid immutable mode\")"},
        {"mutable", canonical, 0600, false, "ok"},
    };
    for (const auto& c : cases) {
        test_support::writeFile(tree / c.name, c.bytes, c.mode);
        EXPECT_EQ(outcomeOf([&] {
                      const auto read = Disk::readCanonical<TrustedContentReference>(tree / c.name, 4096, c.immutable);
                      // Reached only when the read succeeds, so the refused rows are judged by
                      // their text alone.
                      EXPECT_EQ(read, reference);
                  }),
                  c.expected)
            << c.name;
    }
    // A "/" must be written plainly: an escaped slash is not canonical.
    reference.manifestDigest = "a/b";
    const std::string withSlash = TrustedCanonical::encode(reference);
    EXPECT_NE(withSlash.find("a/b"), std::string::npos);
    std::string escaped = withSlash;
    // JSON reads both spellings as the same string, so the decoded record would be equal;
    // comparing the bytes is what catches the escape.
    escaped.replace(escaped.find("a/b"), 3, "a\\/b");
    test_support::writeFile(tree / "escaped", escaped, 0400);
    EXPECT_EQ(outcomeOf([&] { Disk::readCanonical<TrustedContentReference>(tree / "escaped", 4096, true); }),
              "corruptStore(\"noncanonical record\")");
}

TEST(StoreDiskCanonicalTest, ImmutableDescriptorDataIsProvenTwice) {
    TempTree tree;
    test_support::writeFile(tree / "empty", "", 0400);
    test_support::writeFile(tree / "evidence", "abc", 0400);
    test_support::writeFile(tree / "groupReadable", "abc", 0440);
    test_support::writeFile(tree / "linked", "abc", 0400);
    fs::create_hard_link(tree / "linked", tree / "linked-twin");
    // Opens the file itself and hands over a descriptor, so the checks are made on the open file
    // and no name is passed. The size limit is 16 bytes and the owner the current user; group is
    // compared only when given.
    const auto read = [&](const char* name, std::optional<std::uint32_t> group, bool strict) {
        return outcomeOf([&] {
            UniqueFd fd(::open((tree / name).c_str(), O_RDONLY | O_CLOEXEC));
            Disk::readImmutableDescriptorData(fd.get(), 16, ::geteuid(), group, strict);
        });
    };
    EXPECT_EQ(read("empty", std::nullopt, false), "ok");
    EXPECT_EQ(read("evidence", ::getegid(), true), "ok");
    // Same file as the line above with a group ID one higher, so the group alone causes the
    // refusal.
    EXPECT_EQ(read("evidence", ::getegid() + 1, false), "corruptStore(\"invalid immutable descriptor\")");
    EXPECT_EQ(read("groupReadable", std::nullopt, false), "corruptStore(\"invalid immutable descriptor\")");
    EXPECT_EQ(read("linked", std::nullopt, false), "corruptStore(\"invalid immutable descriptor\")");
    // Comes after the rows that need this file without an entry. The following chmod restores
    // 0400, and from then on strict decides the wording: "authority ACL" when true,
    // unsupportedStore when false.
    ASSERT_EQ(test_support::addExtendedAcl(tree / "evidence"), 0);
    ::chmod((tree / "evidence").c_str(), 0400);
    EXPECT_EQ(read("evidence", std::nullopt, true), "corruptStore(\"authority ACL\")");
    EXPECT_EQ(read("evidence", std::nullopt, false), "unsupportedStore");
    // An invalid descriptor gets the verdict on a bad file and not a bare EBADF.
    EXPECT_EQ(outcomeOf([] { Disk::readImmutableDescriptorData(-1, 16, 0, std::nullopt, false); }),
              "corruptStore(\"invalid immutable descriptor\")");
}

}  // namespace
}  // namespace orvel::trusted_core
