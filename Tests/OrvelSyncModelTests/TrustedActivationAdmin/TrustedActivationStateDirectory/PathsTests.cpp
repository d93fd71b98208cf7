// The path to the directory and its preparation: unchecked ancestors
// walked without following links, a relative path refused, and
// preparation accepting only a directory whose creation was synced.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationStateDirectory/TrustedActivationStateDirectoryTesting.hpp"

namespace orvel::sync_model::activation_state_directory_tests {

// Runs prepare and an exclusive section twice with ancestor checks off: first past a
// world-writable ancestor, which must be tolerated, then past a link, which must not.
TEST_F(TrustedActivationStateDirectoryTest, UncheckedAncestorsAreStillWalkedWithoutFollowingLinks) {
    Directory::Configuration settings = configuration();
    settings.validateAncestors = false;
    // Mode 0777 on the second ancestor would count as unsafe if ancestors were validated, so the
    // two calls below succeed only because validateAncestors is false.
    ASSERT_EQ(::chmod((tree.root() / ancestors[1]).c_str(), 0777), 0);
    const Directory directory(settings);
    directory.prepare();
    directory.withExclusiveSection([] {});
    // The whole subtree moves and the link leads back to it, so every directory is still reachable
    // by name. Only a walk that refuses to follow links can fail here.
    fs::rename(tree.root() / ancestors[0], tree.root() / "moved");
    fs::create_symlink(tree.root() / "moved", tree.root() / ancestors[0]);
    expectError([&] { directory.withExclusiveSection([] {}); }, Error::Case::commandFailed,
                "activation journal directory is unavailable");
    // The same link gives a different case and text here: preparation reports poisoned, the
    // exclusive section commandFailed.
    expectError([&] { directory.prepare(); }, Error::Case::poisoned, "activation journal parent is unavailable");
}

TEST_F(TrustedActivationStateDirectoryTest, ARelativePathIsRefused) {
    Directory::Configuration settings = configuration();
    // The leading slash is missing although systemRoot is still absolute, so a valid root does not
    // make up for a relative path.
    settings.directoryPath = "Library/Application Support/Quillbank/Trusted/activation-admin";
    expectError([&] { Directory(settings).prepare(); }, Error::Case::poisoned,
                "activation journal path is not absolute");
    // Reading refuses the path by itself, without a prepare call before it.
    expectError([&] { Directory(settings).readStateFile("journal.json"); }, Error::Case::poisoned,
                "activation journal path is not absolute");
}

// Preparation accepts only a directory under the store's name and reports a
// creation whose sync fails.
TEST_F(TrustedActivationStateDirectoryTest, PreparationRefusesAnythingButADirectoryAndAnUnsyncedCreation) {
    struct PreparationCase {
        std::string title;
        std::function<void(const fs::path& store)> plant;
        // True replaces the durability barrier with one that fails; the planted objects keep the
        // configured barrier.
        bool failingBarrier;
        Error::Case errorCase;
        std::string text;
    };
    const std::vector<PreparationCase> cases = {
        {"a file", [](const fs::path& store) { activationStateWriteFile(store, "{}", 0700); }, false,
         Error::Case::poisoned, "activation journal directory cannot be opened"},
        {"a symbolic link to a directory",
         [](const fs::path& store) {
             // The link target is relative to the link's own directory, so it resolves to a real
             // directory of mode 0700. Being a link is all that is wrong with it.
             ASSERT_EQ(::mkdir((store.parent_path() / "real").c_str(), 0700), 0);
             fs::create_symlink("real", store);
         },
         false, Error::Case::poisoned, "activation journal directory cannot be opened"},
        {"a FIFO", [](const fs::path& store) { ASSERT_EQ(::mkfifo(store.c_str(), 0700), 0); }, false,
         Error::Case::poisoned, "activation journal directory cannot be opened"},
        {"nothing, with a failing barrier", [](const fs::path&) {}, true, Error::Case::commandFailed,
         "activation journal directory creation could not be synced"},
    };
    for (const PreparationCase& preparationCase : cases) {
        SCOPED_TRACE(preparationCase.title);
        TempTree caseTree;
        for (const char* ancestor : ancestors) ASSERT_EQ(::mkdir((caseTree.root() / ancestor).c_str(), 0755), 0);
        const fs::path store = caseTree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin";
        preparationCase.plant(store);
        // configuration() points at the fixture's tree, so the root must be moved to this case's
        // own tree.
        Directory::Configuration settings = configuration();
        settings.systemRoot = caseTree.root();
        if (preparationCase.failingBarrier) {
            // Fails the way a system call does, with -1 and errno set. It is passed for both
            // arguments, so the barrier fails whichever of the two it calls.
            const auto failing = [](int) {
                errno = EIO;
                return -1;
            };
            settings.durabilityBarrier = trusted_durability::TrustedDurabilityBarrier(failing, failing);
        }
        expectError([&] { Directory(settings).prepare(); }, preparationCase.errorCase, preparationCase.text);
    }
}

}  // namespace orvel::sync_model::activation_state_directory_tests
