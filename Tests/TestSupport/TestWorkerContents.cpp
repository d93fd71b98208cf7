/*
 * Bytes enter through an intake, which hashes them as they pass and spills them to a staged file
 * when they grow, then keep() files the result under its digest. In a folder, a digest kept as not
 * carried waits in unsynced_ for sync(), while a carried one waits in unwritten_ and then
 * carriedUnsynced_ for syncCarried(); both paths end in durable_. One helper thread stocks empty
 * staged files and another writes and flushes carried contents. They share these sets with the
 * callers under mutex_, which is let go around most slow file work.
 */
#include "TestSupport/TestWorkerContents.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "Platform/Encoding/EncodingError.hpp"
#include "Platform/Files/DurableFolders.hpp"
#include "TestSupport/TestWorkerWrites.hpp"

namespace orvel::sync_model::testing {

namespace {

namespace fs = std::filesystem;

// Reads errno as it stands, so it must come right after the call that failed.
[[noreturn]] void failed(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The caller owns the descriptor. The store keeps two of them for its lifetime, so later opens,
// renames and unlinks name files relative to the folder.
int openFolder(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) failed("cannot open " + path.string());
    return fd;
}

constexpr std::string_view marker = OrvelFileBytes::binaryPrefix;

}  // namespace

// ---- Intake ----

TestWorkerContents::Intake::Intake(TestWorkerContents& store) : store_(&store) {}

// The source is left with no store and no descriptor, so its destructor neither closes nor unlinks
// the staged file that now belongs to this intake.
TestWorkerContents::Intake::Intake(Intake&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      stagedName_(std::move(other.stagedName_)),
      buffer_(std::move(other.buffer_)),
      digest_(std::move(other.digest_)),
      markerSeen_(std::move(other.markerSeen_)),
      marked_(other.marked_),
      payload_(other.payload_),
      payloadDigest_(std::move(other.payloadDigest_)),
      payloadPiece_(std::move(other.payloadPiece_)),
      size_(other.size_),
      finished_(other.finished_),
      synced_(other.synced_),
      content_(std::move(other.content_)) {}

// Drops this intake's own staged file before taking over the other's; the self-assignment test
// keeps that discard from destroying the very content being assigned.
TestWorkerContents::Intake& TestWorkerContents::Intake::operator=(Intake&& other) noexcept {
    if (this != &other) {
        discard();
        store_ = std::exchange(other.store_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
        stagedName_ = std::move(other.stagedName_);
        buffer_ = std::move(other.buffer_);
        digest_ = std::move(other.digest_);
        markerSeen_ = std::move(other.markerSeen_);
        marked_ = other.marked_;
        payload_ = other.payload_;
        payloadDigest_ = std::move(other.payloadDigest_);
        payloadPiece_ = std::move(other.payloadPiece_);
        size_ = other.size_;
        finished_ = other.finished_;
        synced_ = other.synced_;
        content_ = std::move(other.content_);
    }
    return *this;
}

TestWorkerContents::Intake::~Intake() { discard(); }

// Closes and unlinks the staged file if one is still owned. With fd_ at -1 and store_ null a
// second call does nothing, which is how keep() disarms the destructor once it has taken the
// content. It reads the store's stagingFd_, so the store must outlive an intake that still owns a
// file.
void TestWorkerContents::Intake::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        if (store_ != nullptr && store_->stagingFd_ >= 0) ::unlinkat(store_->stagingFd_, stagedName_.c_str(), 0);
    }
    store_ = nullptr;
}

// Feeds two digests at once: one over the raw bytes, which names the content, and one over the
// decoded payload while the text can still be a marker text. Pieces may be cut anywhere, even
// inside the marker.
void TestWorkerContents::Intake::write(platform::crypto::ByteView bytes) {
    if (store_ == nullptr || finished_) throw std::logic_error("a content intake written after it was finished");
    digest_.update(bytes);
    size_ += static_cast<std::int64_t>(bytes.size());
    // A text that begins with the binary marker reports the digest of its
    // payload: the marker is watched for, and the payload decoded, as the
    // bytes pass.
    platform::crypto::ByteView rest = bytes;
    if (marked_ && markerSeen_.size() < marker.size()) {
        // Takes only what the marker still lacks. If the first piece holds 3 bytes, the next gives
        // up at most marker.size() - 3 of its own to the comparison, and the remainder is payload.
        const std::size_t wanted = std::min(rest.size(), marker.size() - markerSeen_.size());
        markerSeen_.append(reinterpret_cast<const char*>(rest.data()), wanted);
        rest = rest.subspan(wanted);
        // Compares just the part seen so far, so a mismatch ends the payload decoding at the first
        // differing piece.
        if (marker.substr(0, markerSeen_.size()) != markerSeen_) marked_ = false;
    }
    if (marked_ && markerSeen_.size() == marker.size() && !rest.empty()) {
        try {
            // Cleared for each piece: the payload digest must take in only what this call decodes.
            payloadPiece_.clear();
            payload_.decode(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), payloadPiece_);
            payloadDigest_.update(payloadPiece_);
        } catch (const platform::encoding::EncodingError&) {
            // Bytes that do not decode make this an ordinary content, whose contentId will be its
            // plain digest; what payloadDigest_ gathered is then ignored.
            marked_ = false;
        }
    }
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (store_->inFolder() && buffer_.size() >= pieceBytes) flush();
}

