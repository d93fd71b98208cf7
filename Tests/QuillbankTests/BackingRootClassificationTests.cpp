/*
 * Checks the decision whether a drive folder is clean, which means absent, empty or holding
 * exactly the starter content. The first table builds real folders under a temporary home and asks
 * through the system roots. The later tests pass their own OpenAt to the walk, to refuse an entry,
 * swap it just before it is opened, or record which names are opened. Folders are deleted and
 * rebuilt for each table case, so no case depends on another.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/Accounts/QuillbankStarterFiles.hpp"
#include "Quillbank/BackingRootClassification.hpp"

namespace backing_root_tests {

namespace fs = std::filesystem;
using orvel::quillbank::BackingRootClassification;
using orvel::sync_model::QuillbankStarterFiles;

// Makes missing parents first and replaces the whole content of a file that already exists, so
// cases can call it again on a seeded file.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The starter content exactly as a fresh drive receives it.
void seedStarter(const fs::path& folder) {
    // The folders are made on their own as well, since the list of texts would only bring in those
    // that hold a file.
    fs::create_directories(folder);
    for (const auto& directory : QuillbankStarterFiles::directories()) fs::create_directories(folder / directory);
    for (const auto& [name, text] : QuillbankStarterFiles::text()) writeFile(folder / name, text);
}

const std::string welcome = "Welcome to Quillbank.md";
// The key includes the folder, but the walk opens one path component at a time, so the OpenAt
// hooks below see this file as "README.md".
const std::string readme = "Projects/README.md";

class BackingRootClassificationTest : public ::testing::Test {
protected:
    // The members after this one are computed from it in the order they are declared: home needs
    // the tree, the roots need home, and the drive needs the roots. Moving one up would read a
    // member that is not yet built.
    orvel::test_support::TempTree tree;
    const fs::path home = tree.root() / "home";
    const orvel::platform::system::SystemRoots roots{home, "/"};
    const fs::path drive = BackingRootClassification::root(roots);
    // A folder outside the drive holding the starter content.
    const fs::path elsewhere = tree.root() / "elsewhere";
};

TEST_F(BackingRootClassificationTest, TheDriveFolderIsInTheSupportFolder) {
    EXPECT_EQ(drive, home / "Library/Application Support/Quillbank/Drive");
}

TEST_F(BackingRootClassificationTest, OnlyAnAbsentEmptyOrExactStarterFolderIsClean) {
    struct Case {
        // Shown by SCOPED_TRACE when the case fails.
        const char* name;
        std::function<void(const fs::path& drive, const fs::path& elsewhere)> prepare;
        bool clean;
    };
    const Case cases[] = {
        {"no drive folder", [](const fs::path&, const fs::path&) {}, true},
        {"empty drive folder", [](const fs::path& d, const fs::path&) { fs::create_directories(d); }, true},
        {"exact starter content", [](const fs::path& d, const fs::path&) { seedStarter(d); }, true},
        {"an ancestor of the folder is a file",
         [](const fs::path& d, const fs::path&) { writeFile(d.parent_path(), "x"); }, true},
        {"starter file missing: welcome",
         [](const fs::path& d, const fs::path&) { seedStarter(d); fs::remove(d / welcome); }, false},
        {"starter file missing: readme",
         [](const fs::path& d, const fs::path&) { seedStarter(d); fs::remove(d / readme); }, false},
        {"starter folder missing",
         [](const fs::path& d, const fs::path&) { seedStarter(d); fs::remove_all(d / "Projects"); }, false},
        {"same size, other bytes",
         [](const fs::path& d, const fs::path&) {
             // The last byte becomes 'x', or 'y' where it already was 'x', so the text surely
             // differs while its length stays the same. A comparison by size alone would pass it.
             seedStarter(d);
             std::string text = QuillbankStarterFiles::text().at(welcome);
             text.back() = text.back() == 'x' ? 'y' : 'x';
             writeFile(d / welcome, text);
         },
         false},
        {"one byte longer",
         [](const fs::path& d, const fs::path&) {
             // The expected text is a prefix of this file, so comparing only the expected number
             // of bytes would accept it.
             seedStarter(d);
             writeFile(d / readme, QuillbankStarterFiles::text().at(readme) + "\n");
         },
         false},
        {"one byte shorter",
         [](const fs::path& d, const fs::path&) {
             // Here the file is the prefix: a comparison that stops at the end of the file would
             // find no difference.
             seedStarter(d);
             const auto& text = QuillbankStarterFiles::text().at(readme);
             writeFile(d / readme, text.substr(0, text.size() - 1));
         },
         false},
        {"a hidden folder-view settings file",
         [](const fs::path& d, const fs::path&) { seedStarter(d); writeFile(d / ".directory", "[Dolphin]\n"); },
         false},
        {"a lone extra file", [](const fs::path& d, const fs::path&) { writeFile(d / "notes.txt", "mine"); }, false},
        {"an extra empty subfolder",
         [](const fs::path& d, const fs::path&) { seedStarter(d); fs::create_directories(d / "Projects/repo"); },
         false},
        {"the starter file under another folder",
         [](const fs::path& d, const fs::path&) {
             // The bytes are right and only the path is wrong, so content has to be matched
             // together with its place.
             seedStarter(d);
             fs::remove(d / readme);
             writeFile(d / "Other/README.md", QuillbankStarterFiles::text().at(readme));
         },
         false},
        {"a link to an exact starter file",
         [](const fs::path& d, const fs::path& e) {
             // Following the link would find the right bytes, so the case fails unless links
             // themselves are refused.
             seedStarter(d);
             seedStarter(e);
             fs::remove(d / readme);
             fs::create_symlink(e / readme, d / readme);
         },
         false},
        {"a link in place of the starter folder",
         [](const fs::path& d, const fs::path& e) {
             seedStarter(d);
             seedStarter(e);
             fs::remove_all(d / "Projects");
             fs::create_directory_symlink(e / "Projects", d / "Projects");
         },
         false},
        {"the drive folder is a link to a clean folder",
         [](const fs::path& d, const fs::path& e) {
             // Only the last component of the drive's path is a link here; everything behind it
             // would pass as clean.
             seedStarter(e);
             fs::create_directories(d.parent_path());
             fs::create_directory_symlink(e, d);
         },
         false},
        {"the drive folder is a link whose target does not exist",
         [](const fs::path& d, const fs::path& e) {
             // A check that follows links would report this drive as absent, and an absent drive
             // is clean. The link itself has to be noticed.
             fs::create_directories(d.parent_path());
             fs::create_directory_symlink(e / "missing", d);
         },
         false},
        {"the drive folder is a regular file", [](const fs::path& d, const fs::path&) { writeFile(d, ""); }, false},
        {"a FIFO in place of a starter file",
         [](const fs::path& d, const fs::path&) {
             seedStarter(d);
             fs::remove(d / welcome);
             // Opening a FIFO for reading normally waits for a writer, so a walk that opened it in
             // the plain way would hang. The ASSERT leaves only this lambda, not the test, and is
             // allowed here because the lambda returns void.
             ASSERT_EQ(::mkfifo((d / welcome).c_str(), 0600), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees go, because some cases fill `elsewhere` too. Home is made again empty, so in
        // the first case the folders above the drive are absent as well.
        fs::remove_all(home);
        fs::remove_all(elsewhere);
        fs::create_directories(home);
        c.prepare(drive, elsewhere);
        EXPECT_EQ(orvel::quillbank::backingRootIsClean(roots), c.clean);
    }
}

// The drive holds the exact starter content throughout, so the refused open is the only reason for
// the answer. The drive is refused by its full path, as the walk opens it first, and the subfolder
// by its bare name, as it is opened relative to its parent.
TEST_F(BackingRootClassificationTest, AFolderThatCannotBeOpenedStopsTheWalkAsNotClean) {
    seedStarter(drive);
    for (const std::string& refused : {drive.string(), std::string("Projects")}) {
        SCOPED_TRACE(refused);
        const BackingRootClassification::OpenAt openAt = [&](int directory, const char* name, int flags) {
            if (name == refused) {
                // Set before returning -1, as the real call does, so that the walk sees an
                // ordinary permission error.
                errno = EACCES;
                return -1;
            }
            return ::openat(directory, name, flags);
        };
        EXPECT_FALSE(BackingRootClassification::isClean(drive, openAt));
    }
    // The same untouched folder is clean once nothing is refused, which ties both earlier answers
    // to the refusal.
    EXPECT_TRUE(BackingRootClassification::isClean(drive, {}));
}

// The entry checked, then changed just before it is opened: what is opened
// must still be the folder or the regular file, never followed and never
// waited on.
TEST_F(BackingRootClassificationTest, AnEntrySwappedBeforeItsOpenIsNotClean) {
    struct Case {
        const char* name;
        // Empty stands for the drive folder, which is opened by its full path instead of a single
        // name.
        std::string opened;  // the name the swap waits for
        std::function<void(const fs::path& drive, const fs::path& elsewhere)> swap;
    };
    const Case cases[] = {
        {"starter file becomes a FIFO", welcome,
         [](const fs::path& d, const fs::path&) {
             fs::remove(d / welcome);
             ASSERT_EQ(::mkfifo((d / welcome).c_str(), 0600), 0);
         }},
        {"starter file becomes a link to an exact copy", "README.md",
         [](const fs::path& d, const fs::path& e) {
             // The copy has the same bytes, so an open that followed the link would end in a clean
             // answer.
             fs::remove(d / readme);
             fs::create_symlink(e / readme, d / readme);
         }},
        {"starter folder becomes a link to an exact copy", "Projects",
         [](const fs::path& d, const fs::path& e) {
             fs::remove_all(d / "Projects");
             fs::create_directory_symlink(e / "Projects", d / "Projects");
         }},
        {"drive folder becomes a link to an exact copy", "",
         [](const fs::path& d, const fs::path& e) {
             fs::remove_all(d);
             fs::create_directory_symlink(e, d);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::remove_all(elsewhere);
        // The drive is clean when the walk starts. Only the swap can make it fail, and only if the
        // open itself notices what it got.
        seedStarter(drive);
        seedStarter(elsewhere);
        const std::string awaited = c.opened.empty() ? drive.string() : c.opened;
        bool swapped = false;
        const BackingRootClassification::OpenAt openAt = [&](int directory, const char* name, int flags) {
            // The swap comes after any check of the entry and before the real open, which is the
            // gap under test. The flag keeps it from running twice.
            if (name == awaited && !swapped) {
                swapped = true;
                c.swap(drive, elsewhere);
            }
            // Asked of every open that passes here, not only that of the swapped entry, so each
            // kind of entry is covered.
            EXPECT_TRUE(flags & O_NOFOLLOW) << name;
            // An open with O_DIRECTORY fails at once on a FIFO, so only the other opens need
            // O_NONBLOCK to keep from waiting.
            if (!(flags & O_DIRECTORY) && !(flags & O_NONBLOCK)) {
                ADD_FAILURE() << name << " opened blocking";
                flags |= O_NONBLOCK;  // keep the test from hanging on the FIFO
            }
            return ::openat(directory, name, flags);
        };
        EXPECT_FALSE(BackingRootClassification::isClean(drive, openAt));
        // A walk that gave up before reaching the entry would also answer false; this shows that
        // the swap really took place.
        EXPECT_TRUE(swapped);
    }
}

// However crowded the folder, only the starter folder and files are opened,
// each at most once: the walk ends at the first entry it cannot accept or
// beyond the number of starter entries.
TEST_F(BackingRootClassificationTest, ACrowdedFolderIsRejectedWithoutReadingIt) {
    seedStarter(drive);
    // Both levels are crowded, so the walk has to stop early in the subfolder as well as at the
    // top.
    for (int i = 0; i < 200; ++i) {
        writeFile(drive / ("file-" + std::to_string(i)), "x");
        writeFile(drive / "Projects" / ("repo-" + std::to_string(i)), "x");
    }
    std::vector<std::string> opened;
    const BackingRootClassification::OpenAt openAt = [&](int directory, const char* name, int flags) {
        // Recorded before the open, so attempts that fail are counted too.
        opened.emplace_back(name);
        return ::openat(directory, name, flags);
    };
    EXPECT_FALSE(BackingRootClassification::isClean(drive, openAt));
    // Ends the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.front(), drive.string());
    // The order of directory entries is up to the file system, so how far the walk gets can vary.
    // The test therefore accepts any of these names in any order instead of one fixed list.
    const std::vector<std::string> allowed = {"Projects", welcome, "README.md"};
    // Starts at 1 because entry 0 is the drive's full path, which is not among the allowed names.
    for (std::size_t i = 1; i < opened.size(); ++i) {
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), opened[i]), allowed.end()) << opened[i];
        EXPECT_EQ(std::count(opened.begin(), opened.end(), opened[i]), 1) << opened[i];
    }
}

}  // namespace backing_root_tests
