/*
 * Checks how journal events are sealed into hash-chained envelopes and how the reader gets them
 * back from bytes. The body of a record is hashed into its receipt hash, and the following record
 * stores that hash as its predecessor's, so records have to be built in order. Most reader tests
 * take valid canonical bytes, change one piece and expect the same corrupt-store error whatever
 * was changed. The reader's canonical-only functions are tested separately, since they leave
 * versions and the receipt hash to their caller.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalReader.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalRecords.hpp"
#include "Platform/Json/JsonError.hpp"
#include "UnifiedJournalTestSupport.hpp"

namespace orvel::trusted_core_service::unified_journal_record_tests {
namespace {

using namespace unified_journal_test_support;
using unified_record_test_support::decodeFailure;

// Changes the first match only. When `from` is missing, the test fails here and the text comes
// back unchanged, so an edit that no longer fits the encoding is reported as such.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// nullopt stands for no predecessor, which makes this the first record of a chain.
TrustedUnifiedJournalEnvelope enrollmentRecord() {
    return TrustedUnifiedJournalEnvelope::next(std::nullopt, TrustedUnifiedJournalEvent::enroll(referenceEnrollment()));
}

TEST(TrustedUnifiedJournalEvent, WritesOneCaseMemberHoldingOnlyThePayload) {
    const auto decision = emptyDecision("d-1");
    const std::string bytes = TrustedUnifiedCanonical::data(TrustedUnifiedJournalEvent::decision(decision));
    // The payload sits under "_0" inside the member named after the case, and nothing else is
    // written beside it.
    EXPECT_EQ(bytes, "{\"decision\":{\"_0\":" + TrustedUnifiedCanonical::data(decision) + "}}");
    for (const auto& event : {TrustedUnifiedJournalEvent::enroll(referenceEnrollment()),
                              TrustedUnifiedJournalEvent::decision(decision),
                              TrustedUnifiedJournalEvent::checkpoint(TrustedUnifiedRecoveredState{})}) {
        unified_record_test_support::expectCanonicalRoundTrip(event);
    }
}

TEST(TrustedUnifiedJournalEvent, RefusesAnythingButExactlyOneCaseMember) {
    // Both payloads are valid, so in the texts below the number of case members is what is wrong.
    const std::string decision = "{\"_0\":" + TrustedUnifiedCanonical::data(emptyDecision("d-1")) + "}";
    const std::string enroll = "{\"_0\":" + TrustedUnifiedCanonical::data(referenceEnrollment()) + "}";
    // The texts hold none, none, two and three known cases. An unknown member does not count, so
    // {"other":{}} fails just like {}. In the last text the checkpoint payload is an empty object,
    // yet the error expected is still the one about the key count.
    for (const std::string& bytes : {std::string("{}"), std::string("{\"other\":{}}"),
                                     "{\"decision\":" + decision + ",\"enroll\":" + enroll + "}",
                                     "{\"checkpoint\":{\"_0\":{}},\"decision\":" + decision + ",\"enroll\":" + enroll +
                                         "}"}) {
        try {
            (void)TrustedUnifiedCanonical::decode<TrustedUnifiedJournalEvent>(bytes);
            ADD_FAILURE() << "decoded: " << bytes;
        } catch (const platform::json::JsonError& error) {
            EXPECT_EQ(error.errorCase(), platform::json::JsonError::Case::wrongType) << bytes;
            EXPECT_NE(std::string(error.what()).find("Invalid number of keys found, expected one."), std::string::npos)
                << error.what();
        }
    }
    // With exactly one case present the count passes, and the absent "_0" is reported as a missing
    // key instead.
    EXPECT_EQ(decodeFailure<TrustedUnifiedJournalEvent>("{\"decision\":{}}"),
              platform::json::JsonError::Case::missingKey);
    // The payload's own decoding failure passes through.
    EXPECT_EQ(decodeFailure<TrustedUnifiedJournalEvent>("{\"decision\":{\"_0\":{\"decisionID\":\"d-1\"}}}"),
              platform::json::JsonError::Case::missingKey);
}

TEST(TrustedUnifiedJournalEvent, EqualOnlyForTheSameCaseWithEqualPayloads) {
    const auto a = TrustedUnifiedJournalEvent::decision(emptyDecision("d-1"));
    EXPECT_EQ(a, TrustedUnifiedJournalEvent::decision(emptyDecision("d-1")));
    EXPECT_NE(a, TrustedUnifiedJournalEvent::decision(emptyDecision("d-2")));
    EXPECT_NE(a, TrustedUnifiedJournalEvent::checkpoint(TrustedUnifiedRecoveredState{}));
    EXPECT_NE(TrustedUnifiedJournalEvent::checkpoint(TrustedUnifiedRecoveredState{}),
              TrustedUnifiedJournalEvent::enroll(referenceEnrollment()));
}

TEST(TrustedUnifiedJournalEnvelope, ChainsFromSixtyFourZerosAndHashesTheBodyAlone) {
    const auto first = enrollmentRecord();
    EXPECT_EQ(first.sequence, 1);
    EXPECT_EQ(first.previousReceiptHash, std::string(64, '0'));
    EXPECT_EQ(first.schemaVersion, 2);
    EXPECT_EQ(first.protocolFloor, 2);

    // The receipt hash is the digest of the envelope's bytes without it.
    const std::string envelope = TrustedUnifiedCanonical::data(first);
    // The comma in front belongs to the removed text: receiptHash is not the first member in
    // sorted order, so cutting from that comma leaves well-formed JSON that equals the encoded
    // body.
    const std::string member = ",\"receiptHash\":\"" + first.receiptHash + "\"";
    const std::string body = replaced(envelope, member, "");
    EXPECT_EQ(body, TrustedUnifiedCanonical::data(first.body()));
    // The hash cannot cover itself, which is why it is computed over the body before the envelope
    // exists.
    EXPECT_EQ(TrustedUnifiedCanonical::hashBytes(body), first.receiptHash);

    // One character changed anywhere else, the nested event included, changes it.
    auto changed = first.body();
    // std::get throws if the payload is not an enrollment, so this edit depends on the record
    // built at the top of the test.
    std::get<TrustedUnifiedEnrollment>(changed.event.payload).approvalID = "approval-2";
    EXPECT_NE(changed.receiptHash(), first.receiptHash);
    changed = first.body();
    changed.previousReceiptHash.back() = '1';
    EXPECT_NE(changed.receiptHash(), first.receiptHash);

    // The predecessor is passed as its sequence and receipt hash; the new record takes sequence 1
    // + 1 = 2 and stores the hash unchanged.
    const auto second = TrustedUnifiedJournalEnvelope::next(std::pair{first.sequence, first.receiptHash},
                                                            TrustedUnifiedJournalEvent::decision(emptyDecision("d-1")));
    EXPECT_EQ(second.sequence, 2);
    EXPECT_EQ(second.previousReceiptHash, first.receiptHash);
    // The head repeats the record's versions, sequence and receipt hash but not its event, so it
    // stays small whatever the event holds.
    const auto head = TrustedUnifiedJournalHead::of(second);
    EXPECT_EQ(TrustedUnifiedCanonical::data(head),
              "{\"protocolFloor\":2,\"receiptHash\":\"" + second.receiptHash +
                  "\",\"schemaVersion\":2,\"sequence\":2}");
}

// The journal writes a record from one encoding of its event: the bytes and
// the receipt hash are those of the sealed envelope, for every event kind,
// texts that need escaping and any place in the chain.
TEST(TrustedUnifiedJournalRecordBytes, AreThoseOfTheSealedEnvelope) {
    // The text has a quote, a slash, a backslash, a newline and a non-ASCII letter, so a second
    // writer with different escaping rules would produce other bytes.
    auto escaped = emptyDecision("d-\"/\\\n\u00e9");
    escaped.replayDigest = "a/b";
    auto held = enrolledState();
    // d-10 and d-9 sort one way by bytes and the other way by number, so a writer that ordered
    // these keys differently from the canonical encoder would be caught.
    held.appliedDecisionHashes.emplace("d-10", TrustedUnifiedAppliedDecisionState{"d-10", repeated('5'), 10});
    held.appliedDecisionHashes.emplace("d-9", TrustedUnifiedAppliedDecisionState{"d-9", repeated('6'), 9});
    const std::vector<TrustedUnifiedJournalEvent> events{
        TrustedUnifiedJournalEvent::enroll(referenceEnrollment()),
        TrustedUnifiedJournalEvent::decision(emptyDecision("d-1")),
        TrustedUnifiedJournalEvent::decision(escaped),
        TrustedUnifiedJournalEvent::checkpoint(TrustedUnifiedRecoveredState{}),
        TrustedUnifiedJournalEvent::checkpoint(held),
    };
    // A first record with the all-zero hash, one in mid-chain, and one whose sequence is a single
    // step below the largest signed 64-bit value and has 19 digits.
    const std::vector<std::pair<std::int64_t, std::string>> places{
        {1, std::string(64, '0')}, {1234, repeated('7')}, {std::numeric_limits<std::int64_t>::max() - 1, repeated('f')}};
    for (const auto& event : events) {
        for (const auto& [sequence, previous] : places) {
            // The same inputs take two routes: through a full envelope that is then encoded, and
            // straight to bytes. The checks below require equal hashes and equal bytes, and that
            // the reader turns those bytes back into the envelope.
            const auto envelope =
                TrustedUnifiedJournalEnvelope::sealing(TrustedUnifiedJournalBody{2, 2, sequence, previous, event});
            const auto record = TrustedUnifiedJournalRecordBytes::sealing(sequence, previous, event);
            EXPECT_EQ(record.sequence, sequence);
            EXPECT_EQ(record.receiptHash, envelope.receiptHash);
            EXPECT_EQ(record.bytes, TrustedUnifiedCanonical::data(envelope));
            EXPECT_EQ(TrustedUnifiedJournalReader::envelope(record.bytes), envelope);
        }
    }
}

// A record padded to exactly `bytes` encoded bytes by the length of one text.
template <typename Pad>
TrustedUnifiedJournalEnvelope paddedTo(std::size_t bytes, TrustedUnifiedJournalEvent event, Pad pad) {
    // `pad` runs twice on the same event, first with an empty text to measure the fixed part, so
    // it has to replace the text and not append to it.
    pad(event, std::string());
    const std::size_t base =
        TrustedUnifiedCanonical::data(TrustedUnifiedJournalEnvelope::next(std::nullopt, event)).size();
    // An 'x' needs no escape, so each one adds exactly one byte: with a fixed part of 1000 bytes
    // and a target of 262145, 261145 are added. The sequence and the receipt hash keep their
    // length. `bytes` must be at least `base`, since the unsigned subtraction would wrap.
    pad(event, std::string(bytes - base, 'x'));
    return TrustedUnifiedJournalEnvelope::next(std::nullopt, std::move(event));
}

TEST(TrustedUnifiedJournalEnvelope, LimitsDecisionsButNotCheckpointsTo262144Bytes) {
    // One byte over the limit for decisions, so the test would notice a limit that is off by one
    // upwards.
    const auto decision = paddedTo(262145, TrustedUnifiedJournalEvent::decision(emptyDecision("d-1")),
                                   [](TrustedUnifiedJournalEvent& e, std::string text) {
                                       std::get<TrustedUnifiedDecision>(e.payload).decisionID = "d-" + text;
                                   });
    const auto checkpoint = paddedTo(262145, TrustedUnifiedJournalEvent::checkpoint(enrolledState()),
                                     [](TrustedUnifiedJournalEvent& e, std::string text) {
                                         std::get<TrustedUnifiedRecoveredState>(e.payload).enrollment->approvalID =
                                             "a-" + text;
                                     });
    // Checked with ASSERT because the limit comparisons below mean little unless both records have
    // exactly this size.
    for (const auto& record : {decision, checkpoint}) {
        ASSERT_EQ(TrustedUnifiedCanonical::data(record).size(), 262145u);
    }
    // Encoding an oversized decision still succeeds. The limit is a number that depends on the
    // event's kind, and code that stores records has to compare the size with it.
    EXPECT_GT(static_cast<std::int64_t>(TrustedUnifiedCanonical::data(decision).size()), decision.encodedByteLimit());
    EXPECT_LE(static_cast<std::int64_t>(TrustedUnifiedCanonical::data(checkpoint).size()),
              checkpoint.encodedByteLimit());
}

TEST(TrustedUnifiedJournalReader, ReadsCanonicalRecordsBack) {
    const auto record = enrollmentRecord();
    EXPECT_EQ(TrustedUnifiedJournalReader::envelope(TrustedUnifiedCanonical::data(record)), record);
    const auto head = TrustedUnifiedJournalHead::of(record);
    EXPECT_EQ(TrustedUnifiedJournalReader::head(TrustedUnifiedCanonical::data(head)), head);
}

// The receipt hash is checked over the body of every event kind, at any
// sequence: canonical bytes whose body changed under an unchanged hash are
// refused, whichever member changed.
TEST(TrustedUnifiedJournalReader, ChecksTheReceiptHashOfEveryEventKind) {
    struct Case {
        TrustedUnifiedJournalEvent event;
        std::string inPayload;  // a text of the payload, and one character changed
        std::string changedPayload;
    };
    // The changed texts keep the length and the JSON shape of the payload. The decision's
    // identifier is matched with its quotes, so that exactly the whole value is replaced.
    const std::vector<Case> cases{
        {TrustedUnifiedJournalEvent::enroll(referenceEnrollment()), "authority-1", "authority-2"},
        {TrustedUnifiedJournalEvent::decision(emptyDecision("d-1")), "\"d-1\"", "\"d-2\""},
        {TrustedUnifiedJournalEvent::checkpoint(enrolledState()), "authority-1", "authority-2"},
    };
    for (const auto& c : cases) {
        // The predecessor has sequence 1233, so this record gets 1234 and the hash is tested away
        // from the start of a chain.
        const auto record = TrustedUnifiedJournalEnvelope::next(std::pair{1233, repeated('7')}, c.event);
        const std::string bytes = TrustedUnifiedCanonical::data(record);
        EXPECT_EQ(TrustedUnifiedJournalReader::envelope(bytes), record) << bytes;
        // One edit each to the sequence, the previous hash and the payload. The results are still
        // canonical JSON with accepted versions, so the receipt hash is what gives them away.
        const std::vector<std::string> changed{
            replaced(bytes, "\"sequence\":1234", "\"sequence\":1235"),
            replaced(bytes, repeated('7'), repeated('8')),
            replaced(bytes, c.inPayload, c.changedPayload),
        };
        for (const auto& other : changed) {
            EXPECT_EQ(authorityError([&] { (void)TrustedUnifiedJournalReader::envelope(other); }),
                      TrustedUnifiedAuthorityError::corruptStore("journal record bytes"))
                << other;
        }
    }
}

// Bytes that decode with the lenient record decoder but are not the bytes
// the receipt hash was computed over.
TEST(TrustedUnifiedJournalReader, RefusesEveryByteDifferenceFromTheCanonicalEncoding) {
    auto withPayload = emptyDecision("d-1");
    TrustedUnifiedAuthorityReceiptConsumption consumption;
    consumption.receiptID = "r-1";
    consumption.repositoryID = "repo-1";
    consumption.operation = "op";
    consumption.receiptDigest = repeated('a');
    // The bytes fb ff encode to "+/8=", which holds a slash and ends in a digit with two unused
    // bits; the Base64 and escape rows below need both.
    consumption.resultPayload = Bytes{0xfb, 0xff};
    consumption.resultDigest = repeated('b');
    withPayload.authorityReceiptConsumption = consumption;
    const auto record = TrustedUnifiedJournalEnvelope::next(std::nullopt,
                                                            TrustedUnifiedJournalEvent::decision(withPayload));
    const std::string bytes = TrustedUnifiedCanonical::data(record);
    const std::string enrollBytes = TrustedUnifiedCanonical::data(enrollmentRecord());
    const std::string headBytes = TrustedUnifiedCanonical::data(TrustedUnifiedJournalHead::of(record));
    // The rows below edit this text, so the test stops here if the payload is written in another
    // way.
    ASSERT_NE(bytes.find("\"+/8=\""), std::string::npos) << bytes;

    struct Case {
        const char* name;
        std::string bytes;
    };
    // The rows change the bytes, most of them without changing what a lenient decoder would read.
    // In "+/9=" only the two unused bits of the last digit differ, so it can stand for the same fb
    // ff as "+/8=". "\/" is the same JSON text as "/". The row with members out of order takes
    // protocolFloor out and puts it back right after the opening brace.
    const std::vector<Case> envelopes{
        {"extra member", replaced(bytes, "{\"event\"", "{\"comment\":1,\"event\"")},
        {"extra nested member", replaced(bytes, "\"decisionID\"", "\"zzz\":0,\"decisionID\"")},
        {"null optional", replaced(bytes, "\"decisionID\"", "\"nextView\":null,\"decisionID\"")},
        {"white space", replaced(bytes, "\"sequence\":1", "\"sequence\": 1")},
        {"trailing newline", bytes + "\n"},
        {"lower-case UUID", replaced(enrollBytes, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
                                     "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")},
        {"non-canonical Base64", replaced(bytes, "\"+/8=\"", "\"+/9=\"")},
        {"escaped slash", replaced(bytes, "\"+/8=\"", "\"+\\/8=\"")},
        {"members out of order",
         replaced(bytes, "\"protocolFloor\":2,\"receiptHash\"", "\"receiptHash\"")
             .insert(1, "\"protocolFloor\":2,")},
        {"schema version 3", TrustedUnifiedCanonical::data([&] {
             // Sealed again after the change, so the receipt hash matches its body and the version
             // is the one thing left to refuse. The protocol floor row below works the same way.
             auto other = record.body();
             other.schemaVersion = 3;
             return TrustedUnifiedJournalEnvelope::sealing(other);
         }())},
        {"protocol floor 1", TrustedUnifiedCanonical::data([&] {
             auto other = record.body();
             other.protocolFloor = 1;
             return TrustedUnifiedJournalEnvelope::sealing(other);
         }())},
        {"receipt hash of another body", replaced(bytes, record.receiptHash, repeated('0'))},
        {"not JSON", "{"},
        {"empty", ""},
    };
    // Unparsable and empty input give the same error as a wrong hash, so a caller cannot tell from
    // it which rule was broken.
    for (const auto& c : envelopes) {
        EXPECT_EQ(authorityError([&] { (void)TrustedUnifiedJournalReader::envelope(c.bytes); }),
                  TrustedUnifiedAuthorityError::corruptStore("journal record bytes"))
            << c.name;
    }
    // The versions have to match exactly: an older schema version and a newer protocol floor are
    // both refused. 1.0 equals 1 in value but is not how the encoder writes it.
    const std::vector<Case> heads{
        {"extra member", replaced(headBytes, "{", "{\"a\":1,")},
        {"white space", replaced(headBytes, ":2,", ": 2,")},
        {"schema version 1", replaced(headBytes, "\"schemaVersion\":2", "\"schemaVersion\":1")},
        {"protocol floor 3", replaced(headBytes, "\"protocolFloor\":2", "\"protocolFloor\":3")},
        {"integer as a fraction", replaced(headBytes, "\"sequence\":1", "\"sequence\":1.0")},
    };
    for (const auto& c : heads) {
        EXPECT_EQ(authorityError([&] { (void)TrustedUnifiedJournalReader::head(c.bytes); }),
                  TrustedUnifiedAuthorityError::corruptStore("journal record bytes"))
            << c.name;
    }
}

// The canonical form alone: versions and the receipt hash are the caller's
// to check, every byte difference is still refused.
TEST(TrustedUnifiedJournalReader, CanonicalFormLeavesTheValuesToTheCaller) {
    const auto record = enrollmentRecord();
    const std::string bytes = TrustedUnifiedCanonical::data(record);
    auto otherVersions = record.body();
    otherVersions.schemaVersion = 3;
    otherVersions.protocolFloor = 1;
    auto foreignHash = record;
    foreignHash.receiptHash = repeated('0');
    // Three envelopes pass: a normal one, one sealed with other versions, and one whose stored
    // hash does not belong to its body. The strict reader refuses the last two kinds in the test
    // above.
    for (const auto& accepted : {record, TrustedUnifiedJournalEnvelope::sealing(otherVersions), foreignHash}) {
        const std::string encoded = TrustedUnifiedCanonical::data(accepted);
        EXPECT_EQ(TrustedUnifiedJournalReader::canonicalEnvelope(encoded), accepted);
        // receiptHash is given the envelope together with its own encoding and yields the hash of
        // the body, not the stored member. For the envelope with the foreign hash the two differ,
        // as the next check shows, so a caller has to compare them itself.
        EXPECT_EQ(TrustedUnifiedJournalReader::receiptHash(accepted, encoded), accepted.body().receiptHash());
    }
    EXPECT_NE(TrustedUnifiedJournalReader::receiptHash(foreignHash, TrustedUnifiedCanonical::data(foreignHash)),
              foreignHash.receiptHash);
    // Versions 1 and 3 are ones that the strict head function refuses, while the canonical form
    // returns them for the caller to judge.
    auto head = TrustedUnifiedJournalHead::of(record);
    head.schemaVersion = 1;
    head.protocolFloor = 3;
    EXPECT_EQ(TrustedUnifiedJournalReader::canonicalHead(TrustedUnifiedCanonical::data(head)), head);

    const std::string headBytes = TrustedUnifiedCanonical::data(head);
    // A trailing newline, a space inside the record and text that is no JSON are still refused, so
    // leaving the values unchecked does not loosen the check on the bytes.
    for (const auto& refused : {bytes + "\n", replaced(bytes, "\"sequence\":1", "\"sequence\": 1"), std::string("{")}) {
        EXPECT_EQ(authorityError([&] { (void)TrustedUnifiedJournalReader::canonicalEnvelope(refused); }),
                  TrustedUnifiedAuthorityError::corruptStore("journal record bytes"))
            << refused.substr(0, 40);
    }
    // For heads too, one trailing space or one extra member is enough to be refused.
    for (const auto& refused : {headBytes + " ", replaced(headBytes, "{", "{\"a\":1,")}) {
        EXPECT_EQ(authorityError([&] { (void)TrustedUnifiedJournalReader::canonicalHead(refused); }),
                  TrustedUnifiedAuthorityError::corruptStore("journal record bytes"))
            << refused;
    }
}

}  // namespace
}  // namespace orvel::trusted_core_service::unified_journal_record_tests
