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

class TrustedActivationTrustFileReaderTest : public ::testing::Test {
public:
    using Error = TrustedActivationAdminError;
    using Reader = TrustedActivationTrustFileReader;

    void SetUp() override {
        char pattern[] = "/tmp/trust-file-reader-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        systemRoot_ = pattern;
        ASSERT_EQ(::chmod(pattern, 0755), 0);
        std::filesystem::create_directories(systemRoot_ / "Library/Trust");
        ::chmod((systemRoot_ / "Library").c_str(), 0755);
        ::chmod((systemRoot_ / "Library/Trust").c_str(), 0755);
        writeTrustFile("Library/Trust/key.pem", "trusted key\n", 0644);
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(systemRoot_, ignored);
    }

    void writeTrustFile(const std::string& relative, const std::string& content, mode_t mode) {
        const auto path = systemRoot_ / relative;
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
    }

    std::vector<std::uint8_t> read(const std::string& path, std::int64_t maximumBytes = 4096) const {
        return Reader::readRootOwnedPublic(path, maximumBytes, systemRoot_, ::getuid());
    }

    std::filesystem::path systemRoot_;
};

TEST_F(TrustedActivationTrustFileReaderTest, ReadsAnExactPublicFileUpToItsBound) {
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
    struct RefusalCase {
        const char* name;
        std::function<void(TrustedActivationTrustFileReaderTest&)> plant;
        std::string path;
        std::int64_t maximumBytes;
        Error expected;
    };
    const auto notExact = Error::poisoned("activation trust file is not an exact ACL-free public input");
    const auto ancestorRule = Error::poisoned("activation trust-file ancestor is writable, linked, or ACL-bearing");
    const auto outside = Error::poisoned("activation trust-file path is outside its admitted root");
    const auto root = [](TrustedActivationTrustFileReaderTest& test) { return test.systemRoot_; };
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
        TearDown();
        SetUp();
        refusal.plant(*this);
        try {
            read(refusal.path, refusal.maximumBytes);
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            EXPECT_EQ(error, refusal.expected) << error.text();
        }
    }
}

// Gives `path` a POSIX ACL (one named-user entry with no permissions, the mode
// bits unchanged) under `attribute`; false when the file system has no ACLs.
bool trustFileReaderPlantAcl(const std::filesystem::path& path, const char* attribute) {
    struct AclEntry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    const std::uint32_t version = 2;
    const AclEntry entries[] = {
        {0x01, static_cast<std::uint16_t>((status.st_mode >> 6) & 7), 0xFFFFFFFFu},
        {0x02, 0, 65534},
        {0x04, static_cast<std::uint16_t>((status.st_mode >> 3) & 7), 0xFFFFFFFFu},
        {0x10, static_cast<std::uint16_t>((status.st_mode >> 3) & 7), 0xFFFFFFFFu},
        {0x20, static_cast<std::uint16_t>(status.st_mode & 7), 0xFFFFFFFFu},
    };
    std::string blob(reinterpret_cast<const char*>(&version), sizeof version);
    blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return ::lsetxattr(path.c_str(), attribute, blob.data(), blob.size(), 0) == 0;
}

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
    try {
        Reader::readPublicTrustFile("/Other/key.pem", "/Library", ::getuid(), 4096, systemRoot_);
        ADD_FAILURE() << "read";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::poisoned("activation trust-file path is outside its admitted root"));
    }
    try {
        Reader::readPublicTrustFile("/Missing/key.pem", "/Missing", ::getuid(), 4096, systemRoot_);
        ADD_FAILURE() << "read";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::poisoned("activation trust root cannot be opened"));
    }
    // An admitted root that is itself a symbolic link is not followed.
    ASSERT_EQ(::symlink("Library", (systemRoot_ / "Aliased").c_str()), 0);
    try {
        Reader::readPublicTrustFile("/Aliased/Trust/key.pem", "/Aliased", ::getuid(), 4096, systemRoot_);
        ADD_FAILURE() << "read";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::poisoned("activation trust root cannot be opened"));
    }
    // One byte over the bound is refused as not exact, nothing read.
    try {
        read("/Library/Trust/key.pem", 11);
        ADD_FAILURE() << "read";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::poisoned("activation trust file is not an exact ACL-free public input"));
    }
}

}  // namespace
}  // namespace orvel::sync_model
