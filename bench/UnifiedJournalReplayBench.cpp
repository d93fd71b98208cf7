// Unified authority journal replay over 10^4 and 10^5 events, as recovery
// reads a journal: enrolment, then a mix of lease acquisitions, renewals and
// releases, pins and unpins, projections committed and finalised, keyed
// answers and the rest the history generator makes, with a compacted
// checkpoint every 128 sequences as the store commits it, each record a
// canonical file of its own under a fresh folder on the disk of the working
// folder (or of the folder given as the first argument).
//
//   replay     list the journal, then for each record in sequence order: read
//              the file, strict decode (canonical bytes, versions, receipt
//              hash), chain check, apply; checkpoints validated with exact
//              protected views first
//   baseline   the same files in the same order: read, nlohmann-json parse
//
// One record is held at a time. Printed per size: time per event of both
// (median of five runs, the page cache warm), their ratio, and the growth of
// the peak resident size during one replay (VmHWM, reset first) over the
// resident size before it. A plain program with its own timing; a second
// argument runs that one size only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OrvelTrustedCoreServiceTests/UnifiedJournalHistory.hpp"

#include "BenchGoals.hpp"

namespace {

using namespace orvel::trusted_core_service;
using namespace orvel::trusted_core_service::unified_journal_history;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string readWhole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path.string());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        throw std::runtime_error("stat " + path.string());
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (done != bytes.size()) throw std::runtime_error("short read " + path.string());
    return bytes;
}

// "VmRSS" or "VmHWM" of this process, in KiB.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::char_traits<char>::length(field) + 1,
                                                          nullptr, 10);
    }
    return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Written {
    TrustedUnifiedRecoveredState finalState;
    std::int64_t records = 0;
    std::int64_t checkpoints = 0;
    std::uintmax_t bytes = 0;
};

// Commits `events` decisions after the enrolment and writes every record.
Written writeJournal(const fs::path& journal, std::int64_t events) {
    UnifiedJournalCommitter committer;
    committer.replayRetentionMilliseconds = 604800000;
    UnifiedDecisionGenerator generator(20260101);
    std::uint32_t tick = 1;
    Written written;
    const auto store = [&](std::vector<CommittedRecord> batch) {
        for (const auto& record : batch) {
            std::ofstream(journal / recordFileName(record.envelope), std::ios::binary) << record.bytes;
            ++written.records;
            written.bytes += record.bytes.size();
            if (record.envelope.event.kind() == TrustedUnifiedJournalEvent::Kind::checkpoint) ++written.checkpoints;
        }
    };
    store(committer.commit(TrustedUnifiedJournalEvent::enroll(referenceEnrollment())));
    for (std::int64_t i = 0; i < events; ++i) {
        tick = tick * 1664525U + 1013904223U;
        committer.nowMilliseconds += tick % 2000;
        store(committer.commit(
            TrustedUnifiedJournalEvent::decision(generator.next(committer.state, committer.nowMilliseconds))));
    }
    written.finalState = committer.state;
    return written;
}

std::vector<fs::path> listJournal(const fs::path& journal) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(journal)) names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    return names;
}

double baselineSeconds(const std::vector<fs::path>& records) {
    const auto start = Clock::now();
    std::size_t members = 0;
    for (const auto& path : records) {
        const auto value = nlohmann::json::parse(readWhole(path));
        members += value.size();
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (members == 0) throw std::runtime_error("nothing parsed");
    return elapsed.count();
}

double replaySeconds(const std::vector<fs::path>& records, const TrustedUnifiedRecoveredState& expected) {
    const auto start = Clock::now();
    UnifiedJournalReplay replay;
    for (const auto& path : records) replay.accept(readWhole(path));
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!(replay.state == expected)) throw std::runtime_error("replay ended in another state");
    return elapsed.count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path parent = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    std::printf("%-8s %8s %11s %9s %13s %13s %7s %15s %12s\n", "events", "records", "checkpoints", "MiB",
                "replay_us/ev", "baseline_us/ev", "ratio", "replay_peak_KiB", "list_ms");
    double firstPerEvent = 0;
    long firstPeak = 0;
    std::vector<long long> sizes{10000, 100000};
    if (argc > 2) sizes = {std::atoll(argv[2])};  // one size only, for profiling
    for (const long long events : sizes) {
        std::string pattern = (parent / "unified-journal-replay-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        const fs::path journal(pattern);
        const auto written = writeJournal(journal, events);

        const auto listStart = Clock::now();
        const auto records = listJournal(journal);
        const std::chrono::duration<double> listed = Clock::now() - listStart;

        (void)baselineSeconds(records);  // warms the page cache
        resetPeak();
        const long before = statusKiB("VmRSS:");
        std::vector<double> replays{replaySeconds(records, written.finalState)};
        const long peak = statusKiB("VmHWM:") - before;
        std::vector<double> baselines;
        for (int run = 0; run < 4; ++run) {
            baselines.push_back(baselineSeconds(records));
            replays.push_back(replaySeconds(records, written.finalState));
        }
        baselines.push_back(baselineSeconds(records));

        const double n = static_cast<double>(written.records);
        const double replay = median(replays) / n * 1e6;
        const double baseline = median(baselines) / n * 1e6;
        if (firstPerEvent == 0) {
            firstPerEvent = replay;
            firstPeak = peak;
        }
        std::printf("%-8lld %8lld %11lld %9.1f %13.2f %13.2f %7.2f %15ld %12.1f\n", static_cast<long long>(events),
                    static_cast<long long>(written.records), static_cast<long long>(written.checkpoints),
                    static_cast<double>(written.bytes) / (1 << 20), replay, baseline, replay / baseline, peak,
                    listed.count() * 1e3);
        if (events != sizes.front()) std::printf("replay per event at 10^5 over 10^4: %.2f\n", replay / firstPerEvent);
        orvel::bench::reportRatio("replay / read + JSON parse, " + std::to_string(events) + " events",
                                  replay / baseline, orvel::bench::Goal::atMost(3));
        if (events != sizes.front()) {
            const std::string span = std::to_string(events) + " / " + std::to_string(sizes.front()) + " events";
            orvel::bench::reportRatio("replay per event, " + span, replay / firstPerEvent,
                                      orvel::bench::Goal::atMost(1.2));
            // Streamed records: the peak does not grow with the count.
            orvel::bench::reportRatio("replay peak memory growth, " + span,
                                      static_cast<double>(peak) / static_cast<double>(std::max(firstPeak, 1L)),
                                      orvel::bench::Goal::atMost(1.25));
        }
        std::fflush(stdout);
        fs::remove_all(journal);
    }
    return 0;
}
