#pragma once

// Shared fixtures of the activation state store suites: the small test
// state, plain roots in a private temporary tree, and helpers that plant
// records and read a root back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"

namespace orvel::activation_test {

namespace fs = std::filesystem;
using trusted_core_service::TrustedActivationAtomicState;
using trusted_core_service::TrustedActivationCanonical;
using trusted_core_service::TrustedUnifiedActivationError;
using trusted_core_service::TrustedUnifiedActivationStoreConfiguration;

// The test state: {"path":"a/b","revision":0}.
struct ActivationTestState {
    std::string path = "a/b";
    std::int64_t revision = 0;

    static auto unifiedFields() {
        return std::tuple{
            trusted_core_service::unifiedField("path", &ActivationTestState::path),
            trusted_core_service::unifiedField("revision", &ActivationTestState::revision),
        };
    }
    friend bool operator==(const ActivationTestState&, const ActivationTestState&) = default;
};

using ActivationTestStore = TrustedActivationAtomicState<ActivationTestState>;

inline std::uint32_t currentUser() { return static_cast<std::uint32_t>(::geteuid()); }

// A plain root "root" (mode 0700, owned by the current user) in a private
// temporary tree, and a configuration for it.
class ActivationRootFixture {
public:
    ActivationRootFixture() {
        root_ = tree_ / "root";
        fs::create_directory(root_);
        ::chmod(root_.c_str(), 0700);
    }

    const fs::path& root() const { return root_; }
    const fs::path& tree() const { return tree_.root(); }
    fs::path operator/(const std::string& name) const { return root_ / name; }

    TrustedUnifiedActivationStoreConfiguration configuration(bool createIfMissing = true) const {
        return TrustedUnifiedActivationStoreConfiguration(root_, currentUser(), createIfMissing, false);
    }

    std::unique_ptr<ActivationTestStore> open() const { return std::make_unique<ActivationTestStore>(configuration()); }
    std::unique_ptr<ActivationTestStore> open(const TrustedUnifiedActivationStoreConfiguration& configuration) const {
        return std::make_unique<ActivationTestStore>(configuration);
    }

    // Writes a root entry with exactly these bytes and permissions.
    void plant(const std::string& name, const std::string& bytes, mode_t mode = 0600) const {
        test_support::writeFile(root_ / name, bytes, mode);
    }

    std::vector<std::string> names() const { return test_support::namesIn(root_); }

private:
    test_support::TempTree tree_;
    fs::path root_;
};

// Gives `path` an extended access ACL whose mask grants nothing, so the
// mode bits stay private and only the ACL check can see it.
inline int addSilentExtendedAcl(const fs::path& path) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    const std::uint32_t header = 2;
    const Entry entries[] = {
        {0x01, 7, 0xFFFFFFFFu},  // user::rwx
        {0x02, 0, 4242},         // user:4242:---
        {0x04, 0, 0xFFFFFFFFu},  // group::---
        {0x10, 0, 0xFFFFFFFFu},  // mask::---
        {0x20, 0, 0xFFFFFFFFu},  // other::---
    };
    std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
    blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return ::lsetxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0);
}

// Runs `body` and requires it to throw exactly `expected`.
template <typename Body>
void expectActivationError(Body&& body, const TrustedUnifiedActivationError& expected) {
    try {
        body();
        ADD_FAILURE() << "no error; expected " << expected.rendered();
    } catch (const TrustedUnifiedActivationError& error) {
        EXPECT_EQ(error.rendered(), expected.rendered());
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error " << error.what() << "; expected " << expected.rendered();
    }
}

inline TrustedUnifiedActivationError corruptState(const std::string& detail) {
    return TrustedUnifiedActivationError::corruptState(detail);
}
inline TrustedUnifiedActivationError insecureLayout(const std::string& detail) {
    return TrustedUnifiedActivationError::insecureLayout(detail);
}
inline TrustedUnifiedActivationError invalidRequest(const std::string& detail) {
    return TrustedUnifiedActivationError::invalidRequest(detail);
}

}  // namespace orvel::activation_test
