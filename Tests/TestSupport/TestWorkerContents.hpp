#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <condition_variable>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64Stream.hpp"
#include "TestSupport/TestWorkerFlush.hpp"

namespace orvel::sync_model::testing {

// One content the test worker keeps: the SHA-256 of its bytes, which names
// it in the store; the content identifier the worker reports for it (the
// digest of its logical bytes, OrvelFileBytes: the payload of a binary
// marker text, else the bytes themselves); and its size.
struct StoredContent {
    std::string digest;
    std::string contentId;
    std::int64_t size = 0;
    bool operator==(const StoredContent&) const = default;
};

// The contents of the test worker's drive, every version of every file, by
// digest: in memory, or as files in a folder, "contents/<digest>", each
// written whole before it is named and never changed or removed after (but
// for one a crash left torn, which restore() writes again whole). A content
// arrives through an Intake (written in pieces, so that a large one is never
// held whole) and joins the store with keep(); sync() makes what was kept
// durable, and syncCarried() what was kept as carried by its record.
//
// A small content kept as carried is not written to a file by keep(): its
// record makes it durable, so its file is written later, and the content
// served from memory meanwhile. A helper thread writes the files once
// writeBatchBytes of them wait (a few hundred at a time, away from the
// changes that wait for their flushes) and flushes them, many at once, so
// that the next fold finds little left to flush; writeUnwritten() writes
// what is left, and syncCarried() does so first. What waits for its file is bounded
// (unwrittenLimit): past it, keep() writes the file itself.
// Thread-safe.
class TestWorkerContents {
public:
    // A content being received: its bytes in pieces, then finish().
    // Dropped before keep(), it leaves nothing behind.
    class Intake {
    public:
        Intake(Intake&&) noexcept;
        Intake& operator=(Intake&&) noexcept;
        ~Intake();

        void write(platform::crypto::ByteView bytes);
        void write(std::string_view bytes) { write(platform::crypto::bytesOf(bytes)); }
        // Ends the bytes; what they make. Writes after it throw.
        const StoredContent& finish();
        const StoredContent& content() const { return content_; }
        // Flushes the finished bytes to stable storage now, so that keep()
        // and sync() have only the name left to make durable: what a large
        // content does before the change that keeps it takes its turn.
        void syncData();
        // The finished bytes, when they are few enough to be carried in the
        // record of the change that keeps them (at most carriedBytes).
        std::optional<std::string_view> carried() const;

    private:
        friend class TestWorkerContents;
        explicit Intake(TestWorkerContents& store);
        // Writes the bytes held so far to the staged file, staging one first
        // when there is none yet (a store in a folder).
        void flush();
        void discard() noexcept;

        TestWorkerContents* store_ = nullptr;
        // The staged file (a store in a folder), made when the bytes first
        // outgrow the buffer, or when they must be written: a small content
        // kept as carried never has one.
        int fd_ = -1;
        std::string stagedName_;       // its name in staging/
        std::string buffer_;           // bytes not yet written (or all of them, in memory)
        platform::crypto::Sha256 digest_;
        // The logical bytes of a binary marker text, as they arrive.
        std::string markerSeen_;
        bool marked_ = true;  // still possibly a marker text
        platform::encoding::Base64StreamDecoder payload_;
        platform::crypto::Sha256 payloadDigest_;
        platform::crypto::Bytes payloadPiece_;
        std::int64_t size_ = 0;
        bool finished_ = false;
        bool synced_ = false;
        StoredContent content_;
    };

    // A content no larger than this can be made durable by the record of
    // the change that keeps it, which carries its bytes.
    static constexpr std::int64_t carriedBytes = 64 * 1024;

    // Nothing survives the object.
    TestWorkerContents();
    // In `folder`, made when missing; staged files a killed worker left
    // behind are removed.
    explicit TestWorkerContents(std::filesystem::path folder);
    ~TestWorkerContents();
    TestWorkerContents(const TestWorkerContents&) = delete;
    TestWorkerContents& operator=(const TestWorkerContents&) = delete;

    bool inFolder() const { return !folder_.empty(); }

    Intake receive();
    // Makes a finished intake's content one of the store's (a content the
    // store already holds is kept as it is). Not durable until sync(); or,
    // `carried` (the record of the change that keeps it carries its bytes,
    // so that the record's flush makes the change durable), its bytes and
    // name are left to syncCarried(), which must run before that record can
    // be dropped.
    void keep(Intake&& intake, bool carried = false);
    // receive, write, finish and keep in one.
    StoredContent keep(std::string_view bytes);
    // Flushes every content kept since the last call, and their names, to
    // stable storage. Throws std::system_error when it cannot.
    void sync();
    // The same in two halves, so that the flushes can run beside others: what
    // must be flushed (descriptors the store keeps open until flushed()), and
    // the note that it was.
    std::vector<FlushStep> flushesDue() const;
    void flushed();

