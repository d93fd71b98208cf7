// listTeams() of an overview with 10,000 shared folders from the loopback
// HTTP server, against a bare libcurl GET of the same body followed by a
// plain nlohmann-json parse, in the same run: each on its own (the ratios of
// their mean times, real and CPU, are printed at the end) and both in turn
// within one benchmark (its counters), which a changing machine load skews
// less. Goal: the client within 1.3x the bare GET and parse.
#include <curl/curl.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "OrvelSyncModel/Teams/TeamManagementClient.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

#include "BenchGoalRun.hpp"

namespace {

constexpr int folderCount = 10000;
const char* const benchToken = "bench-token";

std::unique_ptr<orvel::test_support::LoopbackHttpServer> server;
std::shared_ptr<const std::string> overviewBody;

std::string overviewText() {
    nlohmann::json teams = nlohmann::json::array();
    for (int t = 0; t < 20; ++t) {
        teams.push_back({{"teamId", "team-" + std::to_string(t)}, {"name", "Team " + std::to_string(t)}, {"role", "owner"}});
    }
    static const char* const roles[] = {"owner", "manager", "editor", "viewer"};
    nlohmann::json folders = nlohmann::json::array();
    for (int f = 0; f < folderCount; ++f) {
        folders.push_back({{"folderId", "folder-" + std::to_string(f) + "-7d1c2e9a"},
                           {"teamId", "team-" + std::to_string(f % 20)},
                           {"name", "Shared folder number " + std::to_string(f)},
                           {"role", roles[f % 4]},
                           {"memberCount", f % 37}});
    }
    return nlohmann::json{{"teams", teams}, {"folders", folders}}.dump();
}

std::string baseUrl() { return server->baseUrl(); }

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// One bare GET of the overview with libcurl and a plain nlohmann-json parse;
// the number of folders read.
std::size_t bareGetAndParse(const std::string& url) {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + benchToken).c_str());
    headers = curl_slist_append(headers, "Accept: application/json");
    std::string body;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    if (result != CURLE_OK) return 0;
    const auto document = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(document);
    return document.at("folders").size();
}

orvel::sync_model::TeamManagementClient benchClient() {
    return orvel::sync_model::TeamManagementClient(*orvel::platform::url::Url::parse(baseUrl()), benchToken,
                                                   std::make_shared<orvel::platform::http::CurlHttpSession>());
}

void BM_BareCurlGetAndParse(benchmark::State& state) {
    const std::string url = baseUrl() + "/api/teams";
    for (auto _ : state) {
        if (bareGetAndParse(url) != folderCount) state.SkipWithError("short overview");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * overviewBody->size()));
}
BENCHMARK(BM_BareCurlGetAndParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ListTeams(benchmark::State& state) {
    auto client = benchClient();
    for (auto _ : state) {
        const auto overview = client.listTeams();
        if (overview.folders.size() != folderCount) state.SkipWithError("short overview");
        benchmark::DoNotOptimize(overview);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * overviewBody->size()));
}
BENCHMARK(BM_ListTeams)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Both in turn within each iteration, so that a changing machine load
// weighs on both alike; the counters are listTeams' share over the bare
// GET and parse, in wall-clock and in this thread's CPU time.
void BM_InterleavedRatio(benchmark::State& state) {
    const std::string url = baseUrl() + "/api/teams";
    auto client = benchClient();
    double bareReal = 0, bareCpu = 0, clientReal = 0, clientCpu = 0;
    for (auto _ : state) {
        auto wall = std::chrono::steady_clock::now();
        double cpu = threadCpuSeconds();
        if (bareGetAndParse(url) != folderCount) state.SkipWithError("short overview");
        bareReal += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        bareCpu += threadCpuSeconds() - cpu;

        wall = std::chrono::steady_clock::now();
        cpu = threadCpuSeconds();
        const auto overview = client.listTeams();
        if (overview.folders.size() != folderCount) state.SkipWithError("short overview");
        clientReal += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        clientCpu += threadCpuSeconds() - cpu;
    }
    state.counters["ratio_real"] = clientReal / bareReal;
    state.counters["ratio_cpu"] = clientCpu / bareCpu;
}
BENCHMARK(BM_InterleavedRatio)->Unit(benchmark::kMillisecond)->MinTime(4.0);

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    overviewBody = std::make_shared<const std::string>(overviewText());
    server = std::make_unique<orvel::test_support::LoopbackHttpServer>();
    server->setHandler([](const orvel::test_support::RecordedRequest&) {
        orvel::test_support::HttpReply reply;
        reply.sharedBody = overviewBody;
        reply.headers.emplace_back("Content-Type", "application/json");
        return reply;
    });
    std::printf("overview body: %zu bytes, %d folders\n", overviewBody->size(), folderCount);
    const int status =
        orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
            using orvel::bench::Goal;
            runs.reportTimeRatio("listTeams / bare GET + parse, real time", "BM_ListTeams", "BM_BareCurlGetAndParse",
                                 Goal::atMost(1.3));
            const auto client = runs.cpuNanoseconds("BM_ListTeams");
            const auto bare = runs.cpuNanoseconds("BM_BareCurlGetAndParse");
            orvel::bench::reportRatio("listTeams / bare GET + parse, CPU time",
                                      client && bare ? std::optional<double>(*client / *bare) : std::nullopt,
                                      Goal::atMost(1.3));
            runs.reportCounter("listTeams / bare GET + parse, interleaved, real time", "BM_InterleavedRatio",
                               "ratio_real", Goal::atMost(1.3));
        });
    server.reset();
    curl_global_cleanup();
    return status;
}
