// Item index: listing a folder of 100,000 live children page by page
// (ItemIndex::childrenPage, page size 500, by cursor) against one SELECT of
// the same rows in the same order on the same connection, each row read into
// an IndexedItem the same way. The folder shares its table with 20,000 rows of
// another folder and 5,000 tombstones of its own.
//
//   PagedListing     every page through childrenPage, cursor to cursor; its
//                    `ratio` is its time per listing over `select_ms`, the
//                    single SELECT measured right after it in the same run
//   SingleSelect     the floor: one statement over all the rows
//   OffsetPaging     what paging by LIMIT/OFFSET costs on the same folder
//                    (a query of this benchmark only): every page skips all
//                    rows before it, so a listing grows with n squared
//
// The database lives in a fresh folder under $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelSyncModel/ItemIndex/ItemIndex.hpp"
#include "OrvelSyncModel/ItemIndex/ItemIndexStatements.hpp"

#include "BenchGoalRun.hpp"

namespace {

using namespace orvel::sync_model;
using Clock = std::chrono::steady_clock;

// Fills one item index on disk and times three ways of listing the same folder through the same
// connection. The index is built on first use, before a timed loop starts, and the benchmarks
// share it. The paged and offset benchmarks time their own loop, then run the single SELECT for
// the same number of iterations and publish the quotient of the two times as a counter. The entry
// point hands those counters to the goal report.
constexpr int liveChildren = 100'000;
constexpr std::int64_t pageSize = 500;
const std::string benchFolder = "item:bench-folder";

// The column order is a contract with benchReadItem, which reads by position. Directories sort
// first, then names, and the identifier breaks ties so that the order is total. The condition
// identifier<>parent drops a row that is its own parent.
constexpr const char* allChildrenStatement =
    "SELECT identifier, parent, filename, contentId, size, version, isDownloaded, isDirectory, policy, tombstone\n"
    "FROM items\n"
    "WHERE parent=? AND tombstone=0 AND identifier<>parent\n"
    "ORDER BY isDirectory DESC, filename ASC, identifier ASC;";

// Same columns, filter and order as allChildrenStatement, so the two differ in paging alone;
// change them together. Parameter 2 is the limit and parameter 3 the offset. Without a total
// order, separate queries could repeat or miss rows at a page edge.
constexpr const char* offsetPageStatement =
    "SELECT identifier, parent, filename, contentId, size, version, isDownloaded, isDirectory, policy, tombstone\n"
    "FROM items\n"
    "WHERE parent=? AND tombstone=0 AND identifier<>parent\n"
    "ORDER BY isDirectory DESC, filename ASC, identifier ASC\n"
    "LIMIT ? OFFSET ?;";

class BenchIndex {
public:
    BenchIndex() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qb-index-XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and pattern holds the real folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        directory_ = pattern;
        index = std::make_unique<ItemIndex>((directory_ / "items.sqlite").string(), false);
        index->createSchema();
        // One transaction spans all 125,001 upserts; otherwise SQLite would commit each statement
        // by itself and the setup would be far slower.
        execute("BEGIN;");
        index->upsert({benchFolder, "root", "bench", std::nullopt, 0, "v1", false, true, ContentPolicy::downloadLazily,
                       false});
        for (int i = 0; i < liveChildren + 5'000; ++i) {
            // Scatters the names so that insertion order differs from filename order. 1,000,003 is
            // prime and larger than the loop's range, so no two rows get the same number: i = 126
            // gives 997794, i = 127 gives 1005713 - 1000003 = 5710. The largest product, 104,999 *
            // 7919, is about 831 million and still fits a 32-bit int.
            const std::string n = std::to_string(i * 7919 % 1'000'003);
            // Every tenth row is a directory, which makes 10,000 of the live children; they have
            // no contentId and sort ahead of the files.
            const bool isDirectory = i % 10 == 0;
            // Rows from liveChildren upwards are written as tombstones, so the listing has to
            // filter out 5,000 rows under the same parent.
            index->upsert({"item:" + std::to_string(i), benchFolder, "name-" + n + ".txt",
                           isDirectory ? std::nullopt : std::optional<std::string>("content-" + n), 1000 + i, "v1",
                           false, isDirectory, ContentPolicy::downloadLazily, i >= liveChildren});
        }
        for (int i = 0; i < 20'000; ++i) {
            index->upsert({"item:other-" + std::to_string(i), "item:other", "o" + std::to_string(i), "c", 1, "v1",
                           false, false, ContentPolicy::downloadLazily, false});
        }
        execute("COMMIT;");
        // Gathers table statistics for SQLite's query planner, so it has to run after the rows are
        // in place.
        execute("ANALYZE;");
    }
    ~BenchIndex() {
        // The index goes before its folder. Left to member order, it would be destroyed after the
        // files were already deleted. The error_code overload keeps a failed removal from throwing
        // out of the destructor.
        index.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    void execute(const char* sql) {
        if (sqlite3_exec(index->connectionHandle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(index->connectionHandle()));
        }
    }

    std::unique_ptr<ItemIndex> index;

private:
    std::filesystem::path directory_;
};

// The static local is built by the first caller and reused from then on, so repeated calls of a
// benchmark function don't fill the database again. Benchmarks call this before their loop to keep
// the setup out of the timings.
BenchIndex& benchIndex() {
    static BenchIndex shared;
    return shared;
}

// The text is fetched before its byte count, because sqlite3_column_text may convert the value and
// the count has to describe the converted form. NULL becomes an empty string, so callers that need
// to tell the two apart check the column type first.
std::string benchColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Reads a row as the index does.
IndexedItem benchReadItem(sqlite3_stmt* statement) {
    IndexedItem item;
    item.identifier = benchColumnText(statement, 0);
    item.parent = benchColumnText(statement, 1);
    item.filename = benchColumnText(statement, 2);
    // Tested for NULL first, so that a directory's missing contentId stays unset and doesn't turn
    // into an empty string.
    if (sqlite3_column_type(statement, 3) != SQLITE_NULL) item.contentId = benchColumnText(statement, 3);
    item.size = sqlite3_column_int64(statement, 4);
    item.version = benchColumnText(statement, 5);
    item.isDownloaded = sqlite3_column_int64(statement, 6) != 0;
    item.isDirectory = sqlite3_column_int64(statement, 7) != 0;
    // A policy text that isn't recognised falls back to downloadLazily, and the row is still
    // counted.
    item.policy = contentPolicyFromRaw(benchColumnText(statement, 8)).value_or(ContentPolicy::downloadLazily);
    item.tombstone = sqlite3_column_int64(statement, 9) != 0;
    return item;
}

// Starts without a cursor and feeds each page's nextCursor into the next call until none comes
// back. Just one page of items is alive at a time. With 100,000 rows and pages of 500, at least
// 200 calls are needed.
std::size_t listPaged(ItemIndex& index) {
    std::size_t rows = 0;
    std::optional<std::string> cursor;
    do {
        IndexPage page = index.childrenPage(benchFolder, cursor, pageSize);
        rows += page.items.size();
        benchmark::DoNotOptimize(page.items.data());
        cursor = std::move(page.nextCursor);
    } while (cursor);
    return rows;
}

// Prepares, runs and finalizes the statement on each call, so preparation is part of the measured
// floor. The vector is reserved for the expected row count, which keeps regrowth out of the time.
std::size_t listSingleSelect(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, allChildrenStatement, -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
    sqlite3_bind_text(statement, 1, benchFolder.data(), static_cast<int>(benchFolder.size()), SQLITE_TRANSIENT);
    std::vector<IndexedItem> items;
    items.reserve(liveChildren);
    while (sqlite3_step(statement) == SQLITE_ROW) items.push_back(benchReadItem(statement));
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(items.data());
    return items.size();
}

std::size_t listByOffset(sqlite3* db) {
    std::size_t rows = 0;
    for (std::int64_t offset = 0;; offset += pageSize) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, offsetPageStatement, -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
        sqlite3_bind_text(statement, 1, benchFolder.data(), static_cast<int>(benchFolder.size()), SQLITE_TRANSIENT);
        // Asks for one row more than a page to learn whether another page follows. That extra row
        // isn't counted here; the next query reads it again as its first.
        sqlite3_bind_int64(statement, 2, pageSize + 1);
        sqlite3_bind_int64(statement, 3, offset);
        std::vector<IndexedItem> items;
        items.reserve(pageSize + 1);
        while (sqlite3_step(statement) == SQLITE_ROW) items.push_back(benchReadItem(statement));
        sqlite3_finalize(statement);
        benchmark::DoNotOptimize(items.data());
        // At offset 99,000 the query yields 501 rows and the loop goes on; at 99,500 it yields
        // 500, so the result is 99,500 + 500 = 100,000.
        if (static_cast<std::int64_t>(items.size()) <= pageSize) return rows + items.size();
        rows += static_cast<std::size_t>(pageSize);
    }
}

