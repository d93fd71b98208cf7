/*
 * Checks how a projection outcome travels from a successor record, through a commit receipt, to
 * the decision a projection store consumes. Successors are built with an explicit outcome, wrapped
 * into a receipt by adding a decision ID and a sequence, then paired with a receipt hash as
 * evidence that converts to the decision. Canonical JSON encoding is tested along the way, both by
 * round trips and by decoding damaged objects. The tests share fixed single-character fields, so
 * an expected value can be traced to its input by its character.
 */
#include <string>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProjectionAuthorityEvidence.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"

namespace orvel::trusted_core_service::unified_projection_record_tests {

using namespace unified_record_test_support;
using JsonCase = platform::json::JsonError::Case;
using Successor = TrustedUnifiedProjectionSuccessor;
using Outcome = Successor::Outcome;

// Only the first field varies, so two views differ exactly when their characters do. The decision
// test below reads the three fields back as view hash, generation ID and route hash.
TrustedUnifiedPublishedView viewOf(char c) {
    return TrustedUnifiedPublishedView{repeated(c), repeated('9'), repeated('8')};
}

// Passes no authoritative view, so each caller also relies on the commit default: the view moves
// from '1' to '2', and '2' becomes authoritative.
Successor committedSuccessor() {
    return Successor::make(repeated('7'), repeated('d'), repeated('1'), viewOf('1'), viewOf('2'), std::nullopt,
                           Outcome::committed);
}

TEST(TrustedUnifiedProjectionSuccessor, DefaultsTheAuthoritativeViewOnlyForACommit) {
    const auto committed = committedSuccessor();
    EXPECT_EQ(committed.authoritativeView, viewOf('2'));
    expectCanonicalRoundTrip(committed);

    // Left to default, an aborted successor would name the view it did not
    // publish; it has to say which view stays published.
    EXPECT_THROW((void)Successor::make(repeated('7'), repeated('d'), repeated('1'), viewOf('1'), viewOf('2'),
                                       std::nullopt, Outcome::aborted),
                 std::invalid_argument);
    // The same inputs succeed once the still-published view is named: '1' is both the expected and
    // the authoritative view, while '2' stays an unpublished candidate.
    const auto aborted = Successor::make(repeated('7'), repeated('d'), repeated('1'), viewOf('1'), viewOf('2'),
                                         viewOf('1'), Outcome::aborted);
    EXPECT_EQ(aborted.authoritativeView, viewOf('1'));
    EXPECT_NE(TrustedUnifiedCanonical::data(aborted).find("\"outcome\":\"aborted\""), std::string::npos);
    expectCanonicalRoundTrip(aborted);
}

TEST(TrustedUnifiedProjectionSuccessor, RequiresEveryKeyAndAKnownOutcome) {
    const auto receipt = TrustedUnifiedProjectionCommitReceipt::of(committedSuccessor(), "d-1", 7);
    for (const std::string& bytes : {TrustedUnifiedCanonical::data(committedSuccessor()),
                                     TrustedUnifiedCanonical::data(receipt)}) {
        const Json object = Json::parse(bytes);
        for (const auto& [key, value] : object.items()) {
            // Starts from a fresh copy each time, so exactly one key is absent and the failure can
            // be tied to it.
            Json without = object;
            without.erase(key);
            const std::string text = TrustedUnifiedCanonical::encodeJson(without);
            // The record type is chosen from the intact bytes, not the reduced text. Otherwise,
            // erasing the sequence key from a receipt would make it decode as a successor, and
            // that missing key would go unnoticed.
            const auto failure = bytes.find("\"sequence\"") == std::string::npos
                                     ? decodeFailure<Successor>(text)
                                     : decodeFailure<TrustedUnifiedProjectionCommitReceipt>(text);
            EXPECT_EQ(failure, JsonCase::missingKey) << key;
        }
        // The key is present and holds a string here, yet an unrecognised spelling must fail as
        // wrongType rather than missingKey. Matching is case-sensitive, as "Committed" shows.
        for (const char* outcome : {"Committed", "abort", ""}) {
            Json changed = object;
            changed["outcome"] = outcome;
            EXPECT_EQ(decodeFailure<Successor>(TrustedUnifiedCanonical::encodeJson(changed)), JsonCase::wrongType);
        }
    }
}

TEST(TrustedUnifiedProjectionCommitReceipt, SharesTheSuccessorsSevenFields) {
    const auto successor = committedSuccessor();
    const auto receipt = TrustedUnifiedProjectionCommitReceipt::of(successor, "d-1", 7);
    EXPECT_EQ(receipt.successor(), successor);
    expectCanonicalRoundTrip(receipt);
    auto later = receipt;
    // The sequence belongs to the receipt alone: moving it from 7 to 8 breaks receipt equality but
    // leaves the extracted successor unchanged.
    later.sequence = 8;
    EXPECT_FALSE(later == receipt);
    EXPECT_EQ(later.successor(), successor);
}

TEST(TrustedUnifiedProjectionAuthorityEvidence, BecomesTheProjectionStoresDecision) {
    const auto aborted = Successor::make(repeated('7'), repeated('d'), repeated('1'), viewOf('1'), viewOf('2'),
                                         viewOf('1'), Outcome::aborted);
    const TrustedUnifiedProjectionAuthorityEvidence evidence{
        TrustedUnifiedProjectionCommitReceipt::of(aborted, "d-1", 7), repeated('e')};
    const auto decision = evidence.projectionDecision();
    EXPECT_EQ(decision.authorityDecisionID, "d-1");
    EXPECT_EQ(decision.authoritySequence, 7);
    EXPECT_EQ(decision.authorityReceiptHash, repeated('e'));
    EXPECT_EQ(decision.transactionID, repeated('7'));
    EXPECT_EQ(decision.candidateDigest, repeated('d'));
    // Must be a fatal assertion, because the next line dereferences the optional.
    ASSERT_TRUE(decision.expectedView);
    EXPECT_EQ(decision.expectedView->viewHash, repeated('1'));
    EXPECT_EQ(decision.authoritativeView.viewHash, repeated('1'));
    EXPECT_EQ(decision.authoritativeView.generationID, repeated('9'));
    EXPECT_EQ(decision.authoritativeView.routeHash, repeated('8'));
    EXPECT_EQ(decision.outcome, trusted_core::TrustedProjectionAuthorityOutcome::aborted);
    EXPECT_NO_THROW(decision.validate());

    const TrustedUnifiedProjectionAuthorityEvidence committed{
        TrustedUnifiedProjectionCommitReceipt::of(committedSuccessor(), "d-2", 9), repeated('e')};
    EXPECT_EQ(committed.projectionDecision().outcome, trusted_core::TrustedProjectionAuthorityOutcome::committed);
    EXPECT_EQ(committed.projectionDecision().authoritativeView.viewHash, repeated('2'));
    // The receipt is identical and only the hash differs, 'e' against 'f', so equality has to
    // cover the hash too. The extra parentheses keep the comma inside the braces from splitting
    // the macro argument.
    EXPECT_FALSE(committed == (TrustedUnifiedProjectionAuthorityEvidence{committed.receipt, repeated('f')}));
}

}  // namespace orvel::trusted_core_service::unified_projection_record_tests
