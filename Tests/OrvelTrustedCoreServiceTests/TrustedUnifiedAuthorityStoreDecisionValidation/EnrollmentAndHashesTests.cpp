// The hashes of field lists and the lifecycle replay key they make, the
// check of a cartridge enrolment, and the store's own checks of a recovered
// state.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedUnifiedAuthorityStoreDecisionValidation/TrustedUnifiedAuthorityStoreDecisionValidationTesting.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedAuthorityStoreTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedStateTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_decision_validation_tests {

// Pins the digests to fixed values. Stored identities are built with this hash, so a change in the
// domain or in how fields are joined would stop existing keys from matching.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, FieldHashVectors) {
    // The domain and its zero byte: the 29 bytes an empty list hashes.
    const std::string domain("quillbank-trusted-unified-v2\0", 29);
    // The length 29 is given explicitly because the text has 28 characters and then a zero byte;
    // built from the literal alone, the string would end before that byte and the digest would
    // differ.
    EXPECT_EQ(Store::hashFields({}), trusted_ipc::TrustedIPCSHA256::hex(std::string_view(domain)));
    struct Row {
        std::vector<std::string> fields;
        const char* digest;
    };
    // Neighbouring rows differ in ways that plain joining would hide: no field against one empty
    // field, and "a", "b" against "ab". Their digests differ, so the boundaries between fields are
    // part of what is hashed.
    const std::vector<Row> rows = {
        {{}, "2c446eb0f2feafc209790bbded47b0ac552cdb4b8cf7dfe84acb0b640c098139"},
        {{""}, "f6f3ef40b5c1b52d69109f3bd3278f70a3b4d756a7e8bd4683b129acf25edd27"},
        {{"a"}, "644174065f1cade466c8c44458d22e37cafc799c9a8c54a4521e667fe02426d5"},
        {{"a", "b"}, "2ff9aa0f6e3a6f17fee1575827db6e87017eb801d623594614bb58c90c7a7b82"},
        {{"ab"}, "98c20ed924e9c0307c91b9851d2241b8dcacac585e34716e3561216b9d0a36b7"},
        {{"lifecycle-recovery-identity-v2", "authority-1", "account-1", "checkout-1"},
         "c9711073b05c57fa952c01db2d138f18ac3e9c5ceaf69d7154f771331bcdeaeb"},
    };
    for (const auto& row : rows) EXPECT_EQ(Store::hashFields(row.fields), row.digest) << row.fields.size();
}

// The expected identity is the last digest of the vectors above, the hash of the label with
// authority-1, account-1 and checkout-1. The operation name gets the prefix "lifecycle." and the
// request identifier is taken over as it is.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, LifecycleReplayKeyNamesTheEnrolledCheckout) {
    const auto key = Store::lifecycleReplayKey("acquire", kRequestID, referenceEnrollment());
    EXPECT_EQ(key, (TrustedUnifiedReplayKey{"c9711073b05c57fa952c01db2d138f18ac3e9c5ceaf69d7154f771331bcdeaeb",
                                            "lifecycle.acquire", kRequestID, 0}));
    // Only the checkout changes, and the identity must change with it; otherwise two checkouts of
    // one account could answer each other's requests.
    auto otherCheckout = referenceEnrollment();
    otherCheckout.checkoutID = "checkout-2";
    EXPECT_NE(Store::lifecycleReplayKey("acquire", kRequestID, otherCheckout).recoveryIdentityHash,
              key.recoveryIdentityHash);
}

