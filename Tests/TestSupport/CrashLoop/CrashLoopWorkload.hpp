#pragma once

// The random-kill driver of the crash-safe stores (orvel-crash-loop): one
// workload per store, each over the store's real interface. `work` performs
// the store's operations in a loop and acknowledges each one only once the
// store has returned it as committed: its identity is appended to the
// folder's acknowledgement log and the log is synced before the next
// operation starts. `check` reopens the store as its owner would after a
// crash and fails when the store does not open, when an acknowledged
// operation is missing, or when anything half-done is visible.
//
// Operation n of a folder is a function of n and of the folder's seed only,
// so a `work` started again after a kill continues with the operation the
// killed one was performing (the store may or may not have committed it;
// requests with an identity are simply repeated and replay).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvel::test_support::crash_loop {

namespace fs = std::filesystem;

// What `check` found wrong: a store that lost or half-applied an
// acknowledged operation.
class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The acknowledgement log of a folder: one identity a line, each line synced
// before the next operation. A line cut by the kill (no newline) was never
// acknowledged and is not read.
class AcknowledgementLog {
public:
    static constexpr const char* fileName = "acknowledged.log";

    static std::vector<std::string> read(const fs::path& folder);

    explicit AcknowledgementLog(const fs::path& folder);
    ~AcknowledgementLog();
    AcknowledgementLog(const AcknowledgementLog&) = delete;
    AcknowledgementLog& operator=(const AcknowledgementLog&) = delete;

    // Appends `identity` and syncs the log and, the first time, its folder.
    void append(const std::string& identity);

private:
    fs::path folder_;
    int fd_ = -1;
    bool folderSynced_ = false;
};

// The run of `work` on one folder.
class WorkSession {
public:
    WorkSession(fs::path folder, std::uint64_t seed, std::optional<std::uint64_t> operationLimit,
                std::uint64_t maximumOperations);

    const fs::path& folder() const { return folder_; }
    // The store's own folder below it, created (0700) on the first run.
    fs::path storeFolder() const { return folder_ / "store"; }
    std::uint64_t seed() const { return seed_; }
    // What earlier runs acknowledged, in order.
    const std::vector<std::string>& acknowledged() const { return acknowledged_; }
    // The index of the operation to perform now.
    std::uint64_t next() const { return next_; }
    // Whether to perform operation `next()`: false once this run performed
    // its limit or the folder reached the workload's maximum.
    bool proceed() const;
    // Acknowledges operation `next()` as committed under `identity` (no
    // newline) and moves on. Also tells standard output, one line each.
    void acknowledge(const std::string& identity);

private:
    fs::path folder_;
    std::uint64_t seed_;
    std::vector<std::string> acknowledged_;
    std::uint64_t next_ = 0;
    std::uint64_t performed_ = 0;
    std::optional<std::uint64_t> operationLimit_;
    std::uint64_t maximumOperations_;
    AcknowledgementLog log_;
};

// What `check` is given: the folder, its seed and what was acknowledged.
struct CheckContext {
    fs::path folder;
    std::uint64_t seed = 0;
    std::vector<std::string> acknowledged;

    fs::path storeFolder() const { return folder / "store"; }
};

struct Workload {
    std::string store;
    // One line: what a work run does.
    std::string operations;
    // Operations a folder takes before its store's own capacity would refuse
    // more; a run stops there (status 0) and the folder is done.
    std::uint64_t maximumOperations = 1000000;
    std::function<void(WorkSession&)> work;
    // Throws CheckFailure (or the store's own error) when the store is not sound.
    std::function<void(const CheckContext&)> check;
    // Damages an acknowledged operation's record behind the store's back, in
    // a way the store accepts, so that only the acknowledgement check can see
    // it. Absent for stores the self-test does not corrupt.
    std::function<void(const CheckContext&)> corrupt;
    // The longest delay before the matrix kills a run: a store whose runs
    // compose for long gets a wider window, so that kills also land in its
    // operations.
    std::uint32_t killWindowMilliseconds = 1000;
};

// Every workload of the driver, in the order the matrix runs them.
const std::vector<Workload>& workloads();

// The workload families, one per file.
std::vector<Workload> activationWorkloads();
std::vector<Workload> fileWorkloads();
std::vector<Workload> contentWorkloads();
std::vector<Workload> unifiedWorkloads();
std::vector<Workload> lifecycleWorkloads();
std::vector<Workload> testWorkerWorkloads();
std::vector<Workload> writeAssemblyWorkloads();

// ---- Helpers shared by the workloads

// Makes `path` a 0700 directory when it is missing (one mkdir, so a kill
// never leaves it with another mode). Its parent must exist.
void makePrivateDirectory(const fs::path& path);

// Throws CheckFailure(message) unless `condition`.
void require(bool condition, const std::string& message);

// Runs `body`, which may use GoogleTest expectations (the test-support
// helpers do); throws CheckFailure with their messages when one failed.
void requireExpectations(const std::string& what, const std::function<void()>& body);

// A deterministic byte string of `length` bytes for (seed, index).
std::string patternBytes(std::uint64_t seed, std::uint64_t index, std::size_t length);

// A length in [minimum, maximum] chosen by (seed, index).
std::size_t patternLength(std::uint64_t seed, std::uint64_t index, std::size_t minimum, std::size_t maximum);

// The number in an acknowledgement "<word> <number>"; CheckFailure otherwise.
std::uint64_t acknowledgedNumber(const std::string& line, const std::string& word);

}  // namespace orvel::test_support::crash_loop
