// The authorization's form, binding and clock: only a current, well-formed
// authorization bound to the plan and the operation is accepted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutorRollback/TrustedActivationAdminExecutorRollbackTesting.hpp"

namespace trusted_activation_admin_rollback_tests {

// Drives a table of altered authorizations through one parameterized test. Each row seeds a
// mounted journal for its operation, takes an authorization bound to that journal's mount, applies
// its own change and runs the operation through outcomeOf. An accepted row must end fully rolled
// back, while a refused row must give one shared error and leave the journal, active receipt and
// lease as they were. Time rows are computed from the same clockMs that the test hands to the
// change, so they sit exactly on or one millisecond past a limit.
struct ExecutorRollbackAuthorizationCase {
    const char* name;
    TrustedActivationAdminRollbackTest::Action operation;
    // Applied to a current authorization issued now for one minute.
    std::function<void(TrustedActivationAdminRollbackTest::Authorization&, std::int64_t nowMs)> change;
    // False expects the one error shared by malformed, stale and mismatched authorizations, so a
    // row cannot tell by its message which check refused it. That is why most rows break a single
    // rule.
    bool accepted;
};

class TrustedActivationAdminRollbackAuthorizations
    : public TrustedActivationAdminRollbackTest,
      public ::testing::WithParamInterface<ExecutorRollbackAuthorizationCase> {};

TEST_P(TrustedActivationAdminRollbackAuthorizations, AcceptsOnlyCurrentWellFormedBoundAuthorizations) {
    const ExecutorRollbackAuthorizationCase& c = GetParam();
    // Kept so that a refused row can compare the stored journal with what was there before the
    // call.
    const Journal journal = seedMounted(c.operation);
    // Binding to the journal's mount keeps the mount check out of play, unless the row's change
    // removes the binding again.
    Authorization authorization = authorizationFor(c.operation, Binding::journalMount);
    c.change(authorization, clockMs);

    const std::optional<Error> failure = outcomeOf(c.operation, authorization);

    if (c.accepted) {
        EXPECT_FALSE(failure.has_value()) << failure->what();
        // Exactly one signature validation shows that an accepted authorization neither skipped
        // that step nor repeated it.
        EXPECT_EQ(world->count(Call::validateSignedRollbackAuthorization), 1u);
        expectRolledBack();
    } else {
        ASSERT_TRUE(failure.has_value());
        // The message is part of the comparison, so a refusal by the later mount check, which
        // words its error differently, would fail here.
        EXPECT_EQ(*failure, Error::invalidAdmission("rollback authorization is malformed, stale, or mismatched"))
            << failure->what();
        expectUntouched(journal);
        // A refusal has to come before any withdrawal, so both the receipt and the single lease
        // must still be there.
        EXPECT_EQ(store->activeReceipt, world->nextLease);
        EXPECT_EQ(world->leases.size(), 1u);
    }
}

namespace {

// Only the length matters to the rows that use this: 63 and 65 lie one byte either side of the 64
// that a signature takes up.
orvel::platform::crypto::Bytes executorRollbackSignatureBytes(std::size_t count) {
    return orvel::platform::crypto::Bytes(count, 0x5a);
}

}  // namespace

// The first row changes nothing and is the baseline for the rest. The key identifier rows mark
// both ends of the allowed length: 127 letters plus a hyphen make 128 characters and pass, while
// 129 characters and the empty text are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminRollbackAuthorizations,
    ::testing::ValuesIn(std::vector<ExecutorRollbackAuthorizationCase>{
        {"IssuedNow", TrustedActivationAdminRollbackTest::Action::deactivate, [](auto&, std::int64_t) {}, true},
        {"IssuedNowExpiringAtTheFurthest", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) { a.expiresAtMs = now + 300000; }, true},
        {"FullLifeEndingAtTheFurthest", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) {
             // The life is (now + 299999) - (now - 1) = 300000 ms, the longest that is accepted.
             a.issuedAtMs = now - 1;
             a.expiresAtMs = now + 299999;
         },
         true},
        {"IssuedInTheFuture", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) { a.issuedAtMs = now + 1; }, false},
        {"LifeOf300001Ms", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) {
             // The life is (now + 300000) - (now - 1) = 300001 ms. The expiry alone would pass, as
             // an earlier row with the same expiry shows, so it is the length of life that is
             // refused here.
             a.issuedAtMs = now - 1;
             a.expiresAtMs = now + 300000;
         },
         false},
        {"ExpiryBeyondNowPlus300000", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) { a.expiresAtMs = now + 300001; }, false},
        {"ExpiredAtNow", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) {
             // A life of 1000 ms is well within the limit, which leaves the expiry as the only
             // reason to refuse: an authorization is already stale in the millisecond it expires.
             a.issuedAtMs = now - 1000;
             a.expiresAtMs = now;
         },
         false},
        {"Signature63Bytes", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) {
             // 63 bytes encode to 84 characters without padding. The text is valid Base64, so the
             // refusal rests on the length.
             a.authoritySignature = orvel::platform::encoding::base64Encode(executorRollbackSignatureBytes(63));
         },
         false},
        {"Signature65Bytes", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) {
             // 65 bytes encode to 88 characters, as many as 64 bytes do, and differ only in having
             // one padding sign instead of two. A check of the text length alone would let this
             // row through.
             a.authoritySignature = orvel::platform::encoding::base64Encode(executorRollbackSignatureBytes(65));
         },
         false},
        {"SignatureNotBase64", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authoritySignature = std::string(86, '*') + "=="; }, false},
        {"SignatureWithoutPadding", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authoritySignature.resize(a.authoritySignature.size() - 2); }, false},
        {"DeactivationPresentedToPoisonRecovery", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](auto& a, std::int64_t) { a.action = TrustedActivationAdminRollbackTest::Action::deactivate; }, false},
        {"PoisonRecoveryAccepted", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](auto&, std::int64_t) {}, true},
        {"RetryPresentedToDeactivation", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.action = TrustedActivationAdminRollbackTest::Action::retryRollbackRequired; },
         false},
        {"RetryAccepted", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](auto&, std::int64_t) {}, true},
        {"AnotherActivation", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](auto& a, std::int64_t) { a.activationID = "another-activation"; }, false},
        {"AnotherPlanDigest", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.planDigest = TrustedActivationAdminRollbackTest::digestOf('0'); }, false},
        {"AnotherAuthoritySnapshot", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authoritySnapshotDigest = TrustedActivationAdminRollbackTest::digestOf('0'); },
         false},
        {"SchemaVersion2", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.schemaVersion = 2; }, false},
        {"AnotherKind", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.kind = "quillbank-trusted-activation-authorization"; }, false},
        {"KeyIdentifierWithColon", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authorityKeyID = "authority:key"; }, false},
        {"UppercaseAuthorizationDigest", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authorizationDigest = std::string(64, 'A'); }, false},
        {"KeyIdentifierOf128Characters", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authorityKeyID = std::string(127, 'k') + "-"; }, true},
        {"KeyIdentifierOf129Characters", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authorityKeyID = std::string(129, 'k'); }, false},
        {"EmptyKeyIdentifier", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t) { a.authorityKeyID.clear(); }, false},
        // The form and the clock are judged before the mount binding.
        {"StaleAndUnbound", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](auto& a, std::int64_t now) {
             // Two things are wrong at once, and the shared error is expected. Were the mount
             // judged first, the answer would be the mount mismatch message and the comparison in
             // the test would fail.
             a.expiresAtMs = now;
             a.issuedAtMs = now - 1000;
             a.mountIdentityDigest.reset();
         },
         false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace trusted_activation_admin_rollback_tests
