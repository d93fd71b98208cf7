/*
 * Keeps state on disk as a numbered snapshot plus an append-only journal of checksummed lines, and
 * rebuilds it from them. load() must come first: it picks the highest generation, feeds its lines
 * to the caller's sinks, clears what follows the last sound record and sets the offsets that
 * append() continues from. append() writes at journalBytes_ inside space that extend() has already
 * zeroed and synced, and sync() or the step from flushStep() makes the record durable. fold()
 * writes the next generation's snapshot and switches generation_, the offsets and the descriptor
 * over to it.
 */
#include "TestSupport/TestWorkerJournal.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Files/DurableFolders.hpp"
#include "TestSupport/TestWorkerWrites.hpp"

namespace orvel::sync_model::testing {

namespace {

namespace fs = std::filesystem;

// Sixteen hexadecimal digits keep the first 64 bits of the hash. append() and load() both rely on
// this width, so another value makes existing journals unreadable.
constexpr std::size_t checksumDigits = 16;
constexpr std::string_view snapshotEnd = "end ";

[[noreturn]] void failed(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string checksumOf(std::string_view record) {
    return platform::crypto::Sha256::hex(record).substr(0, checksumDigits);
}

// Accepts only the spelling std::to_string gives, so that each number has one file name:
// "journal-12" gives 12 and "journal-0" gives 0, while "journal-012", "journal-" and
// "snapshot-3.tmp" give nothing.
std::optional<std::uint64_t> generationIn(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    return value;
}

// Calls `line` for every line of the file (without its line feed) and
// returns the offset after the last whole one; a last line without a line
// feed is not passed. `line` returns false to stop there.
std::uint64_t eachLine(int fd, const std::function<bool(std::string_view, std::uint64_t)>& line) {
    std::string pending;
    std::vector<char> chunk(1 << 20);
    std::uint64_t offset = 0;  // of pending's first byte
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed("cannot read");
        if (got == 0) return offset;
        pending.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
            // A refused line is not counted: the offset returned is that of its first byte, which
            // load() takes as the place for the next record. The view points into `pending` and is
            // good only during the call.
            if (!line(std::string_view(pending).substr(start, newline - start), offset + start)) return offset + start;
        }
        // Keeps the unfinished line for the next read. After "ab\ncd" the line "ab" has been
        // passed, `pending` holds "cd" and `offset` is 3.
        pending.erase(0, start);
        offset += start;
    }
}

}  // namespace

TestWorkerJournal::TestWorkerJournal(fs::path folder, std::uint64_t foldBytes,
                                     const platform::files::SyncCall& folderSync)
    : folder_(std::move(folder)), foldBytes_(foldBytes) {
    // The records are synced into this folder; the folder itself must last
    // as well, or a power loss could take every record with it.
    if (!folder_.has_filename()) folder_ = folder_.parent_path();
    // A bare relative name such as "drive" has an empty parent path, so the current folder stands
    // in as its holder. A trailing slash was removed above, since "drive/" has no file name to
    // create.
    const fs::path holder = folder_.has_parent_path() ? folder_.parent_path() : fs::path(".");
    platform::files::makeDurableFolders(holder, folder_.filename(), folderSync);
    folderFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd_ < 0) failed("cannot open " + folder_.string());
}

TestWorkerJournal::~TestWorkerJournal() {
    if (journalFd_ >= 0) ::close(journalFd_);
    if (folderFd_ >= 0) ::close(folderFd_);
}

fs::path TestWorkerJournal::snapshotPath(std::uint64_t generation) const {
    return folder_ / ("snapshot-" + std::to_string(generation));
}

fs::path TestWorkerJournal::journalPath(std::uint64_t generation) const {
    return folder_ / ("journal-" + std::to_string(generation));
}

