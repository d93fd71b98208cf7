/*
 * Pins down the rules of the activation journal: which optional parts may stand together in which
 * phase, how those parts must match the plan before a rollback, and which bytes and keys the
 * journal is written as. Most tests start from activationAdminJournalOfShape, which builds a
 * consistent journal, then spoil one or two parts and hand it to validateJournalShape or
 * validateRollbackBinding. activationAdminJournalError turns the resulting throw into a value, so
 * a test can compare the whole error and not just see that something was thrown. Shape checks look
 * at presence and phase, while binding checks look at the content of the parts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournal.hpp"
#include "Platform/Json/JsonError.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

namespace orvel::sync_model::trusted_activation_admin_journal_tests {
namespace {

namespace fixtures = test_support::activation_admin;
using Json = platform::json::Json;
using platform::json::JsonView;
using Journal = TrustedActivationAdminJournal;
using Phase = TrustedActivationAdminPhase;
using Shape = TrustedActivationAdminJournal::Shape;

// A journal of `shape` for the sample plan, every part bound to it.
Journal activationAdminJournalOfShape(Shape shape, Phase phase) {
    // Parts build up in a fixed order, and each early return stops at the requested shape. The
    // phase is stored without being checked against the shape, so callers can build forbidden
    // pairs on purpose. The failure digest stays unset, so a caller that wants a valid journal in
    // a failure phase must add one.
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const std::string planDigest = validatedPlanDigest(plan);
    Journal journal;
    journal.planDigest = planDigest;
    journal.phase = phase;
    if (shape == Shape::planOnly) return journal;
    const TrustedActivationCompatibilityTransition transition = fixtures::sampleTransition(plan);
    journal.admissionOperationID = expectedAdmissionOperationID(planDigest);
    journal.compatibilityTransition = transition;
    if (shape == Shape::operationOpened) return journal;
    // The admission is made from the digest of the very transition stored above. With a separate
    // one, the journal would fail its binding check before a test had changed anything.
    journal.admission = fixtures::sampleAdmission(plan, transition.transitionReceiptDigest);
    if (shape == Shape::admitted) return journal;
    journal.device = fixtures::sampleDevice(plan);
    if (shape == Shape::attached) return journal;
    // The receipt is derived from the admission and device already in this journal, so the three
    // agree until a test alters one of them.
    journal.mount = fixtures::sampleMountReceipt(plan, *journal.admission, *journal.device);
    return journal;
}

// Runs the body and returns the admin error it throws. An exception of another type is not caught
// here and fails the test by leaving it.
TrustedActivationAdminError activationAdminJournalError(const std::function<void()>& body) {
    try {
        body();
    } catch (const TrustedActivationAdminError& error) {
        return error;
    }
    // ASSERT macros return void and cannot be used in a function with a result, so a missing throw
    // is recorded as a non-fatal failure and a placeholder error is returned.
    ADD_FAILURE() << "no TrustedActivationAdminError";
    return TrustedActivationAdminError::executorDisabled();
}

TEST(TrustedActivationAdminJournal, AdmissionOperationIDIsActivateAndFortyEightDigestCharacters) {
    const std::string planDigest = validatedPlanDigest(fixtures::samplePlan());
    const std::string id = expectedAdmissionOperationID(planDigest);
    // The prefix "activate-" has 9 characters and the cut digest 48, which makes 57.
    EXPECT_EQ(id.size(), 57U);
    EXPECT_EQ(id, "activate-" + planDigest.substr(0, 48));
    // The literal also fixes the sample plan's digest: a change to the plan fixture or to the way
    // plans are hashed shows up here, while the line above would still hold.
    EXPECT_EQ(id, "activate-dbf607ccd2b44759f63add37eb901f5ced839494349c5cb9");
    // The fixtures compute the ID in a helper of their own, and the other tests rely on it
    // agreeing with the production function.
    EXPECT_EQ(fixtures::admissionOperationID(fixtures::samplePlan()), id);
}

TEST(TrustedActivationAdminJournal, ShapesByPhase) {
    // The order matters, because the strings in the table below are matched to these phases by
    // index. A phase added here needs a string at the same position.
    const std::vector<Phase> phases = {Phase::verifiedReady, Phase::admitting,       Phase::admissionAccepted,
                                       Phase::attaching,     Phase::attached,        Phase::mounting,
                                       Phase::mounted,       Phase::leaseAcquired,   Phase::active,
                                       Phase::rollbackRequired, Phase::poisoned};
    // A shape's position is its digit in the table below, from 0 for planOnly to 4 for mounted.
    const std::vector<Shape> shapes = {Shape::planOnly, Shape::operationOpened, Shape::admitted, Shape::attached,
                                       Shape::mounted};
    // Allowed shapes per phase, in the order of `phases`, as strings of shape indexes.
    const std::vector<std::string> allowed = {"0", "1", "2", "2", "3", "3", "34", "4", "4", "01234", "01234"};
    for (std::size_t p = 0; p < phases.size(); ++p) {
        const bool failing = phases[p] == Phase::rollbackRequired || phases[p] == Phase::poisoned;
        for (std::size_t s = 0; s < shapes.size(); ++s) {
            Journal journal = activationAdminJournalOfShape(shapes[s], phases[p]);
            // Makes sure the builder produced the intended shape; otherwise the table would be
            // tested against the wrong journal.
            ASSERT_EQ(journal.shape(), shapes[s]);
            // The two failure phases demand a digest, so it is supplied here and the shape alone
            // decides the outcome.
            if (failing) journal.failureDigest = fixtures::digestOf('e');
            // Turns the index into its digit and looks it up. For Phase::mounted, at index 6, the
            // string is "34": s = 3 and s = 4 are found, so attached and mounted are accepted,
            // while s = 2 is not.
            const bool expected = allowed[p].find(static_cast<char>('0' + s)) != std::string::npos;
            SCOPED_TRACE(std::string(rawValue(phases[p])) + " shape " + std::to_string(s));
            if (expected) {
                EXPECT_NO_THROW(validateJournalShape(journal));
            } else {
                EXPECT_EQ(activationAdminJournalError([&] { validateJournalShape(journal); }),
                          TrustedActivationAdminError::poisoned("activation journal fields do not match its phase"));
            }
            // A failure digest is present exactly in the two failure phases.
            Journal flipped = journal;
            // Takes the digest away in a failure phase and adds one in any other. This tells most
            // where the shape is allowed, since there the digest is the only thing wrong.
            flipped.failureDigest = failing ? std::nullopt : std::optional(fixtures::digestOf('e'));
            EXPECT_THROW(validateJournalShape(flipped), TrustedActivationAdminError);
        }
        // A device without an admission is no shape, in every phase.
        Journal deviceOnly = activationAdminJournalOfShape(Shape::operationOpened, phases[p]);
        // The device is the regular sample one, so its presence without an admission is the fault
        // and not its content. Even the failure phases, which take all five shapes, must refuse
        // it.
        deviceOnly.device = fixtures::sampleDevice(fixtures::samplePlan());
        if (failing) deviceOnly.failureDigest = fixtures::digestOf('e');
        EXPECT_EQ(deviceOnly.shape(), std::nullopt);
        EXPECT_THROW(validateJournalShape(deviceOnly), TrustedActivationAdminError);
    }
}

// All 32 combinations of the five optional parts, in every phase, with and
// without a failure digest: only the five shapes exist, and each phase takes
// exactly the shapes and failure digest of its row.
TEST(TrustedActivationAdminJournal, EveryCombinationOfPartsInEveryPhase) {
    // The complete journal from which each mask removes parts. Its phase does not matter, because
    // the inner loop overwrites it.
    const Journal full = activationAdminJournalOfShape(Shape::mounted, Phase::verifiedReady);
    // Bits: 1 operation ID, 2 transition receipt, 4 admission, 8 device, 16 mount.
    const std::vector<std::pair<unsigned, Shape>> shapeMasks = {
        {0, Shape::planOnly}, {3, Shape::operationOpened}, {7, Shape::admitted}, {15, Shape::attached},
        {31, Shape::mounted}};
    // Spells out the same rules as the index strings of the test above, but by name, so a slip in
    // one table is not carried over into the other.
    const std::vector<std::pair<Phase, std::vector<Shape>>> allowed = {
        {Phase::verifiedReady, {Shape::planOnly}},
        {Phase::admitting, {Shape::operationOpened}},
        {Phase::admissionAccepted, {Shape::admitted}},
        {Phase::attaching, {Shape::admitted}},
        {Phase::attached, {Shape::attached}},
        {Phase::mounting, {Shape::attached}},
        {Phase::mounted, {Shape::attached, Shape::mounted}},
        {Phase::leaseAcquired, {Shape::mounted}},
        {Phase::active, {Shape::mounted}},
        {Phase::rollbackRequired,
         {Shape::planOnly, Shape::operationOpened, Shape::admitted, Shape::attached, Shape::mounted}},
        {Phase::poisoned, {Shape::planOnly, Shape::operationOpened, Shape::admitted, Shape::attached, Shape::mounted}},
    };
    // Covers 32 masks, 11 phases and 2 digest states, 704 validations in all.
    for (unsigned mask = 0; mask < 32; ++mask) {
        // Starts from a fresh copy each time, since parts removed for one mask must be back for
        // the next.
        Journal journal = full;
        if (!(mask & 1)) journal.admissionOperationID.reset();
        if (!(mask & 2)) journal.compatibilityTransition.reset();
        if (!(mask & 4)) journal.admission.reset();
        if (!(mask & 8)) journal.device.reset();
        if (!(mask & 16)) journal.mount.reset();
        // Stays empty for the 27 masks without an entry. Mask 11, for example, keeps the operation
        // ID, the receipt and the device but no admission, so shape() must return nothing.
        std::optional<Shape> expectedShape;
        for (const auto& [shapeMask, shape] : shapeMasks)
            if (shapeMask == mask) expectedShape = shape;
        // Checked once per mask and outside the phase loop, as the expected shape follows from the
        // parts alone.
        EXPECT_EQ(journal.shape(), expectedShape) << "parts " << mask;
        for (const auto& [phase, shapes] : allowed) {
            const bool failurePhase = phase == Phase::rollbackRequired || phase == Phase::poisoned;
            for (const bool withFailure : {false, true}) {
                SCOPED_TRACE(std::string(rawValue(phase)) + " parts " + std::to_string(mask) +
                             (withFailure ? " with failure" : ""));
                journal.phase = phase;
                // Set anew on each pass, because the journal is reused across phases and a digest
                // from the previous pass would otherwise remain.
                journal.failureDigest = withFailure ? std::optional(fixtures::digestOf('e')) : std::nullopt;
                // The optional is tested first, so a combination without a shape is never
                // dereferenced and counts as not allowed.
                const bool shapeAllowed =
                    expectedShape && std::find(shapes.begin(), shapes.end(), *expectedShape) != shapes.end();
                // Both conditions must hold, and the digest rule works in both directions: active
                // with a digest is refused just as poisoned without one is. A refusal carries the
                // same text whichever condition failed.
                if (shapeAllowed && withFailure == failurePhase) {
                    EXPECT_NO_THROW(validateJournalShape(journal));
                } else {
                    EXPECT_EQ(activationAdminJournalError([&] { validateJournalShape(journal); }),
                              TrustedActivationAdminError::poisoned("activation journal fields do not match its phase"));
                }
            }
        }
    }
}

TEST(TrustedActivationAdminJournal, FailureDigestMustBeSixtyFourLowercaseHex) {
    // The poisoned phase accepts planOnly, so in the loop below the form of the digest is the only
    // reason left for a refusal.
    Journal journal = activationAdminJournalOfShape(Shape::planOnly, Phase::poisoned);
    journal.failureDigest = fixtures::digestOf('e');
    EXPECT_NO_THROW(validateJournalShape(journal));
    // The bad values are one character short, the right length with one capital letter, and a
    // valid digest followed by a newline. The last has 65 characters and catches a check that
    // ignores a trailing line break.
    for (const std::string& bad : {std::string(63, 'e'), "E" + std::string(63, 'e'), std::string(64, 'e') + "\n"}) {
        journal.failureDigest = bad;
        EXPECT_THROW(validateJournalShape(journal), TrustedActivationAdminError);
    }
    // An admission without a transition receipt is no shape either.
    Journal noTransition = activationAdminJournalOfShape(Shape::admitted, Phase::admissionAccepted);
    // Leaves the operation ID and the admission, mask 5 in the table above. The phase would accept
    // the complete admitted shape, so the missing receipt is what causes the refusal.
    noTransition.compatibilityTransition.reset();
    EXPECT_THROW(validateJournalShape(noTransition), TrustedActivationAdminError);
}

TEST(TrustedActivationAdminJournal, StatusDocumentBytes) {
    Journal active = activationAdminJournalOfShape(Shape::mounted, Phase::active);
    // The observation time is passed in rather than read from a clock, which lets the document be
    // compared byte for byte.
    const auto bytes = active.publicStatusJSON(1'700'000'000'123);
    // Keys are in alphabetical order without spaces, and an absent failure digest is written as
    // null. That differs from the stored journal, which omits absent parts.
    const std::string expected = "{\"failureDigest\":null,\"kind\":\"quillbank-trusted-activation-status\","
                                 "\"observedAtMs\":1700000000123,\"planDigest\":\"" +
                                 active.planDigest + "\",\"schemaVersion\":1,\"status\":\"active\"}";
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);

    Journal poisoned = activationAdminJournalOfShape(Shape::attached, Phase::poisoned);
    poisoned.failureDigest = fixtures::digestOf('e');
    // A negative time is written as it is, neither refused nor clamped. The device and admission
    // held by this journal do not appear in the public document.
    const auto poisonedBytes = poisoned.publicStatusJSON(-5);
    EXPECT_EQ(std::string(poisonedBytes.begin(), poisonedBytes.end()),
              "{\"failureDigest\":\"" + fixtures::digestOf('e') +
                  "\",\"kind\":\"quillbank-trusted-activation-status\",\"observedAtMs\":-5,\"planDigest\":\"" +
                  poisoned.planDigest + "\",\"schemaVersion\":1,\"status\":\"degraded-poisoned\"}");

    // Several phases share one public status: admitting and leaseAcquired, at opposite ends of the
    // activation's progress, both read as mounting.
    const std::vector<std::pair<Phase, TrustedActivationAdminStatus>> statuses = {
        {Phase::verifiedReady, TrustedActivationAdminStatus::verifiedReady},
        {Phase::admitting, TrustedActivationAdminStatus::mounting},
        {Phase::leaseAcquired, TrustedActivationAdminStatus::mounting},
        {Phase::active, TrustedActivationAdminStatus::active},
        {Phase::rollbackRequired, TrustedActivationAdminStatus::rollbackRequired},
        {Phase::poisoned, TrustedActivationAdminStatus::degradedPoisoned}};
    for (const auto& [phase, status] : statuses) EXPECT_EQ(trustedActivationAdminPublicStatus(phase), status);
}

TEST(TrustedActivationAdminJournal, CodingLeavesAbsentPartsOut) {
    const Journal planOnly = activationAdminJournalOfShape(Shape::planOnly, Phase::verifiedReady);
    const Json planOnlyJson = planOnly.encode();
    // Three keys remain when no optional part is set; a null written for an absent part would
    // raise the count.
    EXPECT_EQ(planOnlyJson.size(), 3U);
    EXPECT_EQ(planOnlyJson.at("phase"), "verifiedReady");
    EXPECT_EQ(Journal::decode(JsonView(planOnlyJson)), planOnly);

    Journal mounted = activationAdminJournalOfShape(Shape::mounted, Phase::rollbackRequired);
    mounted.failureDigest = fixtures::digestOf('e');
    const Json mountedJson = mounted.encode();
    // The three basic keys, the five optional parts and the failure digest make nine.
    EXPECT_EQ(mountedJson.size(), 9U);
    EXPECT_EQ(mountedJson.at("phase"), "rollbackRequired");
    EXPECT_EQ(Journal::decode(JsonView(mountedJson)), mounted);

    Json statusPhase = planOnlyJson;
    // The journal stores the phase as "verifiedReady", so the hyphenated spelling is not a phase.
    // Decoding reports it as a JSON error and not as an admin error.
    statusPhase["phase"] = "verified-ready";
    EXPECT_THROW(Journal::decode(JsonView(statusPhase)), platform::json::JsonError);
    Json nulls = planOnlyJson;
    // Although encode leaves absent parts out, decode must read an explicit null as absent too,
    // giving a journal equal to the one without the keys.
    nulls["mount"] = nullptr;
    nulls["failureDigest"] = nullptr;
    EXPECT_EQ(Journal::decode(JsonView(nulls)), planOnly);
}

// One row of the binding table: the change is applied to a valid journal of the given shape, and
// the text is the message expected from the check.
struct ActivationAdminBindingCase {
    std::string name;
    Shape shape;
    std::function<void(Journal&)> change;
    // Empty: the journal binds.
    std::string text;
    // Selects the kind of error, poisoned instead of the usual invalidAdmission. Rows that leave
    // it out expect invalidAdmission.
    bool poisoned = false;
};

class TrustedActivationAdminRollbackBinding : public ::testing::TestWithParam<ActivationAdminBindingCase> {};

TEST_P(TrustedActivationAdminRollbackBinding, ChecksEveryPartAgainstThePlan) {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const std::string planDigest = validatedPlanDigest(plan);
    // No failure digest is set, yet the unchanged rows must bind. The binding check therefore does
    // not stand in for validateJournalShape, which would refuse this journal.
    Journal journal = activationAdminJournalOfShape(GetParam().shape, Phase::rollbackRequired);
    GetParam().change(journal);
    if (GetParam().text.empty()) {
        EXPECT_NO_THROW(validateRollbackBinding(journal, plan, planDigest));
        return;
    }
    // Kind and text are built into one expected error, so the right message under the wrong kind
    // does not pass.
    const auto expected = GetParam().poisoned ? TrustedActivationAdminError::poisoned(GetParam().text)
                                              : TrustedActivationAdminError::invalidAdmission(GetParam().text);
    EXPECT_EQ(activationAdminJournalError([&] { validateRollbackBinding(journal, plan, planDigest); }), expected);
}

using BindingJournalT = TrustedActivationAdminJournal;
// Each row's name becomes part of the test name through the function at the end, so GoogleTest
// needs it to be unique and made of letters, digits and underscores. Apart from the two unchanged
// rows, the rows follow the order of the checks: operation and receipt, admission, device, mount.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminRollbackBinding,
    ::testing::Values(
        ActivationAdminBindingCase{"planOnly", Shape::planOnly, [](BindingJournalT&) {}, ""},
        ActivationAdminBindingCase{"mounted", Shape::mounted, [](BindingJournalT&) {}, ""},
        ActivationAdminBindingCase{"fullDigestOperation", Shape::operationOpened,
                                   [](BindingJournalT& j) { j.admissionOperationID = "activate-" + j.planDigest; },
                                   "rollback operation binding is mismatched"},
        ActivationAdminBindingCase{"operationWithoutTransition", Shape::operationOpened,
                                   [](BindingJournalT& j) { j.compatibilityTransition.reset(); },
                                   "rollback operation has no compatibility transition receipt"},
        ActivationAdminBindingCase{"transitionNotExact", Shape::operationOpened,
                                   [](BindingJournalT& j) { j.compatibilityTransition->dataPreserving = false; },
                                   "Compatibility transition is not exact and data preserving"},
        ActivationAdminBindingCase{"transitionWithoutOperation", Shape::admitted,
                                   [](BindingJournalT& j) { j.admissionOperationID.reset(); },
                                   "mount-less rollback journal carries an unexpected compatibility transition "
                                   "receipt"},
        ActivationAdminBindingCase{"admissionWithoutOperation", Shape::admitted,
                                   [](BindingJournalT& j) {
                                       // Both have to go. With the operation ID alone removed, the
                                       // leftover receipt is reported first, as the row above
                                       // shows, and the admission's own complaint would not be
                                       // reached.
                                       j.admissionOperationID.reset();
                                       j.compatibilityTransition.reset();
                                   },
                                   "rollback admission has no compatibility transition receipt"},
        ActivationAdminBindingCase{"authorityNotDrained", Shape::admitted,
                                   [](BindingJournalT& j) { j.admission->authorityDrained = false; },
                                   "rollback admission binding is mismatched"},
        ActivationAdminBindingCase{"compatibilityPresent", Shape::admitted,
                                   [](BindingJournalT& j) { j.admission->compatibilityAbsent = false; },
                                   "rollback admission binding is mismatched"},
        ActivationAdminBindingCase{"admissionIDWithSlash", Shape::admitted,
                                   [](BindingJournalT& j) { j.admission->admissionID = "admission/1"; },
                                   "rollback admission binding is mismatched"},
        ActivationAdminBindingCase{"admissionOtherReceipt", Shape::admitted,
                                   [](BindingJournalT& j) {
                                       // The journal's transition stays valid, so the receipt step
                                       // passes and the mismatch is found where the admission is
                                       // compared with it.
                                       j.admission->compatibilityTransitionReceiptDigest = fixtures::digestOf('0');
                                   },
                                   "rollback admission binding is mismatched"},
        ActivationAdminBindingCase{"admissionOtherView", Shape::admitted,
                                   [](BindingJournalT& j) { j.admission->currentViewHash = fixtures::digestOf('0'); },
                                   "rollback admission binding is mismatched"},
        ActivationAdminBindingCase{"admissionFullDigestOperation", Shape::admitted,
                                   [](BindingJournalT& j) {
                                       // Only the copy inside the admission changes, and the
                                       // journal's own operation ID remains right. The full digest
                                       // gives 9 + 64 = 73 characters instead of 57.
                                       j.admission->admissionOperationID = "activate-" + j.planDigest;
                                   },
                                   "rollback admission binding is mismatched"},
        ActivationAdminBindingCase{"devicePartition", Shape::attached,
                                   [](BindingJournalT& j) { j.device->bsdWholeDisk = "/dev/loop7p1"; },
                                   "attached device identity is mismatched"},
        ActivationAdminBindingCase{"mountWithoutDevice", Shape::mounted,
                                   [](BindingJournalT& j) { j.device.reset(); },
                                   "rollback mount binding has no admission or device", true},
        ActivationAdminBindingCase{"mountPointTrailingSlash", Shape::mounted,
                                   [](BindingJournalT& j) { j.mount->mountPoint = "/Volumes/Quillbank/"; },
                                   "mount/lease receipt is mismatched"},
        ActivationAdminBindingCase{"mountFSType", Shape::mounted,
                                   [](BindingJournalT& j) { j.mount->fsType = "apfs"; },
                                   "mount/lease receipt is mismatched"},
        ActivationAdminBindingCase{"mountOtherDisk", Shape::mounted,
                                   [](BindingJournalT& j) { j.mount->bsdWholeDisk = "/dev/loop8"; },
                                   "mount/lease receipt is mismatched"},
        ActivationAdminBindingCase{"mountLeaseID", Shape::mounted,
                                   [](BindingJournalT& j) { j.mount->protectedLeaseID = ""; },
                                   "mount/lease receipt is mismatched"},
        ActivationAdminBindingCase{"mountIdentityUppercase", Shape::mounted,
                                   [](BindingJournalT& j) { j.mount->mountIdentityDigest = std::string(64, 'A'); },
                                   "mount/lease receipt is mismatched"},
        ActivationAdminBindingCase{"mountWithoutAdmission", Shape::mounted,
                                   [](BindingJournalT& j) { j.admission.reset(); },
                                   "rollback mount binding has no admission or device", true},
        ActivationAdminBindingCase{"mountOtherAdmission", Shape::mounted,
                                   [](BindingJournalT& j) { j.mount->admissionDigest = fixtures::digestOf('0'); },
                                   "mount/lease receipt is mismatched"}),
    [](const ::testing::TestParamInfo<ActivationAdminBindingCase>& info) { return info.param.name; });

// With faults in several parts, the earliest step decides: operation and
// receipt, then admission, then device, then mount.
TEST(TrustedActivationAdminJournal, BindingReportsTheEarliestStepFirst) {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const std::string planDigest = validatedPlanDigest(plan);
    // Holds the whole expected error instead of a text and a flag, since the rows mix both kinds.
    struct OrderCase {
        std::string name;
        Shape shape;
        std::function<void(Journal&)> change;
        TrustedActivationAdminError expected;
    };
    // A short name for the factory function; calling it with a text builds the error.
    const auto invalid = TrustedActivationAdminError::invalidAdmission;
    // These two faults are reused across the rows, so a row differs from its neighbours in which
    // step it breaks as well.
    const auto badAdmission = [](Journal& j) { j.admission->authorityDrained = false; };
    const auto badDevice = [](Journal& j) { j.device->byteCount += 4096; };
    const std::vector<OrderCase> cases = {
        {"operationBeforeAdmission", Shape::mounted,
         [&](Journal& j) {
             // The appended character makes the ID 58 long, so it no longer equals the expected
             // one even though it begins with it.
             j.admissionOperationID = *j.admissionOperationID + "0";
             badAdmission(j);
         },
         invalid("rollback operation binding is mismatched")},
        {"receiptBeforeAdmission", Shape::mounted,
         [&](Journal& j) {
             // The operation ID is untouched, so the check gets past it and stops at the receipt
             // before it sees the spoiled admission.
             j.compatibilityTransition->schemaVersion = 2;
             badAdmission(j);
         },
         invalid("Compatibility transition is not exact and data preserving")},
        {"admissionBeforeDevice", Shape::mounted,
         [&](Journal& j) {
             badAdmission(j);
             badDevice(j);
         },
         invalid("rollback admission binding is mismatched")},
        {"admissionBeforeMountWithoutDevice", Shape::mounted,
         [&](Journal& j) {
             // Without the device the mount step would report a poisoned journal. The admission
             // fault must win, which changes the kind of the error as well as its text.
             badAdmission(j);
             j.device.reset();
         },
         invalid("rollback admission binding is mismatched")},
        {"deviceBeforeMountWithoutAdmission", Shape::mounted,
         [&](Journal& j) {
             // The missing admission is not reported at its own step, as only the mount step
             // requires one. The device is checked before that, so its mismatch comes out first.
             j.admission.reset();
             badDevice(j);
         },
         invalid("attached device identity is mismatched")},
        {"deviceBeforeMount", Shape::mounted,
         [&](Journal& j) {
             badDevice(j);
             j.mount->fsType = "apfs";
         },
         invalid("attached device identity is mismatched")},
        {"mountWithoutAdmissionOrDevice", Shape::mounted,
         [](Journal& j) {
             // With neither part present there is nothing to compare at the earlier steps, and the
             // mount step reports its missing partners, here as poisoned.
             j.admission.reset();
             j.device.reset();
         },
         TrustedActivationAdminError::poisoned("rollback mount binding has no admission or device")},
        // The device's own volume UUID is compared ignoring case, the mount's disk exactly.
        {"deviceUUIDCaseOnly", Shape::mounted,
         [](Journal& j) {
             // Raises only the letters a to f, leaving digits and dashes alone, so the UUID keeps
             // its value and differs in case only.
             for (char& c : j.device->cartridgeVolumeUUID)
                 if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
         },
         invalid("")},
    };
    for (const OrderCase& order : cases) {
        SCOPED_TRACE(order.name);
        // Uses the other failure phase than the table above, so the binding rules are exercised
        // under both.
        Journal journal = activationAdminJournalOfShape(order.shape, Phase::poisoned);
        order.change(journal);
        // An empty text marks the row whose journal must bind, the same convention as in the table
        // above.
        if (order.expected == invalid("")) {
            EXPECT_NO_THROW(validateRollbackBinding(journal, plan, planDigest));
            continue;
        }
        EXPECT_EQ(activationAdminJournalError([&] { validateRollbackBinding(journal, plan, planDigest); }),
                  order.expected);
    }
}

// Each bound member of the admission and of the mount/lease receipt, changed on its own, breaks the binding.
TEST(TrustedActivationAdminJournal, BindingCoversEveryAdmissionAndMountMember) {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const std::string planDigest = validatedPlanDigest(plan);
    // A digest built like the other fixture digests but with a different value, so the rows using
    // it test the comparison and not the format.
    const std::string other = fixtures::digestOf('0');
    // Most rows change a value that is compared with another one. The admissionDigest row breaks
    // the form instead, with 64 capital letters, and admissionID is emptied.
    const std::vector<std::pair<std::string, std::function<void(TrustedProtectedActivationAdmission&)>>> admission = {
        {"admissionID", [](auto& a) { a.admissionID = ""; }},
        {"admissionOperationID", [](auto& a) { a.admissionOperationID += "0"; }},
        {"admissionDigest", [&](auto& a) { a.admissionDigest = std::string(64, 'A'); }},
        {"planDigest", [&](auto& a) { a.planDigest = other; }},
        {"authoritySnapshotDigest", [&](auto& a) { a.authoritySnapshotDigest = other; }},
        {"currentViewHash", [&](auto& a) { a.currentViewHash = other; }},
        {"generationID", [](auto& a) { a.generationID += "x"; }},
        {"adminCodeIdentity", [](auto& a) { a.adminCodeIdentity += "x"; }},
        {"compatibilityTransitionReceiptDigest", [&](auto& a) { a.compatibilityTransitionReceiptDigest = other; }},
        {"compatibilityAbsent", [](auto& a) { a.compatibilityAbsent = false; }},
        {"authorityDrained", [](auto& a) { a.authorityDrained = false; }},
    };
    for (const auto& [name, change] : admission) {
        SCOPED_TRACE("admission " + name);
        // The admitted shape has no device or mount, so the admission is the last part to be
        // judged and nothing later can hide a member that goes unchecked.
        Journal journal = activationAdminJournalOfShape(Shape::admitted, Phase::rollbackRequired);
        change(*journal.admission);
        EXPECT_EQ(activationAdminJournalError([&] { validateRollbackBinding(journal, plan, planDigest); }),
                  TrustedActivationAdminError::invalidAdmission("rollback admission binding is mismatched"));
    }
    // Several rows only append a character, which a comparison by prefix would let through. The
    // identity digest, the lease receipt digest and the lease ID are spoiled in form: 63
    // characters, capital letters and a slash.
    const std::vector<std::pair<std::string, std::function<void(TrustedActivationMountReceipt&)>>> mount = {
        {"planDigest", [&](auto& m) { m.planDigest = other; }},
        {"admissionID", [](auto& m) { m.admissionID += "x"; }},
        {"admissionDigest", [&](auto& m) { m.admissionDigest = other; }},
        {"deviceIdentityDigest", [&](auto& m) { m.deviceIdentityDigest = other; }},
        {"cartridgeBindingDigest", [&](auto& m) { m.cartridgeBindingDigest = other; }},
        {"authoritySnapshotDigest", [&](auto& m) { m.authoritySnapshotDigest = other; }},
        {"adminCodeIdentity", [](auto& m) { m.adminCodeIdentity += "x"; }},
        {"mountIdentityDigest", [](auto& m) { m.mountIdentityDigest = std::string(63, 'a'); }},
        {"protectedLeaseReceiptDigest", [](auto& m) { m.protectedLeaseReceiptDigest = std::string(64, 'F'); }},
        {"protectedLeaseID", [](auto& m) { m.protectedLeaseID = "lease/1"; }},
        {"bsdWholeDisk", [](auto& m) { m.bsdWholeDisk += "0"; }},
        {"mountPoint", [](auto& m) { m.mountPoint = "/Volumes/quillbank"; }},
        {"fsType", [](auto& m) { m.fsType = "quillbank-T"; }},
        {"currentViewHash", [&](auto& m) { m.currentViewHash = other; }},
        {"generationID", [](auto& m) { m.generationID += "x"; }},
    };
    for (const auto& [name, change] : mount) {
        SCOPED_TRACE("mount " + name);
        // Operation, admission and device stay intact, so the earlier steps pass and the error has
        // to come from the one receipt member that was changed.
        Journal journal = activationAdminJournalOfShape(Shape::mounted, Phase::rollbackRequired);
        change(*journal.mount);
        EXPECT_EQ(activationAdminJournalError([&] { validateRollbackBinding(journal, plan, planDigest); }),
                  TrustedActivationAdminError::invalidAdmission("mount/lease receipt is mismatched"));
    }
}

}  // namespace
}  // namespace orvel::sync_model::trusted_activation_admin_journal_tests
