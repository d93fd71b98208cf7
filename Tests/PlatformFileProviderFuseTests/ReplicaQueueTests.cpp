/*
 * Checks the queue that decides which changes may be sent at the same time, and the journal that
 * carries records over a restart. The queue tests add entries, ask which are ready, finish those
 * and ask again, so the order shows round by round. The journal tests write records, open the same
 * path anew and compare what is recovered, or the file's exact text. A recording sync shows which
 * paths were flushed and can make a chosen call fail.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DurableFileTestSupport/RecordingSync.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/UploadQueue.hpp"
#include "Platform/FileProvider/Fuse/ReplicaJournal.hpp"

namespace {

using orvel::platform::file_provider::fuse::ReplicaJournal;
using orvel::platform::file_provider::fuse::detail::QueuedChange;
using orvel::platform::file_provider::fuse::detail::UploadQueue;
using Kind = QueuedChange::Kind;

// The queue is told which node is the root because the root is treated differently: creates
// directly in it may go together, while in any other folder they go one at a time.
constexpr std::uint64_t root = 1;

// Leaves the sequence unset, so the queue numbers the entry when it is added.
QueuedChange change(Kind kind, std::uint64_t node, std::uint64_t from, std::string fromName, std::uint64_t to,
                    std::string name) {
    QueuedChange made;
    made.kind = kind;
    made.node = node;
    made.from = from;
    made.fromName = std::move(fromName);
    made.to = to;
    made.name = std::move(name);
    return made;
}
// A 0 and an empty name fill the side a change does not have: a create leaves no place, a remove
// reaches none, and new content touches neither folder nor name.
QueuedChange create(std::uint64_t node, std::uint64_t folder, std::string name) {
    return change(Kind::create, node, 0, "", folder, std::move(name));
}
QueuedChange content(std::uint64_t node) { return change(Kind::content, node, 0, "", 0, ""); }
QueuedChange move(std::uint64_t node, std::uint64_t from, std::string fromName, std::uint64_t to, std::string name) {
    return change(Kind::move, node, from, std::move(fromName), to, std::move(name));
}
QueuedChange remove(std::uint64_t node, std::uint64_t from, std::string name) {
    return change(Kind::remove, node, from, std::move(name), 0, "");
}

std::vector<std::uint64_t> ready(const UploadQueue& queue) {
    std::vector<std::uint64_t> out;
    // Answering true asks for the next ready entry. Looking does not start anything, so the same
    // entries are listed again until they are started, finished or blocked.
    queue.forEachReady([&](std::uint64_t sequence) {
        out.push_back(sequence);
        return true;
    });
    return out;
}

// Which entries may go at once, for queues a user's workloads make: each
// case lists its entries (sequences 1, 2, ...) and, round by round, the
// entries ready before all of them finish.
TEST(UploadQueueTest, EntriesGoOnceEveryEarlierEntryOnTheirKeysHasFinished) {
    struct Case {
        const char* name;
        std::vector<QueuedChange> entries;
        std::vector<std::vector<std::uint64_t>> rounds;
    };
    // In the folder case, entry 2 needs folder 20 from entry 1, and entry 3 shares that folder
    // with entry 2, so they take three rounds, while entry 4 in the root goes at once. In the last
    // case the move touches folders 20 and 40 and so waits for entries 1 and 2; the content of
    // node 33 shares nothing with them.
    const std::vector<Case> cases = {
        {"files in the root go together", {create(10, root, "a"), create(11, root, "b"), create(12, root, "c")},
         {{1, 2, 3}}},
        {"one item's changes in order", {create(10, root, "a"), content(10), move(10, root, "a", root, "b")},
         {{1}, {2}, {3}}},
        {"a child after its folder's create, and one create at a time in a folder",
         {create(20, root, "d"), create(21, 20, "x"), create(22, 20, "y"), create(23, root, "e")},
         {{1, 4}, {2}, {3}}},
        {"a name taken after it was freed", {remove(10, root, "a"), create(11, root, "a"), create(12, root, "b")},
         {{1, 3}, {2}}},
        {"a folder removed after its children", {remove(21, 20, "x"), move(22, 20, "y", root, "y"), remove(20, root, "d")},
         {{1}, {2}, {3}}},
        {"a move waits for both folders",
         {create(30, 20, "p"), create(31, 40, "q"), move(32, 20, "r", 40, "r"), content(33)},
         {{1, 2, 4}, {3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadQueue queue(root);
        for (const auto& entry : c.entries) queue.add(entry);
        for (const auto& round : c.rounds) {
            EXPECT_EQ(ready(queue), round);
            // The whole round is read before any of it finishes, because each finish may make
            // further entries ready.
            for (const auto sequence : round) queue.finish(sequence);
        }
        EXPECT_TRUE(queue.empty());
    }
}

TEST(UploadQueueTest, AStartedEntryHoldsItsKeysAndARetargetedOneMovesToItsNewPlace) {
    UploadQueue queue(root);
    const auto folder = queue.add(create(20, root, "d"));
    const auto file = queue.add(create(21, root, "f"));
    // A started entry is no longer offered, but it blocks the entries behind it until it finishes.
    queue.find(folder)->started = true;
    EXPECT_EQ(ready(queue), std::vector<std::uint64_t>{file});
    // The file's create now goes into the folder: after the folder's.
    queue.retarget(file, 20, "f");
    // Nothing is left to offer: the folder's create is under way and the file's now waits for it.
    EXPECT_TRUE(ready(queue).empty());
    // The lookups by name and by folder follow the entry to its new place, and the old name is
    // free again.
    EXPECT_TRUE(queue.touchesName(20, "f"));
    EXPECT_FALSE(queue.touchesName(root, "f"));
    EXPECT_TRUE(queue.othersInFolder(20));
    queue.finish(folder);
    EXPECT_EQ(ready(queue), std::vector<std::uint64_t>{file});
    // Its sequence and its node are the same as before the move.
    EXPECT_EQ(queue.ofNode(21), std::vector<std::uint64_t>{file});
}

// An entry given another place stays in front of the entries behind it on
// the keys it keeps: the create of a folder made here, moved on to a free
// name or renamed before it went, still goes before its child's create,
// which finds the folder created.
TEST(UploadQueueTest, ARetargetedEntryStaysInFrontOfTheEntriesBehindIt) {
    struct Case {
        const char* name;
        std::uint64_t to;
        const char* newName;
    };
    // Both cases change the folder's parent or name but not its node, 20, and that node is what
    // the child's create waits on.
    const std::vector<Case> cases = {
        {"moved on in its folder", root, "d 2"},
        {"moved into another folder", 30, "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadQueue queue(root);
        const auto folder = queue.add(create(20, root, "d"));
        const auto child = queue.add(create(21, 20, "x"));
        EXPECT_EQ(ready(queue), std::vector<std::uint64_t>{folder});
        queue.retarget(folder, c.to, c.newName);
        // Had the entry lost its place, the child would be listed here and sent into a folder that
        // does not exist yet.
        EXPECT_EQ(ready(queue), std::vector<std::uint64_t>{folder});
        queue.finish(folder);
        EXPECT_EQ(ready(queue), std::vector<std::uint64_t>{child});
    }
}

TEST(UploadQueueTest, EntriesRestoredInTheirOrderGoAsTheyWouldHave) {
    UploadQueue queue(root);
    for (const std::uint64_t sequence : {7u, 9u, 12u}) {
        // Entry 7 makes folder 20; entries 9 and 12 make nodes 29 and 32 inside it, so both wait
        // for 7. The gaps between the numbers are kept as they are.
        auto entry = sequence == 7 ? create(20, root, "d") : create(20 + sequence, 20, "c" + std::to_string(sequence));
        entry.sequence = sequence;
        queue.add(entry);
    }
    EXPECT_EQ(ready(queue), std::vector<std::uint64_t>{7});
    // One past the highest restored sequence, 12, and not the count of entries plus one.
    EXPECT_EQ(queue.add(content(29)), 13u) << "a new entry follows the restored ones";
}

bool flushed(const orvel::test_support::RecordingSync& sync, const std::filesystem::path& path) {
    // Puts the path into the form the recorder stores, so that the two can be compared.
    const auto wanted = orvel::test_support::RecordingSync::of({path}).front();
    return std::find(sync.flushed.begin(), sync.flushed.end(), wanted) != sync.flushed.end();
}

std::string text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReplicaJournalTest, RecordsOutliveTheJournalAndATornLastLineIsCutOff) {
    orvel::test_support::TempTree tree;
    const auto path = tree / "replica.journal";
    {
        ReplicaJournal journal(path);
        EXPECT_FALSE(journal.existed());
        journal.append(ReplicaJournal::Record{{"node", 1}});
        journal.append(std::vector<ReplicaJournal::Record>{ReplicaJournal::Record{{"node", 2}}, ReplicaJournal::Record{{"change", 1}}});
        // Records are counted, not calls: one alone and two together make three.
        EXPECT_EQ(journal.appended(), 3u);
        EXPECT_EQ(journal.syncNow(), 0);
    }
    // A record torn by a process killed while it wrote it.
    {
        std::ofstream torn(path, std::ios::app | std::ios::binary);
        torn << "{\"node\":3,\"na";
    }
    {
        ReplicaJournal journal(path);
        EXPECT_TRUE(journal.existed());
        const auto records = journal.takeRecovered();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[1].at("node"), 2);
        EXPECT_EQ(records[2].at("change"), 1);
        // Appended right after the recovery: if the torn bytes were still there, this record would
        // join their line and be unreadable too.
        journal.append(ReplicaJournal::Record{{"done", 1}});
    }
    EXPECT_EQ(text(path), "{\"node\":1}\n{\"node\":2}\n{\"change\":1}\n{\"done\":1}\n");
    // Rewritten with the live records alone, synced aside, then renamed.
    orvel::test_support::RecordingSync sync;
    {
        ReplicaJournal journal(path, sync.call());
        journal.takeRecovered();
        journal.compact(std::vector<ReplicaJournal::Record>{ReplicaJournal::Record{{"node", 2}}});
        journal.append(ReplicaJournal::Record{{"node", 4}});
        // Counting starts over with the rewrite: the record compact wrote is not included, just
        // the one appended after it.
        EXPECT_EQ(journal.appended(), 1u);
    }
    EXPECT_EQ(text(path), "{\"node\":2}\n{\"node\":4}\n");
    EXPECT_FALSE(std::filesystem::exists(tree / "replica.journal.new"));
    // The rename lasts through a power loss only when the folder that holds the name is synced as
    // well.
    EXPECT_TRUE(flushed(sync, tree.root()));
}

// An append the file system takes only in part (full, or over the size a
// process may write) is refused whole: the journal keeps whole lines, so the
// records appended once there is room again are read at the next start.
TEST(ReplicaJournalTest, AnAppendWrittenOnlyInPartLeavesNoTornLineBeforeTheNextRecords) {
    orvel::test_support::TempTree tree;
    const auto path = tree / "replica.journal";
    {
        ReplicaJournal journal(path);
        journal.append(ReplicaJournal::Record{{"node", 1}});
        const auto before = std::filesystem::file_size(path);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write fail with an error that the journal can report.
        const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = saved;
        // Leaves room for 8 more bytes, far fewer than a record with a 64-letter name needs, so
        // its write stops partway.
        tight.rlim_cur = before + 8;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        EXPECT_THROW(journal.append(ReplicaJournal::Record{{"node", 2}, {"name", std::string(64, 'n')}}),
                     orvel::platform::file_provider::fuse::ReplicaJournalError);
        // The limit holds for the whole process, so it is lifted before anything else is written.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        ::signal(SIGXFSZ, previousHandler);
        // The part that did fit has been cut off again.
        EXPECT_EQ(std::filesystem::file_size(path), before);
        journal.append(ReplicaJournal::Record{{"node", 3}});
    }
    ReplicaJournal journal(path);
    const auto records = journal.takeRecovered();
    // The refused record is gone entirely, and the one after it is read as a line of its own.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("node"), 1);
    EXPECT_EQ(records[1].at("node"), 3);
}

TEST(ReplicaJournalTest, ASyncCoversTheContentFilesAskedForAndSaysWhenOneFails) {
    orvel::test_support::TempTree tree;
    std::ofstream(tree.root() / "content-1") << "written";
    orvel::test_support::RecordingSync sync;
    ReplicaJournal journal(tree / "replica.journal", sync.call());
    journal.append(ReplicaJournal::Record{{"node", 1}});
    EXPECT_EQ(journal.syncNow({tree / "content-1", tree / "gone"}), 0) << "a file already gone needs no sync";
    EXPECT_TRUE(flushed(sync, tree / "content-1"));
    EXPECT_TRUE(flushed(sync, tree / "replica.journal"));
    // The recorder fails the call of this number, so one more than those already recorded means
    // the very next.
    sync.failing = static_cast<int>(sync.flushed.size()) + 1;
    // A failed sync comes back as an errno value, unlike a failed append, which throws.
    EXPECT_EQ(journal.syncNow({tree / "content-1"}), EIO);
}

}  // namespace