// Every row alters one valid, bound enrolment and names the exact outcome. Malformed fields give
// "wire invalid", while well-formed fields that contradict each other give corruptStore.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, EnrollmentCheck) {
    struct Row {
        const char* name;
        std::function<void(TrustedUnifiedEnrollment&)> mutate;
        std::string expected;
    };
    // The bad identifiers show different faults: empty, with a space, with a leading dash and with
    // two dots in a row. The bad hashes are one too short and one with a letter outside
    // hexadecimal. For the largest inode 2 passes, while 1 and the top of the 64-bit range are
    // refused.
    const std::vector<Row> rows = {
        {"bound", [](TrustedUnifiedEnrollment&) {}, "passes"},
        {"genesis maximum inode 2", [](TrustedUnifiedEnrollment& e) { e.genesisMaximumInode = 2; }, "passes"},
        {"version 1", [](TrustedUnifiedEnrollment& e) { e.version = 1; }, "unsupportedSchema"},
        {"version 3 with a bad identifier", [](TrustedUnifiedEnrollment& e) {
             // Two faults at once: the version has to be judged before the fields, since the rules
             // for the fields hold only for a known schema.
             e.version = 3;
             e.authorityID = "";
         },
         "unsupportedSchema"},
        {"authority", [](TrustedUnifiedEnrollment& e) { e.authorityID = ""; }, "wire invalid authorityID"},
        {"account", [](TrustedUnifiedEnrollment& e) { e.accountID = "a b"; }, "wire invalid accountID"},
        {"checkout", [](TrustedUnifiedEnrollment& e) { e.checkoutID = "-c"; }, "wire invalid checkoutID"},
        {"namespace", [](TrustedUnifiedEnrollment& e) { e.namespaceID = "n..1"; }, "wire invalid namespaceID"},
        {"namespace digest", [](TrustedUnifiedEnrollment& e) { e.namespaceDigest = "a"; },
         "wire invalid enrollment hash"},
        {"inventory digest", [](TrustedUnifiedEnrollment& e) { e.genesisInodeInventoryDigest = repeated('G'); },
         "wire invalid enrollment hash"},
        {"approval", [](TrustedUnifiedEnrollment& e) { e.approvalID = ""; }, "wire invalid approvalID"},
        {"adapter", [](TrustedUnifiedEnrollment& e) { e.mountAdapterCodeIdentity = "adapter 1"; },
         "wire invalid mountAdapterCodeIdentity"},
        {"binding of another view", [](TrustedUnifiedEnrollment& e) { e.genesisViewHash = repeated('1'); },
         "corruptStore(\"cartridge enrollment binding\")"},
        {"unbound reference", [](TrustedUnifiedEnrollment& e) { e = referenceEnrollment(); },
         "corruptStore(\"cartridge enrollment binding\")"},
        {"genesis maximum inode 1", [](TrustedUnifiedEnrollment& e) { e.genesisMaximumInode = 1; },
         "corruptStore(\"genesis inode allocation\")"},
        {"genesis maximum inode at the largest value",
         [](TrustedUnifiedEnrollment& e) { e.genesisMaximumInode = std::numeric_limits<std::uint64_t>::max(); },
         "corruptStore(\"genesis inode allocation\")"},
    };
    for (const auto& row : rows) {
        // A new copy for each row, because the mutations write to it and one row even replaces it
        // whole.
        TrustedUnifiedEnrollment enrollment = boundEnrollment();
        row.mutate(enrollment);
        EXPECT_EQ(outcome([&] { Store::validateEnrollmentIfPresent(enrollment); }), row.expected) << row.name;
    }
    // No enrolment is a valid condition for this check; operations that need one refuse by
    // themselves with unprovisioned.
    EXPECT_EQ(outcome([] { Store::validateEnrollmentIfPresent(std::nullopt); }), "passes");
}

// The validated state of the state suites, enrolled with the bound
// enrolment and holding one well-formed stored lookup reply.
TrustedUnifiedRecoveredState storeValidState() {
    using namespace unified_state_test_support;
    // Starts from a state that already passes the state suites and swaps in the bound enrolment,
    // since the store's checks also compare the enrolment's binding.
    TrustedUnifiedRecoveredState s = validEnrolledState();
    s.enrollment = boundEnrollment();
    // Emptied before the one reply is added, so begin() in the test below is certain to be the
    // lookup reply.
    s.replays.clear();
    TrustedUnifiedReplayKey key{repeated('7'), "view.lookup", kRequestID, 0};
    putReplay(s, replayAt(key, 2000, Retention::retainedUntilExpiry));
    return s;
}

// The store is made only to supply its checks; the state under test is passed to
// validateRecoveredState and never loaded into the store. `roots` is declared first, so the folder
// outlives the store that points into it.
std::string stateOutcome(const TrustedUnifiedRecoveredState& state) {
    TemporaryRoots roots("orvel-decision-validation");
    const auto store = Access::make(Access::configuration(roots.folder() / "store"));
    return outcome([&] { validateRecoveredState(state, 10, true, Access::recoveredStateChecks(*store)); });
}

// The valid state must pass first; without that, the two refusals below could come from some other
// fault in the state.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, RecoveredStateRunsTheStoreChecks) {
    EXPECT_EQ(stateOutcome(storeValidState()), "passes");

    // The enrolment refused here is the "unbound reference" of EnrollmentCheck, and the same text
    // shows that recovery runs that very check.
    auto unbound = storeValidState();
    unbound.enrollment = referenceEnrollment();
    EXPECT_EQ(stateOutcome(unbound), "corruptStore(\"cartridge enrollment binding\")");

    auto badReply = storeValidState();
    // A lookup reply is kept until it expires. Holding it until acknowledged does not fit its
    // operation, although the reply is otherwise well formed.
    badReply.replays.begin()->second.retention = Retention::retainedUntilAcknowledged;
    EXPECT_EQ(stateOutcome(badReply), "corruptStore(\"recovered state replay semantics\")");
}

}  // namespace trusted_unified_authority_store_decision_validation_tests
}  // namespace orvel::trusted_core_service