std::uint64_t TestWorkerJournal::load(const LineSink& snapshotLine, const RecordSink& record) {
    if (loaded_) throw std::logic_error("a journal loaded twice");
    // The generations the folder holds.
    std::set<std::uint64_t> snapshots;
    std::set<std::uint64_t> journals;
    std::vector<std::string> leftovers;
    {
        // closedir() also closes the descriptor it was given, so the listing gets a duplicate;
        // folderFd_ stays open for the later folder syncs and unlinkat().
        const int listing = ::dup(folderFd_);
        DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (folder == nullptr) failed("cannot list " + folder_.string());
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (auto g = generationIn(name, "snapshot-")) {
                snapshots.insert(*g);
            } else if (auto j = generationIn(name, "journal-")) {
                journals.insert(*j);
            } else if (name.starts_with("snapshot-") && name.ends_with(".tmp")) {
                leftovers.push_back(name);  // a fold killed before its rename
            } else {
                ::closedir(folder);
                // One unknown name is enough to refuse the folder, before anything in it has been
                // changed.
                throw std::invalid_argument("the drive folder " + folder_.string() + " holds " + name +
                                            ", which is not a worker's");
            }
        }
        ::closedir(folder);
    }
    // The highest snapshot wins. A fold killed just after its rename can leave snapshot-4 beside
    // snapshot-3 and journal-3: generation 4 is loaded, journal-3 is not replayed because
    // snapshot-4 already contains its changes, and an empty journal-4 is made below.
    generation_ = snapshots.empty() ? 0 : *snapshots.rbegin();
    // A journal holds only changes, so one newer than every snapshot has no state to apply them
    // to. journal-0 alone passes, as generation 0 starts from the empty state.
    if (!journals.empty() && *journals.rbegin() > generation_) {
        throw std::invalid_argument("the drive folder " + folder_.string() + " holds journal-" +
                                    std::to_string(*journals.rbegin()) + " without its snapshot");
    }

    if (generation_ > 0) {
        const fs::path path = snapshotPath(generation_);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::invalid_argument("cannot read " + path.string() + ": " + std::strerror(errno));
        std::uint64_t lines = 0;
        std::optional<std::uint64_t> declared;
        try {
            const std::uint64_t whole = eachLine(fd, [&](std::string_view line, std::uint64_t) {
                // The end line must be the last one; a line after it means the count no longer
                // vouches for the whole file.
                if (declared) throw std::invalid_argument("lines after its end");
                if (line.starts_with(snapshotEnd)) {
                    std::uint64_t count = 0;
                    const std::string_view digits = line.substr(snapshotEnd.size());
                    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
                    if (error != std::errc() || end != digits.data() + digits.size()) {
                        throw std::invalid_argument("a malformed end line");
                    }
                    declared = count;
                    return true;
                }
                ++lines;
                // Lines reach the sink before the end line has been checked, so the caller must
                // drop what it has gathered when load() throws.
                snapshotLine(line);
                return true;
            });
            struct stat status {};
            if (::fstat(fd, &status) != 0) failed("cannot read " + path.string());
            // `whole` stops after the last line feed, so a larger file size means that trailing
            // bytes were never passed as a line.
            if (static_cast<std::uint64_t>(status.st_size) != whole) throw std::invalid_argument("a cut last line");
            // An absent end line leaves `declared` empty, which equals no number, so this one
            // comparison catches both a missing end and a wrong count. A snapshot without lines
            // still needs "end 0".
            if (declared != lines)
                throw std::invalid_argument("no end line for its " + std::to_string(lines) + " lines");
            snapshotBytes_ = whole;
        } catch (const std::invalid_argument& wrong) {
            ::close(fd);
            throw std::invalid_argument("the snapshot " + path.string() + " is not whole: " + wrong.what());
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }

    std::uint64_t cut = 0;
    if (journals.contains(generation_)) {
        const fs::path path = journalPath(generation_);
        // Opened for writing too, because the tail after the last sound record may have to be
        // zeroed.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throw std::invalid_argument("cannot read " + path.string() + ": " + std::strerror(errno));
        try {
            const std::uint64_t sound = eachLine(fd, [&](std::string_view line, std::uint64_t) {
                // The length test comes first so that index 16 exists. The shortest line that
                // passes has 17 characters: the digits, the space and an empty record.
                if (line.size() <= checksumDigits || line[checksumDigits] != ' ') return false;
                const std::string_view body = line.substr(checksumDigits + 1);
                if (checksumOf(body) != line.substr(0, checksumDigits)) return false;
                // The sink can refuse a record whose checksum is right; reading stops there just
                // as it does at a damaged one.
                return record(body);
            });
            struct stat status {};
            if (::fstat(fd, &status) != 0) failed("cannot read " + path.string());
            const auto size = static_cast<std::uint64_t>(status.st_size);
            // After the records: the zeros of the extension, and perhaps the
            // record a killed worker was writing, never answered. Its bytes
            // are zeroed, so that the next record follows the last sound one.
            std::vector<char> chunk(1 << 20);
            for (std::uint64_t at = sound; at < size;) {
                const ssize_t got = ::pread(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), size - at),
                                            static_cast<off_t>(at));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) failed("cannot read " + path.string());
                const auto length = static_cast<std::size_t>(got);
                const auto torn = static_cast<std::uint64_t>(std::count_if(chunk.begin(), chunk.begin() + got,
                                                                           [](char c) { return c != '\0'; }));
                // Only chunks with something other than zeros are rewritten, so loading a journal
                // that ended properly writes nothing here and skips the sync below.
                if (torn > 0) {
                    std::fill(chunk.begin(), chunk.begin() + got, '\0');
                    if (::pwrite(fd, chunk.data(), length, static_cast<off_t>(at)) != got) {
                        failed("cannot clear the torn end of " + path.string());
                    }
                    // Counts the nonzero bytes, not the length of the tail: 40 bytes of a torn
                    // record followed by a mebibyte of zeros add 40.
                    cut += torn;
                }
                at += length;
            }
            // Synced before any append, or a power loss could bring old tail bytes back behind
            // newer records.
            if (cut > 0 && ::fsync(fd) != 0) failed("cannot clear the torn end of " + path.string());
            // The next record goes right after the last sound one, and the zeros up to `size` are
            // reused as space already extended.
            journalBytes_ = sound;
            extent_ = size;
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }

    // What a fold left behind once its new generation was whole.
    for (const std::string& name : leftovers) ::unlinkat(folderFd_, name.c_str(), 0);
    // Older generations go only now, after the chosen one has been read without an error; until
    // then a throw leaves them in place.
    for (std::uint64_t g : snapshots) {
        if (g < generation_) ::unlink(snapshotPath(g).c_str());
    }
    for (std::uint64_t g : journals) {
        if (g < generation_) ::unlink(journalPath(g).c_str());
    }
    // A journal file that was missing gets its name synced into the folder; one that was listed
    // needs no folder sync.
    openJournal(!journals.contains(generation_));
    loaded_ = true;
    return cut;
}

