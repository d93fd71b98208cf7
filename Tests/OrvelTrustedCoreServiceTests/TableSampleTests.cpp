/*
 * Checks how a table of test rows is thinned to a sample, and when it is kept whole. Rows come
 * from `table`, go through `sampledRows`, and are judged by count, order and end rows. The outcome
 * also depends on the process-wide variable ORVEL_FULL_TABLES, so each test holds a
 * `FullTablesSetting` while it samples.
 */
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/TableSample.hpp"

namespace orvel::test_support {
namespace {

// Each row's value is its own index, so a kept value tells which position it came from.
std::vector<int> table(int size) {
    std::vector<int> rows;
    for (int i = 0; i < size; ++i) rows.push_back(i);
    return rows;
}

// Sets ORVEL_FULL_TABLES for one scope and puts back what was there.
class FullTablesSetting {
public:
    explicit FullTablesSetting(const char* value) {
        // The old value is copied into a string before the variable changes, since `setenv` or
        // `unsetenv` may invalidate the pointer from `getenv`.
        if (const char* was = std::getenv("ORVEL_FULL_TABLES")) was_ = was;
        if (value != nullptr) {
            ::setenv("ORVEL_FULL_TABLES", value, 1);
        } else {
            ::unsetenv("ORVEL_FULL_TABLES");
        }
    }
    ~FullTablesSetting() {
        if (was_) {
            ::setenv("ORVEL_FULL_TABLES", was_->c_str(), 1);
        } else {
            ::unsetenv("ORVEL_FULL_TABLES");
        }
    }
    FullTablesSetting(const FullTablesSetting&) = delete;
    FullTablesSetting& operator=(const FullTablesSetting&) = delete;

private:
    // Empty optional means the variable was unset, which the destructor restores differently from
    // a variable set to an empty string.
    std::optional<std::string> was_;
};

TEST(TableSample, ASampleSpreadsOverTheTableFromItsFirstRowToItsLast) {
    const FullTablesSetting sampled(nullptr);
    // The expected count is size / every rounded up, but at least 2 for the two ends: 100 rows at
    // 3 give 34, while 3 rows at 3 give 2, not 1.
    const struct {
        int size;
        std::size_t every;
        std::size_t kept;
    } cases[] = {
        {3, 3, 2}, {4, 3, 2}, {7, 3, 3}, {36, 3, 12}, {100, 3, 34}, {4, 2, 2}, {5, 2, 3}, {61, 4, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " rows, one in " + std::to_string(c.every));
        const auto kept = sampledRows(table(c.size), c.every);
        // Must be fatal: `front` and `back` on an empty vector are undefined.
        ASSERT_EQ(kept.size(), c.kept);
        EXPECT_EQ(kept.front(), 0);
        EXPECT_EQ(kept.back(), c.size - 1);
        for (std::size_t i = 1; i < kept.size(); ++i) {
            EXPECT_LT(kept[i - 1], kept[i]);
            // No stretch of the table is left out more than twice the stride.
            EXPECT_LE(static_cast<std::size_t>(kept[i] - kept[i - 1]), 2 * c.every);
        }
    }
}

TEST(TableSample, RotatedSamplesKeepTheEndsAndTogetherCrossMoreRows) {
    const FullTablesSetting sampled(nullptr);
    std::set<int> crossed;
    for (std::size_t rotation = 0; rotation < 3; ++rotation) {
        SCOPED_TRACE("rotation " + std::to_string(rotation));
        const auto kept = sampledRows(table(16), 3, rotation);
        ASSERT_EQ(kept.size(), 6U);
        EXPECT_EQ(kept.front(), 0);
        EXPECT_EQ(kept.back(), 15);
        for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1], kept[i]);
        crossed.insert(kept.begin(), kept.end());
    }
    // Each of the four inner stretches of three rows is crossed whole.
    EXPECT_EQ(crossed.size(), 2U + 4 * 3);
    // A rotation past a stretch's length wraps within it.
    EXPECT_EQ(sampledRows(table(16), 3, 4), sampledRows(table(16), 3, 1));
}

TEST(TableSample, SmallTablesAndFullRunsKeepEveryRow) {
    {
        const FullTablesSetting sampled(nullptr);
        for (const int size : {0, 1, 2}) EXPECT_EQ(sampledRows(table(size)), table(size)) << size;
        EXPECT_EQ(sampledRows(table(9), 1), table(9));
    }
    {
        const FullTablesSetting full("1");
        EXPECT_TRUE(fullTables());
        EXPECT_EQ(sampledRows(table(50)), table(50));
    }
    // Anything but "1" is an ordinary run.
    const FullTablesSetting other("yes");
    EXPECT_FALSE(fullTables());
    // 50 / 3 rounded up is 17, so the call without a stride matches one row in three.
    EXPECT_EQ(sampledRows(table(50)).size(), 17U);
}

}  // namespace
}  // namespace orvel::test_support
