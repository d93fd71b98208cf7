/*
 * Checks that a boot identifier is read as trimmed text, or as no value when it is blank, too long
 * or its file is missing. The fixed source trims in the same way.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/System/BootSessionSource.hpp"

using namespace orvel::platform::system;

TEST(BootSessionSource, KernelFileIsTrimmedAndBounded) {
    orvel::test_support::TempTree tree;
    struct Case {
        std::string content;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"9a1b2c3d-0000-4000-8000-00000000000a\n", "9a1b2c3d-0000-4000-8000-00000000000a"},
        {std::string(" id\0rest", 8), "id"},
        {" \n\t", std::nullopt},
        {"", std::nullopt},
        {std::string(KernelBootSessionSource::maximumBytes + 1, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        orvel::test_support::writeFile(tree / "boot_id", c.content);
        EXPECT_EQ(KernelBootSessionSource(tree / "boot_id").read(), c.expected) << c.content;
    }
    EXPECT_EQ(KernelBootSessionSource(tree / "absent").read(), std::nullopt);
}

TEST(BootSessionSource, RealKernelIdentifierIsAUuidText) {
    const auto identifier = KernelBootSessionSource().read();
    ASSERT_TRUE(identifier.has_value());
    // A UUID text has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(identifier->size(), 36u);
}

TEST(BootSessionSource, FixedSourceRestartsOnDemand) {
    FixedBootSessionSource source("first\n");
    EXPECT_EQ(source.read(), std::optional<std::string>("first"));
    source.set("second");
    EXPECT_EQ(source.read(), std::optional<std::string>("second"));
    source.set(std::nullopt);
    EXPECT_EQ(source.read(), std::nullopt);
}