void TestWorkerJournal::openJournal(bool create) {
    const fs::path path = journalPath(generation_);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) failed("cannot open " + path.string());
    // Syncing a file's data does not make its name durable. Without this, a power loss could drop
    // a new journal along with records already synced into it.
    if (create && ::fsync(folderFd_) != 0) {
        ::close(fd);
        failed("cannot sync " + folder_.string());
    }
    if (journalFd_ >= 0) ::close(journalFd_);
    journalFd_ = fd;
}

void TestWorkerJournal::append(std::string_view record) {
    if (!loaded_) throw std::logic_error("a journal appended to before it was loaded");
    // The line feed ends a record, so one inside it would make load() see two lines and stop at
    // the first whose checksum fails.
    if (record.find('\n') != std::string_view::npos) throw std::logic_error("a journal record holding a line feed");
    std::string line;
    line.reserve(record.size() + checksumDigits + 2);
    line += checksumOf(record);
    line += ' ';
    line += record;
    line += '\n';
    // Space is made before the record is written, so that the write stays inside the file's synced
    // size and fdatasync() has only data to flush.
    extend(journalBytes_ + line.size());
    for (std::size_t written = 0; written < line.size();) {
        const ssize_t put = ::pwrite(journalFd_, line.data() + written, line.size() - written,
                                     static_cast<off_t>(journalBytes_ + written));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) failed("cannot append to " + journalPath(generation_).string());
        written += static_cast<std::size_t>(put);
    }
    // Moved only once the whole line is written: after a failed append the next one starts again
    // at the same offset.
    journalBytes_ += line.size();
}

