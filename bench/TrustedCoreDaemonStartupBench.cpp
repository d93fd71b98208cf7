// Start-up time of the test-deployment daemon over a provisioned system root
// whose published view holds about 10^4 and about 10^5 nodes: to the refusal
// with the released daemon's gate (exit 70) and to "protected service
// listeners activated" with the test gate, each as a ratio to reading every
// file of the protected stores once in the same run, with the daemon's peak
// resident set. A plain program with its own timing (the median of three
// starts per row); needs root.
//
//   TrustedCoreDaemonStartupBench [nodes...]     (default: 10000 100000)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport/TrustedCoreTestProvisioning.hpp"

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

struct Start {
    double seconds = 0;
    long peakKilobytes = 0;
    int status = -1;
};

// One start of the daemon with `gate`: until it exits (or, with the test
// gate, until it logs its activation, then SIGTERM).
Start start(const test_support::TrustedCoreTestInstallation& deployment, const std::string& gate) {
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) std::exit(1);
    const auto began = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errors[1], 2);
        ::setenv("ORVEL_TEST_SYSTEM_ROOT", deployment.systemRoot.c_str(), 1);
        ::setenv("ORVEL_TRUSTED_CHECKOUT_ID", deployment.checkoutID.c_str(), 1);
        ::setenv("ORVEL_TEST_ACTIVATION_GATE", gate.c_str(), 1);
        ::execl(deployment.daemon->c_str(), deployment.daemon->c_str(), nullptr);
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
    // The socket folder of a start that served, as a service manager clears it.
    std::error_code ignored;
    fs::remove_all(deployment.systemRoot / "run" / "orvel-trusted-core", ignored);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        std::printf("TrustedCoreDaemonStartupBench: skipped: the test deployment's installed state is root's; run as root\n");
        return 0;
    }
    std::printf("start-up of the test deployment, median of 3 starts; ratio to reading every store file once\n");
    std::printf("%-8s %7s %10s %12s %7s %12s %7s %10s\n", "nodes", "files", "read all", "refused(70)", "ratio",
                "activated", "ratio", "peak RSS");
    // The production view store takes at most 100000 entries per generation;
    // the volume has five of its own.
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000};
    for (const int nodes : sizes) {
        const int extra = std::max(nodes - 5, 0);
        const auto provisioning = Clock::now();
        char pattern[] = "/tmp/orvel-startup-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return 1;
        const fs::path folder = pattern;
        test_support::TrustedCoreTestProvision provision;
        provision.systemRoot = folder / "root";
        provision.daemonProgram = ORVEL_BENCH_TEST_DEPLOYMENT;
        provision.extraFiles = extra;
        provision.durableViewStore = false;
        const auto deployment = test_support::TrustedCoreTestProvisioning::provision(provision);
        std::fprintf(stderr, "provisioned %d nodes in %.1fs\n", nodes,
                     std::chrono::duration<double>(Clock::now() - provisioning).count());
        const fs::path stores = deployment.systemRoot / "Library" / "Application Support" / "Quillbank" / "Trusted" / "v2";

        std::vector<double> reads;
        std::vector<double> refusals;
        std::vector<double> activations;
        long peak = 0;
        std::size_t files = 0;
        std::string failed;
        for (int run = 0; run < 3; ++run) {
            reads.push_back(readEveryFile(stores, files));
            const Start refused = start(deployment, "unavailable");
            const Start activated = start(deployment, "test");
            if (refused.status != 70) failed += " refused start ended " + std::to_string(refused.status) + ";";
            if (activated.status != 128 + SIGTERM) {
                failed += " serving start ended " + std::to_string(activated.status) + ";";
            }
            refusals.push_back(refused.seconds);
            activations.push_back(activated.seconds);
            peak = std::max({peak, refused.peakKilobytes, activated.peakKilobytes});
        }
        const double read = median(reads);
        std::printf("%-8d %7zu %9.3fs %11.3fs %6.1fx %11.3fs %6.1fx %8ld KiB%s\n", extra + 5, files, read,
                    median(refusals), median(refusals) / read, median(activations), median(activations) / read, peak,
                    failed.c_str());
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    return 0;
}
