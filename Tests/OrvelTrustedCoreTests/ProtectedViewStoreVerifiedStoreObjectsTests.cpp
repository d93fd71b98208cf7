#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// The store root, the store's folders and its lock file that a store object
// proved are taken as proved by their identity on later calls: a folder or
// lock file changed in any way after it was remembered (its mode, owner, ACL
// or inode flags, or replaced by another object) is proved again and refused
// exactly as a store object that remembers nothing refuses it.

namespace orvel::trusted_core::protected_view_store_verified_store_objects_tests {

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;

const std::string kCheckout = "checkout-1";

Store::Configuration configurationAt(const fs::path& root) {
    return protected_view_store_test_support::canonicalConfigurationAt(root, kCheckout);
}

// A store with a published view, below a folder of its own ("parent") so
// that a row can change an ancestor of the root; and beside it a second
// object of the same root that is made to remember nothing.
struct SeededStore {
    fs::path root;
    std::unique_ptr<Store> remembering;
    std::unique_ptr<Store> forgetting;
};

SeededStore seed(const fs::path& folder) {
    const fs::path root = folder / "parent" / "store";
    SeededStore seeded{root, std::make_unique<Store>(configurationAt(root)), nullptr};
    const Store& store = *seeded.remembering;
    const std::string generationID =
        store.prepareGeneration(protected_view_store_test_support::oneFileGenerationInput(kCheckout, "folders"))
            .generationID;
    const auto prepared = store.freezeRebaseAndPrepare("request-1", std::nullopt, std::nullopt, generationID);
    static_cast<void>(store.publishCAS(prepared.transactionID, std::nullopt));
    seeded.forgetting = std::make_unique<Store>(configurationAt(root));
    Internals::forgetEverythingRemembered(*seeded.forgetting);
    return seeded;
}

std::string currentViewOutcome(const Store& store, std::optional<TrustedViewReceipt>* view = nullptr) {
    return outcomeOf([&] {
        auto current = store.currentView();
        if (view != nullptr) *view = std::move(current);
    });
}

// The one folder below `directory`: the sealed generation or overlay.
fs::path onlyFolderIn(const fs::path& directory) {
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.is_directory() && entry.path().filename() != "pending") return entry.path();
    }
    ADD_FAILURE() << "no folder in " << directory;
    return directory;
}

// A copy of the folder `path` beside it, its name ending in `suffix`.
fs::path copyOf(const fs::path& path, const std::string& suffix) {
    const fs::path copy = path.parent_path() / (path.filename().string() + suffix);
    protected_view_store_test_support::copyStoreFolder(path, copy);
    return copy;
}

