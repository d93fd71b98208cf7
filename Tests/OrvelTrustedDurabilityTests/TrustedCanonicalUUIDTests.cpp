/*
 * Checks that TrustedCanonicalUUID accepts only one spelling of an identifier and derives a second
 * identifier from it deterministically. The first test runs a table of near misses through the
 * format check. The second feeds a derived value back into that same check, then inspects its
 * version and variant digits.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"

namespace orvel::trusted_durability {
namespace {

TEST(CanonicalUUIDTest, OnlyExactLowercaseFormsPass) {
    struct Case {
        std::string text;
        bool expected;
    };
    // Each rejected row departs from the first in one way: letter case, missing hyphens, braces, a
    // digit short or over, a wrong separator, a non-hex g.
    const std::vector<Case> cases = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950E", false},
        {"0f8fad5bd9cb469fa16570867728950e", false},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
        {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
        {"0f8fad5g-d9cb-469f-a165-70867728950e", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrustedCanonicalUUID::isExactLowercase(c.text), c.expected) << c.text;
    }
}

TEST(CanonicalUUIDTest, DerivedActivationIdentifierIsStableVersionFive) {
    const std::string input = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const auto first = TrustedCanonicalUUID::protectedReleaseActivationOperationID(input);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first, TrustedCanonicalUUID::protectedReleaseActivationOperationID(input));
    EXPECT_TRUE(TrustedCanonicalUUID::isExactLowercase(*first));
    // With hyphens at 8, 13, 18 and 23, index 14 opens the third group and holds the version.
    EXPECT_EQ((*first)[14], '5');
    // Index 19 opens the fourth group; 8, 9, a or b there means the top two bits are 10.
    EXPECT_NE(std::string("89ab").find((*first)[19]), std::string::npos);
    EXPECT_NE(first, TrustedCanonicalUUID::protectedReleaseActivationOperationID(
                         "1f8fad5b-d9cb-469f-a165-70867728950e"));
    // Uppercase input yields no value instead of being folded to lowercase.
    EXPECT_FALSE(TrustedCanonicalUUID::protectedReleaseActivationOperationID(
                     "0F8FAD5B-D9CB-469F-A165-70867728950E")
                     .has_value());
}

}  // namespace
}  // namespace orvel::trusted_durability
