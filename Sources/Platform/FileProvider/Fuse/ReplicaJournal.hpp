#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Files/DurableFolders.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::platform::file_provider::fuse {

// Why the journal could not be read or written.
class ReplicaJournalError : public std::runtime_error {
public:
    enum class Code { unreadable, notWritten };

    ReplicaJournalError(Code code, std::string detail);

    Code code() const noexcept { return code_; }
    static std::string_view codeText(Code code) noexcept;

private:
    Code code_;
};

// The durable part of a drive's local replica: one JSON object per line,
// appended to a 0600 file of the host's private folder. A record is written
// (it outlives the host's process) when append returns, and durable (it
// outlives a power loss) once a sync that began after it ended. Syncs run on
// the journal's own thread, so that many records and content files are made
// durable by one of them (a batch of many content files by one sync of the
// file system holding the journal, which must hold them too).
//
// Opening reads every complete record; a torn last line (a process killed
// or a power lost while it was written) is cut off. compact() replaces the
// file with the live records: written aside, synced, renamed over the
// journal, the folder synced. Thread-safe.
class ReplicaJournal {
public:
    using Record = nlohmann::json;

    // Opens the journal at `path` (its folder must exist), making an empty
    // one when there is none; `sync` flushes a file or folder (fdatasync by
    // default). Throws ReplicaJournalError.
    explicit ReplicaJournal(std::filesystem::path path, files::SyncCall sync = {});
    // Runs the syncs asked for, then stops the thread.
    ~ReplicaJournal();
    ReplicaJournal(const ReplicaJournal&) = delete;
    ReplicaJournal& operator=(const ReplicaJournal&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // Whether the file held any record when it was opened.
    bool existed() const noexcept { return existed_; }
    // The records read when it was opened, in order; taken once.
    std::vector<Record> takeRecovered();

    // Appends records, each one line. Throws ReplicaJournalError(notWritten).
    void append(const Record& record);
    void append(const std::vector<Record>& records);

    // Makes every record appended so far and the content files durable,
    // then calls `done` on the journal's thread with 0 or the errno of the
    // first failed sync. The sync may wait a moment for others to join it
    // (a copy of many files closes them one after another).
    void syncThen(std::vector<std::filesystem::path> files, std::function<void(int)> done);
    // The same at once, waiting for it.
    int syncNow(std::vector<std::filesystem::path> files = {});

    // The records appended since the journal was opened or compacted.
    std::size_t appended() const;
    // Replaces the journal with `records`, which hold everything live.
    // Throws ReplicaJournalError(notWritten); the journal is then unchanged.
    void compact(const std::vector<Record>& records);

private:
    struct Sync {
        std::vector<std::filesystem::path> files;
        std::function<void(int)> done;
        bool urgent = false;
    };

    void writeLines(const std::string& lines);
    void runSyncs();

    std::filesystem::path path_;
    files::SyncCall sync_;
    // Whether a batch of many files is synced with the file system at once
    // (not when a sync call was given: it sees every file).
    bool syncWholeFileSystem_ = true;
    bool existed_ = false;
    std::vector<Record> recovered_;

    mutable std::mutex mutex_;
    std::shared_ptr<files::UniqueFd> file_;
    std::size_t appended_ = 0;

    std::mutex syncMutex_;
    std::condition_variable syncWanted_;
    std::vector<Sync> syncs_;
    bool stopping_ = false;
    std::thread syncing_;
};

}  // namespace orvel::platform::file_provider::fuse
