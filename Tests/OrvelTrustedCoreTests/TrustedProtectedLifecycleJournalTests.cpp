/*
 * Checks the journal layer: how an event is built from a kind and one payload, how it is written
 * and read back as canonical JSON, and how records are linked by receipt hash. Events come from
 * the factories, go through the shared lifecycle helpers into a chain of envelopes, and are
 * compared as objects, as member lists and as exact bytes. Two levels of reading are kept apart: a
 * record's own decoder is lenient, while the canonical decode refuses text that does not re-encode
 * to the same bytes. Fixtures are rebuilt inside each test, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEnvelope.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "Platform/Json/JsonError.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace trusted_protected_lifecycle_journal_tests {

using namespace lifecycle_testing;
using Event = TrustedProtectedJournalEvent;
using platform::json::Json;
using platform::json::JsonView;

// Keys come back in the order the JSON object iterates them, so comparing the result with a list
// checks the member order as well as the names.
std::vector<std::string> memberKeys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// The outcome of reading `text` back as the store reads a record: strict
// parse, decode, and the re-encoding compared byte for byte.
template <typename Record>
std::string storedOutcome(const std::string& text) {
    // The decoded record is dropped, because only the outcome matters: "ok" when nothing was
    // thrown, otherwise a name for the failure such as "corruptState".
    return lifecycleOutcome([&] { TrustedProtectedCanonicalText::decode<Record>(platform::crypto::bytesOf(text)); });
}

// Decoding `text` with the record's own decoder only.
template <typename Record>
bool decodes(const std::string& text) {
    // Text that fails the strict parse and text of the wrong shape both count as false. Only a
    // JsonError is caught, so any other exception type leaves the helper and fails the calling
    // test instead of passing as a refusal.
    try {
        const Json tree = platform::json::parseStrict(text);
        Record::fromJson(JsonView(tree));
        return true;
    } catch (const platform::json::JsonError&) {
        return false;
    }
}

// Members are initialized in declaration order, and the later ones read the earlier: mount is
// built from enrollment, acquire from both, and checkpoint copies enrollment. Moving a member
// above one that it uses would read an object not yet constructed.
struct JournalSample {
    TrustedProtectedEnrollment enrollment = lifecycleEnrollment();
    TrustedProtectedMountRecord mount = lifecycleMountRecord(enrollment);
    TrustedProtectedAcquireRecord acquire = lifecycleAcquireRecord(mount, enrollment, kLifecycleNow + 10);
    // The third value is absent and the last two are empty, so this checkpoint describes an
    // enrolled store and carries no entries in those lists.
    TrustedProtectedCheckpoint checkpoint{kLifecycleNow, 60'000, std::nullopt, lifecycleInitialization(),
                                          enrollment,    {},     {}};
};

TEST(TrustedProtectedLifecycleJournal, EachFactoryFillsExactlyItsKindAndPayload) {
    const JournalSample s;
    const TrustedProtectedMountRecoveryRecord recovery{s.mount.requestDigest, s.mount.requestID,  s.mount.mountID,
                                                       s.mount.mountIncarnationID, lifecycleHash('b'),
                                                       lifecycleHash('c')};
    // The slot is one index used four ways: into kindTexts, into payloadKeys, into the
    // presentPayloads array, and as the numeric value of Event::Kind. Reordering one of them alone
    // breaks the rows below.
    struct Row {
        Event event;
        const char* kind;
        const char* key;
        std::size_t slot;
    };
    const std::vector<Row> rows = {
        {Event::Factory::initialize(lifecycleInitialization()), "initialize", "initialization", 0},
        {Event::Factory::enroll(s.enrollment), "enroll", "enrollment", 1},
        {Event::Factory::mount(s.mount), "mount", "mount", 2},
        {Event::Factory::detach({{s.mount.mountID}, lifecycleHash('b'), kLifecycleNow}), "detach", "detach", 3},
        {Event::Factory::recoverMount(recovery), "recover-mount", "mountRecovery", 4},
        {Event::Factory::rebind(lifecycleRebindRecord(s.mount, kLifecycleNow + 1, lifecycleHash('b'),
                                                      lifecycleHash('c'))),
         "rebind", "rebind", 5},
        {Event::Factory::acquire(s.acquire), "acquire", "acquire", 6},
        {Event::Factory::renew(lifecycleRenewRecord(s.mount, s.acquire, kLifecycleNow + 20)), "renew", "renew", 7},
        {Event::Factory::release(lifecycleReleaseRecord(s.mount, s.acquire, kLifecycleNow + 30)), "release",
         "release", 8},
        {Event::Factory::checkpoint(s.checkpoint), "checkpoint", "checkpoint", 9},
    };
    // A kind added to Event without a row here stops the test at once, so the table cannot
    // silently fall behind.
    ASSERT_EQ(rows.size(), Event::kindCount);
    for (const auto& row : rows) {
        EXPECT_EQ(row.event.kind, row.kind);
        EXPECT_EQ(Event::kindTexts[row.slot], row.kind);
        EXPECT_EQ(Event::payloadKeys[row.slot], row.key);
        EXPECT_EQ(Event::kindNamed(row.kind), static_cast<Event::Kind>(row.slot)) << row.kind;
        const auto present = row.event.presentPayloads();
        // One slot must be set and the others clear. For "detach" that means present[3] is true
        // and the remaining nine are false.
        for (std::size_t slot = 0; slot < Event::kindCount; ++slot) {
            EXPECT_EQ(present[slot], slot == row.slot) << row.kind << " slot " << slot;
        }
        const Json object = row.event.toJson();
        // The payload key can sort on either side of "kind": "acquire" comes before it and "mount"
        // after it. Sorting the expected pair gives the order the encoder has to produce in both
        // cases.
        std::vector<std::string> expectedKeys = {"kind", row.key};
        std::sort(expectedKeys.begin(), expectedKeys.end());
        EXPECT_EQ(memberKeys(object), expectedKeys) << row.kind;
        // The stored form reads back to the same event.
        EXPECT_EQ(TrustedProtectedCanonicalText::decode<Event>(
                      platform::crypto::bytesOf(lifecycleCanonical(row.event))),
                  row.event)
            << row.kind;
    }
    // Near misses are refused because the lookup needs the exact stored text. These three are a
    // factory's spelling, a different letter case, and a payload key used in place of its kind
    // "initialize".
    EXPECT_EQ(Event::kindNamed("recoverMount"), std::nullopt);
    EXPECT_EQ(Event::kindNamed("Mount"), std::nullopt);
    EXPECT_EQ(Event::kindNamed("initialization"), std::nullopt);
}

TEST(TrustedProtectedLifecycleJournal, EventDecodingTakesWhateverKindAndPayloadsItFinds) {
    const JournalSample s;
    const std::string mountText = lifecycleCanonical(s.mount);
    const std::string acquireText = lifecycleCanonical(s.acquire);

    // A kind without its payload still decodes, so code that takes a decoded event cannot assume
    // the matching payload is there and has to check presentPayloads itself.
    const Json onlyKind = platform::json::parseStrict(R"({"kind":"mount"})");
    const Event bare = Event::fromJson(JsonView(onlyKind));
    EXPECT_EQ(bare.kind, "mount");
    EXPECT_EQ(bare.presentPayloads(), (std::array<bool, Event::kindCount>{}));

    // With two payloads both are kept, and the kind does not choose between them. Agreement
    // between kind and payload is therefore not something that fromJson establishes.
    const Json two = platform::json::parseStrict(R"({"acquire":)" + acquireText + R"(,"kind":"mount","mount":)" +
                                                 mountText + "}");
    const Event both = Event::fromJson(JsonView(two));
    EXPECT_EQ(both.mount, s.mount);
    EXPECT_EQ(both.acquire, s.acquire);

    // The kind is held as text and not converted to the enum, so an unknown name survives decoding
    // unchanged. It is kindNamed that tells known kinds from others.
    const Json unknown = platform::json::parseStrict(R"({"kind":"compact","mount":)" + mountText + "}");
    EXPECT_EQ(Event::fromJson(JsonView(unknown)).kind, "compact");

    struct Row {
        const char* name;
        std::string text;
        bool decodes;
    };
    // Leniency has limits: the kind must be present and be text, and a payload that is present and
    // not null is decoded in full, so a mount holding only mountID is refused. A null payload
    // counts as absent, and an unknown member is skipped.
    const std::vector<Row> rows = {
        {"no kind", R"({"mount":)" + mountText + "}", false},
        {"kind a number", R"({"kind":7})", false},
        {"kind null", R"({"kind":null})", false},
        {"not an object", R"(["kind"])", false},
        {"payload of the wrong shape", R"({"kind":"mount","mount":{"mountID":"x"}})", false},
        {"payload a string", R"({"kind":"mount","mount":"x"})", false},
        {"payload null", R"({"kind":"mount","mount":null})", true},
        {"unknown member", R"({"extra":1,"kind":"mount"})", true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(decodes<Event>(row.text), row.decodes) << row.name;
    }
}

TEST(TrustedProtectedLifecycleJournal, StoredEventsReproduceTheirBytesOrAreRefused) {
    const JournalSample s;
    const std::string mountText = lifecycleCanonical(s.mount);
    // A null payload decodes as absent and encodes without the member.
    const Json withNull = platform::json::parseStrict(R"({"acquire":null,"kind":"mount","mount":)" + mountText + "}");
    // This decode goes straight through fromJson, which shows that the loss of the null member
    // happens in the event codec. The stored form of the same text is refused in the table below
    // for that very reason.
    const Event decoded = Event::fromJson(JsonView(withNull));
    EXPECT_FALSE(decoded.acquire.has_value());
    EXPECT_EQ(memberKeys(decoded.toJson()), (std::vector<std::string>{"kind", "mount"}));

    struct Row {
        const char* name;
        std::string text;
        const char* outcome;
    };
    // Several rows decode without trouble and fail only on the byte comparison. For example "a\/b"
    // is read as a/b and written back without the backslash, so the bytes differ, while "a/b"
    // reproduces itself. That row is "ok" although no such kind exists, since the kind is not
    // checked here.
    const std::vector<Row> rows = {
        {"canonical", R"({"kind":"mount","mount":)" + mountText + "}", "ok"},
        {"payload written as null", R"({"acquire":null,"kind":"mount","mount":)" + mountText + "}", "corruptState"},
        {"unknown member", R"({"kind":"mount","mount":)" + mountText + R"(,"zzz":1})", "corruptState"},
        {"members out of order", R"({"mount":)" + mountText + R"(,"kind":"mount"})", "corruptState"},
        {"white space", R"({"kind": "mount","mount":)" + mountText + "}", "corruptState"},
        {"escaped slash", R"({"kind":"a\/b"})", "corruptState"},
        {"slash as itself", R"({"kind":"a/b"})", "ok"},
        {"not JSON", R"({"kind":)", "corruptState"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(storedOutcome<Event>(row.text), row.outcome) << row.name;
    }
}

// A journal of three records chained from an empty journal.
struct JournalChain {
    // Has to stay declared before records, whose initializer reads sample.enrollment and
    // sample.mount.
    JournalSample sample;
    std::vector<TrustedProtectedJournalEnvelope> records;

    JournalChain()
        : records(lifecycleJournal({Event::Factory::initialize(lifecycleInitialization()),
                                    Event::Factory::enroll(sample.enrollment), Event::Factory::mount(sample.mount)})) {}
};

TEST(TrustedProtectedLifecycleJournal, RecordsChainFromTheZeroHash) {
    const JournalChain chain;
    const auto& first = chain.records[0];
    EXPECT_EQ(first.sequence, 1);
    EXPECT_EQ(first.previousReceiptHash, std::string(64, '0'));
    EXPECT_EQ(TrustedProtectedJournalBody::zeroHash, std::string(64, '0'));
    // Index 0 holds sequence 1, so the expected sequence is index + 1. The same pass recomputes
    // each receipt hash from the body and follows the link to the record before it.
    for (std::size_t index = 0; index < chain.records.size(); ++index) {
        const auto& record = chain.records[index];
        EXPECT_EQ(record.schemaVersion, 1);
        EXPECT_EQ(record.protocolFloor, 2);
        EXPECT_EQ(record.sequence, static_cast<std::int64_t>(index + 1));
        EXPECT_EQ(record.receiptHash, record.body().receiptHash());
        EXPECT_NO_THROW(TrustedProtectedValidation::hash(record.receiptHash));
        if (index > 0) {
            // This link is what makes the journal a chain: a change to an earlier record changes
            // its receipt hash, and the next record then no longer matches it.
            EXPECT_EQ(record.previousReceiptHash, chain.records[index - 1].receiptHash) << index;
            EXPECT_NE(record.receiptHash, chain.records[index - 1].receiptHash);
        }
    }
    // A head is the short form of the last record: schema version 1, protocol floor 2, sequence 3
    // and that record's receipt hash. It is all that following() is given about the past.
    const TrustedProtectedJournalHead head = chain.records[2].head();
    EXPECT_EQ(head, (TrustedProtectedJournalHead{1, 2, 3, chain.records[2].receiptHash}));

    // Sequence exhaustion: nothing follows the largest sequence.
    const TrustedProtectedJournalHead last{1, 2, std::numeric_limits<std::int64_t>::max(), lifecycleHash('a')};
    // The next sequence would be one more than the largest signed 64-bit value, and signed
    // overflow is undefined in C++. The limit must therefore be tested before adding, and the
    // refusal surfaces as "corruptState".
    EXPECT_EQ(lifecycleOutcome([&] {
                  TrustedProtectedJournalBody::following(last, Event::Factory::enroll(lifecycleEnrollment()));
              }),
              "corruptState");
    // One below the limit still has a successor, which pins the boundary: the largest sequence may
    // be used, but not passed.
    const TrustedProtectedJournalHead nearlyLast{1, 2, std::numeric_limits<std::int64_t>::max() - 1,
                                                 lifecycleHash('a')};
    EXPECT_EQ(TrustedProtectedJournalBody::following(nearlyLast, Event::Factory::enroll(lifecycleEnrollment()))
                  .sequence,
              std::numeric_limits<std::int64_t>::max());
}

TEST(TrustedProtectedLifecycleJournal, ReceiptHashIsTheStoredEnvelopeWithoutItsReceiptHash) {
    const JournalChain chain;
    for (const auto& record : chain.records) {
        const std::string stored = lifecycleCanonical(record);
        const Json tree = platform::json::parseStrict(stored);
        EXPECT_EQ(memberKeys(tree), (std::vector<std::string>{"event", "previousReceiptHash", "protocolFloor",
                                                              "receiptHash", "schemaVersion", "sequence"}));
        // The trailing comma belongs to the removed text because receiptHash is never the last
        // member: schemaVersion sorts after it. Cutting both leaves well-formed canonical text.
        const std::string member = "\"receiptHash\":\"" + record.receiptHash + "\",";
        const auto at = stored.find(member);
        // An assertion, because erasing at npos would throw out_of_range and hide the real cause.
        ASSERT_NE(at, std::string::npos);
        std::string preimage = stored;
        preimage.erase(at, member.size());
        // The hash cannot cover itself, so it is taken over the envelope's bytes without that one
        // member. Those bytes must equal the canonical body, which lets a reader verify a stored
        // record from its text alone.
        EXPECT_EQ(trusted_ipc::TrustedIPCSHA256::hex(preimage), record.receiptHash);
        EXPECT_EQ(preimage, lifecycleCanonical(record.body()));
        EXPECT_EQ(TrustedProtectedCanonicalText::decode<TrustedProtectedJournalEnvelope>(
                      platform::crypto::bytesOf(stored)),
                  record);
    }
}

TEST(TrustedProtectedLifecycleJournal, ReceiptHashOfAHandWrittenBody) {
    const TrustedProtectedInitialization initialization{lifecycleHash('0'), 5, "build/1"};
    // Without a preceding head the body starts a journal, with sequence 1 and the all-zero
    // previous hash that the text below spells out.
    const auto body =
        TrustedProtectedJournalBody::following(std::nullopt, Event::Factory::initialize(initialization));
    const std::string zeros(64, '0');
    // The expected text is written out by hand instead of being produced by the encoder, so a
    // renamed member, another order, added white space or an escaped slash in "build/1" shows up
    // here. Such a change would alter the receipt hash of records already stored.
    const std::string preimage =
        R"({"event":{"initialization":{"createdAtMilliseconds":5,"createdByBuild":"build/1","storeID":")" + zeros +
        R"("},"kind":"initialize"},"previousReceiptHash":")" + zeros +
        R"(","protocolFloor":2,"schemaVersion":1,"sequence":1})";
    EXPECT_EQ(lifecycleCanonical(body), preimage);
    EXPECT_EQ(body.receiptHash(), trusted_ipc::TrustedIPCSHA256::hex(preimage));

    // Every body field is covered.
    auto changed = body;
    changed.sequence = 2;
    EXPECT_NE(changed.receiptHash(), body.receiptHash());
    // Each case starts again from an untouched copy, so only one field differs from the original
    // and a field left out of the hash cannot be masked by an earlier change.
    changed = body;
    changed.previousReceiptHash = lifecycleHash('1');
    EXPECT_NE(changed.receiptHash(), body.receiptHash());
    changed = body;
    changed.schemaVersion = 2;
    EXPECT_NE(changed.receiptHash(), body.receiptHash());
    changed = body;
    changed.protocolFloor = 3;
    EXPECT_NE(changed.receiptHash(), body.receiptHash());
    changed = body;
    changed.event.initialization->createdAtMilliseconds = 6;
    EXPECT_NE(changed.receiptHash(), body.receiptHash());
    changed = body;
    changed.event.kind = "enroll";
    EXPECT_NE(changed.receiptHash(), body.receiptHash());

    changed = body;
    // The byte 0xFF cannot occur in valid UTF-8, so this body has no canonical text to hash. The
    // call has to fail with the store's own error and not return a hash.
    changed.event.kind = "\xff";
    EXPECT_EQ(lifecycleOutcome([&] { changed.receiptHash(); }), "corruptState");
}

TEST(TrustedProtectedLifecycleJournal, BodyEnvelopeAndHeadRequireEveryMember) {
    const JournalChain chain;
    const auto& record = chain.records[1];
    struct Row {
        const char* name;
        Json object;
        // A plain function pointer lets rows for three different record types share one table,
        // since each instance of the decodes template has the same signature.
        bool (*decode)(const std::string&);
    };
    const std::vector<Row> rows = {
        {"body", record.body().toJson(), &decodes<TrustedProtectedJournalBody>},
        {"envelope", record.toJson(), &decodes<TrustedProtectedJournalEnvelope>},
        {"head", record.head().toJson(), &decodes<TrustedProtectedJournalHead>},
    };
    for (const auto& row : rows) {
        // The unchanged object must decode first. Otherwise the refusals below could come from a
        // broken sample and would prove nothing about the altered member.
        EXPECT_TRUE(row.decode(row.object.dump())) << row.name;
        for (const auto& key : memberKeys(row.object)) {
            Json without = row.object;
            without.erase(key);
            EXPECT_FALSE(row.decode(without.dump())) << row.name << " without " << key;
            Json wrongType = row.object;
            // The replacement is always of the wrong type for its member: the three integer
            // members get the text "1", and the hashes and the event get the number 1.
            wrongType[key] = key == "sequence" || key == "schemaVersion" || key == "protocolFloor" ? Json("1")
                                                                                                   : Json(1);
            EXPECT_FALSE(row.decode(wrongType.dump())) << row.name << " with " << key << " of another type";
        }
    }
    // An integer member beyond the signed 64-bit range does not decode.
    Json head = record.head().toJson();
    // This value fits an unsigned 64-bit integer but not a signed one. It must be refused, since a
    // plain conversion would turn it into -1.
    head["sequence"] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(decodes<TrustedProtectedJournalHead>(head.dump()));
    // A fraction is refused as well, and not cut down to 1.
    head["sequence"] = 1.5;
    EXPECT_FALSE(decodes<TrustedProtectedJournalHead>(head.dump()));
}

TEST(TrustedProtectedLifecycleJournal, HeadIsItsFourMembers) {
    const std::string hash = lifecycleHash('7');
    const std::string text =
        R"({"protocolFloor":2,"receiptHash":")" + hash + R"(","schemaVersion":1,"sequence":42})";
    const auto head =
        TrustedProtectedCanonicalText::decode<TrustedProtectedJournalHead>(platform::crypto::bytesOf(text));
    EXPECT_EQ(head, (TrustedProtectedJournalHead{1, 2, 42, hash}));
    EXPECT_EQ(lifecycleCanonical(head), text);
    // No value is examined by the decoder: the store checks them.
    EXPECT_EQ(storedOutcome<TrustedProtectedJournalHead>(
                  R"({"protocolFloor":9,"receiptHash":"x","schemaVersion":0,"sequence":-1})"),
              "ok");
    // previousReceiptHash is not a member of a head, so the decoder passes over it and the
    // re-encoding lacks it. The byte comparison is what refuses this text.
    EXPECT_EQ(storedOutcome<TrustedProtectedJournalHead>(
                  R"({"previousReceiptHash":"x","protocolFloor":2,"receiptHash":"x","schemaVersion":1,"sequence":1})"),
              "corruptState");
}

TEST(TrustedProtectedLifecycleJournal, RecordFileNameCarriesSequenceAndReceiptHash) {
    const JournalChain chain;
    // The sequence is padded with zeros to 20 digits, so sorting file names as text gives the same
    // order as sorting by sequence.
    EXPECT_EQ(chain.records[0].recordFileName(), "00000000000000000001-" + chain.records[0].receiptHash + ".json");
    struct Row {
        std::int64_t sequence;
        std::string hash;
        std::string expected;
    };
    const std::string hash = lifecycleHash('c');
    // The largest sequence has 19 digits and so still gets one leading zero. Sequences below 1 are
    // refused, and so is a hash with upper-case letters, a trailing line feed or a path such as
    // "../x", which keeps the name a single plain file name.
    const std::vector<Row> rows = {
        {1, hash, "00000000000000000001-" + hash + ".json"},
        {1234567, hash, "00000000000001234567-" + hash + ".json"},
        {std::numeric_limits<std::int64_t>::max(), hash, "09223372036854775807-" + hash + ".json"},
        {0, hash, "corruptState"},
        {-1, hash, "corruptState"},
        {1, std::string(64, 'C'), "corruptState"},
        {1, hash + "\n", "corruptState"},
        {1, "../x", "corruptState"},
    };
    for (const auto& row : rows) {
        std::string name;
        const std::string outcome =
            lifecycleOutcome([&] { name = TrustedProtectedFilesystem::journalRecordName(row.sequence, row.hash); });
        // The expected column holds either a file name or an error name, so the name is compared
        // only when the call succeeded.
        EXPECT_EQ(outcome == "ok" ? name : outcome, row.expected) << row.sequence;
        if (outcome == "ok") {
            // 20 digits, a hyphen, 64 hash characters and the five of ".json" make 90.
            EXPECT_EQ(name.size(), 90u);
        }
    }
}

}  // namespace trusted_protected_lifecycle_journal_tests
}  // namespace orvel::trusted_core
