// Line diff pane: LineDiffRenderer::render of a diff of 10^4 lines (50 files
// of 4 hunks of 50 lines; every fifth file has CR LF line ends; line texts of
// 40 to 70 bytes) against copying the same 10^4 line texts into a reserved
// vector of strings. Each benchmark reports `copy_ns`, the plain copy
// measured right after it in the same process, and `ratio`, its own time per
// render over that.
//
//   Render10k            every file expanded
//   Render10kCollapsed   every file collapsed (summaries only)
//   MemoHit/<lines>      LineDiffRenderMemo::render with an unchanged key on
//                        a diff of 10^3 or 10^4 lines (5 or 50 files): the
//                        cost of a redraw, which must not grow with the diff
//
// Run with --benchmark_repetitions=10 for medians and spread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/Presentation/LineDiffRenderer.hpp"
#include "OrvelSyncModel/Presentation/TimelineScrubberViewModel.hpp"

#include "BenchGoalRun.hpp"

namespace {

using namespace orvel::sync_model;
using Clock = std::chrono::steady_clock;

// Measures the line diff renderer on a synthetic diff whose size and content are the same on each
// run. The render benchmarks share one routine that times rendering, then times a plain copy of
// the same line texts and publishes the quotient. The memo benchmark instead fills the memo once
// and times repeated calls with unchanged arguments at two diff sizes. The entry point checks the
// full render against the copy, and the two memo sizes against each other.
constexpr int kFiles = 50;
constexpr int kHunks = 4;
constexpr int kLines = 50;

// Each file has 4 * 50 = 200 lines, so 5 files give 1,000 lines and the default 50 give 10,000.
// Nothing is random, and the file number in each path keeps the paths distinct.
MilestoneLineDiff bigDiff(int files = kFiles) {
    MilestoneLineDiff diff;
    diff.snapshotID = "snapshot";
    for (int f = 0; f < files; ++f) {
        LineDiffFile file;
        file.path = "src/module" + std::to_string(f % 7) + "/file" + std::to_string(f) + ".cpp";
        file.status = MilestoneChangeStatus::modified;
        const bool crlf = f % 5 == 0;
        std::int64_t added = 0;
        std::int64_t removed = 0;
        for (int h = 0; h < kHunks; ++h) {
            LineDiffHunk hunk;
            // Hunks start 100 lines apart and cover 40 lines on each side, so they never overlap:
            // the first spans 1 to 40, the second starts at 101.
            hunk.oldStart = 1 + h * 100;
            hunk.newStart = 1 + h * 100;
            std::int64_t oldNumber = hunk.oldStart;
            std::int64_t newNumber = hunk.newStart;
            for (int l = 0; l < kLines; ++l) {
                LineDiffLine line;
                // Each group of five lines holds one removal, one addition and three context
                // lines, which makes 10, 10 and 30 per hunk.
                line.kind = l % 5 == 1 ? LineDiffLineKind::remove
                            : l % 5 == 2 ? LineDiffLineKind::add
                                         : LineDiffLineKind::context;
                // The filler runs from 10 to 39 characters, so line lengths vary: l = 5 gives 10 +
                // 35 % 30 = 15.
                line.text = "    auto value" + std::to_string(l) + " = compute(input, " + std::to_string(h) +
                            ", \"" + std::string(static_cast<std::size_t>(10 + (l * 7) % 30), 'x') + "\");";
                if (crlf) line.text += '\r';
                // Context lines advance both counters, a removal just the old one and an addition
                // just the new one. The first hunk begins with context 1/1, removal old 2,
                // addition new 2, context 3/3.
                if (line.kind != LineDiffLineKind::add) line.oldNumber = oldNumber++;
                if (line.kind != LineDiffLineKind::remove) line.newNumber = newNumber++;
                if (line.kind == LineDiffLineKind::add) ++added;
                if (line.kind == LineDiffLineKind::remove) ++removed;
                hunk.lines.push_back(std::move(line));
            }
            // The counters stand one past the last number used, so the difference is the line
            // count: 41 - 1 = 40 in the first hunk, on either side.
            hunk.oldCount = oldNumber - hunk.oldStart;
            hunk.newCount = newNumber - hunk.newStart;
            file.hunks.push_back(std::move(hunk));
        }
        file.added = added;
        file.removed = removed;
        diff.files.push_back(std::move(file));
    }
    return diff;
}

// The pointers refer to strings inside diff, which must outlive the result and stay unmodified.
// Collecting them up front keeps the walk through files and hunks out of the copy's time.
std::vector<const std::string*> lineTexts(const MilestoneLineDiff& diff) {
    std::vector<const std::string*> texts;
    for (const auto& file : diff.files)
        for (const auto& hunk : file.hunks)
            for (const auto& line : hunk.lines) texts.push_back(&line.text);
    return texts;
}

// The vector lives inside the loop, so each iteration pays for allocating, copying and freeing, as
// each render does in runAgainstCopy. iterations is the divisor and must be above zero.
double copyNanoseconds(const std::vector<const std::string*>& texts, std::int64_t iterations) {
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < iterations; ++i) {
        std::vector<std::string> copy;
        copy.reserve(texts.size());
        for (const auto* text : texts) copy.push_back(*text);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(iterations);
}

void runAgainstCopy(benchmark::State& state, const MilestoneLineDiff& diff, const std::set<std::string>& collapsed) {
    const auto texts = lineTexts(diff);
    const auto start = Clock::now();
    for (auto _ : state) {
        auto render = LineDiffRenderer::render(diff, collapsed);
        benchmark::DoNotOptimize(render.files.data());
        benchmark::ClobberMemory();
    }
    const double own =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
    // Always copies every line text, even when files are collapsed, so both render benchmarks are
    // measured against the same amount of work.
    const double copy = copyNanoseconds(texts, state.iterations());
    state.counters["copy_ns"] = copy;
    state.counters["ratio"] = own / copy;
    state.counters["lines"] = static_cast<double>(texts.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

// The temporary diff lives until the call returns, so the references and pointers taken from it
// stay valid throughout.
void BM_Render10k(benchmark::State& state) { runAgainstCopy(state, bigDiff(), {}); }
BENCHMARK(BM_Render10k);

void BM_Render10kCollapsed(benchmark::State& state) {
    const auto diff = bigDiff();
    std::set<std::string> collapsed;
    // Collapsed files are identified by path, so this set names every file of the diff.
    for (const auto& file : diff.files) collapsed.insert(file.path);
    runAgainstCopy(state, diff, collapsed);
}
BENCHMARK(BM_Render10kCollapsed);

void BM_MemoHit(benchmark::State& state) {
    // Turns the line count into files: 1000 / 200 = 5 and 10000 / 200 = 50. Arguments should be
    // multiples of 200, as the division rounds down.
    const int files = static_cast<int>(state.range(0)) / (kHunks * kLines);
    TimelineMilestone::Fields fields;
    fields.snapshotID = "snapshot";
    fields.label = "Milestone";
    const MilestoneWindow window("r", "Repo", {TimelineMilestone(fields)}, 1, std::nullopt);
    const TimelineScrubberViewModel model(window, TimelineLineDiffPresentation::ready(bigDiff(files)));
    // Both paths exist at either size, since files 1 and 2 are among the first five.
    const std::set<std::string> collapsed = {"src/module1/file1.cpp", "src/module2/file2.cpp"};
    LineDiffRenderMemo memo;
    // Takes the one expected miss before timing starts, so the loop measures hits alone.
    memo.render(model, collapsed);
    for (auto _ : state) {
        const auto& render = memo.render(model, collapsed);
        benchmark::DoNotOptimize(&render);
        benchmark::ClobberMemory();
    }
    // The call before the loop accounts for the single miss. A higher count means that the loop
    // timed real renders, and the result is then marked as an error.
    if (memo.misses() != 1) state.SkipWithError("memo rendered again on an unchanged key");
    state.counters["lines"] = static_cast<double>(files * kHunks * kLines);
}
BENCHMARK(BM_MemoHit)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        // Goals refer to benchmarks by their registered names, including the argument suffix such
        // as /10000, so a renamed benchmark or changed argument has to be updated here too.
        runs.reportCounter("render of 10^4 lines / copy of their texts", "BM_Render10k", "ratio", Goal::atMost(4));
        // A redraw must not grow with the diff.
        runs.reportTimeRatio("memo hit, 10^4 lines / 10^3 lines", "BM_MemoHit/10000", "BM_MemoHit/1000",
                             Goal::atMost(1.25));
    });
}
