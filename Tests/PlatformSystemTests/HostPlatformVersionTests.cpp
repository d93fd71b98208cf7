/*
 * Checks how a host's release is read from a directory tree and how releases are compared. The
 * first test builds a temporary root for each case, points the systemd probe at it and compares
 * the reported release; the second puts a fixed release through the same kind of comparison,
 * without a tree.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/System/HostPlatformVersion.hpp"

using namespace orvel::platform::system;

TEST(HostPlatformVersion, SystemdAsInitIsTheServiceManagerRelease) {
    struct Case {
        const char* name;
        void (*prepare)(const std::filesystem::path& root);
        OperatingSystemVersion expected;
    };
    const Case cases[] = {
        {"marker folder", [](const std::filesystem::path& root) { std::filesystem::create_directories(root / "run/systemd/system"); },
         {15, 4, 0}},
        {"no marker", [](const std::filesystem::path& root) { std::filesystem::create_directories(root / "run/systemd"); },
         {0, 0, 0}},
        {"marker is a file", [](const std::filesystem::path& root) {
             std::filesystem::create_directories(root / "run/systemd");
             // An entry of the right name is not enough: a plain file here must still give 0.0.0,
             // so a bare existence check would fail this case.
             orvel::test_support::writeFile(root / "run/systemd/system", "");
         },
         {0, 0, 0}},
        {"empty root", [](const std::filesystem::path&) {}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        orvel::test_support::TempTree tree;
        c.prepare(tree.root());
        const SystemdHostPlatformVersion probe(tree.root());
        EXPECT_EQ(probe.current(), c.expected) << c.name;
        EXPECT_EQ(probe.isAtLeast({15, 4, 0}), (c.expected == OperatingSystemVersion{15, 4, 0})) << c.name;
    }
}

TEST(HostPlatformVersion, ComparesPartByPart) {
    const FixedHostPlatformVersion probe({15, 3, 9});
    // The minor part decides before the patch: 15.3.9 is below 15.4.0 although 9 is greater than
    // 0.
    EXPECT_FALSE(probe.isAtLeast({15, 4, 0}));
    EXPECT_TRUE(probe.isAtLeast({15, 3, 9}));
    // A larger major part wins whatever follows: 15 beats 14, so the 99s do not count.
    EXPECT_TRUE(probe.isAtLeast({14, 99, 99}));
    EXPECT_EQ(HostPlatformVersion::serviceManagerRelease.text(), "15.4.0");
}
