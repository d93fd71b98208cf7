#pragma once

// The long crash and property tables of the trusted stores. Each row stops a
// store at one durable step (or replays one long history) and reopens it,
// hundreds of store opens per table: an ordinary test run takes a fixed
// spread of the rows, and scripts/crash-matrix, which sets
// ORVEL_FULL_TABLES=1, takes every row.
//
//   for (const auto& row : test_support::sampledRows(allRows())) { ... }

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::test_support {

/// True when this run takes every row of the long tables.
inline bool fullTables() {
    const char* value = std::getenv("ORVEL_FULL_TABLES");
    return value != nullptr && std::string_view(value) == "1";
}

/// About one row in `every`, spread evenly over the table and always its
/// first and last row, so both ends of the durable order are crossed; every
/// row under fullTables(). The same rows on every run: a failure seen here
/// repeats. A table run once per parameter passes the parameter's index as
/// `rotation`, which moves each row between the ends within its stretch, so
/// that the parameters together cross more of the table. The counts are
/// recorded as the test's properties "tableRows" and "rowsRun".
template <class Row>
std::vector<Row> sampledRows(std::vector<Row> rows, std::size_t every = 3, std::size_t rotation = 0) {
    const std::size_t total = rows.size();
    if (!fullTables() && every > 1 && total > 2) {
        const std::size_t keep = std::max<std::size_t>(2, (total + every - 1) / every);
        // Stretch starts, strictly increasing: (total - 1) / (keep - 1) >= 1
        // since keep <= total.
        const auto start = [&](std::size_t i) { return i * (total - 1) / (keep - 1); };
        std::vector<Row> kept;
        kept.reserve(keep);
        for (std::size_t i = 0; i < keep; ++i) {
            std::size_t at = start(i);
            // Within [start(i), start(i + 1)): still strictly increasing.
            if (i > 0 && i + 1 < keep) at += rotation % (start(i + 1) - at);
            kept.push_back(std::move(rows[at]));
        }
        rows = std::move(kept);
    }
    ::testing::Test::RecordProperty("tableRows", static_cast<int>(total));
    ::testing::Test::RecordProperty("rowsRun", static_cast<int>(rows.size()));
    return rows;
}

}  // namespace orvel::test_support
