// Listing a drive of 10^5 files: the tree reply read into its map and the
// root or one folder listed from it, against the strict JSON parse of the
// same reply body alone (the floor any listing pays). Goal: within 2x.
#include <string>

#include <benchmark/benchmark.h>

#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"
#include "Platform/Json/JsonReader.hpp"

#include "BenchGoalRun.hpp"

namespace {

// 10^5 paths in 100 top folders; every fourth file lies one level deeper,
// and a few files sit at the root.
const std::string& treeBody() {
    static const std::string body = [] {
        std::string out = R"({"head":"head-0001","note":"plain drive","tree":{)";
        const std::string digest(64, 'a');
        for (int i = 0; i < 100000; ++i) {
            std::string path;
            if (i < 20) {
                path = "root-file-" + std::to_string(i) + ".txt";
            } else {
                path = "folder-" + std::to_string(i % 100) + "/";
                if (i % 4 == 0) path += "nested-" + std::to_string(i % 7) + "/";
                path += "file-" + std::to_string(i) + ".md";
            }
            if (i > 0) out += ',';
            out += '"' + path + "\":\"sha256:" + digest + '"';
        }
        out += "}}";
        return out;
    }();
    return body;
}

void BM_StrictJsonParse(benchmark::State& state) {
    const std::string& body = treeBody();
    for (auto _ : state) {
        auto json = orvel::platform::json::parseStrict(body);
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StrictJsonParse)->Unit(benchmark::kMillisecond);

void BM_ListRoot(benchmark::State& state) {
    const std::string& body = treeBody();
    std::size_t count = 0;
    for (auto _ : state) {
        auto reply = orvel::sync_model::parseDriveTreeReply(body);
        auto items = orvel::sync_model::driveTreeListing("NSFileProviderRootContainerItemIdentifier", reply.head,
                                                          reply.tree);
        count = items.size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["items"] = static_cast<double>(count);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ListRoot)->Unit(benchmark::kMillisecond);

void BM_ListFolder(benchmark::State& state) {
    const std::string& body = treeBody();
    std::size_t count = 0;
    for (auto _ : state) {
        auto reply = orvel::sync_model::parseDriveTreeReply(body);
        auto items = orvel::sync_model::driveTreeListing("folder-42", reply.head, reply.tree);
        count = items.size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["items"] = static_cast<double>(count);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ListFolder)->Unit(benchmark::kMillisecond);

// The listing alone on a tree already read, to show where the time goes.
void BM_ListingOnly(benchmark::State& state) {
    const auto reply = orvel::sync_model::parseDriveTreeReply(treeBody());
    for (auto _ : state) {
        auto items = orvel::sync_model::driveTreeListing("folder-42", reply.head, reply.tree);
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_ListingOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportTimeRatio("root listing of 10^5 files / strict JSON parse", "BM_ListRoot", "BM_StrictJsonParse",
                             Goal::atMost(2));
        runs.reportTimeRatio("folder listing of 10^5 files / strict JSON parse", "BM_ListFolder", "BM_StrictJsonParse",
                             Goal::atMost(2));
    });
}
