// Which fault a decision with two of them is refused for, and the bound of
// a decision's encoded size.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedUnifiedAuthorityStoreDecisionValidation/TrustedUnifiedAuthorityStoreDecisionValidationTesting.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_decision_validation_tests {

// Each row carries two faults and expects the text of the one checked first. Together the rows fix
// the order of the checks, so moving a check in the validator shows up here even if every
// single-fault test still passes.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, TheEarlierOfTwoFaultsIsReported) {
    struct Row {
        const char* name;
        std::function<Decision()> build;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"decision identifier before the replay tuple",
         [] {
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry);
             d.decisionID = "";
             d.replayDigest.reset();
             return d;
         },
         invalid("decisionID")},
        {"replay tuple before the key's fields",
         [] {
             // The chunk index of -1 is the second fault; the missing result makes the tuple
             // incomplete and is reported instead.
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry, -1);
             d.replayResult.reset();
             return d;
         },
         invalid("replay tuple")},
        {"key before cursor",
         [] {
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry, 1);
             d.replayCursorRequestID = "lookup-1";
             return d;
         },
         invalid("replayKey.chunkIndex")},
        {"result size before retention",
         [] {
             // An empty message is refused as a result before the retention, which is wrong for a
             // lookup, is compared with the operation.
             Decision d = keyed("view.lookup", Retention::retainedUntilAcknowledged);
             d.replayResult->message.clear();
             return d;
         },
         invalid("replay result")},
        {"lifecycles before lease view advances",
         [] {
             Decision d = bare();
             d.lifecycles = {lifecycle(Kind::close)};
             d.lifecycles[0].mountID = "";
             d.leaseViewAdvances = {advance()};
             d.leaseViewAdvances[0].mountID = "";
             return d;
         },
         invalid("lifecycles[0].mountID")},
        {"lifecycle shape before provisional changes",
         [] {
             Decision d = provisionalCommit();
             d.lifecycles[0].leaseID = "lease-9";
             d.provisionalMountChanges[0].expiresAtMilliseconds = 0;
             return d;
         },
         invalid("lifecycles[0].shape")},
        {"open pins before the record size",
         [] {
             // The swap breaks the order of the rebind. The 3000 unpins are there to push the
             // record over its size bound, for which 88 bytes each are enough, yet the order is
             // still reported first.
             Decision d = pinRebind();
             std::swap(d.openPinChanges[0], d.openPinChanges[1]);
             for (int i = 0; i < 3000; ++i) d.openPinChanges.push_back(pinChange(
                 TrustedUnifiedOpenPinChange::Kind::unpin, "open-x" + std::to_string(i)));
             return d;
         },
         invalid("open pin rebind order")},
    };
    for (const auto& row : rows) EXPECT_EQ(decisionOutcome(row.build()), row.expected) << row.name;
}

// Tests both sides of the bound with one decision: 262144 bytes pass, so the limit is inclusive,
// and one more is refused.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, DecisionOfExactly262144BytesPassesAndOneMoreIsRefused) {
    constexpr std::size_t limit = TrustedUnifiedAuthorityFormat::maximumDecisionBytes;
    Decision d = bare();
    // Encodes the whole decision anew at each call, which is why the loop below adds entries in
    // batches.
    const auto size = [&] { return TrustedUnifiedCanonical::data(d).size(); };
    // Lease view advances of about 190 bytes each, then the last one's mount
    // identifier padded to the exact size. Each round fills about half the
    // room left, so the encoder runs a few dozen times, not once per entry.
    while (size() + 200 < limit) {
        // With 262000 bytes left, 655 entries of about 190 bytes take some 124000, just under
        // half. The minimum of one keeps the loop moving once the room is below 400.
        const std::size_t room = limit - size();
        for (std::size_t added = 0; added < std::max<std::size_t>(room / 400, 1); ++added) {
            d.leaseViewAdvances.push_back(advance("lease-" + std::to_string(d.leaseViewAdvances.size())));
        }
    }
    // Must hold before the padding: limit - size() is unsigned and would wrap to a huge length if
    // the decision were already too large.
    ASSERT_LE(size(), limit);
    d.leaseViewAdvances.back().mountID += std::string(limit - size(), 'x');
    // The padding counts on each added letter costing exactly one encoded byte; this confirms it
    // before the outcome is judged.
    ASSERT_EQ(size(), limit);
    EXPECT_EQ(decisionOutcome(d), "passes");
    d.leaseViewAdvances.back().mountID += "x";
    ASSERT_EQ(size(), limit + 1);
    EXPECT_EQ(decisionOutcome(d), "limitExceeded(\"decision bytes\")");
}

}  // namespace trusted_unified_authority_store_decision_validation_tests
}  // namespace orvel::trusted_core_service