// A default ACL that grants nothing beyond the mode: the minimal three
// entries, which still make an ACL with entries.
bool addDefaultAcl(const fs::path& path) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    const std::uint32_t version = 2;
    const Entry entries[] = {{0x01, 7, 0xFFFFFFFF}, {0x04, 0, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
    std::vector<char> value(sizeof version + sizeof entries);
    std::memcpy(value.data(), &version, sizeof version);
    std::memcpy(value.data() + sizeof version, entries, sizeof entries);
    return ::setxattr(path.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) == 0;
}

struct Row {
    std::string name;
    // Changes the store below `root`; a reason when it cannot here.
    std::function<std::optional<std::string>(const fs::path& root)> change;
};

std::optional<std::string> openedToTheGroup(const fs::path& path) {
    if (::chmod(path.c_str(), 0750) != 0) return "chmod: " + std::string(std::strerror(errno));
    return std::nullopt;
}

TEST(ProtectedViewStoreVerifiedStoreObjects, ARememberedFolderOrLockChangedIsRefusedAsAStoreRememberingNothingRefusesIt) {
    const std::vector<Row> rows = {
        {"views folder opened to the group", [](const fs::path& root) { return openedToTheGroup(root / "views"); }},
        {"store root opened to the group", [](const fs::path& root) { return openedToTheGroup(root); }},
        {"generation folder given to another owner",
         [](const fs::path& root) -> std::optional<std::string> {
             if (::geteuid() != 0) return "giving a folder to another owner needs root";
             const fs::path folder = onlyFolderIn(root / "generations");
             if (::chown(folder.c_str(), 4321, 4321) != 0) return "chown: " + std::string(std::strerror(errno));
             return std::nullopt;
         }},
        {"routes folder given an ACL",
         [](const fs::path& root) -> std::optional<std::string> {
             if (!addDefaultAcl(root / "routes")) {
                 return "the file system takes no ACL here: " + std::string(std::strerror(errno));
             }
             return std::nullopt;
         }},
        {"views folder replaced by another folder through a rename",
         [](const fs::path& root) -> std::optional<std::string> {
             const fs::path copy = copyOf(root / "views", "-copy");
             ::chmod(copy.c_str(), 0750);
             fs::rename(root / "views", root.parent_path() / "views-old");
             fs::rename(copy, root / "views");
             return std::nullopt;
         }},
        {"overlay folder replaced by a link to a copy of it",
         [](const fs::path& root) -> std::optional<std::string> {
             const fs::path overlay = onlyFolderIn(root / "overlays");
             const fs::path copy = copyOf(overlay, "-copy");
             fs::rename(copy, root.parent_path() / "overlay-copy");
             fs::remove_all(overlay);
             fs::create_directory_symlink(root.parent_path() / "overlay-copy", overlay);
             return std::nullopt;
         }},
        {"an ancestor of the root replaced by a link to itself",
         [](const fs::path& root) -> std::optional<std::string> {
             const fs::path parent = root.parent_path();
             fs::rename(parent, parent.parent_path() / "parent-real");
             fs::create_directory_symlink("parent-real", parent);
             return std::nullopt;
         }},
        {"lock file opened to the group",
         [](const fs::path& root) -> std::optional<std::string> {
             if (::chmod((root / "store.lock").c_str(), 0640) != 0) return "chmod failed";
             return std::nullopt;
         }},
        {"lock file given the no-dump flag",
         [](const fs::path& root) -> std::optional<std::string> {
             if (!trusted_core::testing::setNoDumpFlag(root / "store.lock")) return "the file system takes no inode flags here";
             return std::nullopt;
         }},
        // Every row of the lock file's stat as the remembered one's but its
        // inode: the ACL entry it carries is found, not taken as proved.
        {"lock file replaced through a rename by one carrying an ACL entry",
         [](const fs::path& root) -> std::optional<std::string> {
             const fs::path lock = root / "store.lock";
             const fs::path other = root.parent_path() / "store.lock-other";
             test_support::writeFile(other, "", 0600);
             struct stat original {};
             if (::stat(lock.c_str(), &original) != 0 || ::chown(other.c_str(), original.st_uid, original.st_gid) != 0) {
                 return "chown: " + std::string(std::strerror(errno));
             }
             if (test_support::addExtendedAcl(other) != 0) {
                 return "the file system takes no ACL here: " + std::string(std::strerror(errno));
             }
             ::chmod(other.c_str(), 0600);
             fs::rename(other, lock);
             return std::nullopt;
         }},
    };

    TempTree tree;
    std::vector<SeededStore> stores;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        stores.push_back(seed(tree / ("row-" + std::to_string(index))));
    }
    // Just written, nothing is remembered by identity yet; once settled, a
    // read remembers the root, the lock file and every folder it opened.
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));

    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        SeededStore& seeded = stores[index];
        SCOPED_TRACE(row.name);
        ASSERT_EQ(currentViewOutcome(*seeded.remembering), "ok");
        // The root, the lock file, and the views, generations, routes and
        // overlays folders with the generation's and the overlay's own.
        EXPECT_EQ(Internals::provenStoreObjects(*seeded.remembering), 8u);
        ASSERT_EQ(currentViewOutcome(*seeded.remembering), "ok");

        if (const auto unavailable = row.change(seeded.root)) {
            std::cout << "[  SKIPPED ] row \"" << row.name << "\": " << *unavailable << "\n";
            continue;
        }

        const std::string refusal = currentViewOutcome(*seeded.forgetting);
        EXPECT_NE(refusal, "ok");
        EXPECT_EQ(currentViewOutcome(*seeded.remembering), refusal);
        // And again, now that the changed object's proof is forgotten.
        EXPECT_EQ(currentViewOutcome(*seeded.remembering), refusal);
    }
}

TEST(ProtectedViewStoreVerifiedStoreObjects, AnUnchangedStoreAnswersWithTheSameViewFromWhatItRemembers) {
    TempTree tree;
    SeededStore seeded = seed(tree / "store");
    std::optional<TrustedViewReceipt> expected;
    ASSERT_EQ(currentViewOutcome(*seeded.forgetting, &expected), "ok");
    ASSERT_TRUE(expected.has_value());

    // Just written: proved afresh.
    std::optional<TrustedViewReceipt> unsettled;
    ASSERT_EQ(currentViewOutcome(*seeded.remembering, &unsettled), "ok");
    EXPECT_EQ(unsettled, expected);

    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));
    for (int call = 0; call < 3; ++call) {
        std::optional<TrustedViewReceipt> view;
        ASSERT_EQ(currentViewOutcome(*seeded.remembering, &view), "ok");
        EXPECT_EQ(view, expected) << "call " << call;
        EXPECT_EQ(Internals::provenStoreObjects(*seeded.remembering), 8u) << "call " << call;
    }
    // A store that opened the same root since, remembering nothing, agrees.
    std::optional<TrustedViewReceipt> again;
    ASSERT_EQ(currentViewOutcome(*seeded.forgetting, &again), "ok");
    EXPECT_EQ(again, expected);
}

}  // namespace orvel::trusted_core::protected_view_store_verified_store_objects_tests
