#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/Files/DurableFolders.hpp"
#include "TestSupport/TestWorkerFlush.hpp"

namespace orvel::sync_model::testing {

// Where the test worker keeps the metadata of its drive: a snapshot of the
// whole and a journal of the changes after it, in one folder:
//
//   snapshot-<G>   the state as lines of text, written whole (temporary
//                  file, sync, rename, folder sync) before it is named; an
//                  absent snapshot is the empty drive (G = 0)
//   journal-<G>    the changes since snapshot-<G>, one record a line:
//                  16 hexadecimal digits of the SHA-256 of the record, a
//                  space, the record and a line feed; appended and synced
//                  before the change is answered. The file is extended ahead
//                  of its records with zero bytes, a mebibyte at a time, each
//                  extension synced once, so that syncing a record flushes
//                  only its bytes, never the file's size or blocks; the
//                  records end where the zeros begin.
//
// A killed writer leaves at most its last record cut short or unsynced:
// reading stops at the first record that is not whole and sound, and that
// tail is cut off, so a later append never follows it. Folding writes
// snapshot-<G+1> from the state the journal led to and starts journal-<G+1>
// empty; the older files go once the new ones are durable, and a fold
// killed half-way leaves either generation whole. Not thread-safe: its
// owner serialises the calls.
class TestWorkerJournal {
public:
    using LineSink = std::function<void(std::string_view line)>;
    // Takes one record; false when the record cannot have been answered
    // (what it names never became durable): it and everything after it are
    // the cut-off tail.
    using RecordSink = std::function<bool(std::string_view record)>;

    // Makes the folder when missing, its name durable in the folder that
    // holds it (synced with `folderSync`, an fsync unless told otherwise).
    // `foldBytes` is the journal size from which shouldFold() is true (also
    // at least the last snapshot's size, so that folding costs each change a
    // constant share).
    explicit TestWorkerJournal(std::filesystem::path folder, std::uint64_t foldBytes = 4u << 20,
                               const platform::files::SyncCall& folderSync = {});
    ~TestWorkerJournal();
    TestWorkerJournal(const TestWorkerJournal&) = delete;
    TestWorkerJournal& operator=(const TestWorkerJournal&) = delete;

    // Reads the newest snapshot, line by line, into `snapshotLine`, then the
    // records of its journal, in order, into `record`, and opens the journal
    // for appending. Throws std::invalid_argument saying what is wrong when
    // the folder does not hold a worker's journal; nothing is changed then.
    // Returns the bytes of a cut-off tail (0 when there was none).
    std::uint64_t load(const LineSink& snapshotLine, const RecordSink& record);

    // Writes one record (no line feed in it); durable after sync().
    void append(std::string_view record);
    // Flushes the appended records to stable storage.
    void sync();
    // The flush sync() does, to run beside others.
    FlushStep flushStep() const;

    std::uint64_t journalBytes() const { return journalBytes_; }
    bool shouldFold() const;
    // Writes the snapshot `write` gives (it is handed a sink taking one line
    // at a time), then starts an empty journal after it.
    void fold(const std::function<void(const LineSink&)>& write);

    const std::filesystem::path& folder() const { return folder_; }
    std::uint64_t generation() const { return generation_; }

private:
    std::filesystem::path snapshotPath(std::uint64_t generation) const;
    std::filesystem::path journalPath(std::uint64_t generation) const;
    void openJournal(bool create);
    // Makes the file at least `end` bytes long, zeros after the records.
    void extend(std::uint64_t end);

    static constexpr std::uint64_t extensionBytes = 1u << 20;

    std::filesystem::path folder_;
    std::uint64_t foldBytes_;
    std::uint64_t generation_ = 0;
    std::uint64_t snapshotBytes_ = 0;
    std::uint64_t journalBytes_ = 0;  // where the records end
    std::uint64_t extent_ = 0;        // the file's size: zeros from journalBytes_ on
    int journalFd_ = -1;
    int folderFd_ = -1;
    bool loaded_ = false;
};

}  // namespace orvel::sync_model::testing
