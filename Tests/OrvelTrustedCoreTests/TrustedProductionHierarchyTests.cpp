/*
 * Checks which ownership and mode policy the production hierarchy assigns to a directory, and that
 * paths outside it get none. The first test looks up whole paths, and the second passes lists of
 * components and expects one policy for each prefix.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"

namespace orvel::trusted_core {
namespace {

using H = TrustedProductionHierarchy;
using P = TrustedProductionDirectoryPolicy;

// Differs from kPublic just in the flag, as kAdmin does in the group and kPrivate in mode 0700,
// which shuts out group and others.
const P kSystem{0, 0, 0755, TrustedPlatformOwnershipTable::systemNoUnlinkFlag};
const P kAdmin{0, TrustedPlatformOwnershipTable::adminGroup, 0755, 0};
const P kPublic{0, 0, 0755, 0};
const P kPrivate{0, 0, 0700, 0};

TEST(ProductionHierarchyTest, TableLookups) {
    struct Case {
        std::string path;
        std::optional<P> expected;
    };
    // Directories below Trusted and TrustedCore inherit kPrivate at any depth, whereas PublicTrust
    // covers only itself. Paths are matched as written, without resolving "." or "..". The
    // explicit length 10 keeps the embedded NUL and the 'x'; without it the string would end at
    // "/Library" and match.
    const std::vector<Case> cases = {
        {"/", kSystem},
        {"/Library", kSystem},
        {"/Library/Application Support", kAdmin},
        {"/Library/Application Support/Quillbank", kPublic},
        {"/Library/Application Support/Quillbank/PublicTrust", kPublic},
        {"/Library/Application Support/Quillbank/Trusted", kPrivate},
        {"/Library/Application Support/Quillbank/TrustedCore", kPrivate},
        {"/Library/Application Support/Quillbank/Trusted/v2/projection", kPrivate},
        {"/Library/Application Support/Quillbank/TrustedCore/a/b", kPrivate},
        {"/Library/Application Support/Quillbank/PublicTrust/x", std::nullopt},
        {"/Library/Application Support/Quillbank/TrustedCoreX", std::nullopt},
        {"/Library/Application Support/Quillbank/Other", std::nullopt},
        {"/Library/", std::nullopt},
        {"Library", std::nullopt},
        {"/Library//Application Support", std::nullopt},
        {std::string("/Library\0x", 10), std::nullopt},
        {"/Library/./Application Support", std::nullopt},
        {"/Library/Application Support/Quillbank/Trusted/../Trusted", std::nullopt},
        {"/Users", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(H::directoryPolicy(c.path), c.expected) << c.path;
    }
}

TEST(ProductionHierarchyTest, ComponentListsFollowThePrefixes) {
    const auto chain = H::policies({"Library", "Application Support", "Quillbank", "Trusted", "v2"});
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(*chain, (std::vector<P>{kSystem, kAdmin, kPublic, kPrivate, kPrivate}));
    EXPECT_FALSE(H::policies({"Users"}).has_value());
    // An empty list is valid and gives an empty result, which is distinct from the nullopt for a
    // refused one.
    EXPECT_EQ(H::policies({}), std::optional<std::vector<P>>(std::vector<P>{}));
    EXPECT_FALSE(H::policies({"Library", ""}).has_value());
    EXPECT_FALSE(H::policies({"Library", "a/b"}).has_value());
    // The anchored form puts the policy of "/" in front, so one component yields two entries.
    EXPECT_EQ(H::anchoredPolicies({"Library"}), std::optional<std::vector<P>>(std::vector<P>{kSystem, kSystem}));
    EXPECT_FALSE(H::anchoredPolicies({"Users"}).has_value());
    EXPECT_EQ(H::trustedPath(), "/Library/Application Support/Quillbank/Trusted");
    EXPECT_EQ(H::publicTrustPath(), "/Library/Application Support/Quillbank/PublicTrust");
}

}  // namespace
}  // namespace orvel::trusted_core