// Hands the whole buffer to the staged file. With no folder it does nothing, and the buffer goes
// on growing until it holds the entire content.
void TestWorkerContents::Intake::flush() {
    if (!store_->inFolder()) return;
    // Staged before the test for an empty buffer, so that even an empty content gets a file that
    // keep() can rename.
    if (fd_ < 0) {
        Staged staged = store_->takeStaged();
        fd_ = staged.fd;
        stagedName_ = std::move(staged.name);
    }
    if (buffer_.empty()) return;
    writeAll(fd_, buffer_, "cannot write a staged content");
    buffer_.clear();
}

// May be called again: syncData() and keep() both do, and later calls return the stored result
// without finalizing the digests twice. A content of 65536 bytes stays in the buffer, while one of
// 65537 is flushed to a staged file when the store is in a folder.
const StoredContent& TestWorkerContents::Intake::finish() {
    if (finished_) return content_;
    if (store_ == nullptr) throw std::logic_error("a content intake finished after it was kept");
    // A small content stays in memory: it may never need a file of its own
    // before its change is answered.
    if (fd_ >= 0 || size_ > carriedBytes) flush();
    finished_ = true;
    content_.digest = digest_.finalize().hex();
    content_.size = size_;
    // A text shorter than the marker can end with marked_ still true, so the full length is
    // required as well.
    bool payload = marked_ && markerSeen_.size() == marker.size();
    if (payload) {
        try {
            // The end of the payload can also be invalid; contentId then falls back to the plain
            // digest.
            payload_.finish();
        } catch (const platform::encoding::EncodingError&) {
            payload = false;
        }
    }
    content_.contentId = payload ? payloadDigest_.finalize().hex() : content_.digest;
    return content_;
}

// Gives even a small content a staged file, after which carried() returns nothing. Only the bytes
// are flushed here: the name does not exist until keep() renames the file. In memory there is no
// descriptor, hence nothing to sync.
void TestWorkerContents::Intake::syncData() {
    finish();
    flush();
    if (fd_ >= 0 && !synced_) {
        if (::fsync(fd_) != 0) failed("cannot sync a staged content");
        synced_ = true;
    }
}

std::optional<std::string_view> TestWorkerContents::Intake::carried() const {
    // Every byte of a small content is still in the buffer.
    if (!finished_ || size_ > carriedBytes || fd_ >= 0) return std::nullopt;
    // A view into the intake's own buffer: it must be used before keep() moves that buffer away or
    // the intake is destroyed.
    return std::string_view(buffer_);
}

// ---- The store ----

TestWorkerContents::TestWorkerContents() : pid_(::getpid()) {}

