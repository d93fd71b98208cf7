/*
 * Keeps the record a killed run leaves behind and derives the data the runs write. A WorkSession
 * reads the acknowledgement log to find where to resume; a workload then loops over proceed(), its
 * store's own call and acknowledge(), which syncs the identity to the log before printing it. The
 * checking side reads the same log and reports a broken rule by throwing CheckFailure. The pattern
 * functions depend on their arguments alone, so expected content is computed again instead of
 * being saved.
 */
#include "TestSupport/CrashLoop/CrashLoopWorkload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace orvel::test_support::crash_loop {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void syncPath(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throwErrno("open " + path.string());
    const int synced = ::fsync(fd);
    // close() may overwrite errno, so the value from fsync is kept for the exception.
    const int saved = errno;
    ::close(fd);
    if (synced != 0) {
        errno = saved;
        throwErrno("fsync " + path.string());
    }
}

// write() may take only part of the bytes, so the loop goes on from where it stopped. A kill
// between two parts leaves a line without its newline, which read() ignores.
void writeAll(int fd, const std::string& bytes, const std::string& what) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            throwErrno("write " + what);
        }
        done += static_cast<std::size_t>(wrote);
    }
}

// splitmix64: the driver's one source of chosen numbers.
std::uint64_t mixed(std::uint64_t value) {
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

}  // namespace

std::vector<std::string> AcknowledgementLog::read(const fs::path& folder) {
    std::ifstream in(folder / fileName, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline becomes a line: "write 0\nwri" gives just "write 0". A missing
    // file reads as empty text and gives an empty list.
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

AcknowledgementLog::AcknowledgementLog(const fs::path& folder) : folder_(folder) {
    // With O_APPEND each write lands at the current end of the file, also after the truncation
    // below, so no seek is needed.
    fd_ = ::open((folder / fileName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throwErrno("open acknowledgement log");
    // A line the kill cut short (no newline) was never acknowledged: drop it,
    // so that the next line starts on its own.
    std::size_t complete = 0;
    // The 1 stands for each line's newline. For "write 0\nwri" the sum is 8 while the file has 11
    // bytes, so the last three are cut off.
    for (const auto& line : read(folder)) complete += line.size() + 1;
    struct stat status {};
    if (::fstat(fd_, &status) != 0) throwErrno("stat acknowledgement log");
    if (static_cast<std::size_t>(status.st_size) != complete) {
        if (::ftruncate(fd_, static_cast<off_t>(complete)) != 0) throwErrno("truncate acknowledgement log");
        if (::fsync(fd_) != 0) throwErrno("fsync acknowledgement log");
    }
}

AcknowledgementLog::~AcknowledgementLog() {
    if (fd_ >= 0) ::close(fd_);
}

void AcknowledgementLog::append(const std::string& identity) {
    writeAll(fd_, identity + "\n", "acknowledgement log");
    if (::fsync(fd_) != 0) throwErrno("fsync acknowledgement log");
    // Syncing a file does not by itself make its directory entry durable, so the folder is synced
    // too. Once per object is enough, because the name does not change afterwards.
    if (!folderSynced_) {
        syncPath(folder_, O_RDONLY | O_DIRECTORY);
        folderSynced_ = true;
    }
}

// Members are initialised in the order the class declares them: acknowledged_ must come before
// next_, which takes its size. The folder must already exist, since log_ creates its file there.
WorkSession::WorkSession(fs::path folder, std::uint64_t seed, std::optional<std::uint64_t> operationLimit,
                         std::uint64_t maximumOperations)
    : folder_(std::move(folder)),
      seed_(seed),
      acknowledged_(AcknowledgementLog::read(folder_)),
      next_(acknowledged_.size()),
      operationLimit_(operationLimit),
      maximumOperations_(maximumOperations),
      log_(folder_) {
    makePrivateDirectory(storeFolder());
}

// The maximum counts over all runs of the folder, the limit over this run only. With 2998
// acknowledged, a maximum of 3000 and a limit of 5, two operations are performed.
bool WorkSession::proceed() const {
    if (next_ >= maximumOperations_) return false;
    return !operationLimit_ || performed_ < *operationLimit_;
}

void WorkSession::acknowledge(const std::string& identity) {
    // The log comes first, so a line seen on standard output is already durable. A kill in between
    // leaves the log one ahead of the output. The printed count starts at one: operation 0 prints
    // "acknowledged 1".
    log_.append(identity);
    acknowledged_.push_back(identity);
    ++next_;
    ++performed_;
    const std::string line = "acknowledged " + std::to_string(next_) + " " + identity + "\n";
    writeAll(STDOUT_FILENO, line, "standard output");
}

void makePrivateDirectory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir " + path.string());
}

void require(bool condition, const std::string& message) {
    if (!condition) throw CheckFailure(message);
}

void requireExpectations(const std::string& what, const std::function<void()>& body) {
    const ::testing::TestResult& result = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
    // The ad hoc result collects failures raised outside a running test and keeps them for the
    // whole process, so only the parts added by this body are examined.
    const int before = result.total_part_count();
    body();
    std::string failures;
    for (int i = before; i < result.total_part_count(); ++i) {
        const auto& part = result.GetTestPartResult(i);
        if (part.failed()) failures += std::string(failures.empty() ? "" : "; ") + part.summary();
    }
    if (!failures.empty()) throw CheckFailure(what + ": " + failures);
}

std::string patternBytes(std::uint64_t seed, std::uint64_t index, std::size_t length) {
    std::string bytes(length, '\0');
    // Mixing the index first keeps swapped pairs apart: seed 1 with index 2 and seed 2 with index
    // 1 would otherwise share the same XOR.
    std::uint64_t state = mixed(seed ^ mixed(index));
    for (std::size_t i = 0; i < length; ++i) {
        // Each state supplies eight bytes, lowest first. Shifting makes the result independent of
        // the machine's byte order.
        if (i % 8 == 0) state = mixed(state);
        bytes[i] = static_cast<char>((state >> (8 * (i % 8))) & 0xff);
    }
    return bytes;
}

std::size_t patternLength(std::uint64_t seed, std::uint64_t index, std::size_t minimum, std::size_t maximum) {
    // The + 1 makes the maximum reachable: for 1 to 49152 the remainder runs from 0 to 49151. The
    // minimum must not exceed the maximum.
    return minimum + static_cast<std::size_t>(mixed(seed * 31 + index) % (maximum - minimum + 1));
}

std::uint64_t acknowledgedNumber(const std::string& line, const std::string& word) {
    const std::string prefix = word + " ";
    if (line.rfind(prefix, 0) != 0) throw CheckFailure("acknowledgement '" + line + "' is not '" + word + " <n>'");
    try {
        std::size_t used = 0;
        const auto number = std::stoull(line.substr(prefix.size()), &used);
        // The number must reach the end of the line: for "write 12x" only two of three characters
        // are used, so it falls through to the throw below, as do the errors stoull raises.
        if (used == line.size() - prefix.size()) return number;
    } catch (const std::exception&) {
    }
    throw CheckFailure("acknowledgement '" + line + "' has no number");
}

const std::vector<Workload>& workloads() {
    static const std::vector<Workload> all = [] {
        std::vector<Workload> list;
        for (auto family : {fileWorkloads, lifecycleWorkloads, contentWorkloads, writeAssemblyWorkloads,
                            unifiedWorkloads, activationWorkloads, testWorkerWorkloads}) {
            for (auto& workload : family()) list.push_back(std::move(workload));
        }
        return list;
    }();
    return all;
}

}  // namespace orvel::test_support::crash_loop
