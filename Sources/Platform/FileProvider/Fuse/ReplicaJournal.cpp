#include "Platform/FileProvider/Fuse/ReplicaJournal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::platform::file_provider::fuse {

namespace {

std::string journalErrnoText(int error) { return std::strerror(error); }

int dataSync(int fd) { return ::fdatasync(fd); }

// From this many content files in one batch on, the whole file system is
// synced at once.
constexpr std::size_t manyFiles = 8;
// How long a sync nobody waits for waits for others to join it.
constexpr std::chrono::milliseconds joiningWait{25};

bool writeAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Syncs one content file: 0, or the errno. A file already gone needs none.
int syncFile(const std::filesystem::path& path, const files::SyncCall& sync) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return errno == ENOENT ? 0 : errno;
    return sync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

ReplicaJournalError::ReplicaJournalError(Code code, std::string detail)
    : std::runtime_error(std::string(codeText(code)) + (detail.empty() ? "" : ": " + detail)), code_(code) {}

std::string_view ReplicaJournalError::codeText(Code code) noexcept {
    switch (code) {
        case Code::unreadable: return "the drive's journal cannot be read";
        case Code::notWritten: return "the drive's journal cannot be written";
    }
    return "unknown";
}

ReplicaJournal::ReplicaJournal(std::filesystem::path path, files::SyncCall sync)
    : path_(std::move(path)), sync_(sync ? std::move(sync) : files::SyncCall(dataSync)), syncWholeFileSystem_(!sync) {
    std::error_code ignored;
    const bool made = !std::filesystem::exists(std::filesystem::symlink_status(path_, ignored));
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw ReplicaJournalError(ReplicaJournalError::Code::unreadable, path_.string() + ": " + journalErrnoText(errno));
    }
    file_ = std::make_shared<files::UniqueFd>(fd);
    ::fchmod(fd, 0600);
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw ReplicaJournalError(ReplicaJournalError::Code::unreadable, path_.string() + ": " + journalErrnoText(errno));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // Complete lines up to the first that is torn or unreadable; the rest
    // goes, so that what is appended later follows a whole record.
    std::size_t kept = 0;
    while (kept < text.size()) {
        const auto end = text.find('\n', kept);
        if (end == std::string::npos) break;
        try {
            auto record = json::parseStrict(std::string_view(text).substr(kept, end - kept));
            if (!record.is_object()) break;
            recovered_.push_back(std::move(record));
        } catch (const json::JsonError&) {
            break;
        }
        kept = end + 1;
    }
    existed_ = !recovered_.empty();
    if (made) {
        // The journal's name outlives a power loss once its folder is synced.
        (void)files::syncFolder(path_.parent_path(), sync_);
    }
    if (kept < text.size() && ::ftruncate(fd, static_cast<off_t>(kept)) != 0) {
        throw ReplicaJournalError(ReplicaJournalError::Code::unreadable, path_.string() + ": " + journalErrnoText(errno));
    }
    syncing_ = std::thread([this] { runSyncs(); });
}

ReplicaJournal::~ReplicaJournal() {
    {
        std::lock_guard lock(syncMutex_);
        stopping_ = true;
    }
    syncWanted_.notify_all();
    syncing_.join();
}

std::vector<ReplicaJournal::Record> ReplicaJournal::takeRecovered() { return std::exchange(recovered_, {}); }

void ReplicaJournal::writeLines(const std::string& lines) {
    std::lock_guard lock(mutex_);
    const int fd = file_->get();
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        throw ReplicaJournalError(ReplicaJournalError::Code::notWritten, path_.string() + ": " + journalErrnoText(errno));
    }
    if (!writeAll(fd, lines.data(), lines.size())) {
        const int error = errno;
        // What went in of these lines goes again: a torn line before the
        // records appended later would end the journal there at the next
        // start, and take them with it.
        if (::ftruncate(fd, before.st_size) != 0) {
            throw ReplicaJournalError(ReplicaJournalError::Code::notWritten,
                                      path_.string() + ": " + journalErrnoText(error) +
                                          "; the part written could not be cut off: " + journalErrnoText(errno));
        }
        throw ReplicaJournalError(ReplicaJournalError::Code::notWritten, path_.string() + ": " + journalErrnoText(error));
    }
}

