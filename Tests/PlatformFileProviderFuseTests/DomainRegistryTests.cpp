/*
 * Exercises DomainRegistry, which keeps the list of file provider domains in a JSON file below a
 * home folder, against real files in a temporary home. The tests cover the stored form and its
 * strict reading, mount points, the order of syncs in a save, and the cleanup of pending copies. A
 * save syncs the parent folders, syncs a pending copy, renames it over the registry and syncs the
 * registry's folder. RecordingSync stands in for the sync call, recording what is flushed or
 * making the call with a chosen number fail, so those numbers depend on that order.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DurableFileTestSupport/RecordingSync.hpp"
#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"

namespace {

using orvel::platform::file_provider::FileProviderDomain;
using orvel::platform::file_provider::fuse::DomainRegistry;
using orvel::platform::file_provider::fuse::DomainRegistryError;
using orvel::test_support::RecordingSync;

// Gives each test its own empty home, so no registry or pending copy carries over from one test to
// the next.
class DomainRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the pattern must be a writable string
        // and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "domain-registry-XXXXXX").string();
        home = ::mkdtemp(pattern.data());
    }
    void TearDown() override { std::filesystem::remove_all(home); }

    // Puts raw text where the registry is read from, going around save so that tests can plant
    // content save would not write. The temporary stream closes at the end of the statement, so
    // the text is in the file before a load follows.
    void writeRegistry(const std::string& text) {
        std::filesystem::create_directories(home / DomainRegistry::folder);
        std::ofstream(home / DomainRegistry::folder / DomainRegistry::fileName, std::ios::binary) << text;
    }

    std::filesystem::path home;
};

TEST_F(DomainRegistryTest, DomainsSurviveAReloadInOrderWithTheirUserInformation) {
    const DomainRegistry registry(home);
    // A home without a registry file is an empty list, not an error.
    EXPECT_TRUE(registry.load().empty());
    const FileProviderDomain drive{"com.vorne.orvel.drive", "Quillbank", FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "e1"}}};
    const FileProviderDomain other{"other", "Other Drive", std::nullopt};
    registry.add(drive);
    registry.add(other);
    // A new object reads the list back, so the result must come from disk and not from state held
    // by the first one.
    EXPECT_EQ(DomainRegistry(home).load(), (std::vector<FileProviderDomain>{drive, other}));

    // The same identifier is replaced in place.
    const FileProviderDomain renewed{"com.vorne.orvel.drive", "Quillbank", FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "e2"}}};
    registry.add(renewed);
    EXPECT_EQ(registry.load(), (std::vector<FileProviderDomain>{renewed, other}));
    // The result tells whether the identifier was present: the first call removes it, the second
    // finds nothing.
    EXPECT_TRUE(registry.remove("com.vorne.orvel.drive"));
    EXPECT_FALSE(registry.remove("com.vorne.orvel.drive"));
    EXPECT_EQ(registry.load(), (std::vector<FileProviderDomain>{other}));

    struct stat info{};
    ASSERT_EQ(::stat(registry.registryPath().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions, which must allow the owner
    // alone to read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(registry.registryPath());
    // The exact bytes matter, because load refuses text that differs from the written form: keys
    // in alphabetical order, no spaces, and no userInfo key when there is none.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              R"({"domains":[{"displayName":"Other Drive","identifier":"other"}]})");
    // Nothing but the registry is left in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / DomainRegistry::folder), {}), 1);
}

TEST_F(DomainRegistryTest, ARegistryThatIsNotOneIsRefusedAndLeftAlone) {
    // The first group is broken JSON or breaks the schema: a missing displayName, a repeated
    // identifier, a userInfo value that is not a string, and domains that is not an array.
    const std::vector<std::string> texts = {
        "not json",
        R"({"domains":[{"identifier":"a"}]})",
        R"({"domains":[{"identifier":"a","displayName":"A"},{"identifier":"a","displayName":"B"}]})",
        R"({"domains":[{"identifier":"a","displayName":"A","userInfo":{"k":1}}]})",
        R"({"domains":{}})",
        // Readable, but not as written: refused byte for byte.
        R"({"domains":[{"displayName":"A","identifier":"a"}],"version":1})",
        R"({"domains":[{"identifier":"a","displayName":"A"}]})",
        R"({"domains": []})",
        R"({"domains":[{"displayName":"\u0041","identifier":"a"}]})",
        // Past the bound, however well formed.
        R"({"domains":[{"displayName":")" + std::string(DomainRegistry::maximumBytes, 'x') + R"(","identifier":"a"}]})",
    };
    const DomainRegistry registry(home);
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 100));
        writeRegistry(text);
        try {
            registry.load();
            ADD_FAILURE() << "loaded";
        } catch (const DomainRegistryError& error) {
            EXPECT_EQ(error.code(), DomainRegistryError::Code::unreadable);
        }
        // Adding must fail as well: treating an unreadable registry as empty would overwrite it
        // and lose the domains it held.
        EXPECT_THROW(registry.add({"b", "B", std::nullopt}), DomainRegistryError);
        std::ifstream in(registry.registryPath());
        // Comparing the whole text shows that neither load nor add rewrote the file.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }
}

TEST_F(DomainRegistryTest, DomainsMountBelowCloudStorageByDisplayName) {
    const DomainRegistry registry(home);
    // The folder's name comes from the display name; the identifier "d" does not appear in the
    // path.
    EXPECT_EQ(registry.mountPoint({"d", "Quillbank", std::nullopt}), home / "Library/CloudStorage/Quillbank");
    EXPECT_EQ(registry.mountPoint({"d", "Quillbank \xe2\x80\x94 Work", std::nullopt}),
              home / "Library/CloudStorage/Quillbank \xe2\x80\x94 Work");
    // Each name would fail as a single folder name or lead elsewhere: empty, dot names,
    // separators, a NUL and a byte that is not valid UTF-8. The explicit length 3 keeps the NUL
    // inside "a\0b".
    const std::vector<std::string> refused = {"", ".", "..", "a/b", "../Drive", std::string("a\0b", 3), "bad\xff"};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_THROW(registry.mountPoint({"d", name, std::nullopt}), DomainRegistryError);
    }
}

TEST_F(DomainRegistryTest, ASaveSyncsEveryFolderOfItsChainIntoItsParent) {
    // A folder made but not synced into its parent can vanish at a power
    // loss, and the registry saved in it with it; the host's instance lock
    // makes the same folders earlier without syncing them.
    const FileProviderDomain drive{"com.vorne.orvel.drive", "Quillbank", std::nullopt};
    // Both starts must give the same syncs, so a save cannot skip a folder just because it already
    // exists.
    for (const bool madeBefore : {false, true}) {
        SCOPED_TRACE(madeBefore);
        std::filesystem::remove_all(home / "Library");
        if (madeBefore) std::filesystem::create_directories(home / DomainRegistry::folder);
        RecordingSync sync;
        const DomainRegistry registry(home, sync.call());
        registry.save({drive});
        // The order is part of the check: the parents from the home downwards, then the registry's
        // contents, and last its own folder, which makes the rename durable.
        const auto chain = RecordingSync::of({home, home / "Library", home / "Library/Application Support",
                                              registry.registryPath(), home / DomainRegistry::folder});
        EXPECT_EQ(sync.flushed, chain);
        // Every save: the folders may have been made by someone else.
        sync.flushed.clear();
        registry.save({drive, {"other", "Other", std::nullopt}});
        // The folders all exist by now, yet the second save must again make five syncs.
        EXPECT_EQ(sync.flushed.size(), chain.size());
        EXPECT_EQ(registry.load().size(), 2u);
    }
}

TEST_F(DomainRegistryTest, ASyncThatFailsBeforeTheRenameIsReportedAndLeavesTheOldRegistry) {
    const FileProviderDomain old{"old", "Old", std::nullopt};
    const FileProviderDomain renewed{"new", "New", std::nullopt};
    const std::string ioError = std::strerror(EIO);
    struct Case {
        const char* name;
        bool existing;  // a registry was saved before
        // Counts from 1 in the order of a save: 1 is the home, 3 the folder above the registry's
        // own, 4 the pending copy. Call 5 comes after the rename and has its own test.
        int failing;    // the sync call that fails
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"the home folder, for the first folder made", false, 1, "cannot sync the folder"},
        {"the folder holding the registry's folder", false, 3, "cannot sync the folder"},
        {"the home folder, over a registry", true, 1, "cannot sync the folder"},
        {"the pending copy, in made folders", false, 4, ioError},
        {"the pending copy, over a registry", true, 4, ioError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home / "Library");
        // This save uses a registry without the recorder, so its syncs do not shift the number of
        // the call that fails.
        if (c.existing) DomainRegistry(home).save({old});
        RecordingSync sync;
        sync.failing = c.failing;
        try {
            DomainRegistry(home, sync.call()).save({renewed});
            ADD_FAILURE() << "saved";
        } catch (const DomainRegistryError& error) {
            EXPECT_EQ(error.code(), DomainRegistryError::Code::notWritten);
            EXPECT_NE(std::string(error.what()).find(c.detail), std::string::npos) << error.what();
        }
        // A failed save leaves what was there before: the old list, or an empty one when nothing
        // had been saved.
        const std::vector<FileProviderDomain> expected = c.existing ? std::vector{old} : std::vector<FileProviderDomain>{};
        EXPECT_EQ(DomainRegistry(home).load(), expected);
        // No pending copy is left behind.
        if (std::filesystem::exists(home / DomainRegistry::folder)) {
            // One entry is the old registry itself; with no earlier save the folder must be empty.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / DomainRegistry::folder), {}),
                      c.existing ? 1 : 0);
        }
        // A retry syncs what the failed save could not.
        RecordingSync retry;
        DomainRegistry(home, retry.call()).save({renewed});
        // Five again, even where the failed attempt had already made some folders, so the retry
        // does not take them as synced.
        EXPECT_EQ(retry.flushed.size(), 5u);
        EXPECT_EQ(DomainRegistry(home).load(), std::vector{renewed});
    }
}

TEST_F(DomainRegistryTest, ASaveWhoseFolderCannotBeSyncedAfterTheRenameStands) {
    // The new registry is what every reader sees: the host, told the save
    // failed, would undo a change that stands.
    const FileProviderDomain drive{"d", "Quillbank", std::nullopt};
    RecordingSync sync;
    // The fifth sync is that of the registry's folder, once the new file is already in place.
    sync.failing = 5;
    EXPECT_NO_THROW(DomainRegistry(home, sync.call()).save({drive}));
    EXPECT_EQ(sync.flushed.size(), 5u);
    // The new list must be readable even though that last sync failed.
    EXPECT_EQ(DomainRegistry(home).load(), std::vector{drive});
}

TEST_F(DomainRegistryTest, AFolderThatCannotBeMadeIsNamed) {
    // A regular file named Library blocks the folders below it, which fails whatever permissions
    // the test runs with.
    std::ofstream(home / "Library") << "a file where the folder goes";
    try {
        DomainRegistry(home).save({{"d", "Quillbank", std::nullopt}});
        ADD_FAILURE() << "saved";
    } catch (const DomainRegistryError& error) {
        EXPECT_EQ(error.code(), DomainRegistryError::Code::notWritten);
        const std::string what = error.what();
        EXPECT_NE(what.find("cannot make the folder"), std::string::npos) << what;
        // The message must carry the path that blocked the save, not just the kind of failure.
        EXPECT_NE(what.find((home / "Library").string()), std::string::npos) << what;
    }
}

}  // namespace

TEST_F(DomainRegistryTest, ASaveRemovesThePendingCopiesOfWritersThatDiedAndKeepsThoseOfRunningOnes) {
    // A writer killed between writing its pending copy and renaming it leaves
    // "domains.json.new-<pid>" behind; hosts killed again and again must not
    // pile them up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child at once, without running the exit handlers or flushing the buffers it
    // copied from the test process.
    if (child == 0) ::_exit(0);
    int status = 0;
    // Waiting matters beyond the order of events: until it is reaped, an ended child keeps its
    // process id and can still look alive.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto folder = home / DomainRegistry::folder;
    std::filesystem::create_directories(folder);
    const std::string prefix = std::string(DomainRegistry::fileName) + ".new-";
    struct Leftover {
        std::string name;
        bool kept;
    };
    // Process 1 exists for as long as the system runs, so its copy must stay. "12ab" starts with
    // digits but is not a whole process id, so that file is not taken for a pending copy.
    const std::vector<Leftover> leftovers = {
        {prefix + std::to_string(child), false},  // its writer is gone
        {prefix + "1", true},                     // a running process's
        {prefix + "12ab", true},                  // not a pending copy's name
        {"notes.txt", true},
    };
    // The text is cut off JSON, as an interrupted write would leave; load must not trip over it,
    // since it reads the registry file and not these.
    for (const auto& leftover : leftovers) std::ofstream(folder / leftover.name) << "{\"domains\":[";

    const DomainRegistry registry(home);
    const FileProviderDomain drive{"com.vorne.orvel.drive", "Quillbank", std::nullopt};
    // The cleanup happens as part of this ordinary add, with no separate call.
    registry.add(drive);
    EXPECT_EQ(registry.load(), (std::vector<FileProviderDomain>{drive}));
    for (const auto& leftover : leftovers) {
        EXPECT_EQ(std::filesystem::exists(folder / leftover.name), leftover.kept) << leftover.name;
    }
}
