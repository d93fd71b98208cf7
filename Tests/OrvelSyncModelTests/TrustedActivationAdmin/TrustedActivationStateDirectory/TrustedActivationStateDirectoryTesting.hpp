/*
 * Gives each test a fresh directory tree that stands in for the system root and a configuration
 * that expects the current user and group as owner. The fixture creates the ancestors, a test then
 * prepares the store and plants objects through the free functions, and expectError compares the
 * resulting failure exactly. The planting functions write to the file system directly, bypassing
 * the store, so they can create states it would refuse.
 */
#pragma once

// What the activation state directory's tests share: a temporary system
// root with the store's ancestors, the directory's configuration on it,
// and the files, names and ACLs the tests plant and read back.

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStateDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::sync_model::activation_state_directory_tests {

namespace fs = std::filesystem;
using test_support::ForkedChild;
using test_support::TempTree;

// Gives `path` a POSIX ACL with one named-user entry whose permissions and
// mask are empty, so that the mode bits stay as they are and only the ACL
// itself is different. Returns false when the file system has no ACLs.
inline bool activationStatePlantAcl(const fs::path& path, const char* attribute) {
    // The entry is written out as raw bytes, so its layout matters: 2 + 2 + 4 bytes without
    // padding. With the 4-byte header, five entries make 44 bytes.
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    const std::uint32_t header = 2;
    // Permissions are copied from the current mode so that setting the ACL does not alter it: 0755
    // gives 7, 5 and 5, and the fourth entry repeats the group's 5. The entry for user 65534
    // grants nothing.
    const Entry entries[] = {
        {0x01, static_cast<std::uint16_t>((status.st_mode >> 6) & 7), 0xFFFFFFFFu},
        {0x02, 0, 65534},
        {0x04, static_cast<std::uint16_t>((status.st_mode >> 3) & 7), 0xFFFFFFFFu},
        {0x10, static_cast<std::uint16_t>((status.st_mode >> 3) & 7), 0xFFFFFFFFu},
        {0x20, static_cast<std::uint16_t>(status.st_mode & 7), 0xFFFFFFFFu},
    };
    std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
    blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
    // Works on the path itself and not on a link's target. Any failure gives false, which callers
    // treat as a case to skip.
    return ::lsetxattr(path.c_str(), attribute, blob.data(), blob.size(), 0) == 0;
}

inline void activationStateWriteFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    // The mode given here applies only to a new file and is reduced by the umask. The fchmod below
    // therefore sets the wanted mode, also when an existing file is rewritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

// Directory iteration has no fixed order, so the names are sorted to let tests compare whole
// lists.
inline std::vector<std::string> activationStateNames(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A fixed value makes the names of temporaries predictable.
constexpr const char* kActivationStateTemporaryUUID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

class TrustedActivationStateDirectoryTest : public ::testing::Test {
protected:
    using Directory = TrustedActivationStateDirectory;
    using Error = TrustedActivationStateFileError;
    using Step = TrustedActivationStateStep;
    using Fault = TrustedActivationStateFault;

    // Listed from the outermost inwards, because mkdir creates one level at a time and needs the
    // parent to exist.
    static constexpr const char* ancestors[4] = {"Library", "Library/Application Support",
                                                 "Library/Application Support/Quillbank",
                                                 "Library/Application Support/Quillbank/Trusted"};

    void SetUp() override {
        for (const char* ancestor : ancestors) {
            ASSERT_EQ(::mkdir((tree.root() / ancestor).c_str(), 0755), 0);
            // The umask can remove bits from the mode given to mkdir; chmod makes it exactly 0755.
            ASSERT_EQ(::chmod((tree.root() / ancestor).c_str(), 0755), 0);
        }
    }

    fs::path storeDirectory() const { return tree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin"; }

    // Returns a fresh copy, so a test can change single settings without affecting other
    // directories.
    Directory::Configuration configuration() const {
        Directory::Configuration result;
        result.systemRoot = tree.root();
        result.requiredOwnerUID = ::getuid();
        result.requiredGroupGID = ::getgid();
        result.temporaryUUID = [] { return std::string(kActivationStateTemporaryUUID); };
        return result;
    }

    // The empty section makes the first sweep happen here and leaves the lock file in place, so
    // the caller starts from a checked store.
    Directory prepared() const {
        Directory directory(configuration());
        directory.prepare();
        directory.withExclusiveSection([] {});
        return directory;
    }

    // Case and text must both match exactly. An exception of another type is not caught here and
    // fails the test through the framework.
    static void expectError(const std::function<void()>& operation, Error::Case errorCase, const std::string& text) {
        try {
            operation();
            ADD_FAILURE() << "no error, expected: " << text;
        } catch (const Error& error) {
            EXPECT_EQ(error.errorCase(), errorCase) << error.text();
            EXPECT_EQ(error.text(), text);
        }
    }

    TempTree tree;
};

}  // namespace orvel::sync_model::activation_state_directory_tests
