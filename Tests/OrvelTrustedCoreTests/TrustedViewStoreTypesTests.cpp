#include <gtest/gtest.h>

#include <climits>

#include "CoreTestHelpers.hpp"
#include "OrvelTrustedCore/TrustedViewStoreLimits.hpp"

namespace orvel::trusted_core {
namespace {

using testing::outcomeOf;

TEST(ViewStoreLimitsTest, BoundsAreCheckedInOrder) {
    struct Case {
        const char* name;
        std::function<void(TrustedViewStoreLimits&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"production", [](auto&) {}, "ok"},
        {"objectBelow", [](auto& l) { l.maximumObjectBytes = 536870911; }, "invalidInput(production D3 object limit)"},
        {"objectAbove", [](auto& l) { l.maximumObjectBytes = 536870913; }, "invalidInput(production D3 object limit)"},
        {"objectFirst",
         [](auto& l) {
             l.maximumObjectBytes = 1;
             l.maximumReadBytes = 0;
         },
         "invalidInput(production D3 object limit)"},
        {"readZero", [](auto& l) { l.maximumReadBytes = 0; }, "invalidInput(limits)"},
        {"readAbove", [](auto& l) { l.maximumReadBytes = 536870913; }, "invalidInput(limits)"},
        {"readAtLimit", [](auto& l) { l.maximumReadBytes = 536870912; }, "ok"},
        {"assemblyBytesBelow", [](auto& l) { l.maximumWriteAssemblyBytes = 536870911; }, "invalidInput(limits)"},
        {"assemblyBytesAt", [](auto& l) { l.maximumWriteAssemblyBytes = 536870912; }, "ok"},
        {"overlayAt2p51", [](auto& l) { l.maximumOverlayOperations = 2251799813685248; }, "invalidInput(limits)"},
        {"overlayBelow2p51", [](auto& l) { l.maximumOverlayOperations = 2251799813685247; }, "ok"},
        {"entriesAt2p53", [](auto& l) { l.maximumGenerationEntries = 9007199254740992; }, "invalidInput(limits)"},
        {"entriesBelow2p53", [](auto& l) { l.maximumGenerationEntries = 9007199254740991; }, "ok"},
        {"recoveryMax", [](auto& l) { l.maximumRecoveryTransactions = LLONG_MAX; }, "invalidInput(limits)"},
        {"recoveryMaxLessOne", [](auto& l) { l.maximumRecoveryTransactions = LLONG_MAX - 1; }, "ok"},
        {"tombstonesMax", [](auto& l) { l.maximumLeaseTombstones = LLONG_MAX; }, "invalidInput(limits)"},
        {"assembliesMax", [](auto& l) { l.maximumWriteAssemblies = LLONG_MAX; }, "invalidInput(limits)"},
        {"leasesZero", [](auto& l) { l.maximumLeases = 0; }, "invalidInput(limits)"},
        {"lifetimeZero", [](auto& l) { l.maximumWriteAssemblyLifetimeMilliseconds = 0; }, "invalidInput(limits)"},
    };
    for (const auto& c : cases) {
        TrustedViewStoreLimits limits = TrustedViewStoreLimits::production();
        c.change(limits);
        EXPECT_EQ(outcomeOf([&] { limits.validate(); }), c.expected) << c.name;
    }
    EXPECT_EQ(outcomeOf([] { TrustedViewStoreLimits::canonicalVector().validate(); }), "ok");
}

TEST(ViewStoreFailpointTest, RawValuesAreExactlyTheCaseNames) {
    EXPECT_EQ(allViewStoreFailpoints().size(), 41u);
    EXPECT_EQ(failpointFromRawValue("afterOverlayWALDurable"), TrustedViewStoreFailpoint::afterOverlayWALDurable);
    EXPECT_FALSE(failpointFromRawValue("afteroverlaywaldurable").has_value());
    EXPECT_FALSE(failpointFromRawValue("").has_value());
    for (const auto failpoint : allViewStoreFailpoints()) {
        EXPECT_EQ(failpointFromRawValue(rawValue(failpoint)), failpoint);
    }
    EXPECT_EQ(rawValue(TrustedViewStoreFailpoint::afterAbortedMarkerDurable), "afterAbortedMarkerDurable");
}

TEST(ViewStoreErrorTest, EqualityComparesCaseAndPayload) {
    using E = TrustedViewStoreError;
    EXPECT_EQ(E::injectedFault(TrustedViewStoreFailpoint::beforeImmutableWrite),
              E::injectedFault(TrustedViewStoreFailpoint::beforeImmutableWrite));
    EXPECT_NE(E::injectedFault(TrustedViewStoreFailpoint::beforeImmutableWrite),
              E::injectedFault(TrustedViewStoreFailpoint::afterObjectDurable));
    EXPECT_NE(E::conflict("a"), E::invalidInput("a"));
    EXPECT_EQ(E::corruptStore("short read").rendered(), "corruptStore(short read)");
    EXPECT_EQ(E::of(E::Case::unsupportedStore).rendered(), "unsupportedStore");
    EXPECT_EQ(E::rebaseConflict({"conflict(published view moved)"}).rendered(),
              "rebaseConflict([conflict(published view moved)])");
}

}  // namespace
}  // namespace orvel::trusted_core
