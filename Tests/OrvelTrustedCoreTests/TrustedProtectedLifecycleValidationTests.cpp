/*
 * Tests the stateless checks on lifecycle data: request identifiers, enrolments, system versions,
 * journal file names, event shapes, the record types and running leases. Most tests are tables: a
 * row copies a well-formed sample, changes it, and states the expected outcome. Records carry
 * digests over their own fields, so a row normally recomputes them through a reseal helper after
 * its change; otherwise a stale digest could cause the refusal and hide the rule under test. Rows
 * about the digests themselves leave that step out or do it with a wrong input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEvent.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace trusted_protected_lifecycle_validation_tests {

using namespace lifecycle_testing;
using Validation = TrustedProtectedValidation;

// A change to a record, and whether the check still accepts it.
template <typename Record>
struct RecordRow {
    const char* name;
    // Gets a copy of the sample record and edits it in place. An empty function stands for the
    // unchanged record.
    std::function<void(Record&)> change;
    bool accepted;
};

// The digests and derived identifiers of each record recomputed after a
// change, so that a row breaks only the rule it names.
void resealMount(TrustedProtectedMountRecord& record) {
    // The digest is stored before mountID is computed, because mountID is given the whole record
    // and should not see a stale digest.
    record.requestDigest = TrustedProtectedDigests::mountRequest(record);
    record.mountID = TrustedProtectedDigests::mountID(record);
}
void resealRebind(TrustedProtectedRebindRecord& record, const std::string& capability) {
    // The capability comes in as an argument and is the mount's secret input to the digest.
    // Passing another one yields a record that looks complete but does not match its mount.
    record.requestDigest = TrustedProtectedDigests::rebindRequest(record, capability);
    record.receiptHash = TrustedProtectedDigests::rebindReceiptHash(record);
}
void resealAcquire(TrustedProtectedAcquireRecord& record) {
    // The lease ID is derived from three fields, the holder's incarnation among them, and is
    // renewed before the digest that is taken over the whole record.
    record.leaseID =
        TrustedProtectedDigests::leaseID(record.mountID, record.requestID, record.holderMountIncarnationID);
    record.requestDigest = TrustedProtectedDigests::acquireRequest(record);
}
void resealRenew(TrustedProtectedRenewRecord& record, const std::string& incarnation) {
    // The incarnation is passed in separately here and for a release, whereas an acquire record
    // carries it as holderMountIncarnationID.
    record.requestDigest = TrustedProtectedDigests::renewRequest(record, incarnation);
}
void resealRelease(TrustedProtectedReleaseRecord& record, const std::string& incarnation) {
    record.requestDigest = TrustedProtectedDigests::releaseRequest(record, incarnation);
}

// For the tables whose refusals all have the same outcome. The event shape test has two kinds of
// refusal and spells them out.
std::string expected(bool accepted) { return accepted ? "ok" : "corruptState"; }

// Members are initialised in the order of declaration, and each one uses those above it: mount
// needs enrollment, mountState needs mount, and acquire needs both records. Moving a member up
// would make it read one that is not yet built.
struct ValidationSample {
    TrustedProtectedEnrollment enrollment = lifecycleEnrollment();
    TrustedProtectedMountRecord mount = lifecycleMountRecord(enrollment);
    TrustedProtectedMountState mountState = lifecycleMountState(mount);
    TrustedProtectedAcquireRecord acquire = lifecycleAcquireRecord(mount, enrollment, kLifecycleNow + 10);
};

TEST(TrustedProtectedLifecycleValidation, RequestCursor) {
    const std::string tail = lifecycleHash('a');
    struct Row {
        const char* name;
        std::string text;
        // Zero is a valid time, as the "millisecond 0" row shows, so the mark for a refusal has to
        // be negative.
        std::int64_t milliseconds;  // -1: refused
    };
    // The accepted form is the lower-case word, exactly 13 digits and a tail of 64 lower-case hex
    // digits. In the sign row, "+700000000000" is also 13 characters long, so counting characters
    // is not enough and a number parser that takes a sign would let it in.
    const std::vector<Row> rows = {
        {"13 digits", "request-1700000000000-" + tail, 1'700'000'000'000},
        {"millisecond 0", "request-0000000000000-" + tail, 0},
        {"largest", "request-9999999999999-" + tail, 9'999'999'999'999},
        {"12 digits", "request-170000000000-" + tail, -1},
        {"14 digits", "request-17000000000000-" + tail, -1},
        {"another word", "requests-1700000000000-" + tail, -1},
        {"upper-case word", "Request-1700000000000-" + tail, -1},
        {"upper-case tail", "request-1700000000000-" + std::string(64, 'A'), -1},
        {"63-digit tail", "request-1700000000000-" + tail.substr(1), -1},
        {"trailing line feed", "request-1700000000000-" + tail + "\n", -1},
        {"sign in the digits", "request-+700000000000-" + tail, -1},
        {"plain identifier", "mount-1", -1},
        {"empty", "", -1},
    };
    for (const auto& row : rows) {
        TrustedProtectedReplayCursor cursor;
        // A refused text leaves the cursor unassigned, so the comparison below runs just for
        // accepted rows.
        const std::string outcome = lifecycleOutcome([&] { cursor = Validation::requestCursor(row.text); });
        EXPECT_EQ(outcome, expected(row.milliseconds >= 0)) << row.name;
        if (row.milliseconds >= 0) {
            // The cursor keeps the whole request text beside the number, not just the tail, so two
            // requests of the same millisecond still give different cursors.
            EXPECT_EQ(cursor, (TrustedProtectedReplayCursor{row.milliseconds, row.text})) << row.name;
        }
    }
}

TEST(TrustedProtectedLifecycleValidation, Enrollment) {
    // Each refused row spoils one field and leaves the others well formed. The approval row keeps
    // 64 good digits and adds a line feed, while the view row has one digit too few.
    const std::vector<RecordRow<TrustedProtectedEnrollment>> rows = {
        {"well formed", [](auto&) {}, true},
        {"account", [](auto& e) { e.accountID = "-account"; }, false},
        {"checkout", [](auto& e) { e.checkoutID = "check..out"; }, false},
        {"namespace", [](auto& e) { e.namespaceID = ""; }, false},
        {"evidence", [](auto& e) { e.capabilityEvidenceHash = lifecycleHash('A'); }, false},
        {"approval", [](auto& e) { e.approvalID = lifecycleHash('1') + "\n"; }, false},
        {"view", [](auto& e) { e.currentViewHash = lifecycleHash('3').substr(1); }, false},
        {"code identity", [](auto& e) { e.mountAdapterCodeIdentity = "com vorne"; }, false},
        {"code identity with a line feed", [](auto& e) { e.mountAdapterCodeIdentity += "\n"; }, false},
    };
    for (const auto& row : rows) {
        auto enrollment = lifecycleEnrollment();
        row.change(enrollment);
        EXPECT_EQ(lifecycleOutcome([&] { Validation::enrollment(enrollment); }), expected(row.accepted)) << row.name;
    }
}

TEST(TrustedProtectedLifecycleValidation, VersionAtLeast154) {
    // Pieces are compared as numbers: 15.10 passes since 10 is more than 4, though as text "10"
    // sorts before "4". Two or three pieces are allowed, without leading zeros. The largest signed
    // 64-bit value still passes as the first piece, but a first or second piece too big for that
    // type is refused, even though it would be above 15.4.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"15.4", true},        {"15.4.1", true},  {"16.0", true},   {"26.1", true},    {"15.10", true},
        {"15.4.0", true},      {"100.0", true},   {"15.3.9", false}, {"15", false},    {"15.4.1.2", false},
        {"15.04", false},      {"v15.4", false},  {"15.4.", false},  {"15.4-beta", false}, {"15..4", false},
        {".15.4", false},      {"14.9", false},   {"15.3", false},   {"0.0", false},   {"015.4", false},
        {"15.4.01", false},    {"", false},       {"15.4\n", false}, {" 15.4", false},  {"15.+4", false},
        {"99999999999999999999.0", false},        {"9223372036854775807.0", true},
        {"15.99999999999999999999", false},
        // The third piece is checked for its form only, never read as a number.
        {"15.4.99999999999999999999", true},      {"14.9.99999999999999999999", false},
        {"15.4.099999999999999999999", false},    {"15.4.9x", false},
    };
    for (const auto& [text, accepted] : rows) {
        EXPECT_EQ(Validation::versionAtLeast154(text), accepted) << text;
    }
}

TEST(TrustedProtectedLifecycleValidation, JournalRecordName) {
    const std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Sequence 1 padded to the 20 digits that a name needs.
    const std::string first = std::string(19, '0') + "1";
    // The sequence runs from 1 to the largest signed 64-bit value, so 20 zeros and
    // 09223372036854775808 are both refused. The signed rows keep the width at 20 characters. The
    // row with a space moves the dash behind 63 digits, so the total length is still right and
    // just the position of the separator is wrong.
    const std::vector<std::pair<std::string, bool>> rows = {
        {first + "-" + hash + ".json", true},
        {"09223372036854775807-" + hash + ".json", true},
        {"00000000000001234567-" + hash + ".json", true},
        {std::string(20, '0') + "-" + hash + ".json", false},
        {"+" + std::string(18, '0') + "1-" + hash + ".json", false},
        {"-" + std::string(18, '0') + "1-" + hash + ".json", false},
        {std::string(18, '0') + "1-" + hash + ".json", false},
        {first + "-" + "A" + hash.substr(1) + ".json", false},
        {first + "-" + hash + ".JSON", false},
        {"09223372036854775808-" + hash + ".json", false},
        {"99999999999999999999-" + hash + ".json", false},
        {first + "_" + hash + ".json", false},
        {first + "-" + hash + ".jsonx", false},
        {first + "-" + hash.substr(1) + "g.json", false},
        {first + "-" + hash + ".json\n", false},
        {first + " " + hash.substr(1) + "-.json", false},
        {"", false},
    };
    for (const auto& [name, accepted] : rows) {
        EXPECT_EQ(TrustedProtectedFilesystem::isCanonicalJournalRecordName(name), accepted) << name;
    }
    // Every name the store writes is canonical.
    for (const std::int64_t sequence : {std::int64_t{1}, std::int64_t{256}, std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_TRUE(TrustedProtectedFilesystem::isCanonicalJournalRecordName(
            TrustedProtectedFilesystem::journalRecordName(sequence, hash)));
    }
}

// The rule has three steps. An event must carry exactly one payload, or it is corruptState; then
// its kind must be known, or it is unsupportedSchema; then the kind must fit the payload, or it is
// corruptState again. Reading the kind first would turn the unknown kinds with no payload or two
// payloads into unsupportedSchema.
TEST(TrustedProtectedLifecycleValidation, EventShapeCountsBeforeItReadsTheKind) {
    const ValidationSample s;
    using Event = TrustedProtectedJournalEvent;
    auto twoPayloads = Event::Factory::mount(s.mount);
    // The kind stays "mount" and its payload is present, so the extra acquire payload is the sole
    // reason for the refusal.
    twoPayloads.acquire = s.acquire;
    auto unknownWithOne = Event::Factory::mount(s.mount);
    unknownWithOne.kind = "compact";
    auto unknownWithNone = Event{};
    unknownWithNone.kind = "compact";
    auto unknownWithTwo = twoPayloads;
    unknownWithTwo.kind = "compact";
    auto checkpointWithMount = Event::Factory::mount(s.mount);
    checkpointWithMount.kind = "checkpoint";
    auto mountWithoutPayload = Event{};
    mountWithoutPayload.kind = "mount";
    // The payload is default-built, which is enough here: the shape check looks at which payloads
    // are present, not at what they contain.
    auto keyAsKind = Event::Factory::recoverMount({});
    // The name of a payload is not automatically the name of a kind. With one payload and an
    // unknown kind, the event gets as far as the second step and ends as unsupportedSchema.
    keyAsKind.kind = "mountRecovery";
    auto initializationKey = Event::Factory::initialize(lifecycleInitialization());
    initializationKey.kind = "initialization";
    struct Row {
        const char* name;
        Event event;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {"factory mount", Event::Factory::mount(s.mount), "ok"},
        {"factory recover-mount", Event::Factory::recoverMount({}), "ok"},
        {"factory checkpoint", Event::Factory::checkpoint({}), "ok"},
        {"two payloads", twoPayloads, "corruptState"},
        {"mount without payload", mountWithoutPayload, "corruptState"},
        {"checkpoint with a mount", checkpointWithMount, "corruptState"},
        {"unknown kind with one payload", unknownWithOne, "unsupportedSchema"},
        {"unknown kind without payload", unknownWithNone, "corruptState"},
        {"unknown kind with two payloads", unknownWithTwo, "corruptState"},
        {"payload key as kind", keyAsKind, "unsupportedSchema"},
        {"initialization as kind", initializationKey, "unsupportedSchema"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(lifecycleOutcome([&] { row.event.validateShape(); }), row.outcome) << row.name;
    }
}

TEST(TrustedProtectedLifecycleValidation, MountRecord) {
    const ValidationSample s;
    // Rows that must break a form rule or the match with the enrolment set paired fields together.
    // For "another account", accountID and peerPrincipalID both become "account-2"; changing one
    // alone would already fail the rule that they are equal, which has its own row. The three rows
    // on stale digests deliberately skip the reseal.
    const std::vector<RecordRow<TrustedProtectedMountRecord>> rows = {
        {"well formed", [](auto&) {}, true},
        {"version 15.4.1", [](auto& m) { m.operatingSystemVersion = "15.4.1"; resealMount(m); }, true},
        {"version 15.3", [](auto& m) { m.operatingSystemVersion = "15.3"; resealMount(m); }, false},
        {"version 15.04", [](auto& m) { m.operatingSystemVersion = "15.04"; resealMount(m); }, false},
        {"request identifier not a wire request",
         [](auto& m) { m.requestID = "request-1"; resealMount(m); }, false},
        {"request identifier with a line feed", [](auto& m) { m.requestID += "\n"; resealMount(m); }, false},
        {"mount instance not an identifier",
         [](auto& m) { m.mountInstanceID = m.peerInstanceID = "in stance"; resealMount(m); }, false},
        {"peer code identity with two dots",
         [](auto& m) { m.peerCodeIdentity = "com..vorne"; resealMount(m); }, false},
        {"incarnation with a line feed",
         [](auto& m) { m.mountIncarnationID += "\n"; resealMount(m); }, false},
        {"capability in upper case",
         [](auto& m) { m.rebindCapability = lifecycleHash('A'); resealMount(m); }, false},
        {"binding hash short", [](auto& m) { m.activePeerSessionBindingHash.pop_back(); resealMount(m); }, false},
        {"another account", [](auto& m) { m.accountID = m.peerPrincipalID = "account-2"; resealMount(m); }, false},
        {"another checkout", [](auto& m) { m.checkoutID = "checkout-2"; resealMount(m); }, false},
        {"another namespace", [](auto& m) { m.namespaceID = "namespace-2"; resealMount(m); }, false},
        {"another evidence", [](auto& m) { m.capabilityEvidenceHash = lifecycleHash('9'); resealMount(m); }, false},
        {"another approval", [](auto& m) { m.approvalID = lifecycleHash('9'); resealMount(m); }, false},
        {"peer principal not the account", [](auto& m) { m.peerPrincipalID = "account-2"; resealMount(m); }, false},
        {"peer instance not the mount instance",
         [](auto& m) { m.peerInstanceID = "instance-2"; resealMount(m); }, false},
        {"another code identity", [](auto& m) { m.peerCodeIdentity = "com.other"; resealMount(m); }, false},
        {"request digest stale", [](auto& m) { m.requestDigest = lifecycleHash('9'); }, false},
        {"mount ID stale", [](auto& m) { m.mountID = lifecycleHash('9'); }, false},
        {"field changed, digests not", [](auto& m) { m.requestID = lifecycleRequestID(kLifecycleNow + 1); }, false},
        // The incarnation, capability and binding are in neither digest.
        {"another incarnation", [](auto& m) { m.mountIncarnationID = lifecycleHash('8'); }, true},
    };
    for (const auto& row : rows) {
        // Each row works on its own copy, while the enrolment it is checked against stays the same
        // for all of them.
        auto record = s.mount;
        row.change(record);
        EXPECT_EQ(lifecycleOutcome([&] { Validation::mountRecord(record, s.enrollment); }), expected(row.accepted))
            << row.name;
    }
}

TEST(TrustedProtectedLifecycleValidation, MountRecoveryRecord) {
    const ValidationSample s;
    // The values are given by position and are all strings, so a changed order of the fields would
    // still compile. The last two are the bindings, which have to differ.
    const TrustedProtectedMountRecoveryRecord recovery{s.mount.requestDigest,      s.mount.requestID,
                                                       s.mount.mountID,            s.mount.mountIncarnationID,
                                                       lifecycleHash('b'),         lifecycleHash('c')};
    // No reseal is needed: the request digest in this record is the mount's own and is compared
    // with the mount, so a row can change a field directly.
    const std::vector<RecordRow<TrustedProtectedMountRecoveryRecord>> rows = {
        {"well formed", [](auto&) {}, true},
        {"request identifier not the mount's", [](auto& r) { r.requestID = lifecycleRequestID(kLifecycleNow + 1); },
         false},
        {"request identifier not a wire request", [](auto& r) { r.requestID = "mount-1"; }, false},
        {"request digest not the mount's", [](auto& r) { r.requestDigest = lifecycleHash('9'); }, false},
        {"incarnation not the mount's", [](auto& r) { r.mountIncarnationID = lifecycleHash('9'); }, false},
        {"equal bindings", [](auto& r) { r.activePeerSessionBindingHash = r.previousPeerSessionBindingHash; },
         false},
        {"previous binding not a hash", [](auto& r) { r.previousPeerSessionBindingHash = "b"; }, false},
        {"mount ID not a hash", [](auto& r) { r.mountID += "\n"; }, false},
    };
    for (const auto& row : rows) {
        auto record = recovery;
        row.change(record);
        EXPECT_EQ(lifecycleOutcome([&] { Validation::mountRecoveryRecord(record, s.mountState); }),
                  expected(row.accepted))
            << row.name;
    }
}

TEST(TrustedProtectedLifecycleValidation, RebindRecord) {
    const ValidationSample s;
    // The sample is sealed with the capability of s.mount, the same one that s.mountState holds,
    // so the unchanged record passes.
    const auto rebind = lifecycleRebindRecord(s.mount, kLifecycleNow + 5, lifecycleHash('b'), lifecycleHash('c'));
    const std::string capability = s.mount.rebindCapability;
    // Two seals are tested apart: the request digest, which depends on the capability, and the
    // receipt hash, which is taken over the record alone. The row sealed with the mount's
    // capability is the counterpart of the one before it and shows that resealing as such does no
    // harm.
    const std::vector<RecordRow<TrustedProtectedRebindRecord>> rows = {
        {"well formed", [](auto&) {}, true},
        {"receipt over another request identifier",
         [](auto& r) {
             // Takes the receipt hash from a copy with another request identifier and leaves the
             // digest alone, so the receipt is the one thing that does not fit. It is still a
             // well-formed hash, so a check of its form would not notice.
             auto other = r;
             other.requestID = lifecycleRequestID(kLifecycleNow + 6, 'c');
             r.receiptHash = TrustedProtectedDigests::rebindReceiptHash(other);
         },
         false},
        {"digest over another capability",
         [](auto& r) { resealRebind(r, lifecycleHash('6')); }, false},
        {"digest over the mount's capability", [&](auto& r) { resealRebind(r, capability); }, true},
        {"request identifier not a wire request",
         [&](auto& r) { r.requestID = "rebind-1"; resealRebind(r, capability); }, false},
        {"receipt hash not a hash", [](auto& r) { r.receiptHash += "\n"; }, false},
        {"active binding not a hash",
         [&](auto& r) { r.activePeerSessionBindingHash = "c"; resealRebind(r, capability); }, false},
        {"incarnation in upper case",
         [&](auto& r) { r.mountIncarnationID = lifecycleHash('F'); resealRebind(r, capability); }, false},
    };
    for (const auto& row : rows) {
        auto record = rebind;
        row.change(record);
        EXPECT_EQ(lifecycleOutcome([&] { Validation::rebindRecord(record, s.mountState); }), expected(row.accepted))
            << row.name;
    }
}

TEST(TrustedProtectedLifecycleValidation, AcquireRecord) {
    const ValidationSample s;
    const auto lease = [](std::int64_t milliseconds) {
        // Captures the number by value, because the parameter is gone by the time the row runs.
        return [milliseconds](TrustedProtectedAcquireRecord& a) {
            a.leaseMilliseconds = milliseconds;
            resealAcquire(a);
        };
    };
    // A lease may last from 1000 to 300000 milliseconds, both ends included, which is why 999 and
    // 300001 are tested beside them. The expiry is held to a lower bound of 0 here and is not
    // compared with the request time: 0 passes although the request is made after kLifecycleNow.
    const std::vector<RecordRow<TrustedProtectedAcquireRecord>> rows = {
        {"well formed", [](auto&) {}, true},
        {"lease 999", lease(999), false},
        {"lease 1000", lease(1000), true},
        {"lease 300000", lease(300'000), true},
        {"lease 300001", lease(300'001), false},
        {"lease negative", lease(-1000), false},
        {"expiry negative", [](auto& a) { a.expiresAtMilliseconds = -1; resealAcquire(a); }, false},
        {"expiry 0", [](auto& a) { a.expiresAtMilliseconds = 0; resealAcquire(a); }, true},
        // Digests computed over the wrong incarnation do not save it.
        {"holder incarnation not the mount's",
         [](auto& a) { a.holderMountIncarnationID = lifecycleHash('9'); resealAcquire(a); }, false},
        {"request digest stale", [](auto& a) { a.requestDigest = lifecycleHash('9'); }, false},
        {"lease ID stale", [](auto& a) { a.leaseID = lifecycleHash('9'); }, false},
        {"lease ID over another request",
         [](auto& a) {
             // The lease ID is a genuine one, but for another request. The digest is computed
             // again afterwards, so the record agrees with itself except for this derivation.
             a.leaseID =
                 TrustedProtectedDigests::leaseID(a.mountID, lifecycleRequestID(1, 'd'), a.holderMountIncarnationID);
             a.requestDigest = TrustedProtectedDigests::acquireRequest(a);
         },
         false},
        {"view hash not a hash", [](auto& a) { a.expectedViewHash = "view"; resealAcquire(a); }, false},
        {"request identifier with a line feed", [](auto& a) { a.requestID += "\n"; resealAcquire(a); }, false},
    };
    for (const auto& row : rows) {
        auto record = s.acquire;
        row.change(record);
        EXPECT_EQ(lifecycleOutcome([&] { Validation::acquireRecord(record, s.mountState); }), expected(row.accepted))
            << row.name;
    }
}

TEST(TrustedProtectedLifecycleValidation, RenewAndReleaseRecords) {
    const ValidationSample s;
    // Copied out of the mount because renew and release digests cover an incarnation that the
    // caller has to supply. The check takes it from the mount state, so a record sealed for an
    // earlier incarnation of the mount is refused.
    const std::string incarnation = s.mount.mountIncarnationID;
    const auto lease = [&](std::int64_t milliseconds) {
        return [milliseconds, incarnation](TrustedProtectedRenewRecord& n) {
            n.leaseMilliseconds = milliseconds;
            resealRenew(n, incarnation);
        };
    };
    // A renewal has the same limits on the lease length as an acquire. The lambdas that capture by
    // reference use incarnation, which outlives the table.
    const std::vector<RecordRow<TrustedProtectedRenewRecord>> renewRows = {
        {"well formed", [](auto&) {}, true},
        {"lease 999", lease(999), false},
        {"lease 1000", lease(1000), true},
        {"lease 300000", lease(300'000), true},
        {"lease 300001", lease(300'001), false},
        {"expiry negative", [&](auto& n) { n.expiresAtMilliseconds = -1; resealRenew(n, incarnation); }, false},
        {"digest over another incarnation", [](auto& n) { resealRenew(n, lifecycleHash('9')); }, false},
        {"lease ID not a hash", [&](auto& n) { n.leaseID = "lease"; resealRenew(n, incarnation); }, false},
        {"request identifier not a wire request",
         [&](auto& n) { n.requestID = "renew-1"; resealRenew(n, incarnation); }, false},
    };
    const auto renew = lifecycleRenewRecord(s.mount, s.acquire, kLifecycleNow + 20);
    for (const auto& row : renewRows) {
        auto record = renew;
        row.change(record);
        EXPECT_EQ(lifecycleOutcome([&] { Validation::renewRecord(record, s.mountState); }), expected(row.accepted))
            << "renew: " << row.name;
    }

    // A release has no length or expiry rows; what counts is the form of its identifiers and its
    // digest. The old-form row has 12 digits for the time instead of 13 and is resealed, so the
    // digest is not what fails.
    const std::vector<RecordRow<TrustedProtectedReleaseRecord>> releaseRows = {
        {"well formed", [](auto&) {}, true},
        {"digest over another incarnation", [](auto& l) { resealRelease(l, lifecycleHash('9')); }, false},
        {"digest stale", [](auto& l) { l.requestDigest = lifecycleHash('9'); }, false},
        {"mount ID with a line feed", [&](auto& l) { l.mountID += "\n"; resealRelease(l, incarnation); }, false},
        {"request identifier too old a form",
         [&](auto& l) { l.requestID = "request-170000000000-" + lifecycleHash('f'); resealRelease(l, incarnation); },
         false},
    };
    const auto release = lifecycleReleaseRecord(s.mount, s.acquire, kLifecycleNow + 30);
    for (const auto& row : releaseRows) {
        auto record = release;
        row.change(record);
        EXPECT_EQ(lifecycleOutcome([&] { Validation::releaseRecord(record, s.mountState); }), expected(row.accepted))
            << "release: " << row.name;
    }
}

TEST(TrustedProtectedLifecycleValidation, RecordChecksReadOnlyTheMountRecord) {
    // Attachment, detaches and retirement are the replay's rules, not these.
    const ValidationSample s;
    // Puts the mount in a state where a replay would have reasons to object: no active session,
    // the old binding both eligible and in the detached set, a detach time, and retired. The
    // record inside is untouched, and that is all the checks may look at.
    auto detached = s.mountState;
    detached.activePeerSessionBindingHash.reset();
    detached.eligibleDetachedPeerSessionBindingHash = s.mount.activePeerSessionBindingHash;
    detached.detachedPeerSessionBindingHashes.insert(s.mount.activePeerSessionBindingHash);
    detached.detachedAtMilliseconds = kLifecycleNow;
    detached.retired = true;
    EXPECT_NO_THROW(Validation::acquireRecord(s.acquire, detached));
    EXPECT_NO_THROW(Validation::renewRecord(lifecycleRenewRecord(s.mount, s.acquire, kLifecycleNow + 20), detached));
    EXPECT_NO_THROW(
        Validation::releaseRecord(lifecycleReleaseRecord(s.mount, s.acquire, kLifecycleNow + 30), detached));
    // Both binding arguments are the same hash and the record still passes, whereas
    // mountRecoveryRecord refuses equal bindings.
    EXPECT_NO_THROW(Validation::rebindRecord(
        lifecycleRebindRecord(s.mount, kLifecycleNow + 5, lifecycleHash('b'), lifecycleHash('b')), detached));
}

TEST(TrustedProtectedLifecycleValidation, RunningLease) {
    const ValidationSample s;
    // The last millisecond at which the unchanged lease runs. The expiry itself is excluded, so at
    // + 1 is already too late.
    const auto at = s.acquire.expiresAtMilliseconds - 1;
    struct Row {
        const char* name;
        std::function<void(TrustedProtectedLeaseState&)> change;
        std::int64_t at;
        bool running;
    };
    // A lease runs if it is neither released nor retired, belongs to the given mount, and the time
    // is below its expiry. The last row moves just the expiry of the lease state, not the one in
    // its acquire record: at + 1 is then one below the new expiry, so the check has to read the
    // state.
    const std::vector<Row> rows = {
        {"live before its expiry", [](auto&) {}, at, true},
        {"at its expiry", [](auto&) {}, at + 1, false},
        {"released", [](auto& l) { l.released = true; }, at, false},
        {"retired", [](auto& l) { l.retired = true; }, at, false},
        {"another mount", [](auto& l) { l.acquire.mountID = lifecycleHash('9'); }, at, false},
        {"renewed past the time", [](auto& l) { l.expiresAtMilliseconds += 1; }, at + 1, true},
    };
    for (const auto& row : rows) {
        // Built anew for each row, so a lease released or retired by one row does not reach the
        // next.
        auto lease = lifecycleLeaseState(s.acquire);
        row.change(lease);
        EXPECT_EQ(Validation::isRunningLease(lease, s.mount.mountID, row.at), row.running) << row.name;
    }
}

}  // namespace trusted_protected_lifecycle_validation_tests
}  // namespace orvel::trusted_core
