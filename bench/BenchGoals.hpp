// The ratios a benchmark program measures, each with the goal it is held to,
// written as one line each in a form `scripts/bench` gathers into its closing
// table (one tab between fields):
//
//   bench-goal  <ratio>  <value>  <goal>  <verdict>
//
//   <ratio>    what is divided by what, and at which size
//   <value>    the ratio, four significant digits; "-" when not measured
//   <goal>     "<= 3", ">= 0.9" (or ">= 1/40"), "-" for a ratio reported
//              without a goal
//   <verdict>  "met", "missed", "reported" (no goal), or "not measured: why"
//
// Nothing here asserts: a missed goal is a line like any other. Every
// benchmark program includes this header; the Google Benchmark ones reach it
// through BenchGoalRun.hpp.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::bench {

// A bound on a ratio: at most or at least a value, or none.
class Goal {
public:
    // `shown` replaces the bound in the table, e.g. "1/40" for 0.025.
    static Goal atMost(double bound, std::string_view shown = {}) { return Goal(Direction::atMost, bound, shown); }
    static Goal atLeast(double bound, std::string_view shown = {}) { return Goal(Direction::atLeast, bound, shown); }
    static Goal none() { return Goal(Direction::none, 0, {}); }

    bool judged() const { return direction_ != Direction::none; }
    bool metBy(double value) const {
        return direction_ == Direction::atMost ? value <= bound_ : direction_ == Direction::atLeast && value >= bound_;
    }
    std::string text() const {
        if (direction_ == Direction::none) return "-";
        std::string bound = shown_;
        if (bound.empty()) {
            char digits[32];
            std::snprintf(digits, sizeof digits, "%g", bound_);
            bound = digits;
        }
        return (direction_ == Direction::atMost ? "<= " : ">= ") + bound;
    }

private:
    enum class Direction { atMost, atLeast, none };
    Goal(Direction direction, double bound, std::string_view shown)
        : direction_(direction), bound_(bound), shown_(shown) {}

    Direction direction_;
    double bound_;
    std::string shown_;
};

namespace bench_goals_detail {

// Tabs and line ends would break the line format.
inline std::string field(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

inline void line(std::string_view ratio, const std::string& value, const Goal& goal, std::string_view verdict) {
    std::fflush(stdout);
    std::printf("bench-goal\t%s\t%s\t%s\t%s\n", field(ratio).c_str(), value.c_str(), goal.text().c_str(),
                field(verdict).c_str());
    std::fflush(stdout);
}

}  // namespace bench_goals_detail

// A ratio that could not be measured (a row failed, a size was not run).
inline void reportNotMeasured(std::string_view ratio, const Goal& goal, std::string_view why) {
    bench_goals_detail::line(ratio, "-", goal, "not measured: " + std::string(why));
}

// One measured ratio. A value that is not a finite number counts as not
// measured.
inline void reportRatio(std::string_view ratio, double value, const Goal& goal) {
    if (!std::isfinite(value)) {
        reportNotMeasured(ratio, goal, "no finite value");
        return;
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.4g", value);
    bench_goals_detail::line(ratio, digits, goal,
                             !goal.judged() ? "reported" : goal.metBy(value) ? "met" : "missed");
}

inline void reportRatio(std::string_view ratio, const std::optional<double>& value, const Goal& goal,
                        std::string_view whyMissing = "its rows did not run") {
    if (value) {
        reportRatio(ratio, *value, goal);
    } else {
        reportNotMeasured(ratio, goal, whyMissing);
    }
}

// A benchmark that would run for more than about ten minutes at the sizes
// its goals name runs smaller ones by default and says so; ORVEL_BENCH_FULL=1
// asks for the full sizes.
inline bool fullSizesRequested() {
    const char* value = std::getenv("ORVEL_BENCH_FULL");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace orvel::bench