// Staging is emptied and contents/ listed before either helper starts, since the preparer at once
// creates files in staging/, which the clean-up would otherwise remove.
TestWorkerContents::TestWorkerContents(fs::path folder) : folder_(std::move(folder)), pid_(::getpid()) {
    platform::files::makeDurableFolders(folder_, "contents");
    platform::files::makeDurableFolders(folder_, "staging");
    contentsFd_ = openFolder(folder_ / "contents");
    stagingFd_ = openFolder(folder_ / "staging");
    // What a killed worker was receiving was never kept.
    const int listing = ::dup(stagingFd_);
    // The stream owns the duplicate and closedir() closes it, so stagingFd_ itself stays open.
    if (DIR* staged = listing >= 0 ? ::fdopendir(listing) : nullptr) {
        while (const dirent* entry = ::readdir(staged)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") ::unlinkat(stagingFd_, entry->d_name, 0);
        }
        ::closedir(staged);
    }
    const int names = ::dup(contentsFd_);
    DIR* contents = names >= 0 ? ::fdopendir(names) : nullptr;
    // Unlike the staging clean-up, this listing may not fail quietly: keep() consults named_ to
    // decide whether a content is already in the folder.
    if (contents == nullptr) failed("cannot list " + (folder_ / "contents").string());
    while (const dirent* entry = ::readdir(contents)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") named_.emplace(name);
    }
    ::closedir(contents);
    // The threads start last because they use the descriptors and, in the writer's case,
    // backgroundFlush_.
    preparer_ = std::thread([this] { prepareStagedFiles(); });
    backgroundFlush_ = std::make_unique<TestWorkerFlush>(backgroundFlushes - 1);
    writer_ = std::thread([this] { writeInBackground(); });
}

// Tops prepared_ up to preparedFiles and sleeps until woken. This thread alone adds to the list,
// so letting go of the lock while a file is made cannot push it past the limit.
void TestWorkerContents::prepareStagedFiles() {
    std::unique_lock lock(mutex_);
    for (;;) {
        preparing_.wait(lock, [&] { return stopping_ || prepared_.size() < preparedFiles; });
        if (stopping_) return;
        // stageFile() takes mutex_ itself, so holding it here would deadlock.
        lock.unlock();
        std::optional<Staged> made;
        try {
            made = stageFile();
        } catch (const std::system_error&) {
            // Left to receive(), which says why.
        }
        lock.lock();
        if (!made) {
            // Waits up to a second before trying again, so a full or failing disk does not make
            // this loop spin; stopping_ cuts the wait short.
            preparing_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
            continue;
        }
        prepared_.push_back(std::move(*made));
    }
}

// Names are the process id and a counter: process 812 with staged_ at 6 makes "812-7.part". The
// lock covers the counter alone, and O_EXCL refuses a name that already exists.
TestWorkerContents::Staged TestWorkerContents::stageFile() {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        name = std::to_string(pid_) + "-" + std::to_string(++staged_) + ".part";
    }
    const int fd = ::openat(stagingFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) failed("cannot stage a content in " + (folder_ / "staging").string());
    return Staged{fd, std::move(name)};
}

// Stops and joins both helpers before touching what they share, then writes the waiting files
// while the descriptors are still open. A store in memory has no threads and skips that part.
TestWorkerContents::~TestWorkerContents() {
    if (preparer_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so that a helper between testing its condition and going to
            // sleep cannot miss the wake-up.
            stopping_ = true;
        }
        preparing_.notify_all();
        unwrittenWaiting_.notify_all();
        preparer_.join();
        writer_.join();
        // What waits for its file is written, unflushed, as a killed
        // worker's page cache would hold it: its records still carry it.
        try {
            writeUnwritten();
        } catch (const std::system_error&) {
        }
    }
    for (const Staged& staged : prepared_) {
        ::close(staged.fd);
        ::unlinkat(stagingFd_, staged.name.c_str(), 0);
    }
    // Closed without a flush: a caller that needs these contents durable must have called sync()
    // before.
    for (const auto& [digest, fd] : unsynced_) {
        if (fd >= 0) ::close(fd);
    }
    if (contentsFd_ >= 0) ::close(contentsFd_);
    if (stagingFd_ >= 0) ::close(stagingFd_);
}

fs::path TestWorkerContents::contentPath(const std::string& digest) const { return folder_ / "contents" / digest; }

TestWorkerContents::Intake TestWorkerContents::receive() { return Intake(*this); }

