#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"

namespace orvel::trusted_core_service::unified_authority_error_tests {

using Error = TrustedUnifiedAuthorityError;
using Failpoint = TrustedUnifiedAuthorityFailpoint;

TEST(TrustedUnifiedAuthorityError, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(Error::corruptStore("poisoned"), Error::corruptStore("poisoned"));
    EXPECT_FALSE(Error::corruptStore("poisoned") == Error::insecureLayout("poisoned"));
    EXPECT_FALSE(Error::corruptStore("poisoned") == Error::corruptStore("HEAD"));
    EXPECT_EQ(Error::injectedFailure(Failpoint::beforeScopedUnlock),
              Error::injectedFailure(Failpoint::beforeScopedUnlock));
    EXPECT_FALSE(Error::injectedFailure(Failpoint::beforeScopedUnlock) ==
                 Error::injectedFailure(Failpoint::beforeRootDescriptorClose));
    EXPECT_EQ(Error::of(Error::Case::conflict), Error::of(Error::Case::conflict));
    EXPECT_FALSE(Error::of(Error::Case::conflict) == Error::of(Error::Case::replayConflict));
}

TEST(TrustedUnifiedAuthorityError, RendersCaseWithItsPayload) {
    EXPECT_EQ(Error::invalidDecision("inodeAllocationBatch").rendered(), "invalidDecision(\"inodeAllocationBatch\")");
    EXPECT_EQ(Error::injectedFailure(Failpoint::afterRootSynced).rendered(), "injectedFailure(afterRootSynced)");
    EXPECT_EQ(Error::of(Error::Case::capacityUnavailable).rendered(), "capacityUnavailable");
    EXPECT_EQ(Error::injectedFailure(Failpoint::afterRootSynced).failpoint(), Failpoint::afterRootSynced);
    EXPECT_FALSE(Error::corruptStore("x").failpoint().has_value());
    // A case with a payload cannot be made without it.
    EXPECT_THROW((void)Error::of(Error::Case::corruptStore), std::invalid_argument);
    EXPECT_THROW((void)Error::of(Error::Case::injectedFailure), std::invalid_argument);
}

TEST(TrustedUnifiedAuthorityError, FailpointsKeepTheirOrdinalsAndExactNames) {
    ASSERT_EQ(allTrustedUnifiedAuthorityFailpoints.size(), 16u);
    for (std::size_t i = 0; i < allTrustedUnifiedAuthorityFailpoints.size(); ++i) {
        const auto failpoint = allTrustedUnifiedAuthorityFailpoints[i];
        EXPECT_EQ(static_cast<std::size_t>(failpoint), i);
        EXPECT_EQ(parseTrustedUnifiedAuthorityFailpoint(text(failpoint)), failpoint);
        EXPECT_EQ(rawValue(failpoint), text(failpoint));
        EXPECT_EQ(fromRawValue<Failpoint>(rawValue(failpoint)), failpoint);
    }
    EXPECT_EQ(&allCases<Failpoint>(), &allTrustedUnifiedAuthorityFailpoints);
    EXPECT_EQ(text(allCases<Failpoint>()[6]), "afterRootSynced");
    EXPECT_EQ(text(Failpoint::afterCapacityReserved), "afterCapacityReserved");
    EXPECT_EQ(text(Failpoint::beforeLockDescriptorClose), "beforeLockDescriptorClose");
    EXPECT_FALSE(fromRawValue<Failpoint>("AfterRootSynced").has_value());

    EXPECT_EQ(TrustedUnifiedCanonical::decode<Failpoint>("\"afterRootSynced\""), Failpoint::afterRootSynced);
    EXPECT_EQ(TrustedUnifiedCanonical::data(Failpoint::afterRootSynced), "\"afterRootSynced\"");
    EXPECT_EQ(unified_record_test_support::decodeFailure<Failpoint>("\"AfterRootSynced\""),
              platform::json::JsonError::Case::wrongType);
}

TEST(TrustedUnifiedAuthorityFormat, NamesTheStoreRoots) {
    using F = TrustedUnifiedAuthorityFormat;
    EXPECT_EQ(F::productionRoot(), "/Library/Application Support/Quillbank/Trusted/v2");
    EXPECT_EQ(F::legacyLifecycleRoot(), "/Library/Application Support/Quillbank/Trusted/v1");
    EXPECT_EQ(F::legacyViewRoot(), "/Library/Application Support/Quillbank/TrustedCore");
}

}  // namespace orvel::trusted_core_service::unified_authority_error_tests
