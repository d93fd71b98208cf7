// listTeams() of an overview with 10,000 shared folders from the loopback
// HTTP server, against a bare libcurl GET of the same body followed by a
// plain nlohmann-json parse, in the same run. The ratios of the two mean
// times (real and CPU) are printed at the end. Goal: the client within 1.3x the bare GET
// and parse.
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "OrvelSyncModel/Teams/TeamManagementClient.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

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

void BM_BareCurlGetAndParse(benchmark::State& state) {
    const std::string url = baseUrl() + "/api/teams";
    for (auto _ : state) {
        CURL* handle = curl_easy_init();
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + benchToken).c_str());
        headers = curl_slist_append(headers, "Accept: application/json");
        std::string body;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(handle) != CURLE_OK) state.SkipWithError("GET failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(handle);
        const auto document = nlohmann::json::parse(body);
        if (document.at("folders").size() != folderCount) state.SkipWithError("short overview");
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * overviewBody->size()));
}
BENCHMARK(BM_BareCurlGetAndParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ListTeams(benchmark::State& state) {
    orvel::sync_model::TeamManagementClient client(*orvel::platform::url::Url::parse(baseUrl()), benchToken,
                                                   std::make_shared<orvel::platform::http::CurlHttpSession>());
    for (auto _ : state) {
        const auto overview = client.listTeams();
        if (overview.folders.size() != folderCount) state.SkipWithError("short overview");
        benchmark::DoNotOptimize(overview);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * overviewBody->size()));
}
BENCHMARK(BM_ListTeams)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints as the console does and keeps each benchmark's mean time per
// iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // The name without its "/min_time:..." suffix.
                const std::string name = run.benchmark_name();
                times[name.substr(0, name.find('/'))] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Times {
        double real;
        double cpu;
    };
    std::map<std::string, Times> times;
};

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
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto bare = reporter.times.find("BM_BareCurlGetAndParse");
    const auto client = reporter.times.find("BM_ListTeams");
    if (bare != reporter.times.end() && client != reporter.times.end()) {
        std::printf("overview body: %zu bytes, %d folders\n", overviewBody->size(), folderCount);
        std::printf("listTeams / (bare GET + parse): %.3f in real time, %.3f in CPU time (goal: at most 1.3)\n",
                    client->second.real / bare->second.real, client->second.cpu / bare->second.cpu);
    }
    benchmark::Shutdown();
    server.reset();
    curl_global_cleanup();
    return 0;
}