// Taking a ready file does not wake the preparer; keep() does that later, once its own rename is
// over. Only when none is ready is it woken here, while the caller makes its own file.
TestWorkerContents::Staged TestWorkerContents::takeStaged() {
    std::optional<Staged> staged;
    {
        std::lock_guard lock(mutex_);
        if (!prepared_.empty()) {
            staged = std::move(prepared_.back());
            prepared_.pop_back();
        }
    }
    if (!staged) {
        preparing_.notify_one();
        staged = stageFile();
    }
    return std::move(*staged);
}

// Sorts a finished content into one of four cases: held in memory, already held by the folder,
// small and carried (its file postponed), or renamed from staging/ into contents/. Each success
// path takes the descriptor from the intake or discards it, so that the intake's destructor has
// nothing left to undo.
void TestWorkerContents::keep(Intake&& intake, bool carried) {
    // Also refuses an intake already kept or moved from, whose store_ is null.
    if (intake.store_ != this) throw std::logic_error("a content intake kept by another store");
    const StoredContent content = intake.finish();
    if (!inFolder()) {
        std::lock_guard lock(mutex_);
        if (!memory_.contains(content.digest)) {
            memory_.emplace(content.digest, std::make_shared<const std::string>(std::move(intake.buffer_)));
        }
        intake.store_ = nullptr;
        return;
    }
    // A content its record does not carry is written to its file now,
    // before the store's lock is taken.
    if (!carried) intake.flush();
    std::lock_guard lock(mutex_);
    if (unwritten_.contains(content.digest)) {
        // Held already, its file still to be written.
        intake.discard();
        return;
    }
    struct stat existing {};
    // A named file of another length fails this test and is replaced by the rename below.
    if (named_.contains(content.digest) && ::fstatat(contentsFd_, content.digest.c_str(), &existing, 0) == 0 &&
        existing.st_size == content.size) {
        // Held already (a content is written whole before it is named). One
        // this store did not make durable itself may be what a worker killed
        // before answering left in the page cache: it is flushed with the
        // change that keeps it now.
        intake.discard();
        preparing_.notify_one();
        if (durable_.contains(content.digest) || unsynced_.contains(content.digest) ||
            carriedUnsynced_.contains(content.digest)) {
            // Durable, or already listed for one of the two flushes: no second entry is needed.
            return;
        }
        if (carried) {
            carriedUnsynced_.insert(content.digest);
            return;
        }
        // Read-only is enough, as the descriptor serves only for fsync().
        const int fd = ::openat(contentsFd_, content.digest.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) failed("cannot open the content " + content.digest);
        unsynced_.emplace(content.digest, fd);
        namesUnsynced_ = true;
        return;
    }
    if (intake.fd_ < 0) {
        // Carried, and small enough to have no file yet: it is written later,
        // unless too much already waits for its file.
        if (unwrittenBytes_ + intake.buffer_.size() <= unwrittenLimit) {
            // Counted before the buffer is moved away, when its size is still known.
            unwrittenBytes_ += intake.buffer_.size();
            unwritten_.emplace(content.digest, std::make_shared<const std::string>(std::move(intake.buffer_)));
            intake.store_ = nullptr;
            // Four contents of 64 KiB reach the 256 KiB threshold and wake the writer; below it
            // they stay in memory until syncCarried(), writeUnwritten() or the destructor writes
            // them.
            if (unwrittenBytes_ >= writeBatchBytes) unwrittenWaiting_.notify_one();
            return;
        }
        intake.flush();
    }
    // Absent, or the unsynced name of a worker killed before it kept it:
    // replaced by the whole bytes.
    if (::renameat(stagingFd_, intake.stagedName_.c_str(), contentsFd_, content.digest.c_str()) != 0) {
        failed("cannot keep a content in " + (folder_ / "contents").string());
    }
    named_.insert(content.digest);
    // The name now stands for a new file not yet flushed, so an earlier durable mark no longer
    // holds.
    durable_.erase(content.digest);
    // Taken from the intake, whose discard() would otherwise close the descriptor and unlink the
    // staged name.
    int fd = std::exchange(intake.fd_, -1);
    if (carried) {
        // Its record makes it durable; syncCarried() flushes it later.
        ::close(fd);
        carriedUnsynced_.insert(content.digest);
        intake.store_ = nullptr;
        preparing_.notify_one();
        return;
    }
    namesUnsynced_ = true;
    if (intake.synced_) {
        // Its bytes are flushed: only its name is left.
        ::close(fd);
        fd = -1;
    }
    // An entry for this digest may remain from a file the rename has just replaced. Its descriptor
    // refers to the old file, so it is closed and the new one put in its place.
    if (auto [at, made] = unsynced_.emplace(content.digest, fd); !made) {
        if (at->second >= 0) ::close(at->second);
        at->second = fd;
    }
    intake.store_ = nullptr;
    // The next staged file is made while this content's change is flushed,
    // not beside its rename.
    preparing_.notify_one();
}

