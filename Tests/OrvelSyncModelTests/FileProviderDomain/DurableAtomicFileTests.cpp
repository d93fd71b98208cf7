/*
 * Checks directory creation, removal, moves and atomic writes for their results and for the order
 * in which files and directories are synced. `RecordingFileManager` stands between the operation
 * and the system: it lists the synced paths and can run a hook before and after a step. The crash
 * tests first record the checkpoints of an undisturbed run and compare them with a table, then
 * repeat the operation and stop it at one checkpoint after another. A stop is either an exception,
 * which lets the operation clean up, or a child process that exits on the spot and leaves its
 * files as they are.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DurableFileTesting.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Files/FileOperationError.hpp"
#include "Platform/Files/PosixError.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::sync_model::durable_atomic_file_tests {
namespace {

namespace fs = std::filesystem;
using platform::files::FileOperationError;
using platform::files::PosixError;
using testing::contentOf;
using testing::entriesOf;
using testing::modeOf;
using testing::plantFile;
using testing::RecordingFileManager;
using testing::ScopedUmask;
using testing::TempDirectory;
using testing::thrownBy;
using test_support::ForkedChild;
using Step = DurableFileStep;
using Moment = DurableStepMoment;

// Recorded paths are compared for equality, so links in the path of the temporary directory have
// to be resolved first. The weak form also accepts a last part that does not exist yet.
fs::path real(const fs::path& p) { return fs::weakly_canonical(p); }

// Gives nullopt when nothing was thrown, so a table can state "no error" and an expected error in
// the same field.
std::optional<FileOperationError::Case> fileErrorOf(const std::function<void()>& body) {
    auto error = thrownBy<FileOperationError>(body);
    if (!error) return std::nullopt;
    return error->errorCase();
}

TEST(DurableAtomicFile, EnsureDirectoryCreatesMissingAncestorsOutsideInAndSyncsEachWithItsParent) {
    TempDirectory temp;
    // A mkdir with 0770 under umask 022 yields 0750. The 0770 expected below therefore shows that
    // the mode is set explicitly after creation.
    ScopedUmask umask(022);
    const fs::path a = real(temp / "a");
    fs::create_directory(a);
    RecordingFileManager files;
    DurableAtomicFile::ensureDirectory(a / "b" / "c", 0770, files);
    // `a` exists, so work starts at `b`: it is synced, then `a`, which holds its entry. Then
    // follow `c` and its parent `b`. Each new level is durable before the next one is built inside
    // it.
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{a / "b", a, a / "b" / "c", a / "b"}));
    EXPECT_EQ(modeOf(a / "b"), 0770u);
    EXPECT_EQ(modeOf(a / "b" / "c"), 0770u);
}

TEST(DurableAtomicFile, EnsureDirectoryOnAnExistingItem) {
    TempDirectory temp;
    const fs::path root = real(temp.path());
    fs::create_directory(root / "dir");
    ::chmod((root / "dir").c_str(), 0751);
    plantFile(root / "file", "x");
    RecordingFileManager files;

    // The trailing slash must not reach the recorded paths. An existing directory is still synced
    // together with its parent, since whoever created it may not have done so.
    DurableAtomicFile::ensureDirectory(root / "dir/", 0700, files);
    EXPECT_EQ(modeOf(root / "dir"), 0751u);
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{root / "dir", root}));

    files.clear();
    // The file stands in the way once as the target itself and once as an ancestor of the target.
    // Both give the same error, and nothing is synced.
    for (const fs::path& target : {root / "file", root / "file" / "below"}) {
        auto error = thrownBy<FileOperationError>([&] { DurableAtomicFile::ensureDirectory(target, 0700, files); });
        ASSERT_TRUE(error.has_value()) << target;
        EXPECT_EQ(error->errorCase(), FileOperationError::Case::fileWriteFileExists);
        EXPECT_EQ(error->code(), 516);
    }
    EXPECT_TRUE(files.synced().empty());
    EXPECT_EQ(contentOf(root / "file"), "x");
}

// Another process creates an item at the moment this one is about to create it.
TEST(DurableAtomicFile, EnsureDirectoryToleratesAConcurrentCreator) {
    struct Case {
        const char* name;
        const char* target;   // relative to the root
        const char* raced;    // the level the other creator takes first
        bool racerMakesFile;  // a file instead of a directory
        std::optional<FileOperationError::Case> error;
        std::vector<const char*> synced;  // relative to the root, "" for the root
        // A raced target still gets the requested 0700, while a raced ancestor keeps the 0755 its
        // creator gave it. A file in the way keeps its 0644.
        mode_t racedMode;                 // expected mode of the raced level afterwards
    };
    // In the second case `a` belongs to the other creator, so it is synced only as the parent of
    // `a/t`, and the root does not appear in the list.
    const std::vector<Case> cases = {
        {"target made by another", "t", "t", false, std::nullopt, {"t", ""}, 0700},
        {"ancestor made by another", "a/t", "a", false, std::nullopt, {"a/t", "a"}, 0755},
        {"target taken by a file", "t", "t", true, FileOperationError::Case::fileWriteFileExists, {}, 0644},
        {"ancestor taken by a file", "a/t", "a", true, FileOperationError::Case::fileWriteFileExists, {}, 0644},
    };
    for (const auto& c : cases) {
        TempDirectory temp;
        // With no umask, the racer's 0755 and 0644 come out exactly as written.
        ScopedUmask umask(0);
        const fs::path root = real(temp.path());
        const fs::path raced = root / c.raced;
        RecordingFileManager files([&](Step step, Moment moment, const fs::path& subject) {
            // The hook runs right before the directory is created. The item thus appears after the
            // operation has found the level missing, and the creation itself meets an existing
            // entry.
            if (step == Step::createDirectory && moment == Moment::before && subject == raced) {
                if (c.racerMakesFile) {
                    plantFile(raced, "", 0644);
                } else {
                    ::mkdir(raced.c_str(), 0755);
                }
            }
        });
        EXPECT_EQ(fileErrorOf([&] { DurableAtomicFile::ensureDirectory(root / c.target, 0700, files); }), c.error)
            << c.name;
        std::vector<fs::path> expected;
        // The empty name needs its own branch: `root / ""` would add a trailing slash and no
        // longer equal `root`.
        for (const char* s : c.synced) expected.push_back(std::string(s).empty() ? root : root / s);
        EXPECT_EQ(files.synced(), expected) << c.name;
        EXPECT_EQ(modeOf(raced), c.racedMode) << c.name;
    }
}

TEST(DurableAtomicFile, RemoveIfPresent) {
    TempDirectory temp;
    const fs::path root = real(temp.path());
    RecordingFileManager files;
    // Removing something absent is a success that changes no directory, so there is nothing to
    // sync.
    DurableAtomicFile::removeIfPresent(root / "absent", files);
    EXPECT_TRUE(files.synced().empty());

    plantFile(root / "file", "x");
    fs::create_directories(root / "tree/inner");
    plantFile(root / "tree/inner/leaf", "y");
    DurableAtomicFile::removeIfPresent(root / "file", files);
    DurableAtomicFile::removeIfPresent(root / "tree", files);
    EXPECT_TRUE(entriesOf(root).empty());
    // One sync of the parent for each removed item. The tree counts as one item: its inner
    // directories are gone and need no sync of their own.
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{root, root}));
}

TEST(DurableAtomicFile, SynchronizeExistingAndOpenFailures) {
    TempDirectory temp;
    const fs::path root = real(temp.path());
    RecordingFileManager files;
    auto missing = thrownBy<FileOperationError>([&] { DurableAtomicFile::synchronizeExisting(root / "nope", files); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->errorCase(), FileOperationError::Case::fileNoSuchFile);
    EXPECT_EQ(missing->code(), 4);

    plantFile(root / "f", "x");
    DurableAtomicFile::synchronizeExisting(root / "f", files);
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{root / "f", root}));

    struct Case {
        int openErrno;
        int reported;
    };
    // Known values pass through unchanged. A failed open that leaves errno at 0, or at the unknown
    // 4242, is reported as EIO, so a failure never surfaces as code 0.
    for (const Case& c : {Case{ENOENT, ENOENT}, Case{EACCES, EACCES}, Case{4242, EIO}, Case{0, EIO}}) {
        // The second argument replaces the open call, and the empty first one means that no step
        // hook is set.
        RecordingFileManager failing({}, [&](const char*, int) {
            errno = c.openErrno;
            return -1;
        });
        auto error = thrownBy<PosixError>([&] { DurableAtomicFile::synchronize(root / "f", failing); });
        ASSERT_TRUE(error.has_value()) << c.openErrno;
        EXPECT_EQ(error->code(), c.reported) << c.openErrno;
        EXPECT_TRUE(failing.synced().empty());
    }
}

TEST(DurableAtomicFile, MoveSyncsTheDestinationAndEachChangedDirectoryOnce) {
    TempDirectory temp;
    const fs::path root = real(temp.path());
    fs::create_directories(root / "one");
    fs::create_directories(root / "two");
    plantFile(root / "one/a", "payload");
    RecordingFileManager files;

    DurableAtomicFile::move(root / "one/a", root / "one/b", files);
    // Source and destination share a directory, so `one` is synced once, after the moved file.
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{root / "one/b", root / "one"}));

    files.clear();
    DurableAtomicFile::move(root / "one/b", root / "two/c", files);
    // The receiving directory is synced before the one that lost the item, so the new name is
    // durable before the old one's removal is.
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{root / "two/c", root / "two", root / "one"}));
    EXPECT_EQ(contentOf(root / "two/c"), "payload");

    // Neither an existing file nor an existing empty directory is replaced.
    files.clear();
    // A plain rename would silently replace the file at `two/taken`. The move has to report it as
    // existing and leave both files as they were.
    plantFile(root / "one/source", "s");
    plantFile(root / "two/taken", "t");
    fs::create_directories(root / "two/emptyDir");
    for (const char* destination : {"two/taken", "two/emptyDir"}) {
        EXPECT_EQ(fileErrorOf([&] { DurableAtomicFile::move(root / "one/source", root / destination, files); }),
                  FileOperationError::Case::fileWriteFileExists)
            << destination;
    }
    EXPECT_EQ(fileErrorOf([&] { DurableAtomicFile::move(root / "one/none", root / "two/x", files); }),
              FileOperationError::Case::fileNoSuchFile);
    // Covers the three failed moves since the last `clear()`: none of them may get as far as a
    // sync.
    EXPECT_TRUE(files.synced().empty());
    EXPECT_EQ(contentOf(root / "one/source"), "s");
    EXPECT_EQ(contentOf(root / "two/taken"), "t");
    EXPECT_TRUE(fs::is_empty(root / "two/emptyDir"));
}

TEST(DurableAtomicFile, WriteReplacesContentAndModeAndSyncsFileThenDirectory) {
    struct Case {
        mode_t umask;
        mode_t oldMode;
        mode_t mode;
    };
    // In the second case umask 077 would cut 0644 down to 0600, which is also the old file's mode.
    // A result of 0644 therefore comes neither from the umask nor from the replaced file.
    for (const Case& c : {Case{022, 0644, 0600}, Case{077, 0600, 0644}, Case{0, 0666, 0600}}) {
        TempDirectory temp;
        ScopedUmask umask(c.umask);
        const fs::path root = real(temp.path());
        plantFile(root / "control.json", "old content", c.oldMode);
        RecordingFileManager files;
        DurableAtomicFile::write("{\"new\":true}", root / "control.json", c.mode, files);
        EXPECT_EQ(contentOf(root / "control.json"), "{\"new\":true}");
        EXPECT_EQ(modeOf(root / "control.json"), c.mode);
        // The temporary has become the target through the rename, so no second entry is left.
        EXPECT_EQ(entriesOf(root), (std::vector<std::string>{"control.json"}));
        const auto synced = files.synced();
        ASSERT_EQ(synced.size(), 2u);
        // The new content is made durable under its temporary name, before it is published.
        EXPECT_EQ(synced[0].parent_path(), root);
        // `rfind` with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(synced[0].filename().string().rfind(".tmp-", 0), 0u) << synced[0];
        EXPECT_EQ(synced[1], root);
    }
}

// The sync fails before the new content is published, so the target keeps its content and its
// mode, and the temporary is removed on the way out.
TEST(DurableAtomicFile, WriteWhoseBarrierFailsLeavesTheOldFileAndNoTemporary) {
    TempDirectory temp;
    const fs::path root = real(temp.path());
    plantFile(root / "f", "old", 0644);
    // The first function fails with EIO while the second would succeed. The write must still
    // report EIO and not count the second one as a replacement.
    DurableFileManager failing(trusted_durability::TrustedDurabilityBarrier(
        [](int) {
            errno = EIO;
            return -1;
        },
        [](int) { return 0; }));
    auto error = thrownBy<PosixError>([&] { DurableAtomicFile::write("new", root / "f", 0600, failing); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), EIO);
    EXPECT_EQ(contentOf(root / "f"), "old");
    EXPECT_EQ(modeOf(root / "f"), 0644u);
    EXPECT_EQ(entriesOf(root), (std::vector<std::string>{"f"}));

    // A write does not create missing parent directories. This call also uses the default file
    // manager.
    EXPECT_TRUE(thrownBy<PosixError>([&] { DurableAtomicFile::write("new", root / "missing/f", 0600); }));
}

// Crash injection: a checkpoint that throws stops the operation before or after any step.
struct InjectedCrash : std::runtime_error {
    // A type of its own lets `thrownBy` tell the injected stop from an error of the operation
    // itself.
    InjectedCrash() : std::runtime_error("injected crash") {}
};

// One checkpoint: a step, the side of it, and the path it works on. The defaulted equality lets
// whole runs be compared as vectors.
struct Point {
    Step step;
    Moment moment;
    fs::path subject;
    friend bool operator==(const Point&, const Point&) = default;
};

std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << static_cast<int>(p.step) << (p.moment == Moment::before ? " before " : " after ") << p.subject;
}

// Step number k, counted from 0, becomes the points 2k (before) and 2k + 1 (after). The crash
// tests derive their indexes from this.
std::vector<Point> expand(const std::vector<std::pair<Step, fs::path>>& steps) {
    std::vector<Point> points;
    for (const auto& [step, subject] : steps) {
        points.push_back({step, Moment::before, subject});
        points.push_back({step, Moment::after, subject});
    }
    return points;
}

// The points an undisturbed run passes, with temporary names reduced to ".tmp-".
std::vector<Point> pointsOf(const std::function<void(const DurableFileManager&)>& run) {
    std::vector<Point> seen;
    RecordingFileManager files([&](Step step, Moment moment, const fs::path& subject) {
        seen.push_back({step, moment, subject});
    });
    run(files);
    for (auto& p : seen) {
        // The rest of a temporary's name is chosen by the write, so the fixed table can only state
        // the prefix. The parent stays in the path and is compared as well.
        if (p.subject.filename().string().rfind(".tmp-", 0) == 0) p.subject = p.subject.parent_path() / ".tmp-";
    }
    return seen;
}

// Throws at the checkpoint with this number, counted from 0. If the run passes fewer checkpoints,
// nothing is thrown, which the callers notice because they expect an `InjectedCrash`.
RecordingFileManager crashingAt(std::size_t index) {
    // The hook outlives this function, so it cannot refer to a local counter. Behind the shared
    // pointer, copies of the hook count together, and the non-mutable lambda can still increment.
    auto count = std::make_shared<std::size_t>(0);
    return RecordingFileManager([count, index](Step, Moment, const fs::path&) {
        if ((*count)++ == index) throw InjectedCrash();
    });
}

TEST(DurableAtomicFileCrash, WriteLeavesTheOldOrTheWholeNewFileAndNoTemporary) {
    for (const bool existed : {true, false}) {
        TempDirectory temp;
        const fs::path root = real(temp.path());
        const fs::path target = root / "state.json";
        const std::string fresh(10000, 'n');
        // Brings the directory back to its starting state, since a stop after publishing leaves
        // the new file in place.
        auto reset = [&] {
            fs::remove(target);
            if (existed) plantFile(target, "old", 0644);
        };
        reset();
        const auto points = pointsOf([&](const DurableFileManager& m) { DurableAtomicFile::write(fresh, target, 0600, m); });
        const std::vector<Point> table = expand({{Step::createTemporary, root / ".tmp-"},
                                                 {Step::writeTemporary, root / ".tmp-"},
                                                 {Step::synchronizeTemporary, root / ".tmp-"},
                                                 {Step::replaceTarget, target},
                                                 {Step::synchronize, root}});
        // The loop below uses positions in the table, so it makes sense only if the real run
        // passes exactly these points.
        ASSERT_EQ(points, table);
        // `replaceTarget` is step 3, so its points are 6 and 7. A stop at 6 still finds the old
        // state; from 7 on the rename has happened, and a failure in the directory sync does not
        // undo it.
        const std::size_t published = 7;  // replaceTarget, after
        for (std::size_t i = 0; i < table.size(); ++i) {
            reset();
            auto files = crashingAt(i);
            EXPECT_TRUE(thrownBy<InjectedCrash>([&] { DurableAtomicFile::write(fresh, target, 0600, files); }))
                << table[i];
            if (i >= published) {
                EXPECT_EQ(contentOf(target), fresh) << table[i];
                EXPECT_EQ(modeOf(target), 0600u) << table[i];
            } else if (existed) {
                EXPECT_EQ(contentOf(target), "old") << table[i];
                EXPECT_EQ(modeOf(target), 0644u) << table[i];
            } else {
                EXPECT_FALSE(fs::exists(target)) << table[i];
            }
            // One entry if the target exists, either as the old or as the new file, otherwise
            // none. A leftover temporary would raise the count, so this also proves the cleanup
            // after an exception.
            EXPECT_EQ(entriesOf(root).size(), (i >= published || existed) ? 1u : 0u) << table[i];
        }
    }
}

// Written by the child roles and compared by the tests, so both sides must use this one constant.
// A partly written file equals neither it nor "old".
const std::string kCrashWriteContent(100000, 'n');

// Arguments: target, checkpoint number. Writes `kCrashWriteContent` with mode
// 0600 and dies (exit 0, nothing cleaned up) at that checkpoint; exits 1 when
// the write finished.
const ForkedChild::RegisterRole dieAtCheckpointRole(
    "durable write: die at checkpoint", [](const ForkedChild::Channel&, const std::vector<std::string>& arguments) {
        const fs::path target = arguments.at(0);
        const std::size_t at = std::stoul(arguments.at(1));
        std::size_t count = 0;
        DurableFileManager dying(trusted_durability::TrustedDurabilityBarrier::system(),
                                 [&](Step, Moment, const fs::path&) {
                                     // `_exit` runs no destructors, so the cleanup that an
                                     // exception would trigger does not happen. Number 0 dies at
                                     // the very first checkpoint.
                                     if (count++ == at) ::_exit(0);
                                 });
        DurableAtomicFile::write(kCrashWriteContent, target, 0600, dying);
        // Returning 1 tells the test that the write passed fewer checkpoints than the number asked
        // for.
        return 1;
    });

// The same points with a real crash: a child process that dies there.
TEST(DurableAtomicFileCrash, AProcessDyingAtAnyStepOfWriteNeverPublishesAnEmptyOrPartialFile) {
    TempDirectory temp;
    const fs::path root = real(temp.path());
    const fs::path target = root / "state.json";
    const std::string& fresh = kCrashWriteContent;
    // The write has five steps with two points each, so 0 to 9 covers them. If the write had fewer
    // points, a child would finish and exit 1, and the assertion on `wait()` would fail.
    for (std::size_t i = 0; i < 10; ++i) {
        // Resets only the target. Temporaries of earlier children may still lie in the directory,
        // so this test does not count entries.
        plantFile(target, "old", 0644);
        ForkedChild writer("durable write: die at checkpoint", {target.string(), std::to_string(i)});
        ASSERT_EQ(writer.wait(), 0) << i;
        const auto content = contentOf(target);
        EXPECT_TRUE(content == "old" || content == fresh) << i;
        // Content and mode must change together: the new content with the old 0644, or the old
        // content with 0600, would mean that the mode was not set before publishing.
        EXPECT_EQ(modeOf(target), content == fresh ? 0600u : 0644u) << i;
    }
}

// Arguments: target, temporary name, checkpoint number. Writes
// `kCrashWriteContent` with mode 0600 through the named temporary and dies
// (exit 0, nothing cleaned up) at that checkpoint; exits 1 when the write
// finished.
const ForkedChild::RegisterRole dieAtCheckpointOfNamedWriteRole(
    "durable write: named temporary, die at checkpoint",
    [](const ForkedChild::Channel&, const std::vector<std::string>& arguments) {
        const fs::path target = arguments.at(0);
        // The checkpoint is the third argument here, because the temporary's name comes second.
        const std::size_t at = std::stoul(arguments.at(2));
        std::size_t count = 0;
        DurableFileManager dying(trusted_durability::TrustedDurabilityBarrier::system(),
                                 [&](Step, Moment, const fs::path&) {
                                     if (count++ == at) ::_exit(0);
                                 });
        DurableAtomicFile::write(kCrashWriteContent, target, 0600, arguments.at(1), dying);
        return 1;
    });

// A writer dying at any step of a write through a named temporary leaves the
// old or the whole new file, and the temporary it may leave is replaced by
// the next write, which leaves nothing behind.
TEST(DurableAtomicFileCrash, ANamedTemporaryADeadWriterLeftIsReplacedByTheNextWrite) {
    TempDirectory temp;
    const fs::path root = real(temp.path());
    const fs::path target = root / "state.json";
    // The same name serves the dying writer and the next one, so the second write meets the
    // leftover directly.
    const std::string temporary = "state.json.tmp-77";
    std::size_t leftovers = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        plantFile(target, "old", 0644);
        ForkedChild writer("durable write: named temporary, die at checkpoint",
                           {target.string(), temporary, std::to_string(i)});
        ASSERT_EQ(writer.wait(), 0) << i;
        const auto content = contentOf(target);
        EXPECT_TRUE(content == "old" || content == kCrashWriteContent) << i;
        EXPECT_EQ(modeOf(target), content == kCrashWriteContent ? 0600u : 0644u) << i;
        // Counted before the next write removes it. The total shows at the end that the loop
        // really met leftovers and did not pass without testing them.
        leftovers += fs::exists(root / temporary) ? 1 : 0;

        DurableAtomicFile::write("new", target, 0600, temporary);
        EXPECT_EQ(contentOf(target), "new") << i;
        EXPECT_EQ(modeOf(target), 0600u) << i;
        // After a complete write the target is the only entry, whichever checkpoint the child died
        // at.
        EXPECT_EQ(entriesOf(root), std::vector<std::string>{"state.json"}) << i;
    }
    // Deaths between creating and publishing the temporary left it behind.
    EXPECT_GE(leftovers, 1u);
}

TEST(DurableAtomicFile, ANamedTemporaryIsOneNameOtherThanTheTarget) {
    TempDirectory temp;
    const fs::path root = real(temp.path());
    plantFile(root / "f", "old", 0644);
    // Rejected are the empty name, both dot names, a name with a separator, the target's own name
    // and one with an embedded NUL. The last needs the explicit length 3: without it the string
    // would end at the NUL and become the valid name "a".
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("f"), std::string("a\0b", 3)}) {
        const auto error = thrownBy<PosixError>([&] { DurableAtomicFile::write("new", root / "f", 0600, name); });
        ASSERT_TRUE(error.has_value()) << name;
        EXPECT_EQ(error->code(), EINVAL) << name;
        EXPECT_EQ(contentOf(root / "f"), "old") << name;
        // The name is refused before anything is created, so the directory still holds only the
        // target.
        EXPECT_EQ(entriesOf(root), std::vector<std::string>{"f"}) << name;
    }
}

// Arguments: file, step number. Writes "unpublished" with mode 0600 and dies
// (exit 0, nothing cleaned up) right after that step; exits 1 when the write
// finished.
const ForkedChild::RegisterRole dieAfterStepRole(
    "durable write: die after step", [](const ForkedChild::Channel&, const std::vector<std::string>& arguments) {
        const fs::path file = arguments.at(0);
        // The step travels as its integer value and is cast back here, so `dieWhileWriting` must
        // pass it the same way.
        const Step at = static_cast<Step>(std::stoi(arguments.at(1)));
        DurableFileManager dying(trusted_durability::TrustedDurabilityBarrier::system(),
                                 [&](Step step, Moment moment, const fs::path&) {
                                     // Dies only once the step is complete. With `createTemporary`
                                     // the file exists but has not been through the write step;
                                     // with `writeTemporary` it holds the content.
                                     if (step == at && moment == Moment::after) ::_exit(0);
                                 });
        DurableAtomicFile::write("unpublished", file, 0600, dying);
        return 1;
    });

// A writer that dies between creating its temporary and publishing it leaves
// the temporary behind; the next write of the same target removes it, while
// the temporaries of other targets in the directory stay untouched.
TEST(DurableAtomicFileCrash, TheNextWriteOfATargetRemovesTheTemporariesADeadWriterLeft) {
    TempDirectory temp;
    const fs::path root = real(temp.path());
    const fs::path target = root / "state.json";
    const fs::path other = root / "other.json";
    // Expects the child to die as planned: an exit status of 1 would mean that the requested step
    // never came up.
    auto dieWhileWriting = [&](const fs::path& file, Step at) {
        ForkedChild writer("durable write: die after step", {file.string(), std::to_string(static_cast<int>(at))});
        ASSERT_EQ(writer.wait(), 0);
    };
    auto temporaries = [&] {
        std::vector<std::string> names;
        for (const auto& name : entriesOf(root)) {
            if (name.rfind(".tmp-", 0) == 0) names.push_back(name);
        }
        return names;
    };
    plantFile(target, "old", 0644);
    // Two writers die at different steps, one per target, so the directory now holds one leftover
    // for each.
    dieWhileWriting(target, Step::createTemporary);
    dieWhileWriting(other, Step::writeTemporary);
    const auto before = temporaries();
    ASSERT_EQ(before.size(), 2u);
    // A second dead writer of the target replaces the first one's leftover.
    dieWhileWriting(target, Step::synchronizeTemporary);
    ASSERT_EQ(temporaries().size(), 2u);
    // The count is still two, but the names differ: the target's first leftover is gone and the
    // second dead writer has left a new one.
    EXPECT_NE(temporaries(), before);
    EXPECT_EQ(contentOf(target), "old");
    // Has the prefix of a temporary but was made by no write, so a cleanup that went by the prefix
    // alone would wrongly remove it.
    plantFile(root / ".tmp-unrelated", "kept");

    DurableAtomicFile::write("new", target, 0600);
    EXPECT_EQ(contentOf(target), "new");
    const auto after = temporaries();
    ASSERT_EQ(after.size(), 2u);  // the other target's and the unrelated one
    EXPECT_EQ(contentOf(root / ".tmp-unrelated"), "kept");
    std::string left;
    for (const auto& name : after) {
        if (name != ".tmp-unrelated") left = name;
    }
    // The remaining temporary must be one of the two from the start. Its content identifies it as
    // the one for `other`, since the target's first writer died before its write step.
    EXPECT_NE(std::find(before.begin(), before.end(), left), before.end());
    EXPECT_EQ(contentOf(root / left), "unpublished");

    DurableAtomicFile::write("other", other, 0600);
    // Writing `other` clears its own leftover in turn. The unrelated file survives both writes.
    EXPECT_EQ(temporaries(), std::vector<std::string>{".tmp-unrelated"});
}

TEST(DurableAtomicFileCrash, MoveLeavesTheItemAtExactlyOneOfItsPlaces) {
    TempDirectory temp;
    const fs::path root = real(temp.path());
    fs::create_directories(root / "from");
    fs::create_directories(root / "to");
    const fs::path source = root / "from/item";
    const fs::path destination = root / "to/item";
    auto reset = [&] {
        // A move refuses an existing destination, so the result of the previous round has to go
        // first.
        fs::remove(destination);
        plantFile(source, "payload");
    };
    reset();
    const auto points = pointsOf([&](const DurableFileManager& m) { DurableAtomicFile::move(source, destination, m); });
    // The rename comes first and the syncs follow: the item under its new name, then the receiving
    // directory, then the one it left.
    const std::vector<Point> table = expand({{Step::move, destination},
                                             {Step::synchronize, destination},
                                             {Step::synchronize, root / "to"},
                                             {Step::synchronize, root / "from"}});
    ASSERT_EQ(points, table);
    for (std::size_t i = 0; i < table.size(); ++i) {
        reset();
        auto files = crashingAt(i);
        EXPECT_TRUE(thrownBy<InjectedCrash>([&] { DurableAtomicFile::move(source, destination, files); })) << table[i];
        // Point 0 lies before the rename and point 1 right after it. A stop during the later syncs
        // therefore leaves the item at the destination, and nothing moves it back.
        const bool moved = i >= 1;
        EXPECT_EQ(fs::exists(source), !moved) << table[i];
        EXPECT_EQ(contentOf(moved ? destination : source), "payload") << table[i];
    }
}

TEST(DurableAtomicFileCrash, EnsureDirectoryLeavesOnlyDirectoriesAndARetryCompletes) {
    TempDirectory temp;
    ScopedUmask umask(022);
    const fs::path root = real(temp.path());
    const fs::path outer = root / "outer";
    const fs::path inner = outer / "inner";
    const auto points = pointsOf([&](const DurableFileManager& m) { DurableAtomicFile::ensureDirectory(inner, 0700, m); });
    // The outer level is finished, including the sync of the root, before the inner one is
    // started. `outer` is synced a second time at the end because it then holds the new entry of
    // `inner`.
    const std::vector<Point> table = expand({{Step::createDirectory, outer},
                                             {Step::setPermissions, outer},
                                             {Step::synchronize, outer},
                                             {Step::synchronize, root},
                                             {Step::createDirectory, inner},
                                             {Step::setPermissions, inner},
                                             {Step::synchronize, inner},
                                             {Step::synchronize, outer}});
    ASSERT_EQ(points, table);
    for (std::size_t i = 0; i < table.size(); ++i) {
        fs::remove_all(outer);
        auto files = crashingAt(i);
        EXPECT_TRUE(thrownBy<InjectedCrash>([&] { DurableAtomicFile::ensureDirectory(inner, 0700, files); }))
            << table[i];
        for (const fs::path& level : {outer, inner}) {
            // Either level may be missing after a stop, but whatever exists must be a directory
            // that a later call can continue from.
            EXPECT_TRUE(!fs::exists(level) || fs::is_directory(level)) << table[i];
        }
        // The retry uses the default manager, so no checkpoint stops it, and it starts from
        // whatever levels the interrupted run left behind.
        DurableAtomicFile::ensureDirectory(inner, 0700);
        EXPECT_TRUE(fs::is_directory(inner)) << table[i];
        EXPECT_EQ(modeOf(inner), 0700u) << table[i];
    }
}

}  // namespace
}  // namespace orvel::sync_model::durable_atomic_file_tests