void TestWorkerJournal::extend(std::uint64_t end) {
    if (end <= extent_) return;
    // Grows by at least a mebibyte, or more if the record needs it. With an extent of 1048576, a
    // line ending at 1048600 takes it to 2097152, while one ending at 3145728 takes it exactly
    // there, in two writes of zeros.
    const std::uint64_t target = std::max(end, extent_ + extensionBytes);
    const std::string zeros(static_cast<std::size_t>(std::min<std::uint64_t>(target - extent_, extensionBytes)), '\0');
    for (std::uint64_t at = extent_; at < target;) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), target - at));
        const ssize_t put = ::pwrite(journalFd_, zeros.data(), length, static_cast<off_t>(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) failed("cannot extend " + journalPath(generation_).string());
        at += static_cast<std::uint64_t>(put);
    }
    // Synced now, once: the records' own syncs then change no size or block.
    if (::fsync(journalFd_) != 0) failed("cannot sync " + journalPath(generation_).string());
    // Recorded only after the sync, so an extension that failed is done again by the next append.
    extent_ = target;
}

void TestWorkerJournal::sync() {
    if (journalFd_ >= 0 && ::fdatasync(journalFd_) != 0) failed("cannot sync " + journalPath(generation_).string());
}

// Carries the current descriptor, which fold() closes when it opens the next journal, so the step
// has to be run before the next fold.
FlushStep TestWorkerJournal::flushStep() const {
    return FlushStep{journalFd_, true, journalPath(generation_).string()};
}

// With a fold size of 4 MiB and a snapshot of 10 MiB, folding is due at 10 MiB of records. The
// zeros after the records do not count.
bool TestWorkerJournal::shouldFold() const { return journalBytes_ >= std::max(foldBytes_, snapshotBytes_); }

void TestWorkerJournal::fold(const std::function<void(const LineSink&)>& write) {
    if (!loaded_) throw std::logic_error("a journal folded before it was loaded");
    const std::uint64_t next = generation_ + 1;
    const fs::path final = snapshotPath(next);
    const fs::path temporary = final.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) failed("cannot write " + temporary.string());
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    try {
        std::string buffer;
        const auto flush = [&] {
            writeAll(fd, buffer, "cannot write " + temporary.string());
            // Its writing to the disk starts now, while the rest is made, so
            // that the sync at the end (which the changes wait for) finds
            // little left to write.
            ::sync_file_range(fd, static_cast<off_t>(bytes), static_cast<off_t>(buffer.size()),
                              SYNC_FILE_RANGE_WRITE);
            bytes += buffer.size();
            buffer.clear();
        };
        write([&](std::string_view line) {
            // load() takes the first line starting with "end " as the end of the snapshot, so a
            // state line such as "end 5" would cut it short.
            if (line.find('\n') != std::string_view::npos || line.starts_with(snapshotEnd)) {
                throw std::logic_error("a snapshot line holding a line feed or looking like its end");
            }
            buffer.append(line);
            buffer += '\n';
            ++lines;
            // Bounds the memory used: text goes to the file each time about a mebibyte has
            // gathered, whatever the size of the state.
            if (buffer.size() >= (1u << 20)) flush();
        });
        buffer += std::string(snapshotEnd) + std::to_string(lines) + "\n";
        flush();
        // The contents must be durable before the rename; otherwise a power loss could leave the
        // final name on a file that is not whole.
        if (::fsync(fd) != 0) failed("cannot sync " + temporary.string());
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), final.c_str()) != 0) failed("cannot name " + final.string());
    // The new name must last before the old generation is unlinked below, or a power loss could
    // leave neither of them.
    if (::fsync(folderFd_) != 0) failed("cannot sync " + folder_.string());
    // The new generation is whole: its journal starts empty, the old one goes.
    const std::uint64_t previous = generation_;
    // Set before openJournal(), which takes the journal's path from it.
    generation_ = next;
    snapshotBytes_ = bytes;
    journalBytes_ = 0;
    // The new file is empty, so the first append has to extend it again before writing.
    extent_ = 0;
    openJournal(true);
    ::unlink(journalPath(previous).c_str());
    // Generation 0 is the empty state and has no snapshot file to remove.
    if (previous > 0) ::unlink(snapshotPath(previous).c_str());
}

}  // namespace orvel::sync_model::testing
