// The test worker (orvel-test-worker) as a drive's worker: its content
// methods through the real socket content client over its socket, against
// SQLite (journal_mode=WAL, synchronous=FULL) storing the same items and the
// same blobs in the same run. A plain program with its own timing, since it
// drives the worker as a process of its own.
//
//   create   10,000 files of 1 KiB in one folder, one request each
//   modify   each of them with 1 KiB of new bytes
//   delete   each of them
//            Each phase runs in blocks of 250 operations, the worker's block
//            and SQLite's block one after the other, so that both meet the
//            same load of the machine. SQLite: one transaction per
//            operation; a create inserts the blob under its digest and the
//            item, a modify inserts the new blob and points the item at it
//            (the worker keeps every version too), a delete removes the item.
//            Goal: each phase within 2x of SQLite's time.
//   held     the same 1,000 creates on the worker holding the 10^4 files
//            against a fresh, empty worker, alternating in blocks of 100.
//            Goal: within 1.25x.
//   1 GiB    one create of 1 GiB (the request line written in pieces by this
//            program, so that it never holds the content itself) and its
//            fetch, with the worker's peak resident size (VmHWM) after each,
//            and the longest listing of the root that another connection saw
//            while the create was in flight. Goal: peak at most 3 GiB.
//
// The worker runs in a scratch folder on a disk (build/release/bench-scratch,
// or $ORVEL_BENCH_DIR). ORVEL_TEST_WORKER_BINARY names another worker
// executable to measure (an older build, say); ORVEL_TEST_WORKER_BENCH_FILES
// and ORVEL_TEST_WORKER_BENCH_MIB change the 10,000 files and the 1,024 MiB
// (the row names carry the sizes that ran).
//
// Figures on the development machine (ext4 without a journal on a shared
// virtual disk, so every figure moves with the other builds' load):
//
//   worker                      files  create   modify   delete   held    MiB   peak MiB   longest listing
//   single JSON document (old)    300  x35.0    x70.7    x217     x1.42    16   237.7       220 ms
//   single JSON document (old)   1000  x101.8   x201     x224     x2.72    64   740.6       850 ms
//   contents by digest, journal  1000  x2.11    x2.34    x1.49    x0.80    64    16.2       5.2 ms
//   contents by digest, journal 10000  x2.37    x2.62    x1.71    x1.09  1024    16.5       5.2 ms
//   the same, a busier moment   10000  x2.62    x3.08    x2.23    x1.12  1024    16.4       7.2 ms
//   flushes handed out at once   2000  x2.46    x2.66    x1.69    x0.95    16    16.3       0.6 ms
//   the same, a loaded disk     10000  x1.44    x1.36    x1.81    x1.02  1024    16.4       8.4 ms
//   the same, median of 4 runs  10000  x2.43    x2.57    x1.83    x1.05  1024    16.3       0.7 ms
//   small contents in records   10000  x1.94    x2.25    x1.58    x1.04  1024    16.4       6.9 ms
//     (both rows from the same four runs, alternating, load average 13 to 20;
//     runs ranged x1.45-2.43 create, x1.76-3.09 modify against x1.82-2.63
//     and x1.50-2.72 before)
//   the same, median of 4       10000  x2.38    x2.60    x1.85    x1.03    16    -          -
//   files written after, a
//   fold's flushes in batches,
//   no hand-off, median of 5    10000  x1.83    x2.03    x1.84    x1.08  1024    18.2       0.7 ms
//     (alternating with the row above, load average 3 to 6; runs ranged
//     x1.78-1.86 create, x1.94-2.11 modify against x2.17-2.59 and
//     x2.48-2.75)
//   the same, median of 5       10000  x1.64    x1.80    x1.63    x1.08    16    24.9       -
//   records and answers as
//   text, one parse, six calls
//   a request, median of 5      10000  x1.33    x1.46    x1.46    x1.06    16    24.8       -
//     (alternating with the row above, load average 3 to 8, so SQLite's
//     flush was slower than on a quiet disk; a modify took 0.379 ms
//     against 0.478, SQLite 0.253-0.259; runs ranged x1.31-1.40 create,
//     x1.39-1.48 modify against x1.63-1.75 and x1.73-1.89; one 1 GiB run:
//     peak 24.7 MiB)
//
// The old worker rewrote everything it held on every change (36 ms a create
// at 1,000 files, 175 ms a modify) and held a content about twelve times
// over; 10,000 files and 1 GiB were out of its reach. A change that keeps
// content must make a new file durable (its bytes, its inode, its name) and
// its record; SQLite's commit is one write and one flush: that pattern alone
// is 1.3 to 1.8 times SQLite's on this disk, before the socket round trip
// (about 0.1 ms) that the in-process baseline does not make. A traced create
// makes exactly one fsync of its content, one of contents/ and one fdatasync
// of the journal, side by side; the ratio falls as the disk gets busier,
// since SQLite's one flush then costs about what the three together do.
// Since a content of up to 64 KiB rides in its record, a create or modify of
// one makes only the journal's fdatasync, and no file: a helper thread
// writes the files of 256 KiB of such contents at a time and flushes them,
// sixteen at once, so that a fold (about every 2,000 changes) finds little
// left to flush. The thread that accepts a connection serves it. What is
// left beyond SQLite's flush: the socket round trip, the request's JSON
// (read once), and a fold's snapshot, which the changes wait for. A change's
// record and its answer are written as text, the record carrying the
// request's own base64; the socket client sends a line in one call and waits
// for the reply before its first receive.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "BenchGoals.hpp"
#include "StoreBenchSupport.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace support = orvel::bench_store_support;
using orvel::sync_model::ContentItem;
using orvel::sync_model::ContentSocketClient;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFileBytes = 1024;
constexpr std::size_t kPhaseBlock = 250;
constexpr std::size_t kHeldCreates = 1000;
constexpr std::size_t kHeldBlock = 100;
const std::string kRoot(ContentItem::rootContainerIdentifier);

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t sizeFromEnvironment(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    const long long parsed = std::atoll(value);
    return parsed > 0 ? static_cast<std::size_t>(parsed) : fallback;
}

