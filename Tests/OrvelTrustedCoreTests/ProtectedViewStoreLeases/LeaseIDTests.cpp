// Lease IDs: the ordinal, a hyphen and the locator digest, and what parses
// as one.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreLeases/ProtectedViewStoreLeasesTesting.hpp"

namespace orvel::trusted_core::protected_view_store_leases_tests {

// Builds the locator by hand and hashes it, so the digest is pinned to these four fields and their
// encoding. A change to either would give existing leases other IDs.
TEST_F(ProtectedViewStoreLeasesTest, TheLeaseIDIsTheOrdinalAHyphenAndTheLocatorDigest) {
    const std::string id = leaseIDOf(42);
    EXPECT_TRUE(std::regex_match(id, std::regex("42-[0-9a-f]{64}"))) << id;
    const std::string locator = TrustedCanonical::encodeJson(
        Json{{"version", 1}, {"checkoutId", kCheckout}, {"requestId", requestFor(42)}, {"requestOrdinal", 42}});
    EXPECT_EQ(id, "42-" + hashOf(locator));
    // The ordinal can be read back from the ID alone, without the lease file.
    EXPECT_EQ(TrustedViewLease::leaseOrdinal(id), 42u);
    // Another checkout or request gives another ID for the same ordinal.
    EXPECT_NE(TrustedViewLease::leaseIDFor("checkout-2", requestFor(42), 42), id);
    EXPECT_NE(TrustedViewLease::leaseIDFor(kCheckout, requestFor(43), 42), id);
}

// The ordinal is judged before the digest, which is why the rows carry two different errors. The
// largest 64-bit value, 18446744073709551615, parses and one more is refused instead of wrapping
// to 0. Leading zeros and signs are refused, so an ordinal has only one spelling.
TEST_F(ProtectedViewStoreLeasesTest, ALeaseIDParsesOnlyAsAPositiveOrdinalAndALowercaseDigest) {
    const std::string digest = hashOf("digest");
    struct Case {
        std::string id;
        std::string expected;  // the ordinal, or the error
    };
    // In "1--" followed by 63 digits the split is at the first hyphen. The remainder has the right
    // length of 64 but starts with a hyphen, so it fails as a digest and not as an ordinal.
    const std::vector<Case> cases{
        {"1-" + digest, "1"},
        {"18446744073709551615-" + digest, "18446744073709551615"},
        {"18446744073709551616-" + digest, R"(invalidInput("lease id"))"},
        {"99999999999999999999-" + digest, R"(invalidInput("lease id"))"},
        {"0-" + digest, R"(invalidInput("lease id"))"},
        {"01-" + digest, R"(invalidInput("lease id"))"},
        {"00-" + digest, R"(invalidInput("lease id"))"},
        {"-" + digest, R"(invalidInput("lease id"))"},
        {"+1-" + digest, R"(invalidInput("lease id"))"},
        {"1a-" + digest, R"(invalidInput("lease id"))"},
        {digest, R"(invalidInput("lease id"))"},
        {"", R"(invalidInput("lease id"))"},
        {"1/2-" + digest, R"(invalidInput("lease id"))"},
        {std::string(40, '1') + "-" + digest, R"(invalidInput("lease id"))"},
        {"1-" + digest.substr(1), R"(invalidInput("lease id digest"))"},
        {"1-" + digest + "0", R"(invalidInput("lease id digest"))"},
        {"1-" + std::string(64, 'A'), R"(invalidInput("lease id digest"))"},
        {"1--" + digest.substr(1), R"(invalidInput("lease id digest"))"},
        {"1-", R"(invalidInput("lease id digest"))"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.id);
        std::string outcome;
        // The parsed number is kept apart from the error text, so one expected column can hold
        // either: the number is compared when the call succeeded, the error otherwise.
        const std::string error =
            outcomeOf([&] { outcome = std::to_string(TrustedViewLease::leaseOrdinal(entry.id)); });
        EXPECT_EQ(error == "ok" ? outcome : error, entry.expected);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_leases_tests
