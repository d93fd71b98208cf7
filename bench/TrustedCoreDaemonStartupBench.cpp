// Start-up time of the test-deployment daemon over a provisioned system root,
// along three axes: a published view of about 10^3 and 10^4 nodes, or 10^4 and
// 10^5 with ORVEL_BENCH_FULL=1 (with a freshly enrolled authority store); an
// authority journal into which about 10^4 records were committed (with the
// small volume's view); and a projection history of 10^2 and 10^4 views
// committed one after the other (with the small volume). Each row times the
// start to the refusal with the released daemon's gate (exit 70) and to
// "protected service listeners activated" with the test gate, each as a ratio
// to reading every file of the protected stores once in the same run, with the
// daemon's peak resident set. A plain program with its own timing (the median
// of three starts per row); needs root.
//
//   TrustedCoreDaemonStartupBench [nodes...] [records=N...] [views=N...]
//       (default: 1000 10000 records=10000 views=100 views=10000; with
//       ORVEL_BENCH_FULL=1: 10000 100000 records=10000 views=100 views=10000)
//
// The journal rows commit keyed read decisions through the store's decide
// path, as the native authority commits the decision of an answered request:
// one record per decision until the applied-decision table is full, then a
// capacity checkpoint before each decision, and a checkpoint every 128
// sequences. The store has no way to commit without its full syncs, so the
// provisioning takes the disk's time for every record (printed on stderr).
// N counts journal sequences (every committed record, checkpoints included);
// pruning keeps only the records since the newest checkpoint on disk, so the
// files a start-up reads do not grow with N.
//
// The history rows commit N projection mutations through the projection
// commit coordinator over the deployment's two stores, as the data plane
// commits a write: each a 64-byte modifyFile of "/readme.txt" prepared on
// the published view, journaled by the authority (with its syncs) and
// finalised, reclaimed and compacted in the view store (without syncs). Every
// commit leaves its overlay, route and view, which nothing removes, so the
// view store holds N + 1 views whose overlays re-log up to the fold
// threshold of events; the start-up proves every one of them ready. The
// ratio of the largest history's start over the smallest's is the goal.
//
// The starts are timed once every store file has settled: as long after its
// last change as a restarted daemon meets a store written before it stopped
// (the stores trust a file's identity only then, see
// TrustedStoredFileIdentity::settledMarginNanoseconds), so the program waits
// that long after provisioning a row.
//
// To compare two builds in one run, ORVEL_BENCH_BASE_DAEMON=<program> names
// another build's test-deployment daemon: it is installed beside the bench's
// own in each row's root, and each round times both on the same stores, in
// turns (the installed-state receipt rewritten for the one started), each
// with its own line marked "base". ORVEL_BENCH_STARTS=N times N rounds
// instead of 3.
//
// The roots live in a directory made below $ORVEL_BENCH_DIR, or /var/tmp
// when unset (a real disk, not a tmpfs); everything is removed at the end,
// unless ORVEL_BENCH_KEEP=1, which keeps each provisioned root and prints
// its path (for profiling a start by hand). The daemon's socket paths below
// it must fit a Unix socket address, so the directory must be shallow (the
// program refuses one that is too deep).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "OrvelTrustedCoreService/TrustedProductionProjectionAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedProjectionCoordinator.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayKey.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "TestSupport/TrustedCoreTestProvisioning.hpp"
#include "TestSupport/TrustedCoreTestVolume.hpp"

#include "BenchGoals.hpp"

namespace {

namespace fs = std::filesystem;
namespace test_support = orvel::test_support;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Opens and reads every regular file below `root` once; seconds.
double readEveryFile(const fs::path& root, std::size_t& files) {
    const auto began = Clock::now();
    files = 0;
    std::vector<char> buffer(1 << 16);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
        ++files;
    }
    return std::chrono::duration<double>(Clock::now() - began).count();
}

namespace service = orvel::trusted_core_service;