    // Flushes every content kept as carried since the last call (or found
    // again by restore()), then the folder that names them: what must be
    // durable before the records carrying their bytes go. `run` runs each
    // batch of flushes. Throws std::system_error when it cannot.
    void syncCarried(const std::function<void(const std::vector<FlushStep>&)>& run);
    // The contents kept as carried and not yet flushed by syncCarried()
    // (written to their files or not).
    std::size_t carriedUnsynced() const;
    // Writes the file of every content kept as carried whose file is not
    // written yet (without flushing it: syncCarried() does). Throws
    // std::system_error when it cannot; what it could not write stays in
    // memory.
    void writeUnwritten();
    // How many bytes of contents kept as carried may wait in memory for
    // their files.
    static constexpr std::size_t unwrittenLimit = 16u << 20;
    // What a replayed record carries for `content`: a file that is missing or
    // does not hold these bytes (a worker killed before the page cache
    // reached the disk) is written again from them and flushed; one that
    // holds them is left to the next syncCarried(). Throws
    // std::invalid_argument when the bytes are not the content's.
    void restore(const StoredContent& content, std::string_view bytes);

    // Whether the store holds the content, whole.
    bool holds(const StoredContent& content) const;
    // The content's bytes in pieces, in order. Throws std::runtime_error when
    // the store does not hold it whole.
    void read(const StoredContent& content, const std::function<void(std::string_view)>& piece) const;
    std::string bytes(const StoredContent& content) const;

    // Pieces in which a folder's contents are written and read.
    static constexpr std::size_t pieceBytes = 192 * 1024;

private:
    struct Staged {
        int fd = -1;
        std::string name;
    };
    std::filesystem::path contentPath(const std::string& digest) const;
    Staged stageFile();
    // A staged file made ahead, or a new one.
    Staged takeStaged();
    void prepareStagedFiles();
    // The helper thread that writes the files of unwritten_.
    void writeInBackground();
    // Writes one content's file whole and names it; throws std::system_error.
    void writeFile(const std::string& digest, std::string_view bytes);
    // The bytes of a content kept as carried whose file is not written yet.
    std::shared_ptr<const std::string> unwritten(const std::string& digest) const;

    std::filesystem::path folder_;  // empty: in memory
    int contentsFd_ = -1;
    int stagingFd_ = -1;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const std::string>> memory_;
    // Contents kept but not flushed, and their open files (-1: only the name
    // is left to flush).
    std::map<std::string, int> unsynced_;
    // Contents this store has flushed, bytes and name: kept again, they need
    // no flush.
    std::set<std::string> durable_;
    // The names contents/ holds: those listed when the store opened, and
    // every one it made since (nothing else writes the folder), so that
    // keeping a content the folder does not hold asks the file system
    // nothing.
    std::set<std::string> named_;
    // Whether unsynced_ holds a content, and so a name is left to flush:
    // read without the lock, so that a change whose content its record
    // carries (nothing of it to flush) takes the lock only to keep it.
    std::atomic<bool> namesUnsynced_ = false;
    // Contents kept as carried (their records hold their bytes) whose bytes
    // and names are not yet flushed: only their digests, the files being
    // opened again to be flushed.
    std::set<std::string> carriedUnsynced_;
    // Contents kept as carried whose files are not written yet, with their
    // bytes (served from here meanwhile), and how many bytes they hold.
    std::map<std::string, std::shared_ptr<const std::string>> unwritten_;
    std::size_t unwrittenBytes_ = 0;
    // From this many bytes waiting, the helper writes their files.
    static constexpr std::size_t writeBatchBytes = 256 * 1024;
    std::mutex writing_;  // one writeUnwritten() at a time
    std::condition_variable unwrittenWaiting_;
    // The helper's flushes, this many at once.
    static constexpr std::size_t backgroundFlushes = 16;
    std::unique_ptr<TestWorkerFlush> backgroundFlush_;
    std::thread writer_;
    std::uint64_t staged_ = 0;
    const int pid_;  // in the names of staged files
    // Empty staged files made ahead by a helper thread, so that receiving a
    // content does not wait for the file system to allocate a file.
    std::vector<Staged> prepared_;
    std::condition_variable preparing_;
    bool stopping_ = false;
    std::thread preparer_;
    static constexpr std::size_t preparedFiles = 4;
};

}  // namespace orvel::sync_model::testing
