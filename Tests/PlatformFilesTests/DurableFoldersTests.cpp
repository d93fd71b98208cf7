/*
 * Checks that making a chain of folders also flushes the parent of each level, from the top down,
 * and that failures name the folder concerned. RecordingSync takes the place of the real flush:
 * its call() is handed to the code under test, flushed lists the folders in the order they were
 * synced, and failing picks which call reports an error. Expected lists are built from paths with
 * RecordingSync::of to compare with that record. Only the end of the last test lets the real flush
 * run.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DurableFileTestSupport/RecordingSync.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/Files/DurableFolders.hpp"

namespace orvel::platform::files {
namespace {

namespace fs = std::filesystem;
using test_support::RecordingSync;
using test_support::TempTree;

TEST(DurableFoldersTest, EveryFolderOfTheChainIsSyncedIntoItsParentWhoeverMadeIt) {
    // A folder another process made without syncing it into its parent is
    // no more durable than a missing one: the chain below the base is synced
    // whole every time, the base's own folders only when made now.
    struct Case {
        const char* name;
        const char* base;     // below the tree
        const char* present;  // made beforehand, without a sync
    };
    const std::vector<Case> cases = {
        {"nothing made yet", "", ""},
        {"the whole chain made by someone else", "", "a/b/c"},
        {"part of the chain made", "", "a"},
        {"a base made now", "x/y", ""},
        {"a base that stands", "x/y", "x/y/a/b/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        if (*c.present != '\0') fs::create_directories(tree / c.present);
        const fs::path base = tree.root() / c.base;
        // This shortcut holds because the one row that has both a base and a present path has the
        // present path running through the base.
        const bool baseMadeNow = *c.base != '\0' && *c.present == '\0';
        RecordingSync sync;
        makeDurableFolders(base, "a/b/c", sync.call());
        EXPECT_TRUE(fs::is_directory(base / "a/b/c"));
        std::vector<RecordingSync::Flushed> expected;
        // For base "x/y", the root gains the entry x and x gains y, so these two flushes come
        // before those of the chain. The deepest folder, c, is absent from the expected list: only
        // its entry in b has to be flushed.
        if (baseMadeNow) expected = RecordingSync::of({tree.root(), tree / "x"});
        for (const auto& folder : RecordingSync::of({base, base / "a", base / "a/b"})) expected.push_back(folder);
        EXPECT_EQ(sync.flushed, expected);
    }
}

TEST(DurableFoldersTest, ALevelThatIsNotAFolderIsRefusedByName) {
    TempTree tree;
    std::ofstream(tree / "file") << "in the way";
    fs::create_directory(tree / "folder");
    fs::create_symlink(tree / "folder", tree / "link");
    fs::create_symlink(tree / "nowhere", tree / "dangling");
    struct Case {
        const char* below;
        const char* refused;  // empty when the chain is made
        int error;
    };
    // A link to a folder is accepted as a level, while a dangling link gives ENOENT and a regular
    // file ENOTDIR. The rows share one tree, so what an earlier row made still stands for the
    // later ones.
    for (const Case& c : {Case{"file/a", "file", ENOTDIR}, Case{"a/b", "", 0}, Case{"link/a", "", 0},
                          Case{"dangling/a", "dangling", ENOENT}, Case{"folder/file", "", 0}}) {
        SCOPED_TRACE(c.below);
        RecordingSync sync;
        if (*c.refused == '\0') {
            EXPECT_NO_THROW(makeDurableFolders(tree.root(), c.below, sync.call()));
            EXPECT_TRUE(fs::is_directory(tree / c.below));
            continue;
        }
        try {
            makeDurableFolders(tree.root(), c.below, sync.call());
            ADD_FAILURE() << "made";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.path1(), tree / c.refused);
            EXPECT_EQ(error.code(), std::error_code(c.error, std::generic_category()));
            EXPECT_NE(std::string(error.what()).find("cannot make the folder"), std::string::npos) << error.what();
        }
        // Nothing below the refused level was made or synced into it.
        EXPECT_FALSE(fs::exists(tree / c.below));
        // Both refused names sit directly under the base, so the failure has to come before the
        // first flush.
        EXPECT_TRUE(sync.flushed.empty());
    }
    // The chain stays below the base.
    for (const fs::path& leaving : {tree / "a", fs::path("a/../../b"), fs::path("..")}) {
        SCOPED_TRACE(leaving);
        RecordingSync sync;
        try {
            makeDurableFolders(tree / "folder", leaving, sync.call());
            ADD_FAILURE() << "made";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::error_code(EINVAL, std::generic_category()));
        }
        EXPECT_TRUE(sync.flushed.empty());
        // From "folder", "a/../../b" resolves to b beside it, so that is where a folder made
        // outside the base would appear.
        EXPECT_FALSE(fs::exists(tree / "b"));
    }
}

TEST(DurableFoldersTest, ASyncThatFailsIsReportedAndARetrySyncsTheChainAgain) {
    // The chain "a/b/c" takes three flushes, of the root, a and a/b, so each of them fails in
    // turn.
    for (const int failing : {1, 2, 3}) {
        SCOPED_TRACE(failing);
        TempTree tree;
        RecordingSync sync;
        sync.failing = failing;
        try {
            makeDurableFolders(tree.root(), "a/b/c", sync.call());
            ADD_FAILURE() << "made";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::error_code(EIO, std::generic_category()));
            EXPECT_NE(std::string(error.what()).find("cannot sync the folder"), std::string::npos) << error.what();
            // The failed flush is recorded as well and must be the last one, so work stops there;
            // path1 names the folder whose sync failed, not the one just made in it.
            EXPECT_EQ(RecordingSync::of({error.path1()}).front(), sync.flushed.back());
        }
        // The folder whose entry was not synced stands; the retry syncs it.
        RecordingSync retry;
        makeDurableFolders(tree.root(), "a/b/c", retry.call());
        // The retry flushes all three folders, including those that succeeded before. With failing
        // at 2, the first run flushed the root and failed on a; the retry still begins at the
        // root.
        EXPECT_EQ(retry.flushed, RecordingSync::of({tree.root(), tree / "a", tree / "a/b"}));
    }
}

TEST(DurableFoldersTest, SyncingAFolderGivesTheErrnoOfItsOpenOrItsSync) {
    TempTree tree;
    std::ofstream(tree / "file") << "x";
    RecordingSync failing;
    failing.failing = 1;
    failing.failure = ENOSPC;
    RecordingSync fine;
    // Unlike makeDurableFolders, syncFolder reports failure through its return value, with 0 for
    // success.
    EXPECT_EQ(syncFolder(tree.root(), fine.call()), 0);
    EXPECT_EQ(fine.flushed, RecordingSync::of({tree.root()}));
    EXPECT_EQ(syncFolder(tree.root(), failing.call()), ENOSPC);
    EXPECT_EQ(syncFolder(tree / "missing", fine.call()), ENOENT);
    EXPECT_EQ(syncFolder(tree / "file", fine.call()), ENOTDIR);
    // The two failed opens never reached the sync call, so only the flush of the root is on
    // record.
    EXPECT_EQ(fine.flushed.size(), 1u);
    // The default is the real flush, and so is an empty call.
    EXPECT_EQ(syncFolder(tree.root()), 0);
    EXPECT_EQ(syncFolder(tree.root(), SyncCall{}), 0);
    makeDurableFolders(tree.root(), "a/b", SyncCall{});
    EXPECT_TRUE(fs::is_directory(tree / "a/b"));
}

}  // namespace
}  // namespace orvel::platform::files