StoredContent TestWorkerContents::keep(std::string_view bytes) {
    Intake intake = receive();
    intake.write(bytes);
    const StoredContent content = intake.finish();
    keep(std::move(intake));
    return content;
}

// A failed flush throws before flushed(), so the contents stay listed as due.
void TestWorkerContents::sync() {
    const std::vector<FlushStep> steps = flushesDue();
    for (const FlushStep& step : steps) {
        if (::fsync(step.fd) != 0) failed("cannot flush " + step.what);
    }
    flushed();
}

// Lists the open contents first and the folder last, so that run in order no name is flushed ahead
// of its bytes. An entry with -1 adds no step of its own: one open content and one already synced
// give two steps, the content and the folder.
std::vector<FlushStep> TestWorkerContents::flushesDue() const {
    std::vector<FlushStep> steps;
    if (!inFolder() || !namesUnsynced_) return steps;
    std::lock_guard lock(mutex_);
    for (const auto& [digest, fd] : unsynced_) {
        if (fd >= 0) steps.push_back(FlushStep{fd, false, "the content " + digest});
    }
    // Looked at again under the lock, as flushed() may have run since the first test.
    if (namesUnsynced_) steps.push_back(FlushStep{contentsFd_, false, (folder_ / "contents").string()});
    return steps;
}

// Closes the descriptors that flushesDue() lent out, so it must wait until those flushes have
// ended and succeeded.
void TestWorkerContents::flushed() {
    if (!namesUnsynced_) return;
    std::lock_guard lock(mutex_);
    for (const auto& [digest, fd] : unsynced_) {
        if (fd >= 0) ::close(fd);
        durable_.insert(digest);
    }
    unsynced_.clear();
    namesUnsynced_ = false;
}

// Works from a copy of the digests, so contents kept while the flushes run are left for the next
// call. The folder is flushed after the last batch, and only then are the digests marked durable.
void TestWorkerContents::syncCarried(const std::function<void(const std::vector<FlushStep>&)>& run) {
    if (!inFolder()) return;
    writeUnwritten();
    std::vector<std::string> digests;
    {
        std::lock_guard lock(mutex_);
        digests.assign(carriedUnsynced_.begin(), carriedUnsynced_.end());
    }
    if (digests.empty()) return;
    // In batches, so that the files open at once stay few. Each batch's
    // writing is started first, so that the file system carries many in one
    // commit of its journal.
    constexpr std::size_t batch = 256;
    // 600 digests go in batches of 256, 256 and 88.
    for (std::size_t first = 0; first < digests.size(); first += batch) {
        std::vector<FlushStep> steps;
        const auto closeAll = [&] {
            for (const FlushStep& step : steps) ::close(step.fd);
        };
        try {
            for (std::size_t i = first; i < std::min(digests.size(), first + batch); ++i) {
                const int fd = ::openat(contentsFd_, digests[i].c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) failed("cannot open the content " + digests[i]);
                steps.push_back(FlushStep{fd, false, "the content " + digests[i]});
                ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            }
            // The descriptors are closed right after this returns, so `run` must have finished
            // with them by then.
            run(steps);
        } catch (...) {
            closeAll();
            throw;
        }
        closeAll();
    }
    run({FlushStep{contentsFd_, false, (folder_ / "contents").string()}});
    std::lock_guard lock(mutex_);
    // Reached only when every flush succeeded; after a throw all the digests stay listed, even
    // those of finished batches. Until this point a second syncCarried() running beside this one
    // still sees them and flushes them itself.
    for (const std::string& digest : digests) {
        carriedUnsynced_.erase(digest);
        durable_.insert(digest);
    }
}

