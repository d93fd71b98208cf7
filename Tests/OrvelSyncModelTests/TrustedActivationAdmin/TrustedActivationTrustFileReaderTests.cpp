/*
 * Runs the trust-file reader against a temporary directory tree that takes the place of the system
 * root. The fixture builds that tree with one valid 12-byte file, and its read helper names the
 * test user as the required owner. The table tests rebuild the tree for every row, spoil one
 * property of it and compare the thrown error with the expected one. Other tests plant ACLs, give
 * files to other owners, or use the reader's callback to alter the file during a read. Rows that
 * need root or a file system with ACLs are skipped where these are lacking.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationTrustFileReader.hpp"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {
namespace {

// The members are public because the table lambdas reach them through a reference to this base
// class, and C++ refuses such access to protected members even from within a derived test class.
class TrustedActivationTrustFileReaderTest : public ::testing::Test {
public:
    using Error = TrustedActivationAdminError;
    using Reader = TrustedActivationTrustFileReader;

    // Runs before each test and again from the table loops, so it has to produce a complete valid
    // tree by itself: directories with mode 0755 and one file with mode 0644, all belonging to the
    // test user.
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/trust-file-reader-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        systemRoot_ = pattern;
        // mkdtemp creates the directory with mode 0700; the valid tree starts from 0755 at its
        // root as well.
        ASSERT_EQ(::chmod(pattern, 0755), 0);
        // New directories get 0777 less the umask, so a umask of 002 would leave 0775, which the
        // reader refuses as group-writable. The explicit chmod calls make the result independent
        // of the umask.
        std::filesystem::create_directories(systemRoot_ / "Library/Trust");
        ::chmod((systemRoot_ / "Library").c_str(), 0755);
        ::chmod((systemRoot_ / "Library/Trust").c_str(), 0755);
        writeTrustFile("Library/Trust/key.pem", "trusted key\n", 0644);
    }

    // Also called by hand before each further SetUp, which overwrites systemRoot_ and would
    // otherwise leave the previous tree behind. Symbolic links planted by a case are removed as
    // links, not followed.
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the cleanup.
        std::error_code ignored;
        std::filesystem::remove_all(systemRoot_, ignored);
    }

    // Replaces the content of an existing file in place, and empty content leaves a file of zero
    // bytes because opening truncates it. The mode is set afterwards with chmod, so the umask has
    // no say in it.
    void writeTrustFile(const std::string& relative, const std::string& content, mode_t mode) {
        const auto path = systemRoot_ / relative;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before its mode changes and before anything reads it.
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
    }

    // Requires the current user as owner in place of root, because the tree was created by the
    // test process. Paths are given as they would look on a real system, starting with a solidus,
    // and are resolved below systemRoot_.
    std::vector<std::uint8_t> read(const std::string& path, std::int64_t maximumBytes = 4096) const {
        return Reader::readRootOwnedPublic(path, maximumBytes, systemRoot_, ::getuid());
    }

    // Changes with every SetUp, so a path built from it before a rebuild must not be used
    // afterwards.
    std::filesystem::path systemRoot_;
};

TEST_F(TrustedActivationTrustFileReaderTest, ReadsAnExactPublicFileUpToItsBound) {
    // The text is 12 bytes long including its newline, which is where the bounds 12 and 11 below
    // come from.
    const std::string content = "trusted key\n";
    EXPECT_EQ(read("/Library/Trust/key.pem"), std::vector<std::uint8_t>(content.begin(), content.end()));
    // Exactly maximumBytes is read; one byte fewer refuses the file.
    EXPECT_EQ(read("/Library/Trust/key.pem", 12).size(), 12u);
    EXPECT_THROW(read("/Library/Trust/key.pem", 11), Error);
    // Under an admitted root other than "/".
    EXPECT_EQ(Reader::readPublicTrustFile("/Library/Trust/key.pem", "/Library", ::getuid(), 4096, systemRoot_).size(),
              12u);
}

TEST_F(TrustedActivationTrustFileReaderTest, RefusesEveryNonExactInput) {
    // One row spoils the fresh tree through plant, or leaves it alone when the path or the bound
    // is itself the wrong input, and then names the error that the read has to end in.
    struct RefusalCase {
        const char* name;
        std::function<void(TrustedActivationTrustFileReaderTest&)> plant;
        std::string path;
        std::int64_t maximumBytes;
        Error expected;
    };
    // The three shared errors tell apart what was at fault: the file itself, a directory above it,
    // or the path text before the file system matters.
    const auto notExact = Error::poisoned("activation trust file is not an exact ACL-free public input");
    const auto ancestorRule = Error::poisoned("activation trust-file ancestor is writable, linked, or ACL-bearing");
    const auto outside = Error::poisoned("activation trust-file path is outside its admitted root");
    // Returns a copy of the current root, so it has to be called inside plant, after SetUp has
    // chosen the new directory.
    const auto root = [](TrustedActivationTrustFileReaderTest& test) { return test.systemRoot_; };
    // Rows differ from the valid tree in one respect, so a wrong error points at a single check. A
    // symbolic link in the last position is reported as a file that cannot be opened, and one
    // higher up as an ancestor. The FIFO has no writer, so a plain blocking open would hang here
    // instead of reaching the refusal. The upper bound is 1048576 bytes, and the last row asks for
    // one more.
    const std::vector<RefusalCase> cases = {
        {"mode 0640", [](auto& t) { t.writeTrustFile("Library/Trust/key.pem", "x", 0640); }, "/Library/Trust/key.pem",
         4096, notExact},
        {"second link",
         [&](auto& t) { ::link((root(t) / "Library/Trust/key.pem").c_str(), (root(t) / "Library/other").c_str()); },
         "/Library/Trust/key.pem", 4096, notExact},
        {"empty", [](auto& t) { t.writeTrustFile("Library/Trust/key.pem", "", 0644); }, "/Library/Trust/key.pem", 4096,
         notExact},
        {"a directory", [](auto&) {}, "/Library/Trust", 4096, notExact},
        {"symlinked file",
         [&](auto& t) { ::symlink("key.pem", (root(t) / "Library/Trust/link.pem").c_str()); },
         "/Library/Trust/link.pem", 4096, Error::poisoned("activation trust file cannot be opened")},
        {"symlinked ancestor", [&](auto& t) { ::symlink("Library", (root(t) / "Linked").c_str()); },
         "/Linked/Trust/key.pem", 4096, Error::poisoned("activation trust-file ancestor cannot be opened")},
        {"symlinked deeper ancestor", [&](auto& t) { ::symlink("Trust", (root(t) / "Library/Alias").c_str()); },
         "/Library/Alias/key.pem", 4096, Error::poisoned("activation trust-file ancestor cannot be opened")},
        {"FIFO in the file's place",
         [&](auto& t) { ::mkfifo((root(t) / "Library/Trust/fifo").c_str(), 0644); }, "/Library/Trust/fifo", 4096,
         notExact},
        {"group-writable ancestor", [&](auto& t) { ::chmod((root(t) / "Library/Trust").c_str(), 0775); },
         "/Library/Trust/key.pem", 4096, ancestorRule},
        {"other-writable root", [&](auto& t) { ::chmod(root(t).c_str(), 0757); }, "/Library/Trust/key.pem", 4096,
         ancestorRule},
        {"missing file", [](auto&) {}, "/Library/Trust/none.pem", 4096,
         Error::poisoned("activation trust file cannot be opened")},
        {"dot component", [](auto&) {}, "/Library/./Trust/key.pem", 4096,
         Error::poisoned("activation trust-file path is malformed")},
        {"dot-dot component", [](auto&) {}, "/Library/../Library/Trust/key.pem", 4096,
         Error::poisoned("activation trust-file path is malformed")},
        {"trailing solidus", [](auto&) {}, "/Library/Trust/key.pem/", 4096, outside},
        {"double solidus", [](auto&) {}, "/Library//Trust/key.pem", 4096, outside},
        {"relative", [](auto&) {}, "Library/Trust/key.pem", 4096, outside},
        {"the root itself", [](auto&) {}, "/", 4096, outside},
        {"bound zero", [](auto&) {}, "/Library/Trust/key.pem", 0,
         Error::poisoned("activation trust-file size bound is invalid")},
        {"bound above 1 MiB", [](auto&) {}, "/Library/Trust/key.pem", 1048577,
         Error::poisoned("activation trust-file size bound is invalid")},
    };
    for (const auto& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        // The tree is rebuilt for each row, so damage such as a changed mode cannot spill over
        // into the next one.
        TearDown();
        SetUp();
        refusal.plant(*this);
        try {
            read(refusal.path, refusal.maximumBytes);
            // Reached only when nothing was thrown. It records the failure without ending the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            EXPECT_EQ(error, refusal.expected) << error.text();
        }
    }
}

// Gives `path` a POSIX ACL (one named-user entry with no permissions, the mode
// bits unchanged) under `attribute`; false when the file system has no ACLs.
bool trustFileReaderPlantAcl(const std::filesystem::path& path, const char* attribute) {
    // Matches the layout that Linux expects for an entry in the attribute value: 2 + 2 + 4 = 8
    // bytes without padding, which allows the array to be copied as raw memory.
    struct AclEntry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    const std::uint32_t version = 2;
    // The permissions are taken from the present mode so that planting the ACL does not alter it.
    // For 0644 the shifts yield 6, 4 and 4, with the group value written twice, while the named
    // user gets 0. A refusal in the tests is then due to the ACL and not to a changed mode.
    const AclEntry entries[] = {
        {0x01, static_cast<std::uint16_t>((status.st_mode >> 6) & 7), 0xFFFFFFFFu},
        {0x02, 0, 65534},
        {0x04, static_cast<std::uint16_t>((status.st_mode >> 3) & 7), 0xFFFFFFFFu},
        {0x10, static_cast<std::uint16_t>((status.st_mode >> 3) & 7), 0xFFFFFFFFu},
        {0x20, static_cast<std::uint16_t>(status.st_mode & 7), 0xFFFFFFFFu},
    };
    // The value is the 4-byte version followed by five entries of 8 bytes, 44 bytes in total.
    std::string blob(reinterpret_cast<const char*>(&version), sizeof version);
    blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
    // Flag 0 creates the attribute or replaces an existing one. Every failure, that of lstat above
    // included, comes back as false, and the callers take it as a case that cannot be tried here.
    return ::lsetxattr(path.c_str(), attribute, blob.data(), blob.size(), 0) == 0;
}

// Covers the file and each directory down to it. Only directories can carry a default ACL; it
// governs what is created inside them and not access to the directory itself, yet the reader
// refuses it too.
TEST_F(TrustedActivationTrustFileReaderTest, AclOnTheFileOrAnyAncestorIsRefused) {
    struct AclCase {
        const char* relative;
        const char* attribute;
        Error expected;
    };
    const auto notExact = Error::poisoned("activation trust file is not an exact ACL-free public input");
    const auto ancestorRule = Error::poisoned("activation trust-file ancestor is writable, linked, or ACL-bearing");
    const std::vector<AclCase> cases = {
        {"Library/Trust/key.pem", "system.posix_acl_access", notExact},
        {"Library/Trust", "system.posix_acl_access", ancestorRule},
        {"Library/Trust", "system.posix_acl_default", ancestorRule},
        {"Library", "system.posix_acl_access", ancestorRule},
        {"", "system.posix_acl_default", ancestorRule},
    };
    for (const auto& acl : cases) {
        SCOPED_TRACE(std::string(acl.relative) + " " + acl.attribute);
        TearDown();
        SetUp();
        // An empty relative path names the root of the tree itself. The skip leaves the whole
        // test, not just this row.
        if (!trustFileReaderPlantAcl(systemRoot_ / acl.relative, acl.attribute))
            GTEST_SKIP() << "no POSIX ACLs on this file system";
        try {
            read("/Library/Trust/key.pem");
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            EXPECT_EQ(error, acl.expected) << error.text();
        }
    }
}

TEST_F(TrustedActivationTrustFileReaderTest, RequiredOwnerAndAdmittedRootAreEnforced) {
    // The root belongs to the test user too; an owner nobody has fails at the root.
    EXPECT_THROW(Reader::readRootOwnedPublic("/Library/Trust/key.pem", 4096, systemRoot_, ::getuid() + 1), Error);
    // The directory /Other is never created, yet the expected error speaks of the admitted root
    // and not of a failed open, so the path text decides this case.
    try {
        Reader::readPublicTrustFile("/Other/key.pem", "/Library", ::getuid(), 4096, systemRoot_);
        ADD_FAILURE() << "read";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::poisoned("activation trust-file path is outside its admitted root"));
    }
    // Here the path does lie below the admitted root, so the failure comes from opening that root.
    try {
        Reader::readPublicTrustFile("/Missing/key.pem", "/Missing", ::getuid(), 4096, systemRoot_);
        ADD_FAILURE() << "read";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::poisoned("activation trust root cannot be opened"));
    }
    // An admitted root that is itself a symbolic link is not followed.
    ASSERT_EQ(::symlink("Library", (systemRoot_ / "Aliased").c_str()), 0);
    // Following the link would lead to Library and to a valid file, so only a refusal of the link
    // itself makes this case fail.
    try {
        Reader::readPublicTrustFile("/Aliased/Trust/key.pem", "/Aliased", ::getuid(), 4096, systemRoot_);
        ADD_FAILURE() << "read";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::poisoned("activation trust root cannot be opened"));
    }
    // One byte over the bound is refused as not exact, nothing read.
    try {
        // The first test merely expects some error for this bound; the exact one is pinned here.
        read("/Library/Trust/key.pem", 11);
        ADD_FAILURE() << "read";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::poisoned("activation trust file is not an exact ACL-free public input"));
    }
}

// A trust file that changes between its first observation and the end of the
// read is refused as commandFailed: a read ending early, or a second look at
// the descriptor that finds another size, mode, link count, owner or an ACL.
// The group is not examined. A file renamed over the name does not reach the
// read, which stays bound to its descriptor; the file read has lost its link
// and is refused too.
TEST_F(TrustedActivationTrustFileReaderTest, AFileChangedWhileReadIsRefused) {
    struct ChangeCase {
        const char* title;
        // Receives the file's real path below systemRoot_ and runs from inside the reader.
        std::function<bool(const std::filesystem::path& file)> change;  // false: not possible here
        const char* text;  // nullptr: the original bytes are read
    };
    const char* duringRead = "activation trust file changed during read";
    const char* descriptorRead = "activation trust file changed during descriptor read";
    // The size is captured by value because the returned lambda outlives this call; chmodTo does
    // the same with its mode.
    const auto truncateTo = [](off_t size) {
        return [size](const std::filesystem::path& file) { return ::truncate(file.c_str(), size) == 0; };
    };
    const auto chmodTo = [](mode_t mode) {
        return [mode](const std::filesystem::path& file) { return ::chmod(file.c_str(), mode) == 0; };
    };
    // Starting from 12 bytes, truncation to 6 or 0 ends the read early, while growth to 13 shows
    // only in the second look. Mode 04644 has the same nine permission bits as before, so the bits
    // above them count as well. The rename leaves the file being read with no link instead of one,
    // although the replacement has a valid mode and the name still exists.
    const std::vector<ChangeCase> cases = {
        {"truncated to half", truncateTo(6), duringRead},
        {"emptied", truncateTo(0), duringRead},
        {"grown by one byte",
         [](const std::filesystem::path& file) {
             std::ofstream(file, std::ios::binary | std::ios::app) << "x";
             return true;
         },
         descriptorRead},
        {"mode 0600", chmodTo(0600), descriptorRead},
        {"mode 0664", chmodTo(0664), descriptorRead},
        {"mode 04644", chmodTo(04644), descriptorRead},
        {"a second link",
         [](const std::filesystem::path& file) {
             return ::link(file.c_str(), (file.parent_path() / "second").c_str()) == 0;
         },
         descriptorRead},
        {"an ACL",
         [](const std::filesystem::path& file) { return trustFileReaderPlantAcl(file, "system.posix_acl_access"); },
         descriptorRead},
        {"another owner",
         [](const std::filesystem::path& file) { return ::geteuid() == 0 && ::chown(file.c_str(), 65534, -1) == 0; },
         descriptorRead},
        {"another group",
         [](const std::filesystem::path& file) { return ::geteuid() == 0 && ::chown(file.c_str(), -1, 65534) == 0; },
         nullptr},
        {"replaced by a rename",
         [](const std::filesystem::path& file) {
             const auto replacement = file.parent_path() / "replacement";
             std::ofstream(replacement, std::ios::binary) << "other key\n";
             ::chmod(replacement.c_str(), 0644);
             std::filesystem::rename(replacement, file);
             return true;
         },
         descriptorRead},
    };
    const std::string content = "trusted key\n";
    // Collects the rows whose change could not be made, to be judged after the loop.
    std::vector<std::string> skipped;
    for (const auto& changeCase : cases) {
        SCOPED_TRACE(changeCase.title);
        TearDown();
        SetUp();
        int asked = 0;
        bool changed = false;
        // Handed to the reader as its last argument. It records both that it was called and
        // whether the change took effect, since a read that succeeds means something different in
        // each case.
        const auto change = [&] {
            ++asked;
            changed = changeCase.change(systemRoot_ / "Library/Trust/key.pem");
        };
        try {
            const auto bytes =
                Reader::readPublicTrustFile("/Library/Trust/key.pem", "/", ::getuid(), 4096, systemRoot_, change);
            // Without a change the file was still valid and the successful read proves nothing
            // about this row.
            if (!changed) {
                skipped.push_back(changeCase.title);
                continue;
            }
            // Success after a change is right only for the row without an error text, the one for
            // another group, and the bytes must then be the original ones.
            EXPECT_EQ(changeCase.text, nullptr) << "read after the change";
            EXPECT_EQ(bytes, std::vector<std::uint8_t>(content.begin(), content.end()));
        } catch (const Error& error) {
            // An error without a change would mean that an untouched file was refused.
            ASSERT_TRUE(changed) << error.text();
            ASSERT_NE(changeCase.text, nullptr) << error.text();
            EXPECT_EQ(error, Error::commandFailed(changeCase.text)) << error.text();
        }
        // The callback has to run exactly once per read; with no call at all the row would have
        // tested nothing.
        EXPECT_EQ(asked, 1);
    }
    for (const std::string& title : skipped) {
        // Only the owner changes need root, and only the ACL needs a file system with ACLs.
        if (::geteuid() == 0) {
            // Root can make all the other changes, so a different title in this list means that a
            // row silently went untested.
            EXPECT_EQ(title, "an ACL") << "not changed: " << title;
        }
    }
}

// The owner is the required one for the file and for every directory from the
// admitted root down; the group of any of them is not examined.
TEST_F(TrustedActivationTrustFileReaderTest, AnotherOwnerIsRefusedWhereverItIsAndAnotherGroupNowhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    struct OwnerCase {
        const char* relative;
        uid_t owner;
        gid_t group;
        const char* text;  // nullptr: read
    };
    // Passing -1 as an ID tells lchown to leave that ID as it is, so a row changes either the
    // owner or the group but not both.
    const uid_t same = static_cast<uid_t>(-1);
    const gid_t sameGroup = static_cast<gid_t>(-1);
    const char* notExact = "activation trust file is not an exact ACL-free public input";
    const char* ancestorRule = "activation trust-file ancestor is writable, linked, or ACL-bearing";
    const std::vector<OwnerCase> cases = {
        {"Library/Trust/key.pem", 65534, sameGroup, notExact},
        {"Library/Trust", 65534, sameGroup, ancestorRule},
        {"Library", 65534, sameGroup, ancestorRule},
        {"", 65534, sameGroup, ancestorRule},
        {"Library/Trust/key.pem", same, 65534, nullptr},
        {"Library/Trust", same, 65534, nullptr},
        {"", same, 65534, nullptr},
    };
    for (const auto& ownerCase : cases) {
        SCOPED_TRACE(std::string("/") + ownerCase.relative + (ownerCase.owner == same ? " group" : " owner"));
        TearDown();
        SetUp();
        ASSERT_EQ(::lchown((systemRoot_ / ownerCase.relative).c_str(), ownerCase.owner, ownerCase.group), 0);
        // Rows that change only the group must still read all 12 bytes.
        if (ownerCase.text == nullptr) {
            EXPECT_EQ(read("/Library/Trust/key.pem").size(), 12u);
            continue;
        }
        try {
            read("/Library/Trust/key.pem");
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::poisoned(ownerCase.text)) << error.text();
        }
        // The file's own owner, required of every level, passes them all except the one changed.
        if (ownerCase.relative == std::string("Library/Trust/key.pem")) {
            try {
                // With 65534 as the required owner the file itself would pass, but the directories
                // still belong to the test user. The ancestor error shows that the owner is
                // demanded of them too.
                Reader::readRootOwnedPublic("/Library/Trust/key.pem", 4096, systemRoot_, 65534);
                ADD_FAILURE() << "read";
            } catch (const Error& error) {
                EXPECT_EQ(error, Error::poisoned(ancestorRule)) << error.text();
            }
        }
    }
}

}  // namespace
}  // namespace orvel::sync_model
