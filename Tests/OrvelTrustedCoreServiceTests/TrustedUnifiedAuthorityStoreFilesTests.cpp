/*
 * Runs the store's descriptor-relative file primitives (bounded listing, reading, creating, ACL
 * refusal and syncing) against real files. The fixture keeps a private directory open; tests plant
 * files there by path, call the store through the descriptor, and compare the error captured by
 * authorityError with the exact one expected. Failures that ordinary files cannot produce come
 * from a seam hook, a file-size limit, inherited ACLs or a tiny tmpfs mounted in a forked child.
 * Refusals are also checked for what they leave behind, such as open descriptors or half-made
 * files. Some tests skip when the host lacks root, ACLs or mounts.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"
#include "UnifiedJournalTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_files_tests {

using Store = TrustedUnifiedAuthorityStore;
using Error = TrustedUnifiedAuthorityError;
using platform::files::UniqueFd;
using unified_authority_store_test_support::openDescriptorCount;
using unified_journal_test_support::authorityError;
namespace fs = std::filesystem;

// The effective user is the one the kernel records as owner of the files this process creates, so
// it is the owner the store is told to expect.
std::uint32_t me() { return static_cast<std::uint32_t>(::geteuid()); }

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `text` to a file of /proc/self.
bool writeProcSelf(const char* name, const std::string& text) {
    // The text has to go out in one write: the kernel accepts an id map only once, so a short
    // write cannot be continued and counts as failure.
    UniqueFd file(::open((std::string("/proc/self/") + name).c_str(), O_WRONLY | O_CLOEXEC));
    return file.valid() && ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Enters a private mount namespace (inside a new user namespace that keeps
// the same ids when not root). False when the host allows neither.
bool enterPrivateMountNamespace() {
    // Read before unshare, because inside a new user namespace the ids show as the overflow id
    // until the maps are written.
    const auto uid = ::geteuid();
    const auto gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return false;
    } else {
        // Asking for both in one call makes the new user namespace own the new mount namespace,
        // which gives an unprivileged process the right to mount there.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // The order is fixed by the kernel: without privilege, gid_map can be written only after
        // setgroups has been denied. Each map line holds inside id, outside id and length, so
        // "1000 1000 1" keeps user 1000 as itself.
        if (!writeProcSelf("setgroups", "deny") ||
            !writeProcSelf("uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeProcSelf("gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            return false;
        }
    }
    // Mounts may be shared with the parent namespace. Making the whole tree private first keeps
    // the later tmpfs from spreading back to the host.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs `body` in a forked child in whose own mount namespace `directory` is a
// fresh tmpfs mounted with `options`, and returns the text the body answered.
// Nothing when this host lets the test mount no file system.
std::optional<std::string> inTinyFileSystem(const fs::path& directory, const std::string& options,
                                            const std::function<std::string(int directoryFD)>& body) {
    // Exit status by which the child says that mounting was refused. The caller can then skip,
    // while other nonzero statuses become text that matches no expected answer and so fail the
    // test.
    constexpr int cannotMount = 5;
    const auto [status, text] = test_support::runInCrashingChildAnswering([&]() -> std::string {
        // The mode option is needed because a tmpfs root is otherwise open to everyone, unlike the
        // fixture's 0700 directory.
        if (!enterPrivateMountNamespace() ||
            ::mount("tmpfs", directory.c_str(), "tmpfs", 0, ("mode=0700," + options).c_str()) != 0) {
            ::_exit(cannotMount);
        }
        // Opened only after the mount. A descriptor taken earlier, such as the fixture's own,
        // would still refer to the directory hidden beneath the tmpfs, so the body must use the
        // one it is given.
        UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return fd.valid() ? body(fd.get()) : "open failed";
    });
    if (status == cannotMount) return std::nullopt;
    if (status != 0) return "child status " + std::to_string(status);
    return text;
}

// A private 0700 directory, open, in a temporary folder.
class DescriptorRelativeFiles : public ::testing::Test {
protected:
    // Some tests call this again after deleting the directory. The reset then replaces a
    // descriptor that would still point at the deleted one. Permissions are set explicitly because
    // the umask affects what create_directory gives.
    void SetUp() override {
        fs::create_directory(directory());
        fs::permissions(directory(), fs::perms::owner_all);
        descriptor_.reset(::open(directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(descriptor_.valid());
    }
    // The seams live outside the fixture, so a hook left installed would fire in later tests too.
    void TearDown() override { unified_store_internal::secureRootSeams() = {}; }

    fs::path directory() const { return roots_.folder() / "files"; }
    int fd() const { return descriptor_.get(); }

    // A file under the directory with `text` and mode `mode`.
    fs::path plant(const std::string& name, std::string_view text,
                   fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
        const fs::path file = directory() / name;
        test_support::TemporaryRoots::write(file, text);
        // Set after writing, so the umask has no say in the final mode.
        fs::permissions(file, mode);
        return file;
    }

    // Directory order is unspecified, so names are sorted before comparison. The limits are far
    // above what the tests plant.
    std::vector<std::string> sortedListing() {
        auto names = Store::boundedDescriptorRelativeNames(fd(), 1000, 100000, Store::ListingContext::authority("t"));
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::TemporaryRoots roots_{"orvel-unified-files"};
    // Declared after roots_, so it is closed before the temporary folder is removed.
    UniqueFd descriptor_;
};

// --- listing

struct ListingCase {
    const char* label;
    std::int64_t maximumCount;
    // Bounds the summed length of the names, not the file contents. For a, bb and ccc that is 1 +
    // 2 + 3 = 6, without terminators: a limit of 6 passes and 5 is refused.
    std::int64_t maximumBytes;
    bool accepted;
};

TEST_F(DescriptorRelativeFiles, ListingIsBoundedByCountAndNameBytesInclusive) {
    for (const char* name : {"a", "bb", "ccc"}) plant(name, "x");  // three names, six bytes
    // The negative rows guard against a conversion to an unsigned type, which would turn -1 into a
    // huge limit and accept the listing.
    const ListingCase cases[] = {
        {"both limits exactly met", 3, 6, true},    {"one name over the count", 2, 100, false},
        {"one byte over the bytes", 100, 5, false}, {"no names allowed", 0, 100, false},
        {"negative count", -1, 100, false},         {"negative bytes", 100, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto list = [&](const Store::ListingContext& context) {
            return Store::boundedDescriptorRelativeNames(fd(), c.maximumCount, c.maximumBytes, context);
        };
        if (c.accepted) {
            auto names = list(Store::ListingContext::authority("journal inventory"));
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"a", "bb", "ccc"}));
        } else {
            // Breaking either limit gives the same error case. Only the name differs: the
            // authority context supplies its own, the legacy context has a fixed one.
            EXPECT_EQ(authorityError([&] { list(Store::ListingContext::authority("journal inventory")); }),
                      Error::limitExceeded("journal inventory"));
            EXPECT_EQ(authorityError([&] { list(Store::ListingContext::legacy()); }),
                      Error::limitExceeded("legacy inventory"));
        }
    }
}

TEST_F(DescriptorRelativeFiles, EmptyDirectoryListsNothingWithZeroLimits) {
    // Zero is a usable limit, not an error. This passes only if the entries "." and ".." are left
    // out of the count.
    EXPECT_TRUE(Store::boundedDescriptorRelativeNames(fd(), 0, 0, Store::ListingContext::legacy()).empty());
}

TEST_F(DescriptorRelativeFiles, ListingLeavesTheCallersDescriptorOpenAndRepeatable) {
    plant("a", "x");
    EXPECT_EQ(sortedListing(), std::vector<std::string>{"a"});
    // A directory descriptor carries a read position. A listing that started where the first one
    // ended would find nothing here.
    EXPECT_EQ(sortedListing(), std::vector<std::string>{"a"});
    EXPECT_GE(::fcntl(fd(), F_GETFD), 0);
}

TEST_F(DescriptorRelativeFiles, NameThatIsNotUTF8IsAReadErrorOfTheContext) {
    // The byte 0xff occurs in no valid UTF-8 sequence.
    plant(std::string("bad\xff"), "x");
    // Taken before the refusals, so that a descriptor left open on the error path shows up as a
    // higher count at the end.
    const std::size_t before = openDescriptorCount();
    EXPECT_EQ(authorityError([&] {
                  Store::boundedDescriptorRelativeNames(fd(), 10, 100,
                                                        Store::ListingContext::authority("journal inventory"));
              }),
              Error::corruptStore("journal inventory"));
    // The legacy context turns the same bad name into a different case, one that carries no field
    // name.
    EXPECT_EQ(
        authorityError([&] { Store::boundedDescriptorRelativeNames(fd(), 10, 100, Store::ListingContext::legacy()); }),
        Error::of(Error::Case::invalidMigrationReceipt));
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(DescriptorRelativeFiles, ListingOfAFileDescriptorIsAReadError) {
    plant("file", "x");
    // A valid, readable descriptor that is not a directory, so the failure comes from listing and
    // not from a bad number.
    UniqueFd file(::openat(fd(), "file", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    EXPECT_EQ(authorityError([&] {
                  Store::boundedDescriptorRelativeNames(file.get(), 10, 100, Store::ListingContext::authority("x"));
              }),
              Error::corruptStore("x"));
}

// --- readFile

TEST_F(DescriptorRelativeFiles, ReadFileReturnsTheBytesUpToTheLimitInclusive) {
    plant("HEAD", "{}");
    // The limit equals the file's two bytes. The empty file below does the same with a limit of
    // zero.
    EXPECT_EQ(Store::readFile(fd(), "HEAD", 2, me()), bytesOf("{}"));
    plant("empty", "");
    EXPECT_TRUE(Store::readFile(fd(), "empty", 0, me()).empty());
}

TEST_F(DescriptorRelativeFiles, ReadFileRefusesWhatIsNotASingleLinkPrivateFileWithinTheLimit) {
    struct Case {
        const char* label;
        // Receives the path of a sound HEAD file and spoils one property of it, so the expected
        // error can be put down to that property.
        std::function<void(const fs::path&)> plantFault;
        std::int64_t maximumBytes;
        Error expected;
    };
    // The expected text tells how far the read got. The symbolic link and the missing name fail at
    // the open; the metadata rows get past it and fail on link count, mode, size or file type.
    const Case cases[] = {
        {"two hard links", [](const fs::path& f) { fs::create_hard_link(f, f.parent_path() / "second"); }, 10,
         Error::corruptStore("file metadata")},
        {"mode 0640",
         [](const fs::path& f) {
             fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         },
         10, Error::corruptStore("file metadata")},
        {"one byte over the limit", [](const fs::path&) {}, 1, Error::corruptStore("file metadata")},
        {"negative limit", [](const fs::path&) {}, -1, Error::corruptStore("file metadata")},
        {"a directory",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directory(f);
             fs::permissions(f, fs::perms::owner_all);
         },
         10, Error::corruptStore("file metadata")},
        {"a planted FIFO",
         [](const fs::path& f) {
             fs::remove(f);
             // Opening a FIFO for reading normally blocks until a writer appears. Getting a
             // metadata error here therefore also shows that the open did not wait.
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         10, Error::corruptStore("file metadata")},
        {"a symbolic link",
         [](const fs::path& f) {
             // The link points to an intact private file, so it is refused for being a link and
             // not for a broken target.
             fs::rename(f, f.parent_path() / "target");
             fs::create_symlink("target", f);
         },
         10, Error::corruptStore("open file")},
        {"missing", [](const fs::path& f) { fs::remove(f); }, 10, Error::corruptStore("open file")},
        // The mode then narrows the ACL's mask: no group bit is left, the named
        // entry is.
        {"an extended ACL",
         [](const fs::path& f) {
             ASSERT_EQ(test_support::addExtendedAcl(f), 0);
             // With the mode back at 0600 the metadata check has nothing to object to, which
             // leaves the ACL check to catch the file.
             fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
         },
         10, Error::corruptStore("authority file ACL")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Faults leave extra entries such as "second" or "target", so each case starts from a new
        // directory and a new descriptor.
        fs::remove_all(directory());
        SetUp();
        const fs::path file = plant("HEAD", "{}");
        c.plantFault(file);
        const std::size_t before = openDescriptorCount();
        EXPECT_EQ(authorityError([&] { Store::readFile(fd(), "HEAD", c.maximumBytes, me()); }), c.expected);
        EXPECT_EQ(openDescriptorCount(), before);
    }
}

TEST_F(DescriptorRelativeFiles, ReadFileRefusesAForeignOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    const fs::path file = plant("HEAD", "{}");
    // The group argument of -1 leaves the group unchanged, so only the owner differs.
    ASSERT_EQ(::chown(file.c_str(), 12345, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(authorityError([&] { Store::readFile(fd(), "HEAD", 10, me()); }), Error::corruptStore("file metadata"));
    // The same file is accepted once its real owner is the one expected, so the refusal above was
    // about ownership alone.
    EXPECT_EQ(Store::readFile(fd(), "HEAD", 10, 12345), bytesOf("{}"));
}

TEST_F(DescriptorRelativeFiles, FileThatShrinksWhileBeingReadIsAShortRead) {
    plant("HEAD", "{\"sequence\":1}");
    const fs::path file = directory() / "HEAD";
    // Runs between the metadata check and the read. The file was 14 bytes long when checked and is
    // cut to 3, so the read ends 11 bytes early; returning those 3 bytes would pass off a
    // truncated record as whole.
    unified_store_internal::secureRootSeams().afterFileMetadataChecked = [file](int) {
        ASSERT_EQ(::truncate(file.c_str(), 3), 0);
    };
    EXPECT_EQ(authorityError([&] { Store::readFile(fd(), "HEAD", 100, me()); }), Error::corruptStore("short read"));
}

// --- writeNewFile

TEST_F(DescriptorRelativeFiles, WriteNewFileLeavesOneSyncedPrivateFile) {
    Store::writeNewFile(fd(), "HEAD", bytesOf("{\"a\":1}"), me());
    struct ::stat status {};
    ASSERT_EQ(::stat((directory() / "HEAD").c_str(), &status), 0);
    // The mask also covers the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, me());
    // One link, owner-only mode and the given owner are also what readFile demands, so a file
    // written here can be read back.
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(contentOf(directory() / "HEAD"), "{\"a\":1}");
    Store::writeNewFile(fd(), "empty", {}, me());
    EXPECT_EQ(contentOf(directory() / "empty"), "");
}

TEST_F(DescriptorRelativeFiles, WriteNewFileOntoAnExistingNameLeavesItUntouched) {
    // The two rounds differ in what is at risk: the regular file could be overwritten itself,
    // while a create that followed the link would change "target". Both names are therefore read
    // back.
    for (bool symlink : {false, true}) {
        SCOPED_TRACE(symlink ? "symbolic link" : "regular file");
        fs::remove_all(directory());
        SetUp();
        plant("target", "old");
        if (symlink)
            fs::create_symlink("target", directory() / "HEAD");
        else
            fs::copy_file(directory() / "target", directory() / "HEAD");
        EXPECT_EQ(authorityError([&] { Store::writeNewFile(fd(), "HEAD", bytesOf("new"), me()); }),
                  Error::corruptStore("create file"));
        EXPECT_EQ(contentOf(directory() / "HEAD"), "old");
        EXPECT_EQ(contentOf(directory() / "target"), "old");
    }
}

TEST_F(DescriptorRelativeFiles, WriteNewFileGivesTheFileToTheOwner) {
    if (::geteuid() != 0) {
        // Without root the file cannot be handed to another user. That step fails after the file
        // exists, so the empty listing shows that it was removed again.
        EXPECT_EQ(authorityError([&] { Store::writeNewFile(fd(), "HEAD", bytesOf("x"), me() + 1); }),
                  Error::corruptStore("file ownership"));
        EXPECT_TRUE(sortedListing().empty());
        return;
    }
    Store::writeNewFile(fd(), "HEAD", bytesOf("x"), 12345);
    struct ::stat status {};
    ASSERT_EQ(::stat((directory() / "HEAD").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 12345u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(DescriptorRelativeFiles, WriteNewFileThatInheritsAnACLIsRemoved) {
    // A default ACL on the directory hands every new file an extended access
    // ACL; the default is the access ACL of a planted file.
    const fs::path model = roots_.folder() / "model";
    test_support::TemporaryRoots::write(model);
    if (test_support::addExtendedAcl(model) != 0) GTEST_SKIP() << "the file system holds no ACLs";
    std::string blob(256, '\0');
    // Linux stores access and default ACLs in the same attribute format, so the bytes read here
    // can be set unchanged as the directory's default.
    const ssize_t size = ::getxattr(model.c_str(), "system.posix_acl_access", blob.data(), blob.size());
    ASSERT_GT(size, 0);
    ASSERT_EQ(
        ::setxattr(directory().c_str(), "system.posix_acl_default", blob.data(), static_cast<std::size_t>(size), 0), 0);
    EXPECT_EQ(authorityError([&] { Store::writeNewFile(fd(), "HEAD", bytesOf("x"), me()); }),
              Error::corruptStore("new authority file"));
    // The ACL arrives with the creation itself, so it can be found only once the file exists; the
    // refusal has to take the name away again.
    EXPECT_TRUE(sortedListing().empty());
}

TEST_F(DescriptorRelativeFiles, WriteNewFileThatCannotBeWrittenLeavesNoFile) {
    // A file-size limit below the content makes the write fail (EFBIG, signal
    // ignored).
    struct ::rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct ::sigaction ignore {
    }, previous{};
    // The default action of SIGXFSZ ends the process, which would take the whole test run with it.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct ::rlimit small = saved;
    // Only the soft limit drops. The hard limit stays, so the saved value can be restored without
    // privilege. Creating an empty file still works under a limit of zero, which places the
    // failure in the write.
    small.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The error is kept and checked only after the limit and the signal action are restored,
    // because test output sent to a file would hit the same limit.
    const Error error = authorityError([&] { Store::writeNewFile(fd(), "HEAD", bytesOf("content"), me()); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(error, Error::corruptStore("file write"));
    EXPECT_TRUE(sortedListing().empty());
}

TEST_F(DescriptorRelativeFiles, WriteNewFileWithoutSpaceIsCapacityUnavailableAndLeavesNoFile) {
    struct Case {
        const char* label;
        const char* options;  // of a tmpfs that one 4096-byte file fills
    };
    // With nr_inodes=2 the root directory takes one inode and "filler" the other, so creating HEAD
    // fails although blocks remain. With size=4k the 4096 bytes of "filler" use up the space, so
    // HEAD can be created but its bytes find no room.
    const Case cases[] = {
        {"no inode left for the new name", "size=64k,nr_inodes=2"},
        {"no block left for its bytes", "size=4k,nr_inodes=8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto answer = inTinyFileSystem(directory(), c.options, [](int fd) {
            // Parentheses choose the count-and-value constructor: 4096 bytes of 'f', not a list of
            // two elements.
            Store::writeNewFile(fd, "filler", std::vector<std::uint8_t>(4096, 'f'), me());
            std::string text;
            try {
                Store::writeNewFile(fd, "HEAD", bytesOf("{\"sequence\":1}"), me());
                text = "written";
            } catch (const Error& error) {
                // The outcome has to cross a process boundary, so the error travels as rendered
                // text, followed by the names still present.
                text = error.rendered();
            }
            auto names = Store::boundedDescriptorRelativeNames(fd, 10, 100, Store::ListingContext::authority("t"));
            std::sort(names.begin(), names.end());
            for (const auto& name : names) text += " " + name;
            return text;
        });
        if (!answer) GTEST_SKIP() << "this host lets the test mount no file system (no mount or user namespace)";
        // "filler" as the only name shows that HEAD is gone in both cases, including the one where
        // it had already been created.
        EXPECT_EQ(*answer, Error::of(Error::Case::capacityUnavailable).rendered() + " filler");
    }
}

// --- ACL refusal and sync

TEST_F(DescriptorRelativeFiles, ExtendedACLIsRefusedWithTheChosenCase) {
    // A directory with plain permission bits has no extended ACL and must pass.
    EXPECT_NO_THROW(Store::rejectExtendedACL(fd(), "x", true));
    const fs::path file = plant("HEAD", "{}");
    if (test_support::addExtendedAcl(file) != 0) GTEST_SKIP() << "the file system holds no ACLs";
    UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(descriptor.valid());
    // The last argument picks the error case for the same finding: true reports an insecure
    // layout, false a corrupt store.
    EXPECT_EQ(authorityError([&] { Store::rejectExtendedACL(descriptor.get(), "field", true); }),
              Error::insecureLayout("field"));
    EXPECT_EQ(authorityError([&] { Store::rejectExtendedACL(descriptor.get(), "field", false); }),
              Error::corruptStore("field"));
}

TEST_F(DescriptorRelativeFiles, ACLThatCannotBeReadIsRefused) {
    // Failing to read the ACL must not pass for having none, so an invalid descriptor is refused
    // like a file with an extended ACL.
    EXPECT_EQ(authorityError([&] { Store::rejectExtendedACL(-1, "field", false); }), Error::corruptStore("field"));
}

TEST_F(DescriptorRelativeFiles, FullSynchronizeReportsTheFailureInErrno) {
    EXPECT_TRUE(unified_store_internal::trustedUnifiedFullSynchronize(fd()));
    // Cleared first, so that EBADF below must come from this call and not from an earlier one.
    errno = 0;
    EXPECT_FALSE(unified_store_internal::trustedUnifiedFullSynchronize(-1));
    EXPECT_EQ(errno, EBADF);
}

}  // namespace trusted_unified_authority_store_files_tests
}  // namespace orvel::trusted_core_service
