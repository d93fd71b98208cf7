#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/prctl.h>
#include <linux/securebits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// A store call reads the effective user once, when it enters the store
// lock, and compares every owner of that call with it (the store root, the
// lock file, each folder and record the call opens); the next call reads it
// again. A child process keeps root's capabilities while it changes its
// effective user, so that every folder stays open to it and only the owner
// checks tell the users apart.

namespace orvel::trusted_core::protected_view_store_call_user_tests {

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;

constexpr int kNoCapabilityKeeping = 5;

bool requiredHere() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// Gives every file and folder of the tree to `user`.
void chownTree(const fs::path& root, uid_t user, gid_t group) {
    ASSERT_EQ(::lchown(root.c_str(), user, group), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user, group), 0) << entry.path();
    }
}

TEST(ProtectedViewStoreCallUser, EachCallComparesItsOwnersWithTheEffectiveUserItEnteredWith) {
    if (::geteuid() != 0) {
        if (requiredHere()) FAIL() << "runs as root in CI: it changes the effective user keeping root's capabilities";
        GTEST_SKIP() << "needs root: it changes the effective user keeping root's capabilities";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) {
        if (requiredHere()) FAIL() << "needs a user \"nobody\" in the user database";
        GTEST_SKIP() << "needs a user \"nobody\" in the user database";
    }
    const uid_t user = nobody->pw_uid;
    const gid_t group = nobody->pw_gid;

    TempTree tree;
    const fs::path root = tree / "store";
    std::optional<Store> store;
    store.emplace(protected_view_store_test_support::canonicalConfigurationAt(root, "checkout-1"));
    const auto generation =
        store->prepareGeneration(protected_view_store_test_support::oneFileGenerationInput("checkout-1", "a"));
    const auto prepared = store->freezeRebaseAndPrepare("request-1", std::nullopt, std::nullopt,
                                                        generation.generationID);
    const TrustedViewReceipt published = store->publishCAS(prepared.transactionID, std::nullopt);
    ASSERT_EQ(store->currentView(), published);
    // The whole store now belongs to the other user: a call made as that
    // user finds every owner its own, a call made as root finds none.
    chownTree(root, user, group);

    const auto answer = test_support::runInCrashingChildAnswering([&]() -> std::string {
        if (::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED) != 0) {
            ::_exit(kNoCapabilityKeeping);
        }
        std::string text;
        for (const uid_t as : {user, uid_t{0}, user}) {
            if (::seteuid(as) != 0) ::_exit(kNoCapabilityKeeping);
            text += outcomeOf([&] {
                const auto view = store->currentView();
                if (view != published) throw std::runtime_error("another view");
            });
            text += ";";
        }
        return text;
    });
    if (answer.status == kNoCapabilityKeeping) {
        if (requiredHere()) FAIL() << "the effective user could not be changed keeping root's capabilities";
        GTEST_SKIP() << "needs to change the effective user keeping root's capabilities";
    }
    ASSERT_EQ(answer.status, 0);
    EXPECT_EQ(answer.text, "ok;corruptStore(\"insecure directory\");ok;");
}

}  // namespace orvel::trusted_core::protected_view_store_call_user_tests