// Returns the mean wall time of one call. times is the divisor and must be above zero.
double millisecondsOf(const std::function<std::size_t()>& list, std::int64_t times) {
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < times; ++i) benchmark::DoNotOptimize(list());
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(times);
}

void BM_PagedListing(benchmark::State& state) {
    BenchIndex& bench = benchIndex();
    std::size_t rows = 0;
    const auto start = Clock::now();
    for (auto _ : state) rows = listPaged(*bench.index);
    // Timed by hand because the ratio is needed inside this function, while the library reports
    // its own timing later.
    const double own = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                       static_cast<double>(state.iterations());
    // Checks the count of the last iteration. A listing that skips or repeats rows would otherwise
    // give a time that can't be compared with the SELECT.
    if (rows != static_cast<std::size_t>(liveChildren)) state.SkipWithError("paged listing lost rows");
    // Runs after the timed loop, so it doesn't count towards this benchmark's own time, yet close
    // enough to it to meet similar machine load.
    const double select = millisecondsOf([&] { return listSingleSelect(bench.index->connectionHandle()); },
                                         state.iterations());
    state.counters["select_ms"] = select;
    state.counters["ratio"] = own / select;
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_PagedListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleSelect(benchmark::State& state) {
    BenchIndex& bench = benchIndex();
    std::size_t rows = 0;
    for (auto _ : state) rows = listSingleSelect(bench.index->connectionHandle());
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SingleSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OffsetPaging(benchmark::State& state) {
    BenchIndex& bench = benchIndex();
    std::size_t rows = 0;
    const auto start = Clock::now();
    for (auto _ : state) rows = listByOffset(bench.index->connectionHandle());
    const double own = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                       static_cast<double>(state.iterations());
    const double select = millisecondsOf([&] { return listSingleSelect(bench.index->connectionHandle()); },
                                         state.iterations());
    state.counters["select_ms"] = select;
    state.counters["ratio"] = own / select;
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_OffsetPaging)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        // Paging may cost at most half as much again as the single SELECT. The offset ratio below
        // is reported with no goal.
        runs.reportCounter("paged listing of 10^5 children / one SELECT", "BM_PagedListing", "ratio",
                           Goal::atMost(1.5));
        runs.reportCounter("offset paging / one SELECT", "BM_OffsetPaging", "ratio", Goal::none());
    });
}