fs::path workerExecutable() {
    if (const char* chosen = std::getenv("ORVEL_TEST_WORKER_BINARY"); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    return ORVEL_TEST_WORKER_BENCH_PROGRAM;
}

// 1 KiB unlike every other of the run: (series, index) picks it.
Bytes fileBytes(std::int64_t series, std::int64_t index) {
    Bytes bytes(kFileBytes);
    std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ (static_cast<std::uint64_t>(series) << 40) ^
                          static_cast<std::uint64_t>(index);
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

long statusKiB(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return -1;
}

// ---- The worker as a child process ----

class WorkerChild {
public:
    explicit WorkerChild(const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder_ / "state");
        socket_ = folder_ / "w.sock";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string program = workerExecutable().string();
        const std::string socket = socket_.string();
        const std::string state = (folder_ / "state").string();
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--socket"),
                                   const_cast<char*>(socket.c_str()), const_cast<char*>("--state"),
                                   const_cast<char*>(state.c_str()), nullptr};
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
        }
        std::string said;
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (said.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd entry{out[0], POLLIN, 0};
            if (::poll(&entry, 1, 1000) <= 0) continue;
            char chunk[256];
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            said.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (said.rfind("ready ", 0) != 0) {
            stop();
            throw std::runtime_error(program + " did not get ready (said \"" + said + "\")");
        }
    }
    ~WorkerChild() { stop(); }
    WorkerChild(const WorkerChild&) = delete;
    WorkerChild& operator=(const WorkerChild&) = delete;

    const fs::path& socket() const { return socket_; }
    pid_t pid() const { return pid_; }
    double peakResidentMebibytes() const { return static_cast<double>(statusKiB(pid_, "VmHWM:")) / 1024.0; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    fs::path folder_;
    fs::path socket_;
    pid_t pid_ = -1;
};

// ---- The SQLite baseline ----

class SqliteDrive {
public:
    explicit SqliteDrive(const fs::path& file) : database_(file) {
        database_.execute("CREATE TABLE contents (digest TEXT PRIMARY KEY, bytes BLOB NOT NULL)");
        database_.execute(
            "CREATE TABLE items (id TEXT PRIMARY KEY, parent TEXT NOT NULL, name TEXT NOT NULL, version INTEGER NOT "
            "NULL, digest TEXT NOT NULL)");
        content_ = prepare("INSERT OR IGNORE INTO contents (digest, bytes) VALUES (?, ?)");
        item_ = prepare("INSERT INTO items (id, parent, name, version, digest) VALUES (?, ?, ?, 1, ?)");
        point_ = prepare("UPDATE items SET digest = ?, version = version + 1 WHERE id = ?");
        remove_ = prepare("DELETE FROM items WHERE id = ?");
    }
    ~SqliteDrive() {
        for (sqlite3_stmt* statement : {content_, item_, point_, remove_}) sqlite3_finalize(statement);
    }
    SqliteDrive(const SqliteDrive&) = delete;
    SqliteDrive& operator=(const SqliteDrive&) = delete;

    void create(const std::string& id, const std::string& name, const Bytes& bytes) {
        const std::string digest = orvel::platform::crypto::Sha256::hex(bytes);
        database_.execute("BEGIN");
        storeContent(digest, bytes);
        bindText(item_, 1, id);
        bindText(item_, 2, kRoot);
        bindText(item_, 3, name);
        bindText(item_, 4, digest);
        step(item_);
        database_.execute("COMMIT");
    }
    void modify(const std::string& id, const Bytes& bytes) {
        const std::string digest = orvel::platform::crypto::Sha256::hex(bytes);
        database_.execute("BEGIN");
        storeContent(digest, bytes);
        bindText(point_, 1, digest);
        bindText(point_, 2, id);
        step(point_);
        database_.execute("COMMIT");
    }
    void remove(const std::string& id) {
        bindText(remove_, 1, id);
        step(remove_);
    }

private:
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        support::check(sqlite3_prepare_v2(database_.handle, sql, -1, &statement, nullptr), database_.handle, sql);
        return statement;
    }
    static void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void step(sqlite3_stmt* statement) {
        support::check(sqlite3_step(statement), database_.handle, "step");
        support::check(sqlite3_reset(statement), database_.handle, "reset");
    }
    void storeContent(const std::string& digest, const Bytes& bytes) {
        bindText(content_, 1, digest);
        sqlite3_bind_blob(content_, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        step(content_);
    }

    support::Database database_;
    sqlite3_stmt* content_ = nullptr;
    sqlite3_stmt* item_ = nullptr;
    sqlite3_stmt* point_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
};

// ---- One large create and fetch, written and read in pieces ----

int connectTo(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    std::memcpy(address.sun_path, text.data(), std::min(text.size(), sizeof address.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to " + text);
    }
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string readLine(int fd) {
    std::string line;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line;
        line.append(chunk, static_cast<std::size_t>(n));
        if (const auto newline = line.find('\n'); newline != std::string::npos) return line.substr(0, newline);
    }
}

// The bytes of the large file, piece by piece.
class LargeBytes {
public:
    static constexpr std::size_t piece = 3u << 20;
    explicit LargeBytes(std::size_t total) : total_(total) {}
    bool next(Bytes& out) {
        if (done_ >= total_) return false;
        out.resize(std::min(piece, total_ - done_));
        for (auto& byte : out) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            byte = static_cast<std::uint8_t>(state_ >> 11);
        }
        done_ += out.size();
        return true;
    }

private:
    std::size_t total_;
    std::size_t done_ = 0;
    std::uint64_t state_ = 0x2545f4914f6cdd1dULL;
};

// The platform's JSON writer escapes "/" in strings.
std::string escapedBase64(const Bytes& bytes) {
    const std::string plain = orvel::platform::encoding::base64Encode(bytes);
    std::string out;
    out.reserve(plain.size() + plain.size() / 32);
    for (char c : plain) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

struct LargeCreate {
    double seconds = 0;
    std::string id;
    std::string version;
    std::string contentId;
};

LargeCreate createLarge(const fs::path& socket, std::size_t size) {
    LargeCreate result;
    const auto start = Clock::now();
    const int fd = connectTo(socket);
    sendAll(fd, R"({"bytesBase64":")");
    LargeBytes source(size);
    orvel::platform::crypto::Sha256 digest;
    for (Bytes piece; source.next(piece);) {
        digest.update(piece);
        sendAll(fd, escapedBase64(piece));
    }
    sendAll(fd, R"(","container":")" + kRoot + R"(","filename":"large.bin","method":"content.create"})" "\n");
    const std::string reply = readLine(fd);
    ::close(fd);
    result.seconds = secondsSince(start);
    const auto value = nlohmann::json::parse(reply);
    if (!value.value("ok", false)) throw std::runtime_error("the large create failed: " + reply.substr(0, 300));
    result.id = value["result"]["identifier"];
    result.version = value["result"]["version"];
    result.contentId = value["result"]["contentId"];
    if (result.contentId != digest.finalize().hex()) throw std::runtime_error("the large create's digest differs");
    return result;
}

// Fetches the large file, decoding its bytes as they arrive; the seconds it took.
double fetchLarge(const fs::path& socket, const LargeCreate& created, std::size_t size) {
    const auto start = Clock::now();
    const int fd = connectTo(socket);
    const nlohmann::json request = {{"id", created.id}, {"method", "content.fetch"}, {"version", created.version}};
    sendAll(fd, request.dump() + "\n");
    const std::string opening = R"({"ok":true,"result":{"bytesBase64":")";
    enum class Part { opening, bytes, rest } part = Part::opening;
    std::string head;     // the reply up to the bytes
    std::string quanta;   // base64 characters not decoded yet
    std::string rest;     // the reply after the bytes
    std::size_t decoded = 0;
    orvel::platform::crypto::Sha256 digest;
    const auto decodeWhole = [&](bool last) {
        const std::size_t whole = last ? quanta.size() : quanta.size() / 4 * 4;
        const auto bytes = orvel::platform::encoding::base64Decode(std::string_view(quanta).substr(0, whole));
        digest.update(bytes);
        decoded += bytes.size();
        quanta.erase(0, whole);
    };
    std::vector<char> chunk(1 << 20);
    while (rest.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view got(chunk.data(), static_cast<std::size_t>(n));
        if (part == Part::opening) {
            const std::size_t wanted = std::min(got.size(), opening.size() - head.size());
            head.append(got.substr(0, wanted));
            got.remove_prefix(wanted);
            if (head.size() < opening.size()) continue;
            if (head != opening) throw std::runtime_error("the large fetch's reply begins otherwise: " + head);
            part = Part::bytes;
        }
        if (part == Part::bytes) {
            const auto quote = got.find('"');
            for (char c : got.substr(0, quote)) {
                if (c != '\\') quanta += c;
            }
            decodeWhole(false);
            if (quote == std::string_view::npos) continue;
            decodeWhole(true);
            part = Part::rest;
            got.remove_prefix(quote);
        }
        rest.append(got);
    }
    ::close(fd);
    const double seconds = secondsSince(start);
    if (decoded != size || digest.finalize().hex() != created.contentId) {
        throw std::runtime_error("the large fetch gave other bytes (" + std::to_string(decoded) + " bytes)");
    }
    return seconds;
}

