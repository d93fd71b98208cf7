#pragma once

// What the store commit benchmarks share: a scratch directory on a disk
// (never a tmpfs), the allocated size of a tree, child processes that send a
// plain result back with their peak resident size, distinct pseudo-random
// payloads, and the SQLite baseline (journal_mode=WAL, synchronous=FULL, one
// INSERT of the payload per transaction into a table of a chosen size).
//
// Include it from the one source file of a benchmark program: it also
// replaces the global operator new and delete with counting ones, so that
// `liveHeapBytes` and `peakHeapBytes` follow the program's C++ heap.

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace orvel::bench_store_support {

// --- Counting allocator ----------------------------------------------------------------------

inline std::atomic<std::size_t> liveHeapBytes{0};
inline std::atomic<std::size_t> peakHeapBytes{0};

inline void noteAllocation(void* pointer) {
    const std::size_t now = liveHeapBytes.fetch_add(malloc_usable_size(pointer)) + malloc_usable_size(pointer);
    std::size_t peak = peakHeapBytes.load();
    while (now > peak && !peakHeapBytes.compare_exchange_weak(peak, now)) {
    }
}

// Starts a new peak at what is live now; returns that level.
inline std::size_t restartHeapPeak() {
    const std::size_t now = liveHeapBytes.load();
    peakHeapBytes.store(now);
    return now;
}

inline double peakHeapMegabytesAbove(std::size_t level) {
    return static_cast<double>(peakHeapBytes.load() - level) / (1024.0 * 1024.0);
}

}  // namespace orvel::bench_store_support

// Kept out of line: inlined, GCC would see `free` meet `operator new`.
__attribute__((noinline)) void* operator new(std::size_t size) {
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    orvel::bench_store_support::noteAllocation(pointer);
    return pointer;
}