// The keyed decision `index` of an answered "view.lookup" request at
// `viewHash`, with a small reply.
service::TrustedUnifiedDecision readDecision(std::int64_t epochMilliseconds, std::int64_t index,
                                            const std::string& viewHash) {
    const std::string requestID = orvel::trusted_ipc::TrustedWireRequestID::minted(
                                      epochMilliseconds + index, "startup-bench", std::to_string(index))
                                      .rawValue();
    service::TrustedUnifiedDecision d;
    d.decisionID = "xpc-startup-bench-" + std::to_string(index);
    d.expectedViewHash = viewHash;
    d.replayKey = service::TrustedUnifiedReplayKey{service::unified_record_test_support::repeated('7'), "view.lookup",
                                                   requestID, 0};
    d.replayDigest = service::TrustedUnifiedCanonical::hashBytes(d.decisionID);
    service::TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = "view.lookup";
    result.payload.assign(256, static_cast<std::uint8_t>(index));
    d.replayResult = std::move(result);
    d.replayRetention = service::TrustedUnifiedReplayRetention::retainedUntilExpiry;
    return d;
}

// Commits decisions into the deployment's authority store until its journal
// has reached sequence `records`; the number of decisions.
std::int64_t commitAuthorityRecords(const test_support::TrustedCoreTestInstallation& deployment,
                                    std::int64_t records) {
    const auto store = test_support::TrustedCoreTestProvisioning::openAuthorityStore(deployment);
    const std::string viewHash = store->publishedView().viewHash;
    const std::int64_t epochMilliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::int64_t sequence = 1;  // the enrolment
    std::int64_t decisions = 0;
    while (sequence < records) {
        sequence = store->decide(readDecision(epochMilliseconds, decisions, viewHash)).sequence;
        ++decisions;
    }
    return decisions;
}

// Commits `views` projection mutations of "/readme.txt" through the
// projection commit coordinator over the deployment's stores, each on the
// view the one before published; the number of views committed.
std::int64_t commitProjectionHistory(const test_support::TrustedCoreTestInstallation& deployment,
                                     std::int64_t views) {
    namespace core = orvel::trusted_core;
    namespace volume = test_support::trusted_core_test_volume;
    using ViewStore = core::TrustedProtectedViewStore;
    ViewStore::ProductionMachine machine;
    machine.systemRoot = deployment.systemRoot;
    machine.durabilityBarrier = orvel::trusted_durability::TrustedDurabilityBarrier([](int) { return 0; },
                                                                                   [](int) { return 0; });
    const auto view = std::make_shared<const ViewStore>(
        ViewStore::productionV2Projection(deployment.checkoutID, core::TrustedViewStoreLimits::production(), machine));
    const auto authority = test_support::TrustedCoreTestProvisioning::openAuthorityStore(deployment);
    service::TrustedUnifiedProjectionCoordinator coordinator(authority, view);
    service::TrustedUnifiedPublishedView published = authority->publishedView();
    for (std::int64_t index = 0; index < views; ++index) {
        const core::TrustedProjectionViewCoordinate base{published.viewHash, published.generationID,
                                                         published.routeHash};
        const core::TrustedNodeRecord readme = view->projectionAttributes(base, volume::kReadmeID);
        core::TrustedMutationRequest request;
        request.requestID = "startup-bench-history-" + std::to_string(index);
        request.expectedViewHash = base.viewHash;
        request.expectedRouteHash = base.routeHash;
        request.kind = core::TrustedMutationKind::modifyFile;
        request.logicalID = volume::kReadmeID;
        const std::string text = "read me, version " + std::to_string(index) + std::string(40, '.');
        request.bytes = orvel::platform::crypto::Bytes(text.begin(), text.end());
        request.preconditions = {core::TrustedItemPrecondition{volume::kReadmeID, readme.itemVersion}};
        request.metadata = readme.metadata;
        const auto prepared = view->prepareProjectionMutation(request, base);
        coordinator.commit("startup-bench-history-" + std::to_string(index), prepared.candidate, published, {},
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           service::TrustedUnifiedReplayRetention::retainedUntilExpiry, std::nullopt, std::nullopt,
                           {}, {});
        const auto& next = prepared.candidate.publication.newView;
        published = {next.viewHash, next.generationID, next.overlayRouteHash};
    }
    return views;
}

struct Start {
    double seconds = 0;
    long peakKilobytes = 0;
    int status = -1;
    std::string lastLine;  // the daemon's last complete log line
};