void ReplicaJournal::append(const Record& record) {
    std::string line = record.dump();
    line.push_back('\n');
    writeLines(line);
    std::lock_guard lock(mutex_);
    ++appended_;
}

void ReplicaJournal::append(const std::vector<Record>& records) {
    if (records.empty()) return;
    std::string lines;
    for (const auto& record : records) {
        lines += record.dump();
        lines.push_back('\n');
    }
    writeLines(lines);
    std::lock_guard lock(mutex_);
    appended_ += records.size();
}

std::size_t ReplicaJournal::appended() const {
    std::lock_guard lock(mutex_);
    return appended_;
}

void ReplicaJournal::compact(const std::vector<Record>& records) {
    std::string lines;
    for (const auto& record : records) {
        lines += record.dump();
        lines.push_back('\n');
    }
    const auto aside = std::filesystem::path(path_.string() + ".new");
    std::lock_guard lock(mutex_);
    ::unlink(aside.c_str());
    files::UniqueFd fd(::open(aside.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    const auto fail = [&](int error) {
        ::unlink(aside.c_str());
        throw ReplicaJournalError(ReplicaJournalError::Code::notWritten, aside.string() + ": " + journalErrnoText(error));
    };
    if (!fd.valid()) fail(errno);
    if (!writeAll(fd.get(), lines.data(), lines.size()) || sync_(fd.get()) != 0) fail(errno);
    if (::rename(aside.c_str(), path_.c_str()) != 0) fail(errno);
    // The new name is durable once the folder is.
    (void)files::syncFolder(path_.parent_path(), sync_);
    file_ = std::make_shared<files::UniqueFd>(fd.release());
    appended_ = 0;
}

void ReplicaJournal::syncThen(std::vector<std::filesystem::path> files, std::function<void(int)> done) {
    {
        std::lock_guard lock(syncMutex_);
        syncs_.push_back(Sync{std::move(files), std::move(done), false});
    }
    syncWanted_.notify_one();
}

int ReplicaJournal::syncNow(std::vector<std::filesystem::path> files) {
    auto result = std::make_shared<std::promise<int>>();
    auto answered = result->get_future();
    {
        std::lock_guard lock(syncMutex_);
        syncs_.push_back(Sync{std::move(files), [result](int error) { result->set_value(error); }, true});
    }
    syncWanted_.notify_one();
    return answered.get();
}

void ReplicaJournal::runSyncs() {
    for (;;) {
        std::vector<Sync> batch;
        {
            std::unique_lock lock(syncMutex_);
            syncWanted_.wait(lock, [&] { return stopping_ || !syncs_.empty(); });
            if (syncs_.empty()) return;
            // Others may join a sync nobody waits for, until one comes that
            // somebody waits for.
            const auto urgent = [&] {
                return stopping_ ||
                       std::any_of(syncs_.begin(), syncs_.end(), [](const Sync& sync) { return sync.urgent; });
            };
            if (!urgent()) syncWanted_.wait_for(lock, joiningWait, urgent);
            batch.swap(syncs_);
        }
        std::shared_ptr<files::UniqueFd> journal;
        {
            std::lock_guard lock(mutex_);
            journal = file_;
        }
        std::size_t count = 0;
        for (const auto& sync : batch) count += sync.files.size();
        std::vector<int> errors(batch.size(), 0);
        int journalError = 0;
        // Many files at once (a copy of a tree): one sync of the file
        // system holding the journal and the store makes them all durable,
        // where a sync each would cost a commit each.
        if (count < manyFiles || !syncWholeFileSystem_ || ::syncfs(journal->get()) != 0) {
            // Writing every file back first lets one commit of the file
            // system cover them all.
            for (const auto& sync : batch) {
                for (const auto& file : sync.files) {
                    files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
                    if (fd.valid()) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
                }
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                for (const auto& file : batch[i].files) {
                    if (const int error = syncFile(file, sync_); error != 0 && errors[i] == 0) errors[i] = error;
                }
            }
            journalError = sync_(journal->get()) == 0 ? 0 : errno;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i].done(errors[i] != 0 ? errors[i] : journalError);
        }
    }
}

}  // namespace orvel::platform::file_provider::fuse
