/*
 * Checks that the adapter between a caller and a control authority refuses mismatched requests,
 * and forwards matching ones with their answers unchanged. The fixture builds one plan and a set
 * of records that all agree with it; each refusal test then breaks one or more of those bindings.
 * A recording authority logs the calls that reach it, so a test can tell a refusal made before the
 * authority was asked (log holds just "available") from one made on its answer. The call log is
 * shared by all calls within a test, so tests clear it before a step whose exact calls they
 * compare.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournal.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProtectedControlAdapter.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationUnavailableProtectedControl.hpp"

namespace orvel::sync_model {
namespace {

// The records in the fixture are bound to each other by digests: the operation ID, the admission,
// the mount, the rollback authorization and the journal all derive from or carry planDigest, and
// the admission also carries the transition's receipt digest. A test that wants a mismatch copies
// a record and changes the one field under test, which leaves the other bindings valid and makes
// the resulting error attributable.
class TrustedActivationProtectedControlAdapterTest : public ::testing::Test {
protected:
    using ErrorCase = TrustedActivationAdminError::Case;
    using Transition = TrustedActivationCompatibilityTransition;
    using Admission = TrustedProtectedActivationAdmission;
    using Mount = TrustedActivationMountReceipt;

    // An authority that records every call and answers with what the test
    // gave it.
    class RecordingAuthority final : public TrustedActivationControlAuthority {
    public:
        // Answers of the authority are plain public members, so a test can change them between two
        // calls to the same adapter.
        bool available = true;
        // Names in call order. They must equal the names in everyOperation(), because the
        // forwarding test compares the two strings directly.
        std::vector<std::string> calls;
        Transition transition;
        std::optional<Admission> admission;
        std::optional<Mount> mount;
        // One flag answers both absence questions, for admissions and for leases.
        bool absent = true;

        // The interface declares this query const, yet it has to be logged like the others. The
        // cast is well defined here because the fixture creates the authority as a non-const
        // object.
        bool activationAdminAvailable() const override {
            const_cast<RecordingAuthority*>(this)->calls.push_back("available");
            return available;
        }
        void rederiveAuthorizedCallerBinding(const TrustedActivationAdminPlan&) override { calls.push_back("caller"); }
        Transition compatibilityTransition(const TrustedActivationAdminPlan&) override {
            calls.push_back("transition");
            return transition;
        }
        // Dereferences the optional, so a test must leave an admission set before it lets a
        // request get this far. The discovery method below returns the optional itself and can
        // therefore answer "none".
        Admission requestAdmission(const TrustedActivationAdminPlan&, const std::string&, const std::string&,
                                   const Transition&) override {
            calls.push_back("requestAdmission");
            return *admission;
        }
        std::optional<Admission> discoverAdmission(const TrustedActivationAdminPlan&, const std::string&,
                                                   const std::string&, const Transition&) override {
            calls.push_back("discoverAdmission");
            return admission;
        }
        void revalidateAdmission(const Admission&, const TrustedActivationAdminPlan&, const std::string&,
                                 const Transition&) override {
            calls.push_back("revalidateAdmission");
        }
        void cancelAdmission(const Admission&) override { calls.push_back("cancelAdmission"); }
        bool admissionIsAbsent(const Admission&) override {
            calls.push_back("admissionIsAbsent");
            return absent;
        }
        // Needs a mount to be set, for the same reason as requestAdmission; SetUp provides one.
        Mount acquireLease(const TrustedActivationAdminPlan&, const Admission&,
                           const TrustedActivationDeviceProbe&) override {
            calls.push_back("acquireLease");
            return *mount;
        }
        std::optional<Mount> discoverLease(const TrustedActivationAdminPlan&, const Admission&,
                                           const TrustedActivationDeviceProbe&) override {
            calls.push_back("discoverLease");
            return mount;
        }
        void validateActive(const TrustedActivationAdminPlan&, const Admission&, const TrustedActivationDeviceProbe&,
                            const Mount&, const Transition&) override {
            calls.push_back("validateActive");
        }
        void releaseLease(const Mount&) override { calls.push_back("releaseLease"); }
        bool leaseIsAbsent(const Mount&) override {
            calls.push_back("leaseIsAbsent");
            return absent;
        }
        void validateRollbackAuthorization(const TrustedActivationRollbackAuthorization&,
                                           const TrustedActivationAdminPlan&,
                                           const TrustedActivationAdminJournal&) override {
            calls.push_back("validateRollbackAuthorization");
        }
    };

    // The order matters: the plan's fields come first because planDigest is computed from them,
    // and the records follow because they copy that digest. Changing a plan field after this point
    // would leave every record bound to the old digest.
    void SetUp() override {
        plan.activationID = "activation-1";
        // Digests are filled with a different repeated digit each, 64 characters long, so that two
        // of them swapped by mistake would not compare equal.
        plan.verificationEvidenceDigest = std::string(64, '1');
        plan.compatibilitySourceInventoryDigest = std::string(64, '2');
        plan.targetEnrollmentDigest = std::string(64, '3');
        plan.compatibilityDomainWasPresent = true;
        // The byte count is a whole number of blocks: 8192 / 4096 = 2.
        plan.cartridgeByteCount = 8192;
        plan.cartridgeBlockSize = 4096;
        planDigest = plan.canonicalDigest();
        // The journal's operation ID of the plan: "activate-" and 48 digest digits.
        operationID = expectedAdmissionOperationID(planDigest);
        // Differs from plan in the activation ID alone. Its canonical digest is thus a properly
        // formed digest that belongs to a different plan, which is what the substitution tests
        // need.
        otherPlan = plan;
        otherPlan.activationID = "activation-2";

        // The admission below copies this receipt's digest, so the transition has to be complete
        // before it.
        transition = exactTransition(true);
        admission.admissionOperationID = operationID;
        admission.planDigest = planDigest;
        admission.compatibilityTransitionReceiptDigest = transition.transitionReceiptDigest;
        mount.planDigest = planDigest;
        authorization.planDigest = planDigest;
        journal.planDigest = planDigest;

        // The authority gets copies. A test that later alters authority->admission leaves the
        // fixture's own admission intact as the expected value or as a valid argument.
        authority->transition = transition;
        authority->admission = admission;
        authority->mount = mount;
    }

    // Builds a receipt that repeats the plan's digests and its domain flag. Passing false changes
    // the data-preserving flag and nothing else, which gives the tests a receipt that is well
    // formed but must be refused.
    Transition exactTransition(bool dataPreserving) const {
        // The digest field starts empty and is filled on the next line, so the digest is computed
        // over a receipt that does not yet contain it. Recomputing it for each receipt keeps it
        // consistent with the flag, so a refusal cannot be put down to a stale digest.
        Transition receipt{1,  plan.verificationEvidenceDigest, plan.compatibilitySourceInventoryDigest,
                           plan.targetEnrollmentDigest, plan.compatibilityDomainWasPresent, true, dataPreserving, ""};
        receipt.transitionReceiptDigest = receipt.canonicalDigest();
        return receipt;
    }

    // Runs the body and checks both the error's case and its text. The text matters because most
    // refusals here share the case invalidAdmission, and the text is what tells one check from
    // another. An exception of a different type is not caught here and fails the test through the
    // framework.
    static void expectAdminError(const std::function<void()>& body, ErrorCase expectedCase, const std::string& text) {
        try {
            body();
            // Reached when the body returns normally. Without it a missing refusal would pass
            // silently.
            ADD_FAILURE() << "no error; expected " << text;
        } catch (const TrustedActivationAdminError& error) {
            // Non-fatal expectations, so a wrong case still lets the text be compared and the
            // caller's loop go on to its next entry.
            EXPECT_EQ(error.errorCase(), expectedCase) << error.what();
            EXPECT_EQ(error.text(), text);
        }
    }

    // Every member of the control but the availability, each once.
    std::vector<std::pair<std::string, std::function<void(TrustedActivationProtectedControl&)>>> everyOperation() {
        // The lambdas take the control by its base type, so the same list drives both the adapter
        // and the unavailable control. They capture this and read the fixture's records when run,
        // not when the list is built. All arguments match one another, so a refusal in a test
        // using this list comes from availability and not from a broken binding. A new operation
        // on the control belongs here too, under the name RecordingAuthority logs for it.
        return {
            {"caller", [this](auto& c) { c.rederiveAuthorizedCallerBinding(plan); }},
            {"transition", [this](auto& c) { c.compatibilityTransition(plan); }},
            {"requestAdmission", [this](auto& c) { c.requestAdmission(plan, planDigest, operationID, transition); }},
            {"discoverAdmission", [this](auto& c) { c.discoverAdmission(plan, planDigest, operationID, transition); }},
            {"revalidateAdmission", [this](auto& c) { c.revalidateAdmission(admission, plan, planDigest, transition); }},
            {"cancelAdmission", [this](auto& c) { c.cancelAdmission(admission); }},
            {"admissionIsAbsent", [this](auto& c) { c.admissionIsAbsent(admission); }},
            {"acquireLease", [this](auto& c) { c.acquireLease(plan, admission, device); }},
            {"discoverLease", [this](auto& c) { c.discoverLease(plan, admission, device); }},
            {"validateActive", [this](auto& c) { c.validateActive(plan, admission, device, mount, transition); }},
            {"releaseLease", [this](auto& c) { c.releaseLease(mount); }},
            {"leaseIsAbsent", [this](auto& c) { c.leaseIsAbsent(mount); }},
            {"validateRollbackAuthorization",
             [this](auto& c) { c.validateRollbackAuthorization(authorization, plan, journal); }},
        };
    }

    TrustedActivationAdminPlan plan;
    TrustedActivationAdminPlan otherPlan;
    std::string planDigest;
    std::string operationID;
    Transition transition;
    Admission admission;
    TrustedActivationDeviceProbe device;
    Mount mount;
    TrustedActivationRollbackAuthorization authorization;
    TrustedActivationAdminJournal journal;
    // Must stay declared before the adapter. Members are initialised in declaration order, and the
    // adapter's initialiser reads this pointer.
    std::shared_ptr<RecordingAuthority> authority = std::make_shared<RecordingAuthority>();
    // Constructed before SetUp runs. That works because it shares the authority object, so the
    // answers SetUp and the tests assign later are the ones it gets.
    TrustedActivationProtectedControlAdapter adapter{authority};
};

// Pins the exact form of the operation ID: a lower-case prefix of 9 characters and 48 lower-case
// hexadecimal digits, 57 characters in all.
TEST_F(TrustedActivationProtectedControlAdapterTest, AcceptsOnlyTheActivationOperationIdentity) {
    const std::string digits48 = "0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_EQ(("activate-" + digits48).size(), 57u);
    // Ties the format to the plan: the digits are the first 48 of the plan digest, so the ID can
    // be recomputed from the plan.
    EXPECT_EQ(operationID, "activate-" + planDigest.substr(0, 48));
    EXPECT_NO_THROW(TrustedActivationProtectedControlAdapter::validateOperationID(operationID));
    EXPECT_NO_THROW(TrustedActivationProtectedControlAdapter::validateOperationID("activate-" + digits48));
    // Each entry misses the form in its own way: 47 digits, 49 digits, an upper-case digit, a
    // trailing space, a letter outside a-f, an upper-case prefix, an underscore for the hyphen, no
    // digits, and nothing at all. Where a digit is replaced, substr(1) drops one first, so the
    // length stays at 57 and the character alone is wrong. The last two are spelled as std::string
    // because the elements of a braced list in a range-for must share one type.
    for (const std::string& refused :
         {"activate-" + digits48.substr(1), "activate-" + digits48 + "0", "activate-" + digits48.substr(1) + "A",
          "activate-" + digits48 + " ", "activate-" + digits48.substr(1) + "g", "Activate-" + digits48,
          "activate_" + digits48, std::string("activate-"), std::string()}) {
        SCOPED_TRACE(refused);
        expectAdminError([&] { TrustedActivationProtectedControlAdapter::validateOperationID(refused); },
                         ErrorCase::invalidAdmission, "protected control operation identity is invalid");
    }
    // Checked before the authority is asked.
    expectAdminError([&] { adapter.requestAdmission(plan, planDigest, "activate-" + digits48.substr(1), transition); },
                     ErrorCase::invalidAdmission, "protected control operation identity is invalid");
    // Holds without clearing the log first: the validation calls above are static and have no
    // authority to ask, so the single entry comes from the request.
    EXPECT_EQ(authority->calls, std::vector<std::string>{"available"});
}

// Availability is asked anew for each operation rather than remembered, which is why the log shows
// "available" once per call. The arguments are all valid, so nothing but the authority's answer
// can cause the refusal.
TEST_F(TrustedActivationProtectedControlAdapterTest, AnUnavailableAuthorityIsAskedNothingElse) {
    authority->available = false;
    EXPECT_FALSE(adapter.activationAdminAvailable());
    for (const auto& [name, operation] : everyOperation()) {
        SCOPED_TRACE(name);
        // Drops the entry left by the direct availability query above, or by the previous
        // operation.
        authority->calls.clear();
        expectAdminError([&] { operation(adapter); }, ErrorCase::executorDisabled, "");
        EXPECT_EQ(authority->calls, std::vector<std::string>{"available"});
    }
}

// This control is built without an authority, so there is no log to look at; the error case is the
// evidence. It matches what the adapter reports for an unavailable authority, so callers can treat
// both alike.
TEST_F(TrustedActivationProtectedControlAdapterTest, TheUnavailableControlRefusesEverything) {
    TrustedActivationUnavailableProtectedControl unavailable;
    EXPECT_FALSE(unavailable.activationAdminAvailable());
    for (const auto& [name, operation] : everyOperation()) {
        SCOPED_TRACE(name);
        expectAdminError([&] { operation(unavailable); }, ErrorCase::executorDisabled, "");
    }
}

// The loop proves the routing, one call to the matching method after the availability query. The
// comparisons after it prove that the returned values come through.
TEST_F(TrustedActivationProtectedControlAdapterTest, ForwardsBoundRequestsAndReturnsTheAnswers) {
    EXPECT_TRUE(adapter.activationAdminAvailable());
    for (const auto& [name, operation] : everyOperation()) {
        SCOPED_TRACE(name);
        authority->calls.clear();
        EXPECT_NO_THROW(operation(adapter));
        // Fatal on purpose: the next two lines index the log and would read past its end if a call
        // were missing.
        ASSERT_EQ(authority->calls.size(), 2u);
        EXPECT_EQ(authority->calls[0], "available");
        EXPECT_EQ(authority->calls[1], name);
    }
    EXPECT_EQ(adapter.requestAdmission(plan, planDigest, operationID, transition), admission);
    EXPECT_EQ(adapter.compatibilityTransition(plan), transition);
    EXPECT_EQ(adapter.acquireLease(plan, admission, device), mount);
    EXPECT_EQ(adapter.discoverLease(plan, admission, device), mount);
    // The loop ran with absent set to true and ignored the results. Flipping it shows that the
    // adapter hands on a negative answer as well, which a fixed "true" would not.
    authority->absent = false;
    EXPECT_FALSE(adapter.admissionIsAbsent(admission));
    EXPECT_FALSE(adapter.leaseIsAbsent(mount));
}

// The plan and its digest arrive as separate arguments, so the adapter has to recompute the digest
// from the plan and compare. The substituted value is a real digest of otherPlan, which means a
// check of its length or characters would not catch it.
TEST_F(TrustedActivationProtectedControlAdapterTest, RefusesASubstitutedPlanDigestBeforeTheAuthority) {
    const std::string substituted = otherPlan.canonicalDigest();
    const std::vector<std::pair<std::string, std::function<void()>>> requests = {
        {"requestAdmission", [&] { adapter.requestAdmission(plan, substituted, operationID, transition); }},
        {"discoverAdmission", [&] { adapter.discoverAdmission(plan, substituted, operationID, transition); }},
        {"revalidateAdmission", [&] { adapter.revalidateAdmission(admission, plan, substituted, transition); }},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        authority->calls.clear();
        expectAdminError(request, ErrorCase::invalidAdmission,
                         "protected control received a substituted activation plan digest");
        // The lone "available" shows that the authority was not asked to act on the substituted
        // digest.
        EXPECT_EQ(authority->calls, std::vector<std::string>{"available"});
    }
}

// Covers both ways an admission reaches the adapter: as the authority's answer to a request or
// discovery, and as an argument to revalidation.
TEST_F(TrustedActivationProtectedControlAdapterTest, RefusesAnAdmissionBoundToAnotherTransition) {
    Admission foreign = admission;
    // The plan digest and operation ID stay correct, so the transition binding is the one thing
    // wrong. Both receipts describe the same plan and differ in the data-preserving flag, which is
    // enough to give them different digests.
    foreign.compatibilityTransitionReceiptDigest = exactTransition(false).transitionReceiptDigest;
    authority->admission = foreign;
    // The authority is asked, but its answer is not returned.
    expectAdminError([&] { adapter.requestAdmission(plan, planDigest, operationID, transition); },
                     ErrorCase::invalidAdmission,
                     "protected admission does not bind the exact compatibility transition receipt");
    expectAdminError([&] { adapter.discoverAdmission(plan, planDigest, operationID, transition); },
                     ErrorCase::invalidAdmission,
                     "protected admission does not bind the exact compatibility transition receipt");
    // Here the admission comes from the caller, so the mismatch can be seen at once and the
    // authority is not asked. Clearing the log removes the calls of the two requests above, which
    // did reach it.
    authority->calls.clear();
    expectAdminError([&] { adapter.revalidateAdmission(foreign, plan, planDigest, transition); },
                     ErrorCase::invalidAdmission,
                     "protected admission does not bind the exact compatibility transition receipt");
    EXPECT_EQ(authority->calls, std::vector<std::string>{"available"});

    // No admission found: none, without the binding check.
    authority->admission.reset();
    // An empty answer has no fields to compare, so it must come back as it is and not turn into a
    // binding error.
    EXPECT_EQ(adapter.discoverAdmission(plan, planDigest, operationID, transition), std::nullopt);
}

// A receipt can enter from the authority or from the caller, and each side is checked. The
// receipt's own digest is correct in both cases, so it is the flag that gets it refused.
TEST_F(TrustedActivationProtectedControlAdapterTest, RefusesAnInexactTransitionOnEitherSide) {
    const Transition inexact = exactTransition(false);
    // First side: the authority answers with the inexact receipt, and the adapter must not return
    // it.
    authority->transition = inexact;
    expectAdminError([&] { adapter.compatibilityTransition(plan); }, ErrorCase::invalidAdmission,
                     "Compatibility transition is not exact and data preserving");
    authority->calls.clear();
    // Second side: the caller passes the receipt in, so the refusal comes before the authority is
    // asked for an admission.
    expectAdminError([&] { adapter.requestAdmission(plan, planDigest, operationID, inexact); },
                     ErrorCase::invalidAdmission, "Compatibility transition is not exact and data preserving");
    EXPECT_EQ(authority->calls, std::vector<std::string>{"available"});
}

// Each record is a copy of the valid one with its plan digest replaced. Passing one foreign record
// at a time beside valid ones shows that each is checked on its own.
TEST_F(TrustedActivationProtectedControlAdapterTest, RefusesRecordsOfAnotherPlanWithoutAskingTheAuthority) {
    const std::string foreignDigest = otherPlan.canonicalDigest();
    Admission foreignAdmission = admission;
    foreignAdmission.planDigest = foreignDigest;
    Mount foreignMount = mount;
    foreignMount.planDigest = foreignDigest;
    TrustedActivationRollbackAuthorization foreignAuthorization = authorization;
    foreignAuthorization.planDigest = foreignDigest;
    TrustedActivationAdminJournal foreignJournal = journal;
    foreignJournal.planDigest = foreignDigest;

    // Pairs a request with the text it must produce, since the case is invalidAdmission
    // throughout.
    struct Refusal {
        std::string name;
        std::function<void()> request;
        std::string text;
    };
    const std::vector<Refusal> refusals = {
        {"revalidate", [&] { adapter.revalidateAdmission(foreignAdmission, plan, planDigest, transition); },
         "protected admission does not bind the canonical plan"},
        {"acquire", [&] { adapter.acquireLease(plan, foreignAdmission, device); },
         "protected admission does not bind the canonical plan"},
        {"discover", [&] { adapter.discoverLease(plan, foreignAdmission, device); },
         "protected admission does not bind the canonical plan"},
        {"active admission", [&] { adapter.validateActive(plan, foreignAdmission, device, mount, transition); },
         "active receipt does not bind the canonical plan"},
        {"active mount", [&] { adapter.validateActive(plan, admission, device, foreignMount, transition); },
         "active receipt does not bind the canonical plan"},
        {"active transition",
         [&] {
             // The plan digest stays right here and the transition digest is replaced, so this
             // entry covers the third binding behind the shared "active receipt" text.
             Admission otherTransition = admission;
             otherTransition.compatibilityTransitionReceiptDigest = std::string(64, 'f');
             adapter.validateActive(plan, otherTransition, device, mount, transition);
         },
         "active receipt does not bind the canonical plan"},
        {"rollback authorization",
         [&] { adapter.validateRollbackAuthorization(foreignAuthorization, plan, journal); },
         "rollback authorization does not bind the canonical plan"},
        {"rollback journal", [&] { adapter.validateRollbackAuthorization(authorization, plan, foreignJournal); },
         "rollback authorization does not bind the canonical plan"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // Needed for each entry, because even a refused request leaves "available" in the log.
        authority->calls.clear();
        expectAdminError(refusal.request, ErrorCase::invalidAdmission, refusal.text);
        EXPECT_EQ(authority->calls, std::vector<std::string>{"available"});
    }
}

TEST_F(TrustedActivationProtectedControlAdapterTest, RunsItsChecksInTheirOrderBeforeTheAuthority) {
    // Each request breaks two checks at once; the earlier check decides the error.
    const std::string substituted = otherPlan.canonicalDigest();
    // One digit too many: 49 after the prefix, 58 characters in all.
    const std::string badOperationID = operationID + "0";
    const Transition inexact = exactTransition(false);
    // Breaks two bindings at once against the valid plan and transition. Its transition digest
    // does match the inexact receipt, and its plan digest matches the substituted one, so it can
    // also be paired with those arguments.
    Admission unbound = admission;
    unbound.planDigest = substituted;
    unbound.compatibilityTransitionReceiptDigest = inexact.transitionReceiptDigest;
    Mount unboundMount = mount;
    unboundMount.planDigest = substituted;
    const std::string transitionText = "Compatibility transition is not exact and data preserving";

    struct Ordering {
        std::string name;
        std::function<void()> request;
        std::string text;
    };
    // The expected text names the check that must win. In the pair for "revalidate", for example,
    // unbound with the valid transition fails on both its plan digest and its transition digest,
    // and the plan text must appear. Reordering the adapter's checks changes these texts even
    // though each request would still be refused.
    const std::vector<Ordering> orderings = {
        {"request: plan digest before operation ID",
         [&] { adapter.requestAdmission(plan, substituted, badOperationID, transition); },
         "protected control received a substituted activation plan digest"},
        {"request: operation ID before transition",
         [&] { adapter.requestAdmission(plan, planDigest, badOperationID, inexact); },
         "protected control operation identity is invalid"},
        {"discover: plan digest before operation ID",
         [&] { adapter.discoverAdmission(plan, substituted, badOperationID, inexact); },
         "protected control received a substituted activation plan digest"},
        {"discover: operation ID before transition",
         [&] { adapter.discoverAdmission(plan, planDigest, badOperationID, inexact); },
         "protected control operation identity is invalid"},
        {"revalidate: plan digest before transition",
         [&] { adapter.revalidateAdmission(unbound, plan, substituted, inexact); },
         "protected control received a substituted activation plan digest"},
        {"revalidate: transition before admission", [&] { adapter.revalidateAdmission(unbound, plan, planDigest, inexact); },
         transitionText},
        {"revalidate: admission plan before admission transition",
         [&] { adapter.revalidateAdmission(unbound, plan, planDigest, transition); },
         "protected admission does not bind the canonical plan"},
        {"active: transition before receipts",
         [&] { adapter.validateActive(plan, unbound, device, unboundMount, inexact); }, transitionText},
    };
    for (const auto& ordering : orderings) {
        SCOPED_TRACE(ordering.name);
        authority->calls.clear();
        expectAdminError(ordering.request, ErrorCase::invalidAdmission, ordering.text);
        // Whichever check wins, it has to do so before the authority is called.
        EXPECT_EQ(authority->calls, std::vector<std::string>{"available"});
    }
}

// The adapter must not wrap, retranslate or swallow what the authority throws. Two different error
// cases are used, so mapping them all to one case would show.
TEST_F(TrustedActivationProtectedControlAdapterTest, PassesTheAuthoritysOwnFailuresOnUnchanged) {
    // The methods that this test does not call either throw std::logic_error, which
    // expectAdminError does not catch, or return a plain value.
    class RefusingAuthority final : public TrustedActivationControlAuthority {
    public:
        bool activationAdminAvailable() const override { return true; }
        void rederiveAuthorizedCallerBinding(const TrustedActivationAdminPlan&) override {
            throw TrustedActivationAdminError::invalidAdmission("caller is not authorised");
        }
        Transition compatibilityTransition(const TrustedActivationAdminPlan&) override { throw std::logic_error("x"); }
        Admission requestAdmission(const TrustedActivationAdminPlan&, const std::string&, const std::string&,
                                   const Transition&) override {
            throw std::logic_error("x");
        }
        std::optional<Admission> discoverAdmission(const TrustedActivationAdminPlan&, const std::string&,
                                                   const std::string&, const Transition&) override {
            throw std::logic_error("x");
        }
        void revalidateAdmission(const Admission&, const TrustedActivationAdminPlan&, const std::string&,
                                 const Transition&) override {}
        void cancelAdmission(const Admission&) override {
            // Uses rollbackFailed, a case that the adapter's own binding checks in these tests do
            // not produce, so it can be recognised as the authority's.
            throw TrustedActivationAdminError::rollbackFailed("admission withdrawal failed");
        }
        bool admissionIsAbsent(const Admission&) override { return false; }
        Mount acquireLease(const TrustedActivationAdminPlan&, const Admission&,
                           const TrustedActivationDeviceProbe&) override {
            throw std::logic_error("x");
        }
        std::optional<Mount> discoverLease(const TrustedActivationAdminPlan&, const Admission&,
                                           const TrustedActivationDeviceProbe&) override {
            return std::nullopt;
        }
        void validateActive(const TrustedActivationAdminPlan&, const Admission&, const TrustedActivationDeviceProbe&,
                            const Mount&, const Transition&) override {}
        void releaseLease(const Mount&) override {}
        bool leaseIsAbsent(const Mount&) override { return true; }
        void validateRollbackAuthorization(const TrustedActivationRollbackAuthorization&,
                                           const TrustedActivationAdminPlan&,
                                           const TrustedActivationAdminJournal&) override {}
    };
    // A separate adapter, since the fixture's is tied to the recording authority.
    TrustedActivationProtectedControlAdapter refusing{std::make_shared<RefusingAuthority>()};
    expectAdminError([&] { refusing.rederiveAuthorizedCallerBinding(plan); }, ErrorCase::invalidAdmission,
                     "caller is not authorised");
    expectAdminError([&] { refusing.cancelAdmission(admission); }, ErrorCase::rollbackFailed,
                     "admission withdrawal failed");
    // Finding no lease is an answer and not a failure, so it comes back as an empty optional.
    EXPECT_EQ(refusing.discoverLease(plan, admission, device), std::nullopt);
}

}  // namespace
}  // namespace orvel::sync_model