std::size_t TestWorkerContents::carriedUnsynced() const {
    std::lock_guard lock(mutex_);
    return carriedUnsynced_.size() + unwritten_.size();
}

// The shared pointer keeps the bytes alive after the lock is gone, even if the writer drops the
// entry meanwhile.
std::shared_ptr<const std::string> TestWorkerContents::unwritten(const std::string& digest) const {
    std::lock_guard lock(mutex_);
    const auto found = unwritten_.find(digest);
    return found == unwritten_.end() ? nullptr : found->second;
}

// The bytes go to a staged file first, so a reader never opens a half-written content under its
// digest. Nothing is flushed here.
void TestWorkerContents::writeFile(const std::string& digest, std::string_view bytes) {
    Staged staged = takeStaged();
    try {
        writeAll(staged.fd, bytes, "cannot write a staged content");
        if (::renameat(stagingFd_, staged.name.c_str(), contentsFd_, digest.c_str()) != 0) {
            failed("cannot keep a content in " + (folder_ / "contents").string());
        }
        std::lock_guard lock(mutex_);
        named_.insert(digest);
    } catch (...) {
        ::close(staged.fd);
        ::unlinkat(stagingFd_, staged.name.c_str(), 0);
        throw;
    }
    ::close(staged.fd);
}

void TestWorkerContents::writeUnwritten() {
    if (!inFolder()) return;
    // Taken before mutex_ and held throughout, so the writer thread and a caller of syncCarried()
    // do not write the same entries twice.
    std::lock_guard turn(writing_);
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> due;
    {
        std::lock_guard lock(mutex_);
        due.assign(unwritten_.begin(), unwritten_.end());
    }
    for (const auto& [digest, bytes] : due) {
        // The file is named before its entry leaves unwritten_, so a reader that no longer finds
        // the bytes in memory finds the file. If this throws, the entries already done have moved
        // on and the others stay in memory.
        writeFile(digest, *bytes);
        // Named whole: from now on it is read from its file, and flushed by
        // the next syncCarried().
        std::lock_guard lock(mutex_);
        // Both sets change under one lock, so carriedUnsynced() does not miss a content on its way
        // from one to the other.
        if (unwritten_.erase(digest) > 0) unwrittenBytes_ -= bytes->size();
        carriedUnsynced_.insert(digest);
    }
}

void TestWorkerContents::writeInBackground() {
    std::unique_lock lock(mutex_);
    for (;;) {
        unwrittenWaiting_.wait(lock, [&] { return stopping_ || unwrittenBytes_ >= writeBatchBytes; });
        if (stopping_) return;
        // syncCarried() locks mutex_ itself, and callers can go on keeping contents while the
        // files are written.
        lock.unlock();
        bool wrote = true;
        try {
            // Written and flushed here, side by side, so that a fold finds
            // little left to flush while the changes wait for it.
            syncCarried([&](const std::vector<FlushStep>& steps) { backgroundFlush_->run(steps); });
        } catch (const std::system_error&) {
            // Left in memory, for the next try or for syncCarried(), which says why.
            wrote = false;
        }
        lock.lock();
        // The threshold may still be exceeded after a failure, and without this pause the loop
        // would retry at once.
        if (!wrote) unwrittenWaiting_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    }
}

