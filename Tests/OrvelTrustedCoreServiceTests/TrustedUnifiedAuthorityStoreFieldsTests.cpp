/*
 * Checks the internal fields of an authority store through the Access helper, first as constructed
 * and then after a non-production open. Access::make only builds the object, so its descriptors
 * stay at -1, while Access::openNonProduction creates the folder's contents and fills them.
 * Optional behaviour such as the view verifier enters through the Dependencies passed to make.
 * Each test declares its temporary folder before the stores, so the stores are destroyed before
 * the folder goes.
 */
#include <unistd.h>

#include <cctype>
#include <chrono>

#include <gtest/gtest.h>

#include "UnifiedAuthorityStoreTestSupport.hpp"
#include "UnifiedJournalTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_fields_tests {

using Access = TrustedUnifiedAuthorityStoreTestAccess;

TEST(TrustedUnifiedAuthorityStoreFields, NewObjectStartsWithNothingOpenAndAnEmptyState) {
    test_support::TemporaryRoots roots("orvel-unified-store");
    auto store = Access::make(Access::configuration(roots.folder() / "v2"));
    // Minus one marks a descriptor that is not open; zero could not, because it is a valid
    // descriptor number.
    EXPECT_EQ(Access::rootFD(*store), -1);
    EXPECT_EQ(Access::journalFD(*store), -1);
    EXPECT_EQ(Access::lockFD(*store), -1);
    EXPECT_EQ(Access::state(*store), TrustedUnifiedRecoveredState{});
    EXPECT_FALSE(Access::head(*store).has_value());
    EXPECT_EQ(Access::lastCheckpointSequence(*store), 0);
    EXPECT_FALSE(Access::poisoned(*store));
    EXPECT_TRUE(Access::acquiredOwnership(*store).empty());
    // The path was only handed over as configuration. Construction must leave the disk alone, so
    // the folder may not exist yet.
    EXPECT_FALSE(std::filesystem::exists(roots.folder() / "v2"));
}

TEST(TrustedUnifiedAuthorityStoreFields, InstanceIdentifierIsALowerCaseUUIDPerObject) {
    test_support::TemporaryRoots roots("orvel-unified-store");
    auto a = Access::make(Access::configuration(roots.folder()));
    auto b = Access::make(Access::configuration(roots.folder()));
    const std::string& id = Access::lifecycleInstanceID(*a);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        // A UUID's text groups its digits 8-4-4-4-12, which puts hyphens at indexes 8, 13, 18 and
        // 23: 32 digits and 4 hyphens make the 36 characters asserted above.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-');
        } else {
            // The casts matter because the ctype functions are undefined for negative char values.
            // Decimal digits pass both halves of the test; the second half only excludes A to F.
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i])))
                << id;
        }
    }
    // Both stores share one configuration, so the difference has to come from the object itself.
    EXPECT_NE(id, Access::lifecycleInstanceID(*b));
}

TEST(TrustedUnifiedAuthorityStoreFields, WithoutAViewVerifierEverySuccessorIsUnprovisioned) {
    test_support::TemporaryRoots roots("orvel-unified-store");
    auto store = Access::make(Access::configuration(roots.folder()));
    EXPECT_FALSE(Access::protectedViewVerifierConfigured(*store));
    try {
        Access::verifyView(*store, unified_journal_test_support::genesisView(), TrustedUnifiedProjectionSuccessor{});
        // Reached only when verifyView returns normally. An exception of another type is not
        // caught below and also fails the test.
        FAIL() << "no refusal";
    } catch (const TrustedUnifiedAuthorityError& error) {
        EXPECT_EQ(error.errorCase(), TrustedUnifiedAuthorityError::Case::unprovisioned);
    }

    // Captured by reference, so it has to outlive the configured store that holds the verifier.
    int calls = 0;
    TrustedUnifiedAuthorityStore::ProtectedViewVerifier verifier = [&calls](const TrustedUnifiedPublishedView&,
                                                                            const TrustedUnifiedProjectionSuccessor&) {
        ++calls;
    };
    Access::Dependencies dependencies;
    dependencies.protectedViewVerifier = verifier;
    auto configured = Access::make(Access::configuration(roots.folder()), std::move(dependencies));
    EXPECT_TRUE(Access::protectedViewVerifierConfigured(*configured));
    // The verifier returns without throwing, which counts as acceptance; the counter then proves
    // it was consulted exactly once.
    Access::verifyView(*configured, unified_journal_test_support::genesisView(), TrustedUnifiedProjectionSuccessor{});
    EXPECT_EQ(calls, 1);
}

TEST(TrustedUnifiedAuthorityStoreFields, DefaultClockIsWholeMillisecondsSince1970) {
    test_support::TemporaryRoots roots("orvel-unified-store");
    auto store = Access::make(Access::configuration(roots.folder()));
    // Both brackets are cut to whole milliseconds. The comparisons must be inclusive because all
    // three readings can fall in the same millisecond.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::int64_t now = Access::now(*store);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(TrustedUnifiedAuthorityStoreFields, TestOpenLeavesTheThreeDescriptorsOwnedInOrder) {
    test_support::TemporaryRoots roots("orvel-unified-store");
    auto store = Access::openNonProduction(Access::configuration(roots.folder() / "v2"));
    EXPECT_GE(Access::rootFD(*store), 0);
    EXPECT_GE(Access::journalFD(*store), 0);
    EXPECT_GE(Access::lockFD(*store), 0);
    // Comparing vectors checks the order as well as the content: root, then journal, then lock.
    EXPECT_EQ(Access::acquiredOwnership(*store),
              (std::vector{TrustedUnifiedAuthorityResource::rootDescriptor,
                           TrustedUnifiedAuthorityResource::journalDescriptor,
                           TrustedUnifiedAuthorityResource::lockDescriptor}));
    EXPECT_TRUE(std::filesystem::is_directory(roots.folder() / "v2" / "journal"));
    EXPECT_TRUE(std::filesystem::is_regular_file(roots.folder() / "v2" / "authority.lock"));
}

}  // namespace trusted_unified_authority_store_fields_tests
}  // namespace orvel::trusted_core_service
