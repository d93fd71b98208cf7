/*
 * Checks which extended attributes a trusted file may carry: none, or the one tolerated label up
 * to a size limit. The first tests hand ready-made shapes and snapshots to the validators, the
 * next one scripts the two readers that validateLeafDescriptor calls, and the following ones open
 * real files in a temporary tree. In the validation tests 0 stands for acceptance and EIO for a
 * refused attribute set. The last test covers the separate comparison of file modes.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "DurableFileTestSupport/TempTree.hpp"
#include "DurabilityTestHelpers.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_durability {
namespace {

using Policy = TrustedPlatformAuthorityMetadataPolicy;
using testing::posixCodeOf;
const std::string kTolerated(Policy::toleratedAttributeName);

struct ShapeCase {
    const char* name;
    Policy::Shape shape;
    int expected;
};

class ShapeTableTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTableTest, OnlyNothingOrOneBoundedLabelIsAcceptable) {
    EXPECT_EQ(posixCodeOf([&] { Policy::validateLeafExtendedAttributeShapes(GetParam().shape); }),
              GetParam().expected);
}

// The limit is inclusive: 65536 passes and 65537 gives EIO. The last row shows that an acceptable
// label does not excuse a second name beside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeTableTest,
    ::testing::Values(ShapeCase{"empty", {}, 0}, ShapeCase{"labelAtLimit", {{kTolerated, 65536}}, 0},
                      ShapeCase{"labelOverLimit", {{kTolerated, 65537}}, EIO},
                      ShapeCase{"otherName", {{"user.x", 1}}, EIO},
                      ShapeCase{"labelBesideOther", {{kTolerated, 1}, {"user.x", 1}}, EIO}),
    [](const auto& info) { return std::string(info.param.name); });

// Equality covers the value bytes, not just name and length, so {1, 2} against {1, 3} is refused.
// The last check passes two equal snapshots of another name: being stable does not make an
// attribute acceptable.
TEST(MetadataPolicyTest, SnapshotsMustBeAcceptableAndEqual) {
    const Policy::Snapshot a{{kTolerated, {1, 2}}};
    const Policy::Snapshot b{{kTolerated, {1, 3}}};
    EXPECT_EQ(posixCodeOf([&] { Policy::validateLeafExtendedAttributeSnapshots(a, a); }), 0);
    EXPECT_EQ(posixCodeOf([&] { Policy::validateLeafExtendedAttributeSnapshots(a, b); }), EIO);
    EXPECT_EQ(posixCodeOf([&] { Policy::validateLeafExtendedAttributeSnapshots({{"user.x", {}}}, {{"user.x", {}}}); }),
              EIO);
}

TEST(MetadataPolicyTest, ScriptedReadersCoverEveryRefusal) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> nameLists;  // successive answers
        std::vector<Bytes> values;
        int expected;
        // Tells a refusal made from the names alone (0 reads) from one that needed both values to
        // compare (2 reads).
        int expectedValueReads;
    };
    const std::vector<Case> cases = {
        {"noAttributesTwice", {{}, {}}, {}, 0, 0},
        {"attributeAppearsOnSecondListing", {{}, {kTolerated}}, {}, EIO, 0},
        {"stableLabel", {{kTolerated}, {kTolerated}}, {{1}, {1}}, 0, 2},
        {"labelRewrittenSameLength", {{kTolerated}, {kTolerated}}, {{1}, {2}}, EIO, 2},
        {"secondName", {{kTolerated, "user.x"}}, {}, EIO, 0},
        {"sameNameTwice", {{kTolerated, kTolerated}}, {}, EIO, 0},
        {"otherName", {{"user.x"}}, {}, EIO, 0},
    };
    for (const auto& c : cases) {
        std::size_t listing = 0;
        std::size_t valueReads = 0;
        const int code = posixCodeOf([&] {
            // The scripted readers ignore the descriptor, so 3 need not be open. at() throws
            // std::out_of_range past the end of a script, so rows with a single listing leave no
            // answer for a second one.
            Policy::validateLeafDescriptor(
                3, [&](int) { return c.nameLists.at(listing++); },
                [&](int, const std::string&, std::int64_t limit) {
                    EXPECT_EQ(limit, 65536);
                    return c.values.at(valueReads++);
                });
        });
        EXPECT_EQ(code, c.expected) << c.name;
        EXPECT_EQ(static_cast<int>(valueReads), c.expectedValueReads) << c.name;
    }
    // A negative descriptor is reported as EBADF, which keeps a caller's mistake apart from a
    // refused attribute.
    EXPECT_EQ(posixCodeOf([] { Policy::validateLeafDescriptor(-1); }), EBADF);
}

TEST(MetadataPolicyTest, RealDescriptorsWithUnexpectedAttributesAreRefused) {
    test_support::TempTree tree;
    test_support::writeFile(tree / "plain", "x");
    test_support::writeFile(tree / "tagged", "x");
    // Without the attribute the tagged file would be no different from the plain one, so the test
    // stops here if the file system cannot store it.
    ASSERT_EQ(test_support::setAttribute(tree / "tagged", "user.comment", "hi"), 0);
    platform::files::UniqueFd plain(::open((tree / "plain").c_str(), O_RDONLY | O_CLOEXEC));
    platform::files::UniqueFd tagged(::open((tree / "tagged").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(posixCodeOf([&] { Policy::validateLeafDescriptor(plain.get()); }), 0);
    EXPECT_EQ(posixCodeOf([&] { Policy::validateLeafDescriptor(tagged.get()); }), EIO);
}

TEST(MetadataPolicyTest, TheSystemLabelIsToleratedUpToItsLimit) {
    test_support::TempTree tree;
    test_support::writeFile(tree / "labelled", "x");
    if (test_support::setAttribute(tree / "labelled", kTolerated, "system_u:object_r:etc_t:s0") != 0) {
        GTEST_SKIP() << "cannot attach a security label here";
    }
    platform::files::UniqueFd fd(::open((tree / "labelled").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(posixCodeOf([&] { Policy::validateLeafDescriptor(fd.get()); }), 0);
    EXPECT_EQ(Policy::readNames(fd.get()), std::vector<std::string>{kTolerated});
    // The label is longer than 3 bytes, and a value over the caller's limit is refused instead of
    // being cut short.
    EXPECT_EQ(posixCodeOf([&] { Policy::readValue(fd.get(), kTolerated, 3); }), EIO);
}

// The file type bits are ignored, but setuid counts: 04700 differs from 0700. The match is exact
// in every permission bit, so 0600 does not pass for 0400.
TEST(MetadataPolicyTest, ModePolicyComparesTheLowTwelveBits) {
    EXPECT_TRUE(TrustedAuthorityModePolicy::isExact(S_IFDIR | 0700, 0700));
    EXPECT_FALSE(TrustedAuthorityModePolicy::isExact(S_IFDIR | 04700, 0700));
    EXPECT_FALSE(TrustedAuthorityModePolicy::isExact(S_IFREG | 0600, 0400));
}

}  // namespace
}  // namespace orvel::trusted_durability
