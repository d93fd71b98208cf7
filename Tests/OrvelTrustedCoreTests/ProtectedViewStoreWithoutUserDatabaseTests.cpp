#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// The root daemon's stores belong to owner 0 and group 0 by the production
// hierarchy's policy: opening, locking and writing a store as root asks no
// name service. A child process hides the user database (an empty passwd
// and a name-service configuration that consults only it, bind-mounted in a
// mount namespace of its own), so that root has no entry, and then opens a
// store, recovers it and writes a generation.

namespace orvel::trusted_core::protected_view_store_without_user_database_tests {

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;

constexpr int kNoNamespace = 5;
constexpr int kStillAnswered = 6;

bool requiredHere() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// Hides the user database from this process; an exit status when it cannot.
void hideUserDatabase(const fs::path& scratch) {
    test_support::writeFile(scratch / "passwd", "", 0644);
    test_support::writeFile(scratch / "nsswitch.conf", "passwd: files\ngroup: files\n", 0644);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((scratch / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((scratch / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(kNoNamespace);
    }
    if (::getpwuid(::geteuid()) != nullptr) ::_exit(kStillAnswered);
}

TEST(ProtectedViewStoreWithoutUserDatabase, RootOpensLocksAndWritesAStoreWithoutAnEntry) {
    if (::geteuid() != 0) {
        if (requiredHere()) FAIL() << "runs as root in CI: it hides the user database with bind mounts";
        GTEST_SKIP() << "needs root: the user database is hidden with bind mounts in a mount namespace of its own";
    }
    TempTree tree;
    const fs::path root = tree / "store";
    protected_view_store_test_support::makeDirectory(root);
    fs::create_directory(tree / "scratch");

    const auto answer = test_support::runInCrashingChildAnswering([&]() -> std::string {
        hideUserDatabase(tree / "scratch");
        return outcomeOf([&] {
            Store::Configuration configuration;
            configuration.root = root;
            configuration.checkoutID = "checkout-1";
            configuration.limits = TrustedViewStoreLimits::canonicalVector();
            configuration.now = [] { return Store::canonicalVectorMilliseconds; };
            const Store store(configuration);
            static_cast<void>(store.recover());
            static_cast<void>(
                store.prepareGeneration(protected_view_store_test_support::oneFileGenerationInput("checkout-1", "a")));
        });
    });
    if (answer.status == kNoNamespace || answer.status == kStillAnswered) {
        if (requiredHere()) FAIL() << "the user database could not be hidden (status " << answer.status << ")";
        GTEST_SKIP() << "needs a mount namespace in which /etc/passwd can be hidden (status " << answer.status << ")";
    }
    ASSERT_EQ(answer.status, 0);
    EXPECT_EQ(answer.text, "ok");

    // What it made belongs to root and group 0.
    struct stat lock {};
    ASSERT_EQ(::stat((root / "store.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, 0u);
    EXPECT_EQ(lock.st_gid, 0u);
    struct stat generations {};
    ASSERT_EQ(::stat((root / "generations").c_str(), &generations), 0);
    EXPECT_EQ(generations.st_gid, 0u);
}

}  // namespace orvel::trusted_core::protected_view_store_without_user_database_tests