// ---- The phases ----

struct PhaseTimes {
    double worker = 0;
    double sqlite = 0;
};

void report(const char* phase, std::size_t files, const PhaseTimes& times) {
    const double ratio = times.worker / times.sqlite;
    std::printf("  %-7s worker %8.3f s (%6.3f ms/op)   SQLite %8.3f s (%6.3f ms/op)   x%.3f\n", phase, times.worker,
                1000 * times.worker / static_cast<double>(files), times.sqlite,
                1000 * times.sqlite / static_cast<double>(files), ratio);
    std::fflush(stdout);
    orvel::bench::reportRatio(std::string("worker / SQLite, ") + phase + " of " + std::to_string(files) +
                                  " files of 1 KiB",
                              ratio, orvel::bench::Goal::atMost(2));
}

int run() {
    const std::size_t files = sizeFromEnvironment("ORVEL_TEST_WORKER_BENCH_FILES", 10000);
    const std::size_t largeMebibytes = sizeFromEnvironment("ORVEL_TEST_WORKER_BENCH_MIB", 1024);
    const fs::path scratch = support::makeScratchDirectory("test-worker-bench");
    std::printf("TestWorkerBench: worker %s, scratch %s (file system %s)\n", workerExecutable().c_str(),
                scratch.c_str(), support::fileSystemOf(scratch).c_str());
    std::fflush(stdout);

    std::vector<std::string> ids(files);
    std::vector<std::string> versions(files);
    {
        WorkerChild worker(scratch / "worker");
        ContentSocketClient client(worker.socket().string(), 120);
        SqliteDrive sqlite(scratch / "drive.sqlite");

        PhaseTimes create;
        double firstThousand = 0;
        for (std::size_t block = 0; block < files; block += kPhaseBlock) {
            const std::size_t end = std::min(files, block + kPhaseBlock);
            auto start = Clock::now();
            for (std::size_t i = block; i < end; ++i) {
                const ContentItem made = client.create(kRoot, "file-" + std::to_string(i), fileBytes(1, i));
                ids[i] = made.identifier;
                versions[i] = made.version;
                if (i + 1 == std::min<std::size_t>(kHeldCreates, files))
                    firstThousand = secondsSince(start) + create.worker;
            }
            create.worker += secondsSince(start);
            start = Clock::now();
            for (std::size_t i = block; i < end; ++i)
                sqlite.create("item-" + std::to_string(i), "file-" + std::to_string(i), fileBytes(1, i));
            create.sqlite += secondsSince(start);
        }
        std::printf("  (the first %zu creates on the empty worker: %.3f s)\n", std::min(kHeldCreates, files),
                    firstThousand);

        // The same creates on this worker, holding `files` items, and on a fresh one.
        {
            WorkerChild empty(scratch / "empty-worker");
            ContentSocketClient emptyClient(empty.socket().string(), 120);
            double held = 0;
            double fresh = 0;
            for (std::size_t block = 0; block < kHeldCreates; block += kHeldBlock) {
                auto start = Clock::now();
                for (std::size_t i = block; i < block + kHeldBlock; ++i) {
                    emptyClient.create(kRoot, "held-" + std::to_string(i), fileBytes(4, i));
                }
                fresh += secondsSince(start);
                start = Clock::now();
                for (std::size_t i = block; i < block + kHeldBlock; ++i) {
                    client.create(kRoot, "held-" + std::to_string(i), fileBytes(4, i));
                }
                held += secondsSince(start);
            }
            std::printf("  held    %zu creates holding %zu items %.3f s, on an empty worker %.3f s   x%.3f\n",
                        kHeldCreates, files, held, fresh, held / fresh);
            orvel::bench::reportRatio("1,000 creates holding " + std::to_string(files) + " items / on an empty worker",
                                      held / fresh, orvel::bench::Goal::atMost(1.25));
        }

        PhaseTimes modify;
        for (std::size_t block = 0; block < files; block += kPhaseBlock) {
            const std::size_t end = std::min(files, block + kPhaseBlock);
            auto start = Clock::now();
            for (std::size_t i = block; i < end; ++i) {
                versions[i] = client.modify(ids[i], versions[i], fileBytes(2, i)).version;
            }
            modify.worker += secondsSince(start);
            start = Clock::now();
            for (std::size_t i = block; i < end; ++i) sqlite.modify("item-" + std::to_string(i), fileBytes(2, i));
            modify.sqlite += secondsSince(start);
        }

        PhaseTimes remove;
        for (std::size_t block = 0; block < files; block += kPhaseBlock) {
            const std::size_t end = std::min(files, block + kPhaseBlock);
            auto start = Clock::now();
            for (std::size_t i = block; i < end; ++i) client.deleteReceipt(ids[i], versions[i], false);
            remove.worker += secondsSince(start);
            start = Clock::now();
            for (std::size_t i = block; i < end; ++i) sqlite.remove("item-" + std::to_string(i));
            remove.sqlite += secondsSince(start);
        }
        report("create", files, create);
        report("modify", files, modify);
        report("delete", files, remove);
        std::printf("  worker peak resident size over the phases: %.1f MiB\n", worker.peakResidentMebibytes());
    }

    {
        const std::size_t size = largeMebibytes << 20;
        WorkerChild worker(scratch / "large-worker");
        const double before = worker.peakResidentMebibytes();
        // Another connection lists the root while the create is in flight.
        std::atomic<bool> creating{true};
        double longestListing = 0;
        std::size_t listings = 0;
        std::thread lister([&] {
            ContentSocketClient client(worker.socket().string(), 600);
            while (creating.load()) {
                const auto start = Clock::now();
                client.enumerate(kRoot, std::nullopt);
                longestListing = std::max(longestListing, secondsSince(start));
                ++listings;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        LargeCreate created;
        try {
            created = createLarge(worker.socket(), size);
        } catch (...) {
            creating = false;
            lister.join();
            throw;
        }
        creating = false;
        lister.join();
        const double afterCreate = worker.peakResidentMebibytes();
        const double fetchSeconds = fetchLarge(worker.socket(), created, size);
        const double afterFetch = worker.peakResidentMebibytes();
        std::printf("  %zu MiB create %.2f s (%.1f MiB/s), fetch %.2f s (%.1f MiB/s)\n", largeMebibytes,
                    created.seconds, static_cast<double>(largeMebibytes) / created.seconds, fetchSeconds,
                    static_cast<double>(largeMebibytes) / fetchSeconds);
        std::printf("  worker peak resident size: %.1f MiB at start, %.1f MiB after the create, %.1f MiB after the "
                    "fetch\n",
                    before, afterCreate, afterFetch);
        std::printf("  %zu listings of the root during the create, the longest %.1f ms\n", listings,
                    1000 * longestListing);
        std::fflush(stdout);
        orvel::bench::reportRatio("worker peak resident MiB, " + std::to_string(largeMebibytes) + " MiB create",
                                  afterCreate, orvel::bench::Goal::atMost(3072));
        orvel::bench::reportRatio("worker peak resident MiB, its fetch", afterFetch, orvel::bench::Goal::atMost(3072));
        orvel::bench::reportRatio("longest root listing during the create, ms", 1000 * longestListing,
                                  orvel::bench::Goal::none());
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "TestWorkerBench: %s\n", error.what());
        return 1;
    }
}