void TestWorkerContents::restore(const StoredContent& content, std::string_view bytes) {
    // The size is compared first, which spares hashing bytes of the wrong length.
    if (static_cast<std::int64_t>(bytes.size()) != content.size ||
        platform::crypto::Sha256::hex(bytes) != content.digest) {
        throw std::invalid_argument("a record carries bytes that are not those of the content " + content.digest);
    }
    if (!inFolder()) {
        keep(bytes);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Contents this store already tracks need no rereading, which for the others means hashing
        // the whole file.
        if (durable_.contains(content.digest) || carriedUnsynced_.contains(content.digest) ||
            unwritten_.contains(content.digest)) {
            return;
        }
    }
    // Held whole already: only perhaps not yet on the disk.
    if (holds(content)) {
        // holds() compares only the size, and a torn file can have the right length with wrong
        // bytes, so the file is read back and hashed. A failed read leaves the digest of a part,
        // which does not match, and the content is written again.
        platform::crypto::Sha256 found;
        try {
            read(content, [&](std::string_view piece) { found.update(platform::crypto::bytesOf(piece)); });
        } catch (const std::exception&) {
        }
        if (found.finalize().hex() == content.digest) {
            std::lock_guard lock(mutex_);
            carriedUnsynced_.insert(content.digest);
            return;
        }
    }
    // Missing, short or not these bytes: written again whole, then named.
    Intake intake = receive();
    intake.write(bytes);
    // Bytes are flushed before the rename gives them their name, so a crash between the two cannot
    // leave the digest naming unwritten data. It also stages the file while mutex_ is free, since
    // takeStaged() locks it.
    intake.syncData();
    std::lock_guard lock(mutex_);
    if (::renameat(stagingFd_, intake.stagedName_.c_str(), contentsFd_, content.digest.c_str()) != 0) {
        failed("cannot restore a content in " + (folder_ / "contents").string());
    }
    named_.insert(content.digest);
    ::close(std::exchange(intake.fd_, -1));
    intake.store_ = nullptr;
    // The rename is durable only once the folder is flushed, so durable_ is updated after this.
    if (::fsync(contentsFd_) != 0) failed("cannot sync " + (folder_ / "contents").string());
    durable_.insert(content.digest);
    preparing_.notify_one();
}

// Checks presence and length, not the bytes themselves. Memory is asked before the folder,
// matching the order in which writeUnwritten() moves a content.
bool TestWorkerContents::holds(const StoredContent& content) const {
    if (!inFolder()) {
        std::lock_guard lock(mutex_);
        const auto found = memory_.find(content.digest);
        return found != memory_.end() && static_cast<std::int64_t>(found->second->size()) == content.size;
    }
    if (const auto bytes = unwritten(content.digest)) return static_cast<std::int64_t>(bytes->size()) == content.size;
    struct stat existing {};
    return ::fstatat(contentsFd_, content.digest.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode) &&
           existing.st_size == content.size;
}

// Calls `piece` without holding mutex_. From a file, the length is known only at the end, so
// pieces may already have been delivered when this throws: a caller must not rely on them until it
// returns. An empty content gives no piece at all.
void TestWorkerContents::read(const StoredContent& content,
                              const std::function<void(std::string_view)>& piece) const {
    // In memory, or in a folder but not written to its file yet.
    std::shared_ptr<const std::string> bytes;
    if (!inFolder()) {
        std::lock_guard lock(mutex_);
        const auto found = memory_.find(content.digest);
        if (found != memory_.end()) bytes = found->second;
    } else {
        bytes = unwritten(content.digest);
    }
    if (!inFolder() || bytes) {
        if (!bytes || static_cast<std::int64_t>(bytes->size()) != content.size) {
            throw std::runtime_error("the content " + content.digest + " is not held");
        }
        // A content of 400 KiB arrives as pieces of 192, 192 and 16 KiB.
        for (std::size_t at = 0; at < bytes->size(); at += pieceBytes) {
            piece(std::string_view(*bytes).substr(at, pieceBytes));
        }
        return;
    }
    const int fd = ::openat(contentsFd_, content.digest.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("the content " + content.digest + " is not held: " + std::strerror(errno));
    std::string buffer(pieceBytes, '\0');
    std::int64_t total = 0;
    try {
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            // A signal interrupted the read before any byte came: it is simply tried again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failed("cannot read the content " + content.digest);
            if (got == 0) break;
            total += got;
            // A file longer than recorded is given up here, before the excess piece is passed on,
            // and the size test after the loop throws.
            if (total > content.size) break;
            piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (total != content.size) {
        throw std::runtime_error("the content " + content.digest + " holds " + std::to_string(total) +
                                 " bytes, not " + std::to_string(content.size));
    }
}

std::string TestWorkerContents::bytes(const StoredContent& content) const {
    std::string out;
    // A negative size is taken as 0, as the conversion to an unsigned type would ask for an
    // enormous reservation.
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(content.size, 0)));
    read(content, [&](std::string_view piece) { out.append(piece); });
    return out;
}

}  // namespace orvel::sync_model::testing