// One start of the installed daemon `program` with `gate`: until it exits
// (or, with the test gate, until it logs its activation, then SIGTERM).
Start start(const test_support::TrustedCoreTestInstallation& deployment, const fs::path& program,
            const std::string& gate) {
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) std::exit(1);
    const auto began = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errors[1], 2);
        ::setenv("ORVEL_TEST_SYSTEM_ROOT", deployment.systemRoot.c_str(), 1);
        ::setenv("ORVEL_TRUSTED_CHECKOUT_ID", deployment.checkoutID.c_str(), 1);
        ::setenv("ORVEL_TEST_ACTIVATION_GATE", gate.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(errors[1]);
    std::string log;
    char buffer[512];
    Start result;
    while (true) {
        const ssize_t n = ::read(errors[0], buffer, sizeof buffer);
        if (n <= 0) break;
        log.append(buffer, static_cast<std::size_t>(n));
        if (log.find("protected service listeners activated") != std::string::npos) break;
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    ::close(errors[0]);
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.peakKilobytes = usage.ru_maxrss;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    while (!log.empty() && log.back() == '\n') log.pop_back();
    result.lastLine = log.substr(log.find_last_of('\n') == std::string::npos ? 0 : log.find_last_of('\n') + 1);
    // The socket folder of a start that served, as a service manager clears it.
    std::error_code ignored;
    fs::remove_all(deployment.systemRoot / "run" / "orvel-trusted-core", ignored);
    return result;
}

struct Row {
    std::string label;
    int extraFiles = 0;
    std::int64_t records = 0;  // 0: the freshly enrolled store
    std::int64_t views = 0;    // projection commits; 0: the genesis view alone
};

bool keepRoots() {
    const char* value = std::getenv("ORVEL_BENCH_KEEP");
    return value != nullptr && std::string(value) == "1";
}

// Another build's daemon to time beside the bench's own, or empty.
fs::path baseDaemon() {
    const char* value = std::getenv("ORVEL_BENCH_BASE_DAEMON");
    return value != nullptr && *value != '\0' ? fs::path(value) : fs::path();
}

int rounds() {
    const char* value = std::getenv("ORVEL_BENCH_STARTS");
    const int n = value != nullptr ? std::atoi(value) : 0;
    return n > 0 ? n : 3;
}

// A row's start-up times over its read of every store file.
struct RowRatios {
    double refused = 0;
    double activated = 0;
};

// Provisions one row's system root, times its starts and prints the row,
// with its ratios in `ratios` and its median start times in `seconds`.
int measure(const Row& row, const fs::path& benchRoot, RowRatios& ratios, RowRatios& seconds) {
    const auto provisioning = Clock::now();
    std::string pattern = (benchRoot / "orvel-startup-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = pattern;
    // The daemon binds its sockets below the root's run folder; a path past
    // what a Unix socket address holds makes it refuse to serve.
    const std::string longestSocket =
        (folder / "root" / "run" / "orvel-trusted-core" / "com.vorne.orvel.trusted-core.sync-agent").string();
    if (longestSocket.size() >= sizeof(sockaddr_un::sun_path)) {
        std::fprintf(stderr, "%s: %s is too deep for a socket path; pick a shorter ORVEL_BENCH_DIR\n",
                     row.label.c_str(), benchRoot.c_str());
        fs::remove_all(folder);
        return 1;
    }
    test_support::TrustedCoreTestProvision provision;
    provision.systemRoot = folder / "root";
    provision.daemonProgram = ORVEL_BENCH_TEST_DEPLOYMENT;
    provision.extraFiles = row.extraFiles;
    provision.durableViewStore = false;
    const auto deployment = test_support::TrustedCoreTestProvisioning::provision(provision);
    std::fprintf(stderr, "%s: provisioned the view in %.1fs\n", row.label.c_str(),
                 std::chrono::duration<double>(Clock::now() - provisioning).count());
    if (row.records > 0) {
        const auto committing = Clock::now();
        const std::int64_t decisions = commitAuthorityRecords(deployment, row.records);
        std::fprintf(stderr, "%s: committed %lld decisions (%lld journal sequences) in %.1fs\n", row.label.c_str(),
                     static_cast<long long>(decisions), static_cast<long long>(row.records),
                     std::chrono::duration<double>(Clock::now() - committing).count());
    }
    if (row.views > 0) {
        const auto committing = Clock::now();
        const std::int64_t committed = commitProjectionHistory(deployment, row.views);
        std::fprintf(stderr, "%s: committed %lld projection views in %.1fs\n", row.label.c_str(),
                     static_cast<long long>(committed),
                     std::chrono::duration<double>(Clock::now() - committing).count());
    }
    const fs::path stores = deployment.systemRoot / "Library" / "Application Support" / "Quillbank" / "Trusted" / "v2";
    // Every file of the stores settled, as a daemon starting on its stores
    // after a restart finds them.
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(orvel::trusted_core::TrustedStoredFileIdentity::settledMarginNanoseconds) +
        std::chrono::milliseconds(200));

    // The daemons timed: the bench's own, and the base build's when given,
    // each with the receipt that names its code.
    struct Daemon {
        std::string mark;
        fs::path program;
        std::string receipt;
        std::vector<double> refusals;
        std::vector<double> activations;
        long peak = 0;
        std::string failed;
    };
    std::vector<Daemon> daemons;
    const std::uint64_t build = std::stoull(deployment.serviceBuild);
    const auto daemonOf = [&](std::string mark, const fs::path& program) {
        Daemon daemon;
        daemon.mark = std::move(mark);
        daemon.program = program;
        daemon.receipt = test_support::TrustedCoreTestProvisioning::receiptText(build, program);
        return daemon;
    };
    daemons.push_back(daemonOf("", *deployment.daemon));
    if (const fs::path base = baseDaemon(); !base.empty()) {
        const fs::path installed = deployment.daemon->parent_path() / (deployment.daemon->filename().string() + "-base");
        test_support::TrustedCoreTestProvisioning::install(
            base, installed, test_support::TrustedCoreTestProvisioning::daemonIdentifier(deployment.serviceBuild),
            deployment.serviceBuild);
        daemons.push_back(daemonOf(" base", installed));
    }

    std::vector<double> reads;
    std::size_t files = 0;
    for (int run = 0; run < rounds(); ++run) {
        reads.push_back(readEveryFile(stores, files));
        // In turns, so that neither always starts on the warmer cache.
        for (std::size_t turn = 0; turn < daemons.size(); ++turn) {
            Daemon& daemon = daemons[(turn + static_cast<std::size_t>(run)) % daemons.size()];
            test_support::TrustedCoreTestProvisioning::writeReceipt(deployment.systemRoot, daemon.receipt);
            const Start refused = start(deployment, daemon.program, "unavailable");
            const Start activated = start(deployment, daemon.program, "test");
            if (refused.status != 70) {
                daemon.failed += " refused start ended " + std::to_string(refused.status) + ";";
                std::fprintf(stderr, "%s%s: refused start ended %d: %s\n", row.label.c_str(), daemon.mark.c_str(),
                             refused.status, refused.lastLine.c_str());
            }
            if (activated.status != 128 + SIGTERM) {
                daemon.failed += " serving start ended " + std::to_string(activated.status) + ";";
                std::fprintf(stderr, "%s%s: serving start ended %d: %s\n", row.label.c_str(), daemon.mark.c_str(),
                             activated.status, activated.lastLine.c_str());
            }
            daemon.refusals.push_back(refused.seconds);
            daemon.activations.push_back(activated.seconds);
            daemon.peak = std::max({daemon.peak, refused.peakKilobytes, activated.peakKilobytes});
        }
    }
    const double read = median(reads);
    for (const Daemon& daemon : daemons) {
        const std::string label = row.label + daemon.mark;
        std::printf("%-16s %7zu %9.3fs %11.3fs %6.1fx %11.3fs %6.1fx %8ld KiB%s\n", label.c_str(), files, read,
                    median(daemon.refusals), median(daemon.refusals) / read, median(daemon.activations),
                    median(daemon.activations) / read, daemon.peak, daemon.failed.c_str());
    }
    // The goals are the bench's own daemon's.
    const Daemon& own = daemons.front();
    const std::string failed = own.failed;
    ratios = {median(own.refusals) / read, median(own.activations) / read};
    seconds = {median(own.refusals), median(own.activations)};
    const orvel::bench::Goal goal = orvel::bench::Goal::atMost(5);
    if (failed.empty()) {
        orvel::bench::reportRatio("start to exit 70 / read every store file, " + row.label, ratios.refused, goal);
        orvel::bench::reportRatio("start to listeners activated / read every store file, " + row.label,
                                  ratios.activated, goal);
    } else {
        orvel::bench::reportNotMeasured("start-up / read every store file, " + row.label, goal, failed);
    }
    if (keepRoots()) {
        std::fprintf(stderr, "%s: kept %s (checkout %s, daemon %s)\n", row.label.c_str(),
                     deployment.systemRoot.c_str(), deployment.checkoutID.c_str(), deployment.daemon->c_str());
        return 0;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        std::printf("TrustedCoreDaemonStartupBench: skipped: the test deployment's installed state is root's; run as root\n");
        orvel::bench::reportNotMeasured("start-up / read every store file", orvel::bench::Goal::atMost(5),
                                        "needs root");
        return 0;
    }
    const char* benchDirectory = std::getenv("ORVEL_BENCH_DIR");
    const fs::path benchRoot = benchDirectory != nullptr && *benchDirectory != '\0' ? benchDirectory : "/var/tmp";
    // The production view store takes at most 100000 entries per generation;
    // the volume has five of its own.
    std::vector<Row> rows;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with("records=")) {
            const std::int64_t records = std::atoll(argument.c_str() + 8);
            rows.push_back({"records=" + std::to_string(records), 0, records});
        } else if (argument.starts_with("views=")) {
            const std::int64_t views = std::atoll(argument.c_str() + 6);
            rows.push_back({"views=" + std::to_string(views), 0, 0, views});
        } else {
            const int nodes = std::atoi(argument.c_str());
            rows.push_back({"nodes=" + std::to_string(std::max(nodes, 5)), std::max(nodes - 5, 0), 0});
        }
    }
    if (rows.empty()) {
        // A view of 10^5 nodes takes about ten minutes to provision and most
        // of a minute per start: it is in the full sizes only.
        if (orvel::bench::fullSizesRequested()) {
            rows = {{"nodes=10000", 10000 - 5, 0},     {"nodes=100000", 100000 - 5, 0}, {"records=10000", 0, 10000},
                    {"views=100", 0, 0, 100}, {"views=10000", 0, 0, 10000}};
        } else {
            rows = {{"nodes=1000", 1000 - 5, 0}, {"nodes=10000", 10000 - 5, 0}, {"records=10000", 0, 10000},
                    {"views=100", 0, 0, 100}, {"views=10000", 0, 0, 10000}};
        }
    }
    std::printf("start-up of the test deployment, median of %d starts; ratio to reading every store file once\n", rounds());
    std::printf("%-16s %7s %10s %12s %7s %12s %7s %10s\n", "row", "files", "read all", "refused(70)", "ratio",
                "activated", "ratio", "peak RSS");
    // The ratio must not grow with the view: the largest view's over the smallest's.
    std::vector<std::pair<std::string, RowRatios>> nodeRows;
    // The history rows' start-up times themselves, by views committed.
    std::vector<std::pair<std::string, RowRatios>> historyRows;
    for (const Row& row : rows) {
        RowRatios ratios;
        RowRatios seconds;
        if (const int status = measure(row, benchRoot, ratios, seconds); status != 0) return status;
        if (row.records == 0 && row.views == 0) nodeRows.emplace_back(row.label, ratios);
        if (row.views > 0) historyRows.emplace_back(row.label, seconds);
    }
    if (historyRows.size() >= 2) {
        // Start-up must not grow with the projection history: the longest
        // history's start over the shortest's.
        const std::string span = historyRows.back().first + " / " + historyRows.front().first;
        orvel::bench::reportRatio("exit-70 start, " + span,
                                  historyRows.back().second.refused / historyRows.front().second.refused,
                                  orvel::bench::Goal::atMost(1.5));
        orvel::bench::reportRatio("activated start, " + span,
                                  historyRows.back().second.activated / historyRows.front().second.activated,
                                  orvel::bench::Goal::atMost(1.5));
    }
    if (nodeRows.size() >= 2) {
        const std::string span = nodeRows.back().first + " / " + nodeRows.front().first;
        orvel::bench::reportRatio("exit-70 start ratio, " + span,
                                  nodeRows.back().second.refused / nodeRows.front().second.refused,
                                  orvel::bench::Goal::atMost(1.25));
        orvel::bench::reportRatio("activated start ratio, " + span,
                                  nodeRows.back().second.activated / nodeRows.front().second.activated,
                                  orvel::bench::Goal::atMost(1.25));
    }
    return 0;
}
