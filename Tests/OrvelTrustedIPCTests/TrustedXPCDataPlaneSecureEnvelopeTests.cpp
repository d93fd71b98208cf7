/*
 * Checks how data plane requests and replies travel: their fields become a JSON envelope, which is
 * stored as a data object in a keyed archive under a class name, and unarchive() takes the same
 * way back. The helpers enter this path at different points, changing stored fields before
 * encoding, editing the JSON, or building the archive by hand, so that a test can break one layer
 * while the others stay valid. Decoding refuses bad shapes, types and sizes by returning no
 * object, but it doesn't validate meaning or digests; validate() is a later step. Encoding reports
 * trouble by throwing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneSecureEnvelope.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedKeyedArchive.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_xpc_data_plane_secure_envelope_tests {
namespace {

using namespace testing;
using platform::json::Json;
using Envelope = TrustedXPCDataPlaneSecureEnvelope;
using Op = TrustedXPCDataPlaneOperation;
using Code = TrustedXPCDataPlaneErrorCode;
using RequestFields = TrustedXPCDataPlaneRequest::Fields;
using ReplyFields = TrustedXPCDataPlaneReply::Fields;

// Builds the text from the byte range, so a zero byte would not cut it short.
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An archive of `className` holding `envelope` as the data object under the archive key.
Bytes archiveHolding(std::string_view className, std::string_view envelope) {
    // The archive itself is well formed whatever `envelope` holds, so a refusal of the result
    // comes from the class name or the envelope and not from a broken archive.
    TrustedKeyedArchiver archiver{std::string(className)};
    archiver.encodeData(Envelope::archiveKey, bytesOf(envelope));
    return archiver.finish();
}

// The envelope of `request` as a JSON value, for editing.
Json envelopeJson(const TrustedXPCDataPlaneRequest& request) {
    // The strict parser also shows that the envelope is valid JSON, since it would throw on
    // anything else.
    return platform::json::parseStrict(textOf(Envelope::envelope(request)));
}
Json envelopeJson(const TrustedXPCDataPlaneReply& reply) {
    return platform::json::parseStrict(textOf(Envelope::envelope(reply)));
}

// Writes the edited JSON back and wraps it under the right class, so an empty result means that
// the edited envelope was refused.
std::optional<TrustedXPCDataPlaneRequest> requestFrom(const Json& envelope) {
    return TrustedXPCDataPlaneRequest::unarchive(
        archiveHolding(TrustedXPCDataPlaneRequest::className, platform::json::writeCanonical(envelope)));
}
std::optional<TrustedXPCDataPlaneReply> replyFrom(const Json& envelope) {
    return TrustedXPCDataPlaneReply::unarchive(
        archiveHolding(TrustedXPCDataPlaneReply::className, platform::json::writeCanonical(envelope)));
}

// What validate() of a request throws, as text ("ok" when it passes).
std::string validationOf(const TrustedXPCDataPlaneRequest& request) {
    // Two unrelated error types can come out of validation. Both become text, so that the refusals
    // of an original and of its decoded copy can be compared with a plain ==.
    try {
        request.validate();
        return "ok";
    } catch (const TrustedXPCDataPlaneFailure& failure) {
        return std::string(wireText(failure.code())) + " " + failure.message();
    } catch (const TrustedXPCError& error) {
        return "invalid-request " + error.field();
    }
}

TrustedXPCDataPlaneRequest withStoredFields(const TrustedXPCDataPlaneRequest& request,
                                            const std::function<void(RequestFields&)>& change) {
    // Works on a copy of the fields and leaves `request` alone. fromStoredFields() accepts values
    // that validate() would refuse, and the digests stay as they were, so the tests can make
    // requests that are deliberately inconsistent.
    RequestFields fields = request.fields();
    change(fields);
    return TrustedXPCDataPlaneRequest::fromStoredFields(std::move(fields));
}

TrustedXPCDataPlaneReply withStoredFields(const TrustedXPCDataPlaneReply& reply,
                                          const std::function<void(ReplyFields&)>& change) {
    ReplyFields fields = reply.fields();
    change(fields);
    return TrustedXPCDataPlaneReply::fromStoredFields(std::move(fields));
}

TrustedXPCDataPlaneReply prepareReply() {
    // Carries a provisional group and no mount group. The optional arguments before and after the
    // payload are positional, so the place of each nullopt decides what is absent.
    const auto request = RequestSpec::forOperation(Op::prepareCartridge).build();
    return TrustedXPCDataPlaneReply(request, true, std::nullopt, "prepared", false, bytesOf("{}"), std::nullopt,
                                    validProvisional());
}

TEST(TrustedXPCDataPlaneSecureEnvelope, ClassNamesAndArchiveKey) {
    // The names are part of the archive format: unarchive() refuses an archive of another class,
    // so renaming one would cut off readers that still use the old name.
    EXPECT_EQ(TrustedXPCDataPlaneRequest::className, "OrvelTrustedXPCDataPlaneRequest");
    EXPECT_EQ(TrustedXPCDataPlaneReply::className, "OrvelTrustedXPCDataPlaneReply");
    // Checked when the test is compiled, so a failure stops the build instead of showing up in a
    // run.
    static_assert(TrustedXPCDataPlaneRequest::supportsSecureCoding);
    static_assert(TrustedXPCDataPlaneReply::supportsSecureCoding);
    const auto request = RequestSpec::forOperation(Op::lookup).build();
    const auto archive = TrustedKeyedUnarchiver::open(request.archive(), TrustedXPCDataPlaneRequest::className);
    ASSERT_TRUE(archive);
    // The key is spelled out here instead of using Envelope::archiveKey, because comparing the
    // constant with itself would not notice a change to it.
    EXPECT_EQ(archive->data("wireEnvelope"), Envelope::envelope(request));
}

TEST(TrustedXPCDataPlaneSecureEnvelope, ARequestWithAFullPayloadRoundTripsFieldForField) {
    auto spec = RequestSpec::forOperation(Op::write);
    // 4096 bytes is the largest payload that decodes; 4097 is refused further down.
    spec.payload = Bytes(4096, 0xff);
    spec.openID = "open-1";
    spec.chunkIndex = 3;
    spec.finalChunk = false;
    const auto request = spec.build();
    const Bytes archive = request.archive();
    // The 4096 bytes make 1366 groups of three, the last one padded, and 1366 * 4 = 5464
    // characters. The bound of 5460 leaves out the last group.
    EXPECT_GT(Envelope::envelope(request).size(), 5460u);  // Base64 of 4096 bytes is 5464 characters
    const auto decoded = TrustedXPCDataPlaneRequest::unarchive(archive);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->fields(), request.fields());
    // Validation passes on the decoded copy too, so the digests came through unchanged together
    // with the fields they cover.
    EXPECT_EQ(validationOf(*decoded), "ok");
}

TEST(TrustedXPCDataPlaneSecureEnvelope, DecodingNeitherRecomputesDigestsNorValidates) {
    const auto request = RequestSpec::forOperation(Op::lookup).build();
    // Each entry breaks something different: a lease changed after the digest was made, a sequence
    // of zero, a hash in capitals and another protocol version. All must survive decoding, so that
    // validate() can name the reason.
    const std::vector<TrustedXPCDataPlaneRequest> refused{
        withStoredFields(request, [](RequestFields& f) { f.leaseID = "lease-2"; }),
        withStoredFields(request, [](RequestFields& f) { f.sequence = 0; }),
        withStoredFields(request, [](RequestFields& f) { f.viewHash = std::string(64, 'F'); }),
        withStoredFields(request, [](RequestFields& f) { f.dataPlaneVersion = 1; }),
    };
    for (const auto& original : refused) {
        const auto decoded = TrustedXPCDataPlaneRequest::unarchive(original.archive());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->fields(), original.fields());
        EXPECT_NE(validationOf(original), "ok");
        // The same refusal text before and after shows that the trip through the archive neither
        // hides the fault nor replaces it with another.
        EXPECT_EQ(validationOf(*decoded), validationOf(original));
    }
}

TEST(TrustedXPCDataPlaneSecureEnvelope, RequestEnvelopeHasSortedMembersUnescapedSlashesAndNoAbsentOptionals) {
    auto spec = RequestSpec::forOperation(Op::lookup);
    // Three bytes of 0xff are 24 one-bits, which split into four groups with the value 63, the '/'
    // of the Base64 alphabet.
    spec.payload = Bytes{0xff, 0xff, 0xff};  // Base64 "////"
    spec.sessionID = "session/1";
    const auto request = spec.build();
    const std::string text = textOf(Envelope::envelope(request));
    EXPECT_NE(text.find("\"payload\":\"////\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"sessionID\":\"session/1\""), std::string::npos);
    // An absent optional has to be left out, not written as null. Searching the whole text works
    // because no value in this request contains the word or a blank.
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
    // The twenty members of a request without optional fields, in byte order. That is why
    // "requestDigest" stands before "requestID": 'D' sorts before 'I'.
    const std::vector<std::string> order{
        "accountID",    "capabilitySet", "checkoutID",   "chunkIndex",   "dataPlaneVersion",       "finalChunk",
        "generationID", "leaseID",       "mountID",      "mountIncarnationID", "namespaceID",      "operation",
        "payload",      "peerSessionBindingHash",        "replayDigest", "requestDigest",          "requestID",
        "sequence",     "sessionID",     "viewHash"};
    // Starts at the opening brace. The first key is found at position 1, so the strict comparison
    // below holds for it as well.
    std::size_t at = 0;
    for (const auto& key : order) {
        // The quotes and the colon make sure that a member name is matched, and not a value or
        // part of a longer name.
        const std::size_t found = text.find("\"" + key + "\":");
        ASSERT_NE(found, std::string::npos) << key;
        EXPECT_GT(found, at) << key;
        at = found;
    }
    // All listed keys were found, so an equal count means that there are no others.
    EXPECT_EQ(envelopeJson(request).size(), order.size());
    // These 40 characters end right after the second member name and show that there is no white
    // space around the colon or the comma.
    EXPECT_EQ(text.substr(0, 40), "{\"accountID\":\"account-1\",\"capabilitySet\"");
}

TEST(TrustedXPCDataPlaneSecureEnvelope, AbsentOptionalsStayAbsentAndPresentEmptyOnesStayPresent) {
    const auto bare = RequestSpec::forOperation(Op::read).build();
    const auto decodedBare = TrustedXPCDataPlaneRequest::unarchive(bare.archive());
    ASSERT_TRUE(decodedBare);
    EXPECT_FALSE(decodedBare->fields().openID);
    EXPECT_FALSE(decodedBare->fields().provisionalID);
    EXPECT_FALSE(decodedBare->fields().mutationID);

    // Present but empty is a state of its own. Code that skipped empty texts when writing would
    // turn these fields into absent ones and fail here.
    const auto empties = withStoredFields(bare, [](RequestFields& f) {
        f.openID = "";
        f.provisionalCapability = "";
    });
    const auto decodedEmpties = TrustedXPCDataPlaneRequest::unarchive(empties.archive());
    ASSERT_TRUE(decodedEmpties);
    EXPECT_EQ(decodedEmpties->fields().openID, std::optional<std::string>(""));
    // The comparison of all fields includes provisionalCapability, which was set to empty text as
    // well.
    EXPECT_EQ(decodedEmpties->fields(), empties.fields());

    // A commit carries every provisional field; they come back as they were.
    const auto commit = RequestSpec::forOperation(Op::commitCartridge).build();
    const auto decodedCommit = TrustedXPCDataPlaneRequest::unarchive(commit.archive());
    ASSERT_TRUE(decodedCommit);
    EXPECT_EQ(decodedCommit->fields(), commit.fields());
    EXPECT_EQ(validationOf(*decodedCommit), "ok");
}

TEST(TrustedXPCDataPlaneSecureEnvelope, RepliesRoundTripWithEitherAccessGroupOrNone) {
    const auto lookup = RequestSpec::forOperation(Op::lookup).build();
    const auto commit = RequestSpec::forOperation(Op::commitCartridge).build();
    // Takes the mount from the commit's own provisional fields, so the reply speaks of the mount
    // which that request named. The dereferences rely on a commit carrying these optionals.
    const TrustedXPCMountAccess mount{*commit.fields().provisionalMountID,
                                      *commit.fields().provisionalMountIncarnationID, hashOf('7'), bindingHash()};
    // Each reply is paired with the request it answers, because validate() needs that request. The
    // pointers refer to the two locals above, which outlive the vector.
    const std::vector<std::pair<TrustedXPCDataPlaneReply, const TrustedXPCDataPlaneRequest*>> replies{
        {TrustedXPCDataPlaneReply(lookup, TrustedXPCDataPlaneFailure(Code::staleLease)), &lookup},
        {TrustedXPCDataPlaneReply(lookup, true, std::nullopt, "found/it", true, Bytes(4096, 7), std::nullopt,
                                  std::nullopt),
         &lookup},
        {TrustedXPCDataPlaneReply(commit, true, std::nullopt, "", false, {}, mount, std::nullopt), &commit},
    };
    for (const auto& [reply, request] : replies) {
        const auto decoded = TrustedXPCDataPlaneReply::unarchive(reply.archive());
        ASSERT_TRUE(decoded) << reply.code();
        EXPECT_EQ(decoded->fields(), reply.fields());
        // Decoding doesn't do this by itself, so the test asks for it: a decoded reply must still
        // be accepted for its request.
        EXPECT_NO_THROW(decoded->validate(*request));
    }
    const auto prepared = prepareReply();
    const auto decoded = TrustedXPCDataPlaneReply::unarchive(prepared.archive());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->fields(), prepared.fields());
    // The six provisional members are gathered into one object again, which must equal the one
    // that was put in.
    EXPECT_EQ(decoded->provisionalAccess(), validProvisional());
    // The expiry is always written, also without a provisional group.
    EXPECT_EQ(envelopeJson(std::get<0>(replies[0])).at("provisionalExpiresAtMilliseconds"), 0);
    // An absent mount group leaves its members out of the envelope altogether.
    EXPECT_FALSE(envelopeJson(std::get<0>(replies[0])).contains("mountID"));
}

TEST(TrustedXPCDataPlaneSecureEnvelope, FieldsBeyondTheirBoundsDecodeToNoObject) {
    const auto request = RequestSpec::forOperation(Op::lookup).build();
    // One byte beyond the limit; `fullText` below is exactly at it. Both consist of one-byte
    // characters, so bytes and characters are the same number here.
    const std::string longText(256, 'r');
    const std::string fullText(255, 'r');
    using Set = std::function<void(RequestFields&, const std::string&)>;
    // One setter for each text field. The same setter writes the text at the limit and the one
    // beyond it, so the two requests differ by a single byte in that field.
    const std::vector<std::pair<const char*, Set>> requestTexts{
        {"capabilitySet", [](RequestFields& f, const std::string& t) { f.capabilitySet = t; }},
        {"operation", [](RequestFields& f, const std::string& t) { f.operation = t; }},
        {"sessionID", [](RequestFields& f, const std::string& t) { f.sessionID = t; }},
        {"peerSessionBindingHash", [](RequestFields& f, const std::string& t) { f.peerSessionBindingHash = t; }},
        {"requestID", [](RequestFields& f, const std::string& t) { f.requestID = t; }},
        {"accountID", [](RequestFields& f, const std::string& t) { f.accountID = t; }},
        {"checkoutID", [](RequestFields& f, const std::string& t) { f.checkoutID = t; }},
        {"namespaceID", [](RequestFields& f, const std::string& t) { f.namespaceID = t; }},
        {"mountID", [](RequestFields& f, const std::string& t) { f.mountID = t; }},
        {"mountIncarnationID", [](RequestFields& f, const std::string& t) { f.mountIncarnationID = t; }},
        {"leaseID", [](RequestFields& f, const std::string& t) { f.leaseID = t; }},
        {"viewHash", [](RequestFields& f, const std::string& t) { f.viewHash = t; }},
        {"generationID", [](RequestFields& f, const std::string& t) { f.generationID = t; }},
        {"provisionalID", [](RequestFields& f, const std::string& t) { f.provisionalID = t; }},
        {"provisionalMountID", [](RequestFields& f, const std::string& t) { f.provisionalMountID = t; }},
        {"provisionalMountIncarnationID",
         [](RequestFields& f, const std::string& t) { f.provisionalMountIncarnationID = t; }},
        {"provisionalCapability", [](RequestFields& f, const std::string& t) { f.provisionalCapability = t; }},
        {"openID", [](RequestFields& f, const std::string& t) { f.openID = t; }},
        {"mutationID", [](RequestFields& f, const std::string& t) { f.mutationID = t; }},
        {"replayDigest", [](RequestFields& f, const std::string& t) { f.replayDigest = t; }},
        {"requestDigest", [](RequestFields& f, const std::string& t) { f.requestDigest = t; }},
    };
    // The count guards against a lost row: fifteen required texts and six optional ones. The other
    // five of the twenty required members are numbers, a flag and the payload.
    EXPECT_EQ(requestTexts.size(), 21u);
    for (const auto& [name, set] : requestTexts) {
        const auto atLimit = withStoredFields(request, [&](RequestFields& f) { set(f, fullText); });
        // A run of 'r' is no valid hash or operation, yet it decodes, because only the length
        // counts at this stage.
        EXPECT_TRUE(TrustedXPCDataPlaneRequest::unarchive(atLimit.archive())) << name;
        const auto beyond = withStoredFields(request, [&](RequestFields& f) { set(f, longText); });
        EXPECT_FALSE(TrustedXPCDataPlaneRequest::unarchive(beyond.archive())) << name;
    }
    // 255 bytes of two-byte characters is over the limit although only 128 characters long.
    const auto multibyte = withStoredFields(request, [](RequestFields& f) {
        f.leaseID.clear();
        for (int i = 0; i < 128; ++i) f.leaseID += "\xc3\xa9";
    });
    EXPECT_FALSE(TrustedXPCDataPlaneRequest::unarchive(multibyte.archive()));
    // One byte more than the full payload that round-trips above.
    const auto bigPayload = withStoredFields(request, [](RequestFields& f) { f.payload = Bytes(4097, 1); });
    EXPECT_FALSE(TrustedXPCDataPlaneRequest::unarchive(bigPayload.archive()));

    // A prepare reply has no mount group, so the setters for those members also turn an absent
    // optional into a present one.
    const auto reply = prepareReply();
    using SetReply = std::function<void(ReplyFields&, const std::string&)>;
    const std::vector<std::pair<const char*, SetReply>> replyTexts{
        {"capabilitySet", [](ReplyFields& f, const std::string& t) { f.capabilitySet = t; }},
        {"operation", [](ReplyFields& f, const std::string& t) { f.operation = t; }},
        {"requestID", [](ReplyFields& f, const std::string& t) { f.requestID = t; }},
        {"requestDigest", [](ReplyFields& f, const std::string& t) { f.requestDigest = t; }},
        {"code", [](ReplyFields& f, const std::string& t) { f.code = t; }},
        {"mountID", [](ReplyFields& f, const std::string& t) { f.mountID = t; }},
        {"mountIncarnationID", [](ReplyFields& f, const std::string& t) { f.mountIncarnationID = t; }},
        {"rebindCapability", [](ReplyFields& f, const std::string& t) { f.rebindCapability = t; }},
        {"activePeerSessionBindingHash",
         [](ReplyFields& f, const std::string& t) { f.activePeerSessionBindingHash = t; }},
        {"provisionalID", [](ReplyFields& f, const std::string& t) { f.provisionalID = t; }},
        {"provisionalMountID", [](ReplyFields& f, const std::string& t) { f.provisionalMountID = t; }},
        {"provisionalMountIncarnationID",
         [](ReplyFields& f, const std::string& t) { f.provisionalMountIncarnationID = t; }},
        {"provisionalCommitCapability",
         [](ReplyFields& f, const std::string& t) { f.provisionalCommitCapability = t; }},
        {"provisionalAbortCapability",
         [](ReplyFields& f, const std::string& t) { f.provisionalAbortCapability = t; }},
        {"provisionalPeerSessionBindingHash",
         [](ReplyFields& f, const std::string& t) { f.provisionalPeerSessionBindingHash = t; }},
    };
    // Five required texts, four of the mount group and six of the provisional group. The message
    // is missing from the table because it has a larger limit of its own, tested below.
    EXPECT_EQ(replyTexts.size(), 15u);
    for (const auto& [name, set] : replyTexts) {
        const auto atLimit = withStoredFields(reply, [&](ReplyFields& f) { set(f, fullText); });
        EXPECT_TRUE(TrustedXPCDataPlaneReply::unarchive(atLimit.archive())) << name;
        const auto beyond = withStoredFields(reply, [&](ReplyFields& f) { set(f, longText); });
        EXPECT_FALSE(TrustedXPCDataPlaneReply::unarchive(beyond.archive())) << name;
    }
    // The message may have up to 1024 bytes, about four times as much as the other texts.
    const auto message1024 = withStoredFields(reply, [](ReplyFields& f) { f.message = std::string(1024, 'm'); });
    EXPECT_TRUE(TrustedXPCDataPlaneReply::unarchive(message1024.archive()));
    const auto message1025 = withStoredFields(reply, [](ReplyFields& f) { f.message = std::string(1025, 'm'); });
    EXPECT_FALSE(TrustedXPCDataPlaneReply::unarchive(message1025.archive()));
    const auto replyPayload = withStoredFields(reply, [](ReplyFields& f) { f.payload = Bytes(4097, 1); });
    EXPECT_FALSE(TrustedXPCDataPlaneReply::unarchive(replyPayload.archive()));
}

TEST(TrustedXPCDataPlaneSecureEnvelope, AnEnvelopeOver12288BytesIsRefusedBeforeItIsRead) {
    const auto request = RequestSpec::forOperation(Op::lookup).build();
    const std::string json = textOf(Envelope::envelope(request));
    // Has to hold before the subtraction below: the sizes are unsigned, and a longer envelope
    // would wrap round to a huge padding length.
    ASSERT_LT(json.size(), 12288u);
    // Trailing white space keeps the JSON valid; only its length differs.
    const std::string exactly = json + std::string(12288 - json.size(), ' ');
    const auto atLimit =
        TrustedXPCDataPlaneRequest::unarchive(archiveHolding(TrustedXPCDataPlaneRequest::className, exactly));
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->fields(), request.fields());
    // One blank more makes 12289 bytes. The JSON is still valid and its fields are unchanged, so
    // the size alone leads to the refusal.
    EXPECT_FALSE(
        TrustedXPCDataPlaneRequest::unarchive(archiveHolding(TrustedXPCDataPlaneRequest::className, exactly + " ")));
    const auto reply = prepareReply();
    const std::string replyJson = textOf(Envelope::envelope(reply));
    // Pads to 12289 bytes in one step, which shows that replies have the same limit as requests.
    EXPECT_FALSE(TrustedXPCDataPlaneReply::unarchive(archiveHolding(
        TrustedXPCDataPlaneReply::className, replyJson + std::string(12289 - replyJson.size(), ' '))));
}

TEST(TrustedXPCDataPlaneSecureEnvelope, MissingNullAndMistypedMembers) {
    const auto request = RequestSpec::forOperation(Op::lookup).build();
    const Json good = envelopeJson(request);
    // The unedited envelope must decode first, otherwise the refusals below would prove nothing.
    ASSERT_TRUE(requestFrom(good));
    // A lookup has no optional members, so each key found here is a required one. The loop edits
    // copies, which keeps `good` intact while it is being walked.
    for (const auto& [key, value] : good.items()) {
        Json without = good;
        without.erase(key);
        EXPECT_FALSE(requestFrom(without)) << "without " << key;
        Json nulled = good;
        nulled[key] = nullptr;
        EXPECT_FALSE(requestFrom(nulled)) << key << " null";
    }
    // Optional members: missing or null read as absent.
    auto withOpen = RequestSpec::forOperation(Op::read);
    withOpen.openID = "open-1";
    Json open = envelopeJson(withOpen.build());
    open["openID"] = nullptr;
    const auto nulledOpen = requestFrom(open);
    ASSERT_TRUE(nulledOpen);
    EXPECT_FALSE(nulledOpen->fields().openID);
    open.erase("openID");
    ASSERT_TRUE(requestFrom(open));
    EXPECT_FALSE(requestFrom(open)->fields().openID);

    struct Row {
        const char* key;
        Json value;
        bool decodes;
    };
    // Values are not converted between types: 1 is no flag, true is no number and "1" is no
    // sequence. A whole number written as 2.0 is accepted, and 18446744073709551615 is beyond the
    // signed range of the index. An optional member of the wrong type, such as openID 5, is
    // refused and not read as absent. Unknown members are ignored.
    const std::vector<Row> rows{
        {"finalChunk", 1, false},
        {"finalChunk", "true", false},
        {"sequence", "1", false},
        {"sequence", 1.5, false},
        {"sequence", 2.0, true},
        {"chunkIndex", 18446744073709551615u, false},
        {"dataPlaneVersion", true, false},
        {"payload", "e30", false},    // length not a multiple of four
        {"payload", "e3!=", false},   // outside the alphabet
        {"payload", 7, false},
        {"payload", "", true},
        {"openID", 5, false},
        {"requestID", Json::array({"request-1"}), false},
        {"somethingElse", Json::object(), true},
    };
    for (const auto& row : rows) {
        Json changed = good;
        // Adds the member when the lookup has none of that name, as with openID and somethingElse.
        changed[row.key] = row.value;
        EXPECT_EQ(requestFrom(changed).has_value(), row.decodes) << row.key << " = " << row.value.dump();
    }

    const Json goodReply = envelopeJson(prepareReply());
    ASSERT_TRUE(replyFrom(goodReply));
    const std::vector<std::string> requiredReplyKeys{
        "dataPlaneVersion", "capabilitySet", "operation", "requestID", "requestDigest", "ok",
        "code",             "message",       "replayed",  "payload",   "provisionalExpiresAtMilliseconds"};
    // Also catches a name in the list that the envelope lacks: erasing it would change nothing,
    // and the reply would still decode.
    for (const auto& key : requiredReplyKeys) {
        Json without = goodReply;
        without.erase(key);
        EXPECT_FALSE(replyFrom(without)) << "without " << key;
    }
    for (const auto& [key, value] : goodReply.items()) {
        Json without = goodReply;
        without.erase(key);
        // Walks the members actually present, so a required one that the list forgot would fail
        // here. Taking a single member out of the provisional group still decodes: a partly filled
        // group is not refused at this stage.
        const bool required =
            std::find(requiredReplyKeys.begin(), requiredReplyKeys.end(), key) != requiredReplyKeys.end();
        EXPECT_EQ(replyFrom(without).has_value(), !required) << "without " << key;
    }
    Json okAsText = goodReply;
    // The flag has to be a JSON boolean; the text "true" is not converted.
    okAsText["ok"] = "true";
    EXPECT_FALSE(replyFrom(okAsText));
}

TEST(TrustedXPCDataPlaneSecureEnvelope, ArchivesOfAnotherShapeDecodeToNoObject) {
    const auto request = RequestSpec::forOperation(Op::lookup).build();
    const Bytes archive = request.archive();
    EXPECT_FALSE(TrustedXPCDataPlaneReply::unarchive(archive)) << "another class";
    Bytes truncated = archive;
    // Dropping just the last byte keeps almost all of the archive readable, and it must still be
    // refused as a whole.
    truncated.pop_back();
    EXPECT_FALSE(TrustedXPCDataPlaneRequest::unarchive(truncated));
    EXPECT_FALSE(TrustedXPCDataPlaneRequest::unarchive(bytesOf("not an archive")));
    TrustedKeyedArchiver asText{std::string(TrustedXPCDataPlaneRequest::className)};
    // Class, key and content are all right and only the kind of object differs, so the reader must
    // not accept text in place of data.
    asText.encodeString(Envelope::archiveKey, textOf(Envelope::envelope(request)));
    EXPECT_FALSE(TrustedXPCDataPlaneRequest::unarchive(asText.finish())) << "a string object, not data";
    TrustedKeyedArchiver otherKey{std::string(TrustedXPCDataPlaneRequest::className)};
    // The reverse case: a proper data object, stored under a key that the reader doesn't look for.
    otherKey.encodeData("envelope", Envelope::envelope(request));
    EXPECT_FALSE(TrustedXPCDataPlaneRequest::unarchive(otherKey.finish()));
    // An empty text, a root that is no object, an object without the required members, a repeated
    // member and a byte that can't occur in UTF-8. Each must end in an empty result; an exception
    // from the JSON layer would leave unarchive() and fail the test.
    for (const char* text : {"", "[]", "{}", "{\"a\":1,\"a\":2}", "{\"accountID\":\"\xff\"}"}) {
        EXPECT_FALSE(
            TrustedXPCDataPlaneRequest::unarchive(archiveHolding(TrustedXPCDataPlaneRequest::className, text)))
            << text;
    }
}

TEST(TrustedXPCDataPlaneSecureEnvelope, EncodingRefusesAnEnvelopeOver12288Bytes) {
    const auto request = RequestSpec::forOperation(Op::lookup).build();
    // Size of the unpadded envelope, from which the helper below works out how much to add.
    const std::size_t base = Envelope::envelope(request).size();
    const auto sized = [&](std::size_t bytes) {
        // An 'x' needs no escaping, so each one lengthens the envelope by exactly one byte.
        // `bytes` must not be below `base`, as the difference is unsigned.
        return withStoredFields(request, [&](RequestFields& f) { f.requestID += std::string(bytes - base, 'x'); });
    };
    EXPECT_EQ(Envelope::envelope(sized(12288)).size(), 12288u);
    // The padded request identifier is far longer than the 255 bytes that decoding allows, yet
    // archive() accepts it: the writer checks the total size and leaves the limits of single
    // fields to the reader.
    EXPECT_NO_THROW((void)sized(12288).archive());
    // One byte over the limit makes archive() throw. The sending side thus learns of the problem
    // at once, while a reader would merely get no object.
    const auto failure = dataPlaneFailureOf([&] { (void)sized(12289).archive(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, TrustedXPCDataPlaneFailure(Code::invalidArgument, "serialized-envelope"));

    const auto reply = prepareReply();
    // The message alone fills the 12288 bytes, so with the remaining members the envelope is
    // certain to be too large.
    const auto hugeReply = withStoredFields(reply, [](ReplyFields& f) { f.message = std::string(12288, 'm'); });
    EXPECT_EQ(dataPlaneFailureOf([&] { (void)hugeReply.archive(); }),
              TrustedXPCDataPlaneFailure(Code::invalidArgument, "serialized-envelope"));
}

TEST(TrustedXPCDataPlaneSecureEnvelope, TextThatIsNotUtf8CannotBeWritten) {
    // The byte 0xff can't occur in UTF-8. Storing it in the fields raises no error; the fault
    // shows when the JSON is written.
    const auto request = withStoredFields(RequestSpec::forOperation(Op::lookup).build(),
                                          [](RequestFields& f) { f.requestID = "bad\xff"; });
    // The JSON layer's own error comes out here, not a data plane failure, so callers of archive()
    // have two kinds of exception to expect.
    EXPECT_THROW((void)request.archive(), platform::json::JsonError);
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_xpc_data_plane_secure_envelope_tests