__attribute__((noinline)) void operator delete(void* pointer) noexcept {
    if (pointer != nullptr) {
        orvel::bench_store_support::liveHeapBytes.fetch_sub(malloc_usable_size(pointer));
        std::free(pointer);
    }
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace orvel::bench_store_support {

namespace fs = std::filesystem;

inline constexpr std::size_t kPayloadBytes = 4096;
inline constexpr long kTmpfsMagic = 0x01021994;

// --- Scratch directory -----------------------------------------------------------------------

// A new directory "<prefix>-XXXXXX" below $ORVEL_BENCH_DIR, or the current
// directory when unset.
inline fs::path makeScratchDirectory(const std::string& prefix) {
    const char* base = std::getenv("ORVEL_BENCH_DIR");
    const fs::path parent = base != nullptr && *base != '\0' ? fs::path(base) : fs::current_path();
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    return fs::canonical(pattern);
}

// The file system type of `directory` in hexadecimal; a tmpfs is refused.
inline std::string fileSystemOf(const fs::path& directory) {
    struct statfs description {};
    if (::statfs(directory.c_str(), &description) != 0) {
        throw std::system_error(errno, std::generic_category(), "statfs");
    }
    if (static_cast<long>(description.f_type) == kTmpfsMagic) {
        throw std::runtime_error(directory.string() + " is on a tmpfs; set ORVEL_BENCH_DIR to a directory on a disk");
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(description.f_type));
    return text;
}

// Allocated bytes of everything below `root`.
inline std::uintmax_t diskBytes(const fs::path& root) {
    std::uintmax_t bytes = 0;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        struct stat record {};
        if (::lstat(entry->path().c_str(), &record) == 0) {
            bytes += static_cast<std::uintmax_t>(record.st_blocks) * 512;
        }
    }
    return bytes;
}

inline double diskMegabytes(const fs::path& root) {
    return static_cast<double>(diskBytes(root)) / (1024.0 * 1024.0);
}

// The peak resident size of this process so far.
inline double maxResidentMegabytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// --- Child processes -------------------------------------------------------------------------

// A child's result: `Result` (trivially copyable, with a `char error[256]`
// the child fills when its body throws) and the child's peak resident size.
template <typename Result>
struct ChildResult {
    Result measurement;
    double maxResidentMegabytes = 0;
};

// Runs `body` in a child; its result and the child's peak resident size
// come back. A failing child's message is thrown here.
template <typename Result>
ChildResult<Result> inChild(const std::function<Result()>& body) {
    static_assert(std::is_trivially_copyable_v<Result>);
    int channel[2];
    if (::pipe(channel) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (child == 0) {
        ::close(channel[0]);
        Result measurement{};
        try {
            measurement = body();
        } catch (const std::exception& error) {
            std::snprintf(measurement.error, sizeof measurement.error, "%s", error.what());
        }
        const ssize_t written = ::write(channel[1], &measurement, sizeof measurement);
        ::_exit(written == static_cast<ssize_t>(sizeof measurement) ? 0 : 1);
    }
    ::close(channel[1]);
    ChildResult<Result> result{};
    std::size_t received = 0;
    auto* bytes = reinterpret_cast<char*>(&result.measurement);
    while (received < sizeof result.measurement) {
        const ssize_t count = ::read(channel[0], bytes + received, sizeof result.measurement - received);
        if (count <= 0) {
            break;
        }
        received += static_cast<std::size_t>(count);
    }
    ::close(channel[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) {
        throw std::system_error(errno, std::generic_category(), "wait4");
    }
    if (received != sizeof result.measurement || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("child process failed");
    }
    if (result.measurement.error[0] != '\0') {
        throw std::runtime_error(result.measurement.error);
    }
    result.maxResidentMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    return result;
}

// --- Payloads --------------------------------------------------------------------------------

// 4 KiB unlike every other payload of the run: the content store shares
// equal content, so equal payloads would spare it the content writes.
inline std::vector<std::uint8_t> payload(std::int64_t series, std::int64_t index) {
    std::vector<std::uint8_t> bytes(kPayloadBytes);
    std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ (static_cast<std::uint64_t>(series) << 32) ^
                          static_cast<std::uint64_t>(index);
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

// --- SQLite baseline -------------------------------------------------------------------------

inline void check(int code, sqlite3* database, const char* what) {
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(database));
    }
}

struct Database {
    sqlite3* handle = nullptr;
    explicit Database(const fs::path& file) {
        if (sqlite3_open(file.c_str(), &handle) != SQLITE_OK) {
            throw std::runtime_error("sqlite3_open " + file.string());
        }
        execute("PRAGMA journal_mode=WAL");
        execute("PRAGMA synchronous=FULL");
    }
    ~Database() { sqlite3_close(handle); }
    void execute(const char* statement) const {
        check(sqlite3_exec(handle, statement, nullptr, nullptr, nullptr), handle, statement);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
};

// The prepared INSERT of one payload.
class Insertion {
public:
    explicit Insertion(const Database& database) : database_(database) {
        check(sqlite3_prepare_v2(database.handle, "INSERT INTO content (bytes) VALUES (?)", -1, &statement_,
                                 nullptr),
              database.handle, "prepare");
    }
    ~Insertion() { sqlite3_finalize(statement_); }
    void operator()(const std::vector<std::uint8_t>& bytes) const {
        check(sqlite3_bind_blob(statement_, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC),
              database_.handle, "bind");
        check(sqlite3_step(statement_), database_.handle, "insert");
        check(sqlite3_reset(statement_), database_.handle, "reset");
    }
    Insertion(const Insertion&) = delete;
    Insertion& operator=(const Insertion&) = delete;

private:
    const Database& database_;
    sqlite3_stmt* statement_ = nullptr;
};

// A new database `file` with `rows` payloads of series 2 in one transaction,
// checkpointed; the seconds it took.
inline double seedDatabase(const fs::path& file, std::int64_t rows) {
    const auto start = std::chrono::steady_clock::now();
    const Database database(file);
    database.execute("CREATE TABLE content (id INTEGER PRIMARY KEY, bytes BLOB NOT NULL)");
    {
        const Insertion insert(database);
        database.execute("BEGIN");
        for (std::int64_t index = 0; index < rows; ++index) {
            insert(payload(2, index));
        }
        database.execute("COMMIT");
    }
    database.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What committing into a seeded database measured.
struct DatabaseCommits {
    double firstSeconds = 0;   // the first commit
    double steadySeconds = 0;  // the commits after the first, summed
    double peakHeapMegabytes = 0;
    char error[256] = {};
};

// `commits` transactions of one INSERT each of a payload of `series`.
inline DatabaseCommits measureDatabase(const fs::path& file, std::int64_t series, std::int64_t commits) {
    const Database database(file);
    const Insertion insert(database);
    DatabaseCommits measurement;
    const std::size_t heapStart = restartHeapPeak();
    for (std::int64_t index = 0; index < commits; ++index) {
        const std::vector<std::uint8_t> bytes = payload(series, index);
        const auto start = std::chrono::steady_clock::now();
        insert(bytes);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (index == 0) {
            measurement.firstSeconds = seconds;
        } else {
            measurement.steadySeconds += seconds;
        }
    }
    measurement.peakHeapMegabytes = peakHeapMegabytesAbove(heapStart);
    return measurement;
}

inline void removeDatabase(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
    fs::remove(fs::path(file.string() + "-wal"), ignored);
    fs::remove(fs::path(file.string() + "-shm"), ignored);
}

}  // namespace orvel::bench_store_support
