/*
 * Checks environment snapshots, path resolution below configurable roots, and the manual and
 * system clocks. Environments and roots are mostly built from literal values, so the cases do not
 * depend on the machine; one test changes the process environment and restores it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/System/Clock.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/SystemRoots.hpp"

using namespace orvel::platform::system;
using namespace std::chrono_literals;

TEST(Environment, AbsentAndEmptyAreDifferent) {
    const Environment env({{"EMPTY", ""}, {"SET", "value"}});
    EXPECT_EQ(env.get("ABSENT"), std::nullopt);
    EXPECT_EQ(env.get("EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(env.nonEmpty("EMPTY"), std::nullopt);
    EXPECT_EQ(env.nonEmpty("SET"), std::optional<std::string>("value"));
}

TEST(Environment, WithAndWithoutLeaveTheOriginalAlone) {
    const Environment env({{"A", "1"}});
    // Each call returns a new environment: A=2, then A=2 with B=3, then B=3 alone. env keeps A=1
    // throughout.
    const auto changed = env.with("A", "2").with("B", "3").without("A");
    EXPECT_EQ(env.get("A"), std::optional<std::string>("1"));
    EXPECT_EQ(changed.get("A"), std::nullopt);
    EXPECT_EQ(changed.get("B"), std::optional<std::string>("3"));
}

TEST(Environment, ProcessSnapshotKeepsValuesWithEqualsSigns) {
    ::setenv("ORVEL_TEST_SNAPSHOT", "a=b=c", 1);
    // Only the first equals sign separates name from value. The snapshot must own its text,
    // because the variable is removed before it is read.
    const auto env = Environment::fromProcess();
    ::unsetenv("ORVEL_TEST_SNAPSHOT");
    EXPECT_EQ(env.get("ORVEL_TEST_SNAPSHOT"), std::optional<std::string>("a=b=c"));
    EXPECT_EQ(Environment::fromProcess().get("ORVEL_TEST_SNAPSHOT"), std::nullopt);
}

TEST(SystemRoots, ResolvesWrittenPathsBelowTheirRoots) {
    const SystemRoots roots("/tmp/home", "/tmp/root");
    struct Case {
        std::string input;
        std::string home;
        std::string system;
    } cases[] = {
        {"Library/Application Support/Quillbank/daemon-worker.sock",
         "/tmp/home/Library/Application Support/Quillbank/daemon-worker.sock",
         "/tmp/root/Library/Application Support/Quillbank/daemon-worker.sock"},
        {"/Library/Application Support/Quillbank/Trusted", "/tmp/home/Library/Application Support/Quillbank/Trusted",
         "/tmp/root/Library/Application Support/Quillbank/Trusted"},
        {"~/Library/LaunchAgents", "/tmp/home/Library/LaunchAgents", "/tmp/root/Library/LaunchAgents"},
        {"", "/tmp/home", "/tmp/root"},
    };
    for (const auto& c : cases) {
        // Relative, leading-slash and tilde forms all land below the root. A plain filesystem join
        // would not do: "/tmp/home" / "/Library" gives "/Library", dropping the root.
        EXPECT_EQ(roots.inHome(c.input).string(), c.home) << c.input;
        EXPECT_EQ(roots.inSystem(c.input).string(), c.system) << c.input;
    }
}

TEST(SystemRoots, RefusesRelativeRootsAndMissingHome) {
    EXPECT_THROW(SystemRoots("relative", "/"), std::invalid_argument);
    EXPECT_THROW(SystemRoots("/home", ""), std::invalid_argument);
    // A HOME that is set but empty is refused just like an absent one.
    EXPECT_THROW(SystemRoots::fromEnvironment(Environment({{"HOME", ""}})), std::invalid_argument);
    EXPECT_THROW(SystemRoots::fromEnvironment(Environment()), std::invalid_argument);
    const auto roots = SystemRoots::fromEnvironment(Environment({{"HOME", "/home/ada"}}));
    EXPECT_EQ(roots.home(), "/home/ada");
    // The environment supplies only the home here; the system root falls back to "/".
    EXPECT_EQ(roots.systemRoot(), "/");
}

TEST(ManualClock, MovesOnlyWhenToldAndSleepAdvancesBothClocks) {
    ManualClock clock(1000, 5);
    EXPECT_EQ(clock.wallMillis(), 1000);
    EXPECT_EQ(clock.monotonicMillis(), 5);
    // Both clocks move by the same step, 1000 to 1250 and 5 to 255, without a real wait.
    clock.sleepFor(250ms);
    EXPECT_EQ(clock.wallMillis(), 1250);
    EXPECT_EQ(clock.monotonicMillis(), 255);
    clock.setWallMillis(0);  // wall time may jump; monotonic time never does
    // A negative step is ignored on both clocks: wall time stays at 0 and monotonic time at 255.
    clock.advance(-10ms);
    EXPECT_EQ(clock.wallMillis(), 0);
    EXPECT_EQ(clock.monotonicMillis(), 255);
}

TEST(SystemClock, MonotonicTimeNeverGoesBack) {
    SystemClock clock;
    const auto first = clock.monotonicMillis();
    clock.sleepFor(2ms);
    // Even if both readings are cut to whole milliseconds, a sleep of at least 2 ms keeps them 2
    // or more apart.
    EXPECT_GE(clock.monotonicMillis(), first + 2);
    EXPECT_GT(clock.wallMillis(), 1'600'000'000'000);  // after 2020
}
