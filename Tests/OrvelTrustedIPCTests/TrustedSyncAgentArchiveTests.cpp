/*
 * Tests how the sync agent messages are written to and read from keyed archives. ArchiveEdit
 * parses the outer level of an archive independently of the production decoder, so a test can
 * drop, retype or forge one entry and write the bytes back. checkClass runs the common round trip
 * and the damaged forms on a message, and the later tests cover nested objects, reply entries,
 * forged lengths and the size limit. Decoding and validation are separate steps: a message may
 * decode and still be refused by its shape rules.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
#include "TrustedSyncAgentTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_sync_agent_archive_tests {
namespace {

using namespace testing;
using Op = TrustedSyncAgentOperation;

// Reads the top level of one of our keyed archives back into its class name
// and its entries (key, tag and value bytes), so that tests can drop or
// retype single keys and write it again.
struct ArchiveEdit {
    std::string className;
    std::vector<std::tuple<std::string, std::uint8_t, Bytes>> entries;

    // Expects a well-formed archive and doesn't check the four leading bytes. After them come the
    // class name, an entry count, and then a key, a tag and a value for each entry. Names, keys
    // and the count use two-byte numbers; lengths inside values use four bytes.
    static ArchiveEdit read(const Bytes& bytes) {
        std::size_t at = 4;
        // Reads a big-endian number and moves the position on: 00 05 with width 2 gives 5. Reading
        // past the end throws, because bytes.at checks the index.
        const auto word = [&](int width) {
            std::uint64_t v = 0;
            for (int i = 0; i < width; ++i) v = (v << 8) | bytes.at(at++);
            return v;
        };
        const auto take = [&](std::size_t n) {
            Bytes out(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            return out;
        };
        ArchiveEdit edit;
        const Bytes name = take(word(2));
        edit.className.assign(name.begin(), name.end());
        const auto count = word(2);
        for (std::uint64_t i = 0; i < count; ++i) {
            const Bytes key = take(word(2));
            const auto tag = static_cast<std::uint8_t>(word(1));
            // Marks the start of the value including its own length prefix, so the value is kept
            // as raw bytes and write can put it back unchanged.
            const std::size_t start = at;
            switch (tag) {
                // This tag has no value bytes, so the entry keeps an empty value.
                case 0: break;
                case 1:
                case 2:
                // word first steps over the four length bytes, and the length is then added to the
                // new position. For 00 00 00 01 78 that is 4 + 1, so the stored value is five
                // bytes long.
                case 6: at += word(4); break;
                case 3:
                case 4: at += 8; break;
                case 5: at += 1; break;
                case 7: {
                    // The element count is read once, and then each element is skipped by its own
                    // length prefix. Elements stay unparsed, since the edits work on the outer
                    // level.
                    const auto n = word(4);
                    for (std::uint64_t k = 0; k < n; ++k) at += word(4);
                    break;
                }
                // Records a test failure and carries on as if the value were empty, so entries
                // read after this one can't be relied on.
                default: ADD_FAILURE() << "unknown tag";
            }
            edit.entries.emplace_back(std::string(key.begin(), key.end()), tag,
                                      Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(at)));
        }
        return edit;
    }

    // Mirrors read. Name and key lengths and the entry count are computed from the current
    // contents, so adding or removing entries needs no other update. Value bytes are written as
    // they stand, which lets a test put forged lengths inside them. Entries keep their order and
    // are not sorted again.
    Bytes write() const {
        Bytes out = bytesOf("QKA1");
        const auto put = [&](std::uint64_t v, int width) {
            for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        put(className.size(), 2);
        out.insert(out.end(), className.begin(), className.end());
        put(entries.size(), 2);
        for (const auto& [key, tag, value] : entries) {
            put(key.size(), 2);
            out.insert(out.end(), key.begin(), key.end());
            out.push_back(tag);
            out.insert(out.end(), value.begin(), value.end());
        }
        return out;
    }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& entry : entries) out.push_back(std::get<0>(entry));
        return out;
    }

    // Works on a copy, so one parsed archive can serve many edits. A key that isn't there leaves
    // the bytes unchanged.
    Bytes without(std::string_view key) const {
        ArchiveEdit copy = *this;
        std::erase_if(copy.entries, [&](const auto& e) { return std::get<0>(e) == key; });
        return copy.write();
    }

    // The key's value replaced by a string object "x" (or, for a string, by
    // a data object).
    Bytes retyped(std::string_view key) const {
        ArchiveEdit copy = *this;
        for (auto& [k, tag, value] : copy.entries) {
            if (k != key) continue;
            // Strings and data share the same layout, a length and then bytes, so changing the tag
            // alone gives a well-formed entry of the wrong type.
            if (tag == 1) {
                tag = 2;
            } else {
                tag = 1;
                // Length 1 followed by one character. The replacement is a valid string, so a
                // refusal must come from its type and not from broken bytes.
                value = {0, 0, 0, 1, 'x'};
            }
        }
        return copy.write();
    }
};

// One class: a valid value, its archive round trip, its runtime name, the
// keys that must be present, and what a missing integer reads as.
template <typename Message>
void checkClass(const Message& message, std::string_view runtimeName, const std::vector<std::string>& allKeys,
                const std::vector<std::string>& requiredKeys) {
    // Adds the class name to failure messages, since the same expectations run for many classes.
    SCOPED_TRACE(std::string(runtimeName));
    EXPECT_EQ(Message::className, runtimeName);
    const Bytes archive = message.archive();
    const auto decoded = Message::unarchive(archive);
    // Stops this helper before the dereference below if the archive doesn't decode.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, message);
    const ArchiveEdit edit = ArchiveEdit::read(archive);
    EXPECT_EQ(edit.className, runtimeName);
    // Archives store their keys in sorted order, so callers may list them in any order and they
    // are sorted here before the comparison.
    auto sortedKeys = allKeys;
    std::sort(sortedKeys.begin(), sortedKeys.end());
    EXPECT_EQ(edit.keys(), sortedKeys);
    for (const auto& key : allKeys) {
        const bool required = std::find(requiredKeys.begin(), requiredKeys.end(), key) != requiredKeys.end();
        // Removing a required key must make decoding fail, and removing another key must not. A
        // key listed wrongly as required or optional therefore fails in both cases.
        EXPECT_EQ(Message::unarchive(edit.without(key)).has_value(), !required) << "without " << key;
        if (required) {
            EXPECT_FALSE(Message::unarchive(edit.retyped(key))) << "retyped " << key;
        }
    }
    // Recorded under another class name, it is no archive of this class.
    ArchiveEdit renamed = edit;
    // The contents stay valid and just the recorded name changes, which shows that the decoder
    // compares the class name and doesn't go by the keys alone.
    renamed.className = "OrvelTrustedXPCReply";
    EXPECT_FALSE(Message::unarchive(renamed.write()));
}

TEST(TrustedSyncAgentArchive, EveryClassRoundTripsUnderItsRuntimeName) {
    // One evidence request supplies three of the classes, since it contains both envelopes.
    const auto evidence = evidenceRequest();
    checkClass(evidence.envelope, "OrvelTrustedSyncXPCRequestEnvelope",
               {"sessionID", "peerSessionBindingHash", "requestID", "sequence"},
               {"sessionID", "peerSessionBindingHash", "requestID"});
    checkClass(evidence.signedEnvelope, "OrvelTrustedSyncEd25519Envelope",
               {"version", "signatureAlgorithm", "signerKeyID", "canonicalPayload", "signature", "keyringDigest",
                "revocationSetDigest", "revocationEpoch"},
               {"signatureAlgorithm", "signerKeyID", "canonicalPayload", "signature", "keyringDigest",
                "revocationSetDigest"});
    checkClass(evidence, "OrvelTrustedSyncRemoteGenerationEvidenceRequest",
               {"envelope", "repositoryID", "semanticCommitHash", "ciphertextInventoryHash", "signedManifestData",
                "signedManifestHash", "signedEnvelope"},
               {"envelope", "repositoryID", "semanticCommitHash", "ciphertextInventoryHash", "signedManifestData",
                "signedManifestHash", "signedEnvelope"});
    checkClass(outboxRequest(), "OrvelTrustedSyncPublicationOutboxRequest",
               {"envelope", "repositoryID", "cursor", "maximumEntries", "maximumSealedBytes"},
               {"envelope", "repositoryID"});
    checkClass(outboxEntry(3, 40), "OrvelTrustedSyncPublicationOutboxEntry",
               {"entryID", "repositoryID", "generationID", "semanticCommitHash", "uploadIdempotencyKey", "sequence",
                "cipherSuite", "sealedPayload", "sealedPayloadHash"},
               {"entryID", "repositoryID", "generationID", "semanticCommitHash", "uploadIdempotencyKey",
                "cipherSuite", "sealedPayload", "sealedPayloadHash"});
    const auto receipt = receiptRequest(Op::integrityAttest);
    checkClass(receipt.receipt, "OrvelTrustedSyncAuthorityReceipt",
               {"receiptType", "receiptID", "repositoryID", "generationID", "semanticCommitHash", "subjectHash",
                "remoteReference", "authorityEpoch", "issuedAtMilliseconds", "expiresAtMilliseconds",
                "signedEnvelope"},
               {"receiptType", "receiptID", "repositoryID", "generationID", "semanticCommitHash", "subjectHash",
                "remoteReference", "signedEnvelope"});
    checkClass(receipt, "OrvelTrustedSyncReceiptRequest", {"envelope", "operation", "receipt"},
               {"envelope", "operation", "receipt"});
    // Replies to different operations fill different fields, yet the archive must list all ten
    // keys for each of them. An absent optional field is therefore still written under its key.
    // The keys ok and replayed may be missing on reading, unlike code, message and operation.
    for (Op op : allTrustedSyncAgentOperations) {
        checkClass(successReply(op), "OrvelTrustedSyncAgentReply",
                   {"ok", "code", "message", "operation", "replayed", "receiptHash", "entries", "nextCursor",
                    "encryptedResult", "encryptedResultHash"},
                   {"code", "message", "operation"});
    }
}

TEST(TrustedSyncAgentArchive, MissingIntegersReadAsZero) {
    const auto envelope = evidenceRequest().signedEnvelope;
    const auto edit = ArchiveEdit::read(envelope.archive());
    // Zero is what a missing number reads as, so a decoded zero doesn't tell whether the key was
    // there. A missing string such as signerKeyID makes decoding fail instead.
    EXPECT_EQ(TrustedSyncEd25519Envelope::unarchive(edit.without("revocationEpoch"))->revocationEpoch, 0);
    EXPECT_EQ(TrustedSyncEd25519Envelope::unarchive(edit.without("version"))->version, 0);
    EXPECT_FALSE(TrustedSyncEd25519Envelope::unarchive(edit.without("signerKeyID")));
    const auto outbox = ArchiveEdit::read(outboxRequest().archive());
    // without returns bytes, so they are parsed again before the second key can be dropped.
    const auto noLimits = TrustedSyncPublicationOutboxRequest::unarchive(
        ArchiveEdit::read(outbox.without("maximumEntries")).without("maximumSealedBytes"));
    ASSERT_TRUE(noLimits);
    EXPECT_EQ(noLimits->maximumEntries, 0);
    EXPECT_EQ(noLimits->maximumSealedBytes, 0);
    // Both limits are now 0, and validate names maximumEntries. The decoder let them through, so a
    // caller must validate a decoded request before using its limits.
    EXPECT_EQ(xpcErrorOf([&] { noLimits->validate(); })->field(), "maximumEntries");
    const auto noCursor = TrustedSyncPublicationOutboxRequest::unarchive(outbox.without("cursor"));
    ASSERT_TRUE(noCursor);
    EXPECT_FALSE(noCursor->cursor);
}

TEST(TrustedSyncAgentArchive, NestedObjectsMustBeOfTheirClass) {
    const auto evidence = evidenceRequest();
    // The request envelope's place holding the signed envelope.
    TrustedKeyedArchiver swapped{std::string(TrustedSyncRemoteGenerationEvidenceRequest::className)};
    // The nested bytes are a valid archive, but of another class. The remaining keys are filled in
    // correctly, so the refusal can come from this one alone.
    swapped.encodeObject("envelope", evidence.signedEnvelope.archive());
    swapped.encodeString("repositoryID", evidence.repositoryID);
    swapped.encodeString("semanticCommitHash", evidence.semanticCommitHash);
    swapped.encodeString("ciphertextInventoryHash", evidence.ciphertextInventoryHash);
    swapped.encodeData("signedManifestData", evidence.signedManifestData);
    swapped.encodeString("signedManifestHash", evidence.signedManifestHash);
    swapped.encodeObject("signedEnvelope", evidence.signedEnvelope.archive());
    EXPECT_FALSE(TrustedSyncRemoteGenerationEvidenceRequest::unarchive(swapped.finish()));
    // The envelope's archive carried as a data object is not an object.
    swapped.encodeData("envelope", evidence.envelope.archive());
    EXPECT_FALSE(TrustedSyncRemoteGenerationEvidenceRequest::unarchive(swapped.finish()));
    // Encoding a key again replaces its earlier value, and finish leaves the archiver usable. With
    // the right object back in place the same archiver yields the original request, which shows
    // that the two refusals above were due to the envelope entry.
    swapped.encodeObject("envelope", evidence.envelope.archive());
    EXPECT_EQ(TrustedSyncRemoteGenerationEvidenceRequest::unarchive(swapped.finish()), evidence);
}

TEST(TrustedSyncAgentArchive, ReplyEntriesThatAreNotAllOutboxEntriesReadAsAbsent) {
    const auto page = successReply(Op::fetchPublicationOutbox);
    // Writes the required reply keys and both flags, then lets the case decide what goes under
    // entries. The other optional keys are left out, which decoding allows.
    const auto archiveWith = [&](const std::function<void(TrustedKeyedArchiver&)>& entries) {
        TrustedKeyedArchiver archiver{std::string(TrustedSyncAgentReply::className)};
        archiver.encodeBool("ok", true);
        archiver.encodeString("code", "ok");
        archiver.encodeString("message", "page");
        archiver.encodeString("operation", "fetch-publication-outbox");
        archiver.encodeBool("replayed", false);
        entries(archiver);
        return archiver.finish();
    };
    struct Case {
        std::string name;
        std::function<void(TrustedKeyedArchiver&)> entries;
        bool present;
    };
    // An empty array counts as present, while null or a missing key reads as absent. One bad
    // element makes the whole list absent: the good entry beside it isn't returned as a partial
    // page.
    const std::vector<Case> cases{
        {"two entries",
         [](TrustedKeyedArchiver& a) {
             a.encodeObjectArray("entries", {outboxEntry(1, 28).archive(), outboxEntry(2, 40).archive()});
         },
         true},
        {"empty array", [](TrustedKeyedArchiver& a) { a.encodeObjectArray("entries", {}); }, true},
        {"one element of another class",
         [](TrustedKeyedArchiver& a) {
             a.encodeObjectArray("entries", {outboxEntry(1, 28).archive(), requestEnvelope().archive()});
         },
         false},
        {"one element not an archive",
         [](TrustedKeyedArchiver& a) { a.encodeObjectArray("entries", {outboxEntry(1, 28).archive(), Bytes{1}}); },
         false},
        {"a single object", [](TrustedKeyedArchiver& a) { a.encodeObject("entries", outboxEntry(1, 28).archive()); },
         false},
        {"a string", [](TrustedKeyedArchiver& a) { a.encodeString("entries", "x"); }, false},
        {"null", [](TrustedKeyedArchiver& a) { a.encodeNull("entries"); }, false},
        {"missing", [](TrustedKeyedArchiver&) {}, false},
    };
    for (const auto& c : cases) {
        const auto reply = TrustedSyncAgentReply::unarchive(archiveWith(c.entries));
        // The reply itself must decode in every case. A bad entries value costs that field and not
        // the message, so whoever reads the reply has to check for its absence.
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->fields().entries.has_value(), c.present) << c.name;
    }
    // The first case carries the same two entries as the ready-made page, so this compares their
    // contents and not just their presence.
    EXPECT_EQ(TrustedSyncAgentReply::unarchive(archiveWith(cases[0].entries))->fields().entries,
              page.fields().entries);
    // Decoding checks nothing: an operation text of no operation decodes, and
    // the shape rules refuse it afterwards.
    TrustedKeyedArchiver odd{std::string(TrustedSyncAgentReply::className)};
    // The ok key is left out on purpose and reads as false below.
    odd.encodeString("code", "ok");
    odd.encodeString("message", "");
    odd.encodeString("operation", "nope");
    const auto decoded = TrustedSyncAgentReply::unarchive(odd.finish());
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->fields().ok);
    // The text "nope" survives decoding and is refused here, when the reply is checked against the
    // operation that was asked for.
    EXPECT_EQ(xpcErrorOf([&] { TrustedSyncAgentWireValidation::reply(*decoded, Op::restore); })->field(),
              "reply.operation");
}

TEST(TrustedSyncAgentArchive, ForgedNestedLengthsAreRefused) {
    // Takes a valid page reply and replaces the tag and raw value of its entries key. The rest of
    // the archive stays valid, so the forged part is the sole reason to refuse it.
    const auto withEntry = [](std::uint8_t tag, Bytes value) {
        ArchiveEdit edit = ArchiveEdit::read(successReply(Op::fetchPublicationOutbox).archive());
        for (auto& [key, t, v] : edit.entries) {
            if (key == "entries") {
                t = tag;
                v = std::move(value);
            }
        }
        return edit.write();
    };
    // The first value claims 4294967295 elements and supplies none. The second claims one element
    // of that many bytes, and the third an object of 2147483647 bytes with one byte behind it. A
    // length must be compared with the bytes that remain before it is used. Here the whole reply
    // is refused, unlike an intact entries value of the wrong type, which reads as absent.
    const std::vector<std::pair<std::string, Bytes>> cases{
        {"array count beyond the bytes", withEntry(7, {0xff, 0xff, 0xff, 0xff})},
        {"element length beyond the bytes", withEntry(7, {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff})},
        {"object length beyond the bytes", withEntry(6, {0x7f, 0xff, 0xff, 0xff, 1})},
        {"unknown tag", withEntry(8, {})},
    };
    for (const auto& [name, bytes] : cases) EXPECT_FALSE(TrustedSyncAgentReply::unarchive(bytes)) << name;
}

TEST(TrustedSyncAgentArchive, AFullOutboxPageArchives) {
    std::vector<TrustedSyncPublicationOutboxEntry> entries;
    // Sixteen large entries must still fit within trustedSyncMaximumArchiveBytes. Lowering that
    // limit, or adding much to an entry, can make this round trip fail.
    for (int i = 1; i <= 16; ++i) entries.push_back(outboxEntry(i, 32768));
    const TrustedSyncAgentReply page(true, "ok", "", Op::fetchPublicationOutbox, false, std::nullopt, entries,
                                     std::string("cursor-9"), std::nullopt, std::nullopt);
    EXPECT_EQ(TrustedSyncAgentReply::unarchive(page.archive()), page);
    Bytes tooLong = page.archive();
    // The page is shorter than the limit, so resize pads it with zero bytes to one byte past it,
    // and the result must be refused.
    tooLong.resize(trustedSyncMaximumArchiveBytes + 1);
    EXPECT_FALSE(TrustedSyncAgentReply::unarchive(tooLong));
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_sync_agent_archive_tests
