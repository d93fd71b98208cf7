// orvel-crash-loop: the random-kill driver of the crash-safe stores, run by
// scripts/crash-matrix (see CrashLoopWorkload.hpp).
//
//   orvel-crash-loop list      (store, kill window in ms, operations; tab-separated)
//   orvel-crash-loop work <store> <folder> <seed> [--operations N]
//   orvel-crash-loop check <store> <folder>
//   orvel-crash-loop corrupt <store> <folder>
//
// work: performs the store's operations until killed (or N of them, or the
// workload's maximum for one folder: status 0), one "acknowledged <count>
// <identity>" line on standard output per committed operation. check: 0
// when the reopened store holds every acknowledged operation and nothing
// half-done, else a message and 1. corrupt: damages an acknowledged record
// so that check must fail (the self-test of check). 64 for a wrong command.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "TestSupport/CrashLoop/CrashLoopWorkload.hpp"

namespace {

namespace crash_loop = orvel::test_support::crash_loop;
namespace fs = std::filesystem;

// Also returned when a folder is resumed with another seed, so a caller can tell a wrong call from
// a run or check that failed, which gives 1.
constexpr int kUsage = 64;

int usage() {
    std::fprintf(stderr,
                 "usage: orvel-crash-loop list\n"
                 "       orvel-crash-loop work <store> <folder> <seed> [--operations N]\n"
                 "       orvel-crash-loop check <store> <folder>\n"
                 "       orvel-crash-loop corrupt <store> <folder>\n");
    return kUsage;
}

// The pointer leads into the static list behind workloads(), so it stays valid for the whole
// process. On nullptr the message has already been printed, and the caller only has to return a
// status.
const crash_loop::Workload* workloadNamed(const std::string& store) {
    for (const auto& workload : crash_loop::workloads()) {
        if (workload.store == store) return &workload;
    }
    std::fprintf(stderr, "orvel-crash-loop: no store '%s' (see orvel-crash-loop list)\n", store.c_str());
    return nullptr;
}

// Accepts plain digits only, because stoull alone would also take " 7", "-1" or "7x". The cap of
// 19 digits rules out overflow: 9999999999999999999 still fits in 64 bits. Twenty-digit values are
// refused even where they would fit.
std::optional<std::uint64_t> number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
        return std::nullopt;
    }
    return std::stoull(text);
}

fs::path seedFile(const fs::path& folder) { return folder / "seed"; }

// Gives nullopt when the file cannot be opened, but throws when it opens and holds anything except
// digits. An empty file or a trailing newline counts as such content; work() writes the bare
// number.
std::optional<std::uint64_t> storedSeed(const fs::path& folder) {
    std::ifstream in(seedFile(folder), std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto seed = number(text);
    if (!seed) throw crash_loop::CheckFailure("the folder's seed file holds '" + text + "'");
    return seed;
}

// Settles the seed before the session exists, so a folder that has an acknowledgement log also has
// the seed its operations were derived from. contextOf() relies on this order.
int work(const crash_loop::Workload& workload, const fs::path& folder, std::uint64_t seed,
         std::optional<std::uint64_t> limit) {
    crash_loop::makePrivateDirectory(folder);
    if (const auto stored = storedSeed(folder)) {
        // Operation n depends on the seed, so going on with another one would mix two sequences in
        // one store. A folder started with 7 and called with 8 returns 64 before the log or the
        // store is touched.
        if (*stored != seed) {
            std::fprintf(stderr, "work: %s: the folder was started with seed %llu, not %llu\n",
                         workload.store.c_str(), static_cast<unsigned long long>(*stored),
                         static_cast<unsigned long long>(seed));
            return kUsage;
        }
    } else {
        orvel::sync_model::DurableAtomicFile::write(std::to_string(seed), seedFile(folder), 0600);
    }
    crash_loop::WorkSession session(folder, seed, limit, workload.maximumOperations);
    workload.work(session);
    return 0;
}

crash_loop::CheckContext contextOf(const fs::path& folder) {
    crash_loop::CheckContext context;
    context.folder = folder;
    context.acknowledged = crash_loop::AcknowledgementLog::read(folder);
    const auto seed = storedSeed(folder);
    // A run killed before the seed was written leaves neither seed nor log, which is a valid empty
    // folder. Acknowledgements without a seed cannot be checked, since their expected content
    // cannot be computed.
    crash_loop::require(seed.has_value() || context.acknowledged.empty(),
                        "operations were acknowledged but the folder has no seed");
    // The 0 only fills the field: work() creates the store's folder after the seed, so a folder it
    // left without a seed has no store for a workload to check.
    context.seed = seed.value_or(0);
    return context;
}

int run(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "list") {
        for (const auto& workload : crash_loop::workloads()) {
            std::printf("%s\t%u\t%s\n", workload.store.c_str(), workload.killWindowMilliseconds,
                        workload.operations.c_str());
        }
        return 0;
    }
    if (args.size() < 3) return usage();
    const std::string& command = args[0];
    const crash_loop::Workload* workload = workloadNamed(args[1]);
    if (workload == nullptr) return kUsage;
    const fs::path folder = fs::absolute(args[2]);

    if (command == "work") {
        std::optional<std::uint64_t> limit;
        // Six arguments with the option, four without. N counts the operations of this run, not
        // those of the folder. An N of 0 is accepted: the run sets up the folder, seed and log and
        // performs nothing.
        if (args.size() == 6 && args[4] == "--operations") {
            limit = number(args[5]);
            if (!limit) return usage();
        } else if (args.size() != 4) {
            return usage();
        }
        const auto seed = number(args[3]);
        if (!seed) return usage();
        try {
            return work(*workload, folder, *seed, limit);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "work: %s: %s\n", workload->store.c_str(), error.what());
            return 1;
        }
    }
    if (args.size() != 3) return usage();
    if (command == "check") {
        // Building the context is inside the try as well, so a damaged seed file is reported as a
        // failed check, just like an error the store throws while it is reopened.
        try {
            const auto context = contextOf(folder);
            // A run killed before it made the store's folder left nothing.
            if (fs::exists(context.storeFolder())) {
                workload->check(context);
            } else {
                crash_loop::require(context.acknowledged.empty(), "the store's folder is gone");
            }
            std::printf("check: %s: sound, %zu acknowledged operations present\n", workload->store.c_str(),
                        context.acknowledged.size());
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "check: %s: %s\n", workload->store.c_str(), error.what());
            return 1;
        }
    }
    if (command == "corrupt") {
        if (!workload->corrupt) {
            std::fprintf(stderr, "corrupt: %s: the store has no corruption of its own\n", workload->store.c_str());
            return kUsage;
        }
        try {
            const auto context = contextOf(folder);
            // The corrupt functions take acknowledged.size() - 1 as the last operation. With an
            // empty log that unsigned subtraction would wrap round to a huge index.
            crash_loop::require(!context.acknowledged.empty(), "nothing was acknowledged yet");
            workload->corrupt(context);
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "corrupt: %s: %s\n", workload->store.c_str(), error.what());
            return 1;
        }
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return run(args);
}
