/*
 * Seals small texts with the fixtures, opens them through the decryptor and compares what comes
 * back, or which error is raised. Most checks turn the result of a call into one string, so that a
 * table can hold successes and several kinds of exception side by side. The table runs twice, once
 * on decoded envelope records and once on envelopes kept as JSON bytes, and a flag shared by the
 * whole file selects the way. Envelopes with fixed contents tie the results to constants, and a
 * last test holds the byte form against the record form for differently written JSON.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEnvelopeDecryptor.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonError.hpp"
#include "TestSupport/EncryptedDriveFixtures.hpp"

namespace orvel::sync_model::orvel_envelope_decryptor_tests {
namespace {

namespace fixtures = test_support::encrypted_drive;
using platform::crypto::Bytes;
using platform::crypto::CryptoError;
using platform::encoding::base64Encode;

// Made with Python's `cryptography` package from the RFC 7748 keys (vectors/make_pinned_envelope.py).
constexpr std::string_view pinnedEnvelopeJson =
    R"({"ciphertext": "3ieZFy9S3n8mjeSCqTj64sVeJbNyS4U=", "nonce": "sLGys7S1tre4ubq7", "tag": )"
    R"("Ffw1UmJmezoVm9fEh4NxUA==", "recipients": [{"recipientKeyId": "03c7335c50b921eee5d192b8bc51b96f", )"
    R"("ephemeralPubDer": "MCowBQYDK2VuAyEA3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=", "wrappedDek": )"
    R"("oKGio6SlpqeoqaqrvdNdt26i1AiisTddo+BZgb2e+/PjGOBk74cCJimg7T6yxyJGH650pDepHtJdBUZi"}]})";
// The id expected for the pinned envelope, both from the decoded record and from the JSON bytes.
// Being a constant, it also catches a change that would alter both computations in the same way.
constexpr std::string_view pinnedCtId = "8b8cf51388c635815f115e22f967c3c1966bfb969c21f038e815c6cb0104afb7";
constexpr std::string_view pinnedLogicalId = "53e74b6553f36e1ce315a68850f7cfc8da96f27230116e8ef43fdbf5a08d05c1";
constexpr std::string_view pinnedPlaintext = "Grüße aus der Ablage\n";

constexpr std::string_view scope = "scope-1";

// For plain text this digest is also the logical id the decryptor expects, which is why most cases
// seal and open under digestOf(text).
std::string digestOf(std::string_view text) { return Sha256::hex(platform::crypto::bytesOf(text)); }

// What a call ended with, in a form a table can hold.
std::string outcomeOf(const std::function<OrvelDecryptedObject()>& call) {
    // Handlers are tried from top to bottom, so the std::exception one has to stay last. Placed
    // earlier, it would take every listed type that derives from it and report it as "other".
    try {
        const OrvelDecryptedObject opened = call();
        return "opened " + opened.storedString;
    } catch (const OrvelE2EEError& e) {
        // The layout must match the overload for a plain error value character for character,
        // because the table compares the two strings. Both texts are included, so two errors of
        // the same case with different details still differ.
        return "E2EE " + std::to_string(static_cast<int>(e.errorCase())) + " " + e.text() + " | " + e.secondText();
    } catch (const OrvelFileBytesError&) {
        return "OrvelFileBytesError";
    } catch (const CryptoError& e) {
        return std::string("CryptoError ") + CryptoError::text(e.errorCase());
    } catch (const std::exception& e) {
        return std::string("other ") + e.what();
    }
}

// Builds the expected side of a table row from an error value without throwing it.
std::string outcomeOf(const OrvelE2EEError& e) {
    return "E2EE " + std::to_string(static_cast<int>(e.errorCase())) + " " + e.text() + " | " + e.secondText();
}

// An empty logicalId means the digest of the text, so sealText("hello") is bound to
// digestOf("hello"), while an explicit id allows sealing under one that does not fit the text. The
// conditional yields a string_view that may point into the temporary digest string. That temporary
// lives until the end of the return expression, so the choice must not be moved into a string_view
// variable of its own.
OrvelSecretEnvelope sealText(std::string_view text, std::string_view logicalId = {}) {
    return fixtures::sealForRecipient(text, logicalId.empty() ? digestOf(text) : logicalId, scope);
}

// Whether open() reads the envelope as a file object from its JSON body
// (decryptFileBytes) instead of opening the record.
bool openAsFileObject = false;

// Opens with the fixture recipient's private key in either mode. Calls that need another private
// key go to the decryptor directly and therefore take the record path whatever the flag says.
OrvelDecryptedObject open(const OrvelSecretEnvelope& envelope, std::string_view logicalId,
                          std::optional<std::string> expectedCtId = std::nullopt, std::string_view scopeId = scope) {
    if (openAsFileObject) {
        // The body is made from the envelope's own JSON, so a change applied to the record reaches
        // the byte path too, including values that are not valid base64.
        const std::string text = envelope.encode().dump();
        OrvelEnvelopeBody body(std::vector<std::uint8_t>(text.begin(), text.end()));
        Bytes bytes = OrvelEnvelopeDecryptor::decryptFileBytes(body, expectedCtId, logicalId, scopeId,
                                                               fixtures::recipientPrivateRaw());
        EXPECT_TRUE(body.ciphertext().empty());  // let go of once decoded
        // decryptFileBytes returns bytes only, so the object is rebuilt from the requested id and
        // those bytes. For a binary marker object storedString would then hold the decoded bytes
        // instead of the marker text. The table's successful rows all open plain "hello", where
        // both modes agree.
        return {std::string(logicalId), platform::crypto::toString(bytes), bytes};
    }
    return OrvelEnvelopeDecryptor::decrypt(envelope, expectedCtId, logicalId, scopeId, fixtures::recipientPrivateRaw());
}

// Takes a complete stanza from a throwaway envelope and replaces just the wrapped key. The key id
// stays that of the fixture recipient, so the decryptor selects the stanza and fails on the
// wrapped key, not with notRecipient.
OrvelRecipientStanza stanzaWithWrappedDek(const Bytes& wrapped) {
    OrvelRecipientStanza stanza = fixtures::sealForRecipient("x", "l", scope).recipients[0];
    stanza.wrappedDek = base64Encode(wrapped);
    return stanza;
}

TEST(OrvelEnvelopeDecryptor, OpensAnEnvelopeMadeByAnIndependentWriter) {
    const OrvelSecretEnvelope envelope = OrvelSecretEnvelope::decodeText(pinnedEnvelopeJson);
    EXPECT_EQ(envelope.ciphertextId(), pinnedCtId);
    // The scope here is the one the pinned envelope was sealed for, not the file's `scope`
    // constant. The scope takes part in opening the body, as the "other scope" row of the table
    // shows.
    const OrvelDecryptedObject opened = OrvelEnvelopeDecryptor::decrypt(
        envelope, std::string(pinnedCtId), pinnedLogicalId, "scope-pinned", fixtures::recipientPrivateRaw());
    EXPECT_EQ(opened, (OrvelDecryptedObject{std::string(pinnedLogicalId), std::string(pinnedPlaintext),
                                            platform::crypto::toBytes(pinnedPlaintext)}));
    // The id derived from the private key has to equal the recipientKeyId written in the pinned
    // JSON, since that is how the caller's stanza is found. The second check ties the fixture's
    // own id to the same value.
    EXPECT_EQ(OrvelEnvelopeDecryptor::recipientKeyId(fixtures::recipientPrivateRaw()),
              "03c7335c50b921eee5d192b8bc51b96f");
    EXPECT_EQ(OrvelEnvelopeDecryptor::recipientKeyId(fixtures::recipientPrivateRaw()), fixtures::recipientKeyId());
}

TEST(OrvelEnvelopeDecryptor, ProvesBinaryObjectsByTheirDecodedBytes) {
    // "AAEC" is base64 for the three bytes 00 01 02. The logical id is the digest of these bytes,
    // not of the marker text, and the opened object keeps both forms: the stored string with its
    // marker and the decoded bytes.
    const std::string stored = "__ORVEL_BINARY_V1__:AAEC";
    const std::string logicalId = Sha256::hex(Bytes{0, 1, 2});
    const OrvelDecryptedObject opened = open(sealText(stored, logicalId), logicalId);
    EXPECT_EQ(opened, (OrvelDecryptedObject{logicalId, stored, Bytes{0, 1, 2}}));
}

// Each row expects one exact outcome, and where an envelope has two faults the reported one shows
// which check runs first. The shredded row also passes a wrong ciphertext id, yet must report
// cryptoShredded.
TEST(OrvelEnvelopeDecryptor, FailsInStepOrder) {
    using E = OrvelE2EEError;
    const std::string hello = "hello";
    const std::string helloId = digestOf(hello);
    const OrvelSecretEnvelope good = sealText(hello);
    const std::string aliceId = fixtures::recipientKeyId();

    // Changes a fresh copy of the good envelope on each call, so no row sees the damage done by
    // another.
    const auto with = [&](const std::function<void(OrvelSecretEnvelope&)>& change) {
        OrvelSecretEnvelope envelope = good;
        change(envelope);
        return envelope;
    };
    OrvelSecretEnvelope shredded = with([](auto& e) { e.shredded = true; });
    // An explicit false is not the same as leaving the flag unset. The envelope still opens, but
    // its ciphertext id differs from that of `good`, and one row checks that the id of the
    // flagless envelope is refused for it.
    OrvelSecretEnvelope unshredded = with([](auto& e) { e.shredded = false; });
    // With the flag explicitly false, the empty recipient list alone has to lead to
    // cryptoShredded.
    OrvelSecretEnvelope noRecipients = with([](auto& e) {
        e.shredded = false;
        e.recipients.clear();
    });
    // A stanza for the caller whose tag does not authenticate its data key.
    const OrvelRecipientStanza badStanza = [&] {
        // The wrapped key is laid out as nonce, tag and ciphertext. The nonce takes bytes 0 to 11,
        // so index 12 is the first tag byte. The stanza serves two rows: in front of the good one
        // it makes the open fail, behind it it is ignored, so just the first stanza with the
        // caller's id counts.
        Bytes wrapped = platform::encoding::base64Decode(good.recipients[0].wrappedDek);
        wrapped[12] ^= 1;
        return stanzaWithWrappedDek(wrapped);
    }();
    // The newline inside the base64 makes the marker undecodable. The envelope is sealed under the
    // digest of the whole text, so it would open if a bad marker were treated as plain text; the
    // expected OrvelFileBytesError rules that out.
    const std::string badMarker = "__ORVEL_BINARY_V1__:A\nA=";
    const std::string goodMarker = "__ORVEL_BINARY_V1__:AAEC";

    struct Case {
        std::string name;
        // The call is stored, not made, because it has to run inside the loop after the mode flag
        // is set. The lambdas refer to the locals of this test and cannot outlive it.
        std::function<OrvelDecryptedObject()> call;
        std::string expected;
    };
    // Neighbouring rows mark limits. A wrapped key of 27 bytes is refused for its form, while 28
    // bytes, a 12-byte nonce and 16-byte tag with no key behind them, reach the unwrap and fail
    // there. Body fields that are not base64 are malformed, whereas decodable ones of the wrong
    // length surface as a CryptoError. Flipping the lowest bit of the first key id digit turns 0
    // into 1, which is enough to match no stanza.
    const std::vector<Case> cases = {
        {"plain text", [&] { return open(good, helloId, good.ciphertextId()); }, "opened hello"},
        {"shredded with a stanza and a wrong ct id", [&] { return open(shredded, helloId, "wrong"); },
         outcomeOf(E::cryptoShredded())},
        {"not shredded, no recipients", [&] { return open(noRecipients, helloId); }, outcomeOf(E::cryptoShredded())},
        {"shredded false lets through", [&] { return open(unshredded, helloId, unshredded.ciphertextId()); },
         "opened hello"},
        {"ct id of the envelope without the flag", [&] { return open(unshredded, helloId, good.ciphertextId()); },
         outcomeOf(E::contentIdMismatch(good.ciphertextId(), unshredded.ciphertextId()))},
        {"ct id in upper case",
         [&] {
             // Ids are compared as text, so the same digest in upper case is a mismatch. The cast
             // to unsigned char is needed because std::toupper is undefined for negative char
             // values.
             std::string upper = good.ciphertextId();
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return open(good, helloId, upper);
         },
         [&] {
             std::string upper = good.ciphertextId();
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return outcomeOf(E::contentIdMismatch(upper, good.ciphertextId()));
         }()},
        {"no stanza for the caller",
         [&] {
             // Uses a private key whose id appears in no stanza. The error names the id derived
             // from the caller's key, not one taken from the envelope.
             return OrvelEnvelopeDecryptor::decrypt(good, std::nullopt, helloId, scope,
                                                    fixtures::ephemeralPrivateRaw());
         },
         outcomeOf(E::notRecipient(OrvelEnvelopeDecryptor::recipientKeyId(fixtures::ephemeralPrivateRaw())))},
        {"stanza for another key id",
         [&] { return open(with([](auto& e) { e.recipients[0].recipientKeyId[0] ^= 1; }), helloId); },
         outcomeOf(E::notRecipient(aliceId))},
        {"first of two stanzas only",
         [&] { return open(with([&](auto& e) { e.recipients.insert(e.recipients.begin(), badStanza); }), helloId); },
         outcomeOf(E::decryptFailed("DEK unwrap failed"))},
        {"a later broken stanza is never tried",
         [&] { return open(with([&](auto& e) { e.recipients.push_back(badStanza); }), helloId); }, "opened hello"},
        {"ephemeral key not base64",
         [&] { return open(with([](auto& e) { e.recipients[0].ephemeralPubDer += "\n"; }), helloId); },
         outcomeOf(E::malformed("X25519 public DER is not base64"))},
        {"ephemeral key of Ed25519",
         [&] { return open(with([](auto& e) { e.recipients[0].ephemeralPubDer = fixtures::signerSpki(); }), helloId); },
         outcomeOf(E::malformed("X25519 public DER has unexpected SPKI prefix"))},
        {"27-byte wrapped key",
         [&] { return open(with([](auto& e) { e.recipients[0] = stanzaWithWrappedDek(Bytes(27, 7)); }), helloId); },
         outcomeOf(E::malformed("wrappedDek is not base64 nonce|tag|ct"))},
        {"wrapped key not base64",
         [&] { return open(with([](auto& e) { e.recipients[0].wrappedDek += "="; }), helloId); },
         outcomeOf(E::malformed("wrappedDek is not base64 nonce|tag|ct"))},
        {"28-byte wrapped key with a bad tag",
         [&] { return open(with([](auto& e) { e.recipients[0] = stanzaWithWrappedDek(Bytes(28, 7)); }), helloId); },
         outcomeOf(E::decryptFailed("DEK unwrap failed"))},
        {"body nonce not base64", [&] { return open(with([](auto& e) { e.nonce = "*"; }), helloId); },
         outcomeOf(E::malformed("envelope body fields are not base64"))},
        {"body tag not base64", [&] { return open(with([](auto& e) { e.tag = "AAA"; }), helloId); },
         outcomeOf(E::malformed("envelope body fields are not base64"))},
        {"body ciphertext not base64",
         [&] { return open(with([](auto& e) { e.ciphertext = " " + e.ciphertext; }), helloId); },
         outcomeOf(E::malformed("envelope body fields are not base64"))},
        {"8-byte body nonce",
         [&] { return open(with([](auto& e) { e.nonce = base64Encode(Bytes(8, 0x22)); }), helloId); },
         "CryptoError invalid-nonce"},
        {"15-byte body tag", [&] { return open(with([](auto& e) { e.tag = base64Encode(Bytes(15, 0)); }), helloId); },
         "CryptoError authentication-failed"},
        {"other scope", [&] { return open(good, helloId, std::nullopt, "scope-2"); },
         outcomeOf(E::decryptFailed("body open failed"))},
        {"other logical id", [&] { return open(good, digestOf("other")); },
         outcomeOf(E::decryptFailed("body open failed"))},
        {"changed ciphertext",
         [&] { return open(with([](auto& e) { e.ciphertext = base64Encode(Bytes(5, 0)); }), helloId); },
         outcomeOf(E::decryptFailed("body open failed"))},
        {"data key of a length the cipher refuses",
         [&] {
             // The stanza is wrapped correctly, so the ten-byte key comes out of the unwrap
             // without complaint. The failure is reported at the body step as decryptFailed, not
             // as a raw cipher error.
             const Bytes shortKey(10, 0x11);
             return open(fixtures::sealBody(
                             platform::crypto::bytesOf(hello), helloId, scope,
                             {fixtures::wrapDataKey(shortKey, fixtures::recipientPublicRaw(),
                                                    fixtures::ephemeralPrivateRaw(), fixtures::defaultWrapNonce())}),
                         helloId);
         },
         outcomeOf(E::decryptFailed("body open failed"))},
        {"text under another logical id", [&] { return open(sealText(hello, digestOf("other")), digestOf("other")); },
         outcomeOf(E::contentIdMismatch(digestOf("other"), helloId))},
        {"marker text proven by its whole digest",
         [&] { return open(sealText(goodMarker, digestOf(goodMarker)), digestOf(goodMarker)); },
         outcomeOf(E::contentIdMismatch(digestOf(goodMarker), Sha256::hex(Bytes{0, 1, 2})))},
        {"marker with bad base64", [&] { return open(sealText(badMarker), digestOf(badMarker)); },
         "OrvelFileBytesError"},
        {"plaintext not UTF-8",
         [&] {
             // The byte 0xff never occurs in UTF-8. The id is the true digest of these bytes, so
             // the refusal comes from the text check and not from an id mismatch.
             const Bytes bytes{0xff, 0xfe, 0x41};
             const std::string id = Sha256::hex(bytes);
             return open(fixtures::sealForRecipient(bytes, id, scope), id);
         },
         outcomeOf(E::malformed("decrypted object is not UTF-8 object-plane text"))},
        {"private key of 31 bytes",
         [&] { return OrvelEnvelopeDecryptor::decrypt(good, std::nullopt, helloId, scope, Bytes(31, 1)); },
         "CryptoError invalid-key"},
    };
    for (const bool asFileObject : {false, true}) {
        // The stored calls read the flag when they run, so it has to be set before each pass. The
        // name suffix tells the two passes apart in a failure message.
        openAsFileObject = asFileObject;
        for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.call), c.expected) << c.name << (asFileObject ? " (body)" : "");
    }
    // The flag outlives this test, and a later test calling open() would silently take the byte
    // path without this reset. The loop uses EXPECT, which does not return early, so the line is
    // reached after failed rows too.
    openAsFileObject = false;
}

// A file object read from its body leaves the ciphertext in the body, yet
// reads, names and opens exactly as the decoded record does, whatever the
// writer's spacing, member order and escapes.
TEST(OrvelEnvelopeBody, ReadsAndNamesTheEnvelopeAsItsRecordDoes) {
    // Includes a zero byte, a newline and bytes that are not UTF-8, so any step that treats the
    // content as text would change it.
    const Bytes binary{0x00, 0xff, 0x10, 0x0a, 0x80, 0x7f, 0x3f, 0xfe};
    const std::string stored = std::string(OrvelFileBytes::binaryPrefix) + base64Encode(binary);
    const std::string binaryId = Sha256::hex(binary);
    const OrvelSecretEnvelope sealed = sealText(stored, binaryId);
    const std::string compact = sealed.encode().dump();
    std::string escaped = compact;  // every "/" of the base64 written "\/"
    // Each replacement grows the text by one character. A slash at index 5 becomes a backslash at
    // 5 and a slash at 6, so the search goes on at 7; starting at 6 would find the same slash
    // again without end.
    for (std::size_t at = escaped.find('/'); at != std::string::npos; at = escaped.find('/', at + 2)) {
        escaped.replace(at, 1, "\\/");
    }
    // If the envelope held no slash, the escaped text would equal the compact one and the escape
    // handling would go untested.
    ASSERT_NE(escaped, compact);
    const std::string spaced = sealed.encode().dump(2);
    // Puts the real ciphertext last, after an unknown member whose nested object has a
    // "ciphertext" key of its own. A reader that took the first key of that name would return
    // "nested".
    std::string reordered = R"({"tag":")" + sealed.tag + R"(","extra":{"ciphertext":"nested"},"nonce":")" +
                            sealed.nonce + R"(","recipients":)" + sealed.encode()["recipients"].dump() +
                            R"(,"ciphertext":")" + sealed.ciphertext + R"("})";

    for (const std::string& text : {compact, escaped, spaced, reordered, std::string(pinnedEnvelopeJson)}) {
        SCOPED_TRACE(text.substr(0, 60));
        const OrvelSecretEnvelope record = OrvelSecretEnvelope::decodeText(text);
        OrvelEnvelopeBody body(std::vector<std::uint8_t>(text.begin(), text.end()));
        // The record decoded from the same text is the reference. Spacing, member order and
        // escapes vary between the texts, so an id taken over the raw bytes would not agree with
        // it.
        EXPECT_EQ(body.ciphertextId(), record.ciphertextId());
        EXPECT_EQ(body.ciphertext(), record.ciphertext);
        EXPECT_EQ(body.fields().nonce, record.nonce);
        EXPECT_EQ(body.fields().recipients, record.recipients);
        EXPECT_TRUE(body.fields().ciphertext.empty());
    }
    EXPECT_EQ(OrvelEnvelopeBody(std::vector<std::uint8_t>(pinnedEnvelopeJson.begin(), pinnedEnvelopeJson.end()))
                  .ciphertextId(),
              pinnedCtId);

    // Decrypts the escaped text, so the ciphertext must be unescaped before it is decoded. The
    // result is the binary content itself, not the stored marker text.
    OrvelEnvelopeBody body(std::vector<std::uint8_t>(escaped.begin(), escaped.end()));
    EXPECT_EQ(OrvelEnvelopeDecryptor::decryptFileBytes(body, sealed.ciphertextId(), binaryId, scope,
                                                       fixtures::recipientPrivateRaw()),
              binary);

    // What the JSON reader refuses in a record, it refuses here.
    const std::vector<std::string> refused = {
        R"({"ciphertext":"AA==","ciphertext":"AA==","nonce":"","tag":"","recipients":[]})",
        R"({"ciphertext":"AA==","nonce":"","tag":"","recipients":[]} x)",
        R"({"ciphertext":7,"nonce":"","tag":"","recipients":[]})",
        R"({"ciphertext":"AA==","nonce":"","tag":""})",
        R"(["ciphertext","AA=="])",
        "{\"ciphertext\":\"A\x01" "A\",\"nonce\":\"\",\"tag\":\"\",\"recipients\":[]}",
    };
    // The texts have a repeated member, something after the object, a number as ciphertext, no
    // recipients, an array at the top and a raw control character inside a string. The body
    // refuses them in its constructor, before anything is asked of it. The last literal is split
    // after \x01 because a hex escape would swallow the following A as another digit.
    for (const std::string& bad : refused) {
        EXPECT_THROW(OrvelSecretEnvelope::decodeText(bad), platform::json::JsonError) << bad;
        EXPECT_THROW(OrvelEnvelopeBody(std::vector<std::uint8_t>(bad.begin(), bad.end())), platform::json::JsonError)
            << bad;
    }
}

}  // namespace
}  // namespace orvel::sync_model::orvel_envelope_decryptor_tests
