/*
 * Checks the canonical binary form of the XPC payloads from the bottom up: first the decoder's and
 * encoder's primitive fields, then control messages, then data-plane requests and replies. The
 * usual path is to build a value, encode it, decode it and compare, then damage one spot in the
 * bytes and require a particular refusal. Damaged payloads are made from ones the codec accepts,
 * so that the refusal can be traced to the single change. Some tests write fields by hand with the
 * encoder to reach the decoder with content that the codec's own encode would refuse. Those
 * hand-written sequences and the byte offsets used here depend on the exact field order of the
 * wire form.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCDecoder.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_canonical_xpc_payload_tests {
namespace {

using namespace testing;
using Case = TrustedBoundedXPCFrameError::Case;
using Op = TrustedXPCDataPlaneOperation;
using Codec = TrustedCanonicalXPCPayloadCodec;

// Builds one variable-length field as the decoder expects it: a four-byte big-endian length, then
// that many copies of the fill byte. For length 33 the prefix is 00 00 00 21 and the whole field
// takes 37 bytes.
Bytes lengthPrefixed(std::size_t length, std::uint8_t fill = 'a') {
    Bytes out{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), length, fill);
    return out;
}

TEST(TrustedCanonicalXPCDecoder, PrimitiveRefusals) {
    // Runs one read on a fresh decoder and reports whether it failed with nonCanonicalPayload. A
    // read that succeeds, or fails with another case, gives false. finish() is not called, so
    // bytes left after the read play no part in the result.
    const auto refuses = [](const Bytes& bytes, const std::function<void(TrustedCanonicalXPCDecoder&)>& read) {
        return frameErrorOf([&] {
                   TrustedCanonicalXPCDecoder decoder(bytes);
                   read(decoder);
               }) == Case::nonCanonicalPayload;
    };
    // An integer takes eight bytes; seven are one short and must not be padded out.
    EXPECT_TRUE(refuses(Bytes(7, 0), [](auto& d) { d.uint64(); }));
    // Three bytes cannot even hold the four-byte length, so the read has to fail before a length
    // is known.
    EXPECT_TRUE(refuses(Bytes{0, 0, 0}, [](auto& d) { d.bytes(10); }));
    // The prefix promises five bytes but only one follows, although five is within the maximum of
    // ten.
    EXPECT_TRUE(refuses(Bytes{0, 0, 0, 5, 'a'}, [](auto& d) { d.bytes(10); }));
    // The maximum is inclusive: a field of 32 bytes passes a limit of 32 and one of 33 does not.
    EXPECT_FALSE(refuses(lengthPrefixed(32), [](auto& d) { d.string(32); }));
    EXPECT_TRUE(refuses(lengthPrefixed(33), [](auto& d) { d.string(32); }));
    // A length over the maximum is refused whatever follows, before any copy.
    EXPECT_TRUE(refuses(Bytes{0xff, 0xff, 0xff, 0xff}, [](auto& d) { d.bytes(4096); }));
    // The limit counts bytes, not characters. Eleven characters of three bytes each make 33 bytes,
    // one over the limit of 32, though the text has far fewer than 32 characters.
    Bytes elevenCharacters{0, 0, 0, 33};
    for (int i = 0; i < 11; ++i) elevenCharacters.insert(elevenCharacters.end(), {0xe6, 0x97, 0xa5});
    EXPECT_TRUE(refuses(elevenCharacters, [](auto& d) { d.string(32); }));
    // Four texts with correct lengths and bad content: a NUL, a two-byte sequence cut after its
    // lead byte, a UTF-16 surrogate, and an overlong form of the slash. The limit of ten is not
    // reached, so only the content can cause the refusal.
    for (const Bytes& bad : {Bytes{0, 0, 0, 1, 0x00}, Bytes{0, 0, 0, 1, 0xc3}, Bytes{0, 0, 0, 3, 0xed, 0xa0, 0x80},
                             Bytes{0, 0, 0, 2, 0xc0, 0xaf}}) {
        EXPECT_TRUE(refuses(bad, [](auto& d) { d.string(10); }));
    }
    // A flag byte other than 0 or 1 would give one value several encodings. The presence byte in
    // front of an optional string follows the same rule.
    for (std::uint8_t flag : {0x02, 0xff}) {
        EXPECT_TRUE(refuses(Bytes{flag}, [](auto& d) { d.flag(); }));
        EXPECT_TRUE(refuses(Bytes{flag}, [](auto& d) { d.optionalString(4); }));
    }
    // The same eight bytes are refused by uint63, whose range excludes the top bit, and accepted
    // by int64, which reads them as two's complement and so yields the smallest 64-bit value.
    const Bytes topBit{0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(refuses(topBit, [](auto& d) { d.uint63(); }));
    TrustedCanonicalXPCDecoder signedRead(topBit);
    EXPECT_EQ(signedRead.int64(), std::numeric_limits<std::int64_t>::min());
}

// The view readers refuse what the copying readers refuse and otherwise
// return the same bytes, in place, leaving the decoder at the same offset.
TEST(TrustedCanonicalXPCDecoder, ViewsReadLikeCopies) {
    // One input for both kinds of reader. The limit is passed to the copying and to the viewing
    // read alike, so any difference comes from the reader.
    struct Row {
        const char* name;
        Bytes bytes;
        std::size_t maximum;
    };
    // Two fields back to back, 7 bytes and 6 bytes, so that a read of the first one has to stop in
    // the middle of the input.
    Bytes twoFields = lengthPrefixed(3, 'x');
    const Bytes second = lengthPrefixed(2, 'y');
    twoFields.insert(twoFields.end(), second.begin(), second.end());
    const std::vector<Row> rows{
        {"empty field", lengthPrefixed(0), 4},
        {"at the maximum", lengthPrefixed(32), 32},
        {"over the maximum", lengthPrefixed(33), 32},
        {"length beyond the bytes", Bytes{0, 0, 0, 5, 'a'}, 10},
        {"prefix cut short", Bytes{0, 0, 0}, 10},
        {"NUL", Bytes{0, 0, 0, 1, 0x00}, 10},
        {"cut UTF-8", Bytes{0, 0, 0, 1, 0xc3}, 10},
        {"surrogate", Bytes{0, 0, 0, 3, 0xed, 0xa0, 0x80}, 10},
        {"two-byte character", Bytes{0, 0, 0, 2, 0xc3, 0xa9}, 10},
        {"two fields", twoFields, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each decoder keeps its own offset, so the two readers need separate decoders over the
        // same bytes. A single shared one would give the second reader the field after the first.
        TrustedCanonicalXPCDecoder copying(row.bytes), viewing(row.bytes);
        std::optional<std::string> text;
        std::optional<std::string_view> view;
        // The assignment happens only if the read returns, so an empty optional afterwards marks a
        // refused row. For such rows the two readers must agree on the error as well.
        const auto copyError = frameErrorOf([&] { text = copying.string(row.maximum); });
        EXPECT_EQ(frameErrorOf([&] { view = viewing.stringView(row.maximum); }), copyError);
        ASSERT_EQ(view.has_value(), text.has_value());
        if (view) {
            EXPECT_EQ(*view, *text);
            // The view has to point into the input itself, directly behind the four-byte prefix.
            // An empty view is left out because there is no byte whose address could matter.
            if (!view->empty()) {
                EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(view->data()), row.bytes.data() + 4);
            }
            // Compares where the two reads stopped. Rows with a single field end at the end of the
            // input; the row with two fields must leave both decoders short of it.
            EXPECT_EQ(viewing.atEnd(), copying.atEnd());
        }

        // Byte fields get new decoders because the text reads have already moved or failed the
        // earlier ones. Rows such as the NUL and the cut UTF-8 are refused as text but are plain
        // content as bytes, so the outcome may differ from the text half while both byte readers
        // still agree.
        TrustedCanonicalXPCDecoder copyingBytes(row.bytes), viewingBytes(row.bytes);
        std::optional<Bytes> bytes;
        std::optional<ByteView> bytesView;
        const auto bytesError = frameErrorOf([&] { bytes = copyingBytes.bytes(row.maximum); });
        EXPECT_EQ(frameErrorOf([&] { bytesView = viewingBytes.bytesView(row.maximum); }), bytesError);
        ASSERT_EQ(bytesView.has_value(), bytes.has_value());
        if (bytesView) {
            EXPECT_TRUE(std::equal(bytesView->begin(), bytesView->end(), bytes->begin(), bytes->end()));
            EXPECT_EQ(viewingBytes.atEnd(), copyingBytes.atEnd());
        }
    }
    // The second field of a pair is read from where the first view ended.
    TrustedCanonicalXPCDecoder pair(twoFields);
    EXPECT_EQ(pair.stringView(10), "xxx");
    EXPECT_EQ(pair.stringView(10), "yy");
    // finish() accepts only a fully consumed input, so this proves that the two views together
    // covered all 13 bytes.
    pair.finish();
}

// A verifying encoder takes the same calls as a writing one but checks each field against given
// bytes. The match must be exact: same content, nothing missing and nothing added.
TEST(TrustedCanonicalXPCEncoder, VerifyingModeComparesWithoutWriting) {
    TrustedCanonicalXPCEncoder writer;
    writer.string("abc");
    writer.int64(-2);
    const Bytes expected = writer.buffer();
    auto same = TrustedCanonicalXPCEncoder::verifying(expected);
    same.string("abc");
    same.int64(-2);
    EXPECT_TRUE(same.matchesExpected());
    // Comparison leaves the encoder's own buffer empty, which tells a real comparison from writing
    // a second copy and comparing afterwards.
    EXPECT_TRUE(same.buffer().empty());
    // After "abc" alone, 7 of the 15 expected bytes have been matched. Everything so far agrees,
    // yet a mere prefix must not count as a match.
    auto shorter = TrustedCanonicalXPCEncoder::verifying(expected);
    shorter.string("abc");
    EXPECT_FALSE(shorter.matchesExpected());
    // All 15 expected bytes match and then one flag byte more is given, so the encoder has to
    // notice output past the end of the expectation.
    auto longer = TrustedCanonicalXPCEncoder::verifying(expected);
    longer.string("abc");
    longer.int64(-2);
    longer.flag(true);
    EXPECT_FALSE(longer.matchesExpected());
    // The mismatch is in the first field, and the correct integer after it must not bring the
    // result back to true.
    auto different = TrustedCanonicalXPCEncoder::verifying(expected);
    different.string("abd");
    different.int64(-2);
    EXPECT_FALSE(different.matchesExpected());
    // An encoder that was not made with verifying() has nothing to compare with and answers false.
    EXPECT_FALSE(writer.matchesExpected());
}

TEST(TrustedCanonicalXPCEncoder, EmptyTextAndAbsentOptionalDiffer) {
    // Three kinds of nothing have three encodings: an absent optional is the single byte 0, a
    // present but empty one is the byte 1 and a zero length, and a plain empty string is the zero
    // length alone.
    TrustedCanonicalXPCEncoder absent, empty, emptyText;
    absent.optionalString(std::nullopt);
    empty.optionalString(std::string());
    emptyText.string("");
    EXPECT_EQ(absent.buffer(), Bytes{0});
    EXPECT_EQ(empty.buffer(), (Bytes{1, 0, 0, 0, 0}));
    EXPECT_EQ(emptyText.buffer(), (Bytes{0, 0, 0, 0}));
    // The same distinction must survive in a whole message. If empty and absent status shared one
    // encoding, the decoder could not restore which of them was sent.
    TrustedXPCReply withStatus;
    withStatus.code = "ok";
    withStatus.status = "";
    TrustedXPCReply withoutStatus = withStatus;
    withoutStatus.status.reset();
    EXPECT_NE(Codec::encode(withStatus), Codec::encode(withoutStatus));
    EXPECT_EQ(Codec::decodeReply(Codec::encode(withStatus)).status, std::string());
}

TEST(TrustedCanonicalXPCEncoder, RefusesNulInText) {
    TrustedCanonicalXPCEncoder encoder;
    // The explicit length of 3 is needed: without it the string would end at the NUL and hold only
    // "a", which is valid text.
    EXPECT_EQ(frameErrorOf([&] { encoder.string(std::string("a\0b", 3)); }), Case::nonCanonicalPayload);
}

TEST(TrustedCanonicalXPCControlPayloads, SessionRequestIsTwentyBytes) {
    const TrustedXPCSessionRequest empty{};
    const Bytes payload = Codec::encode(empty);
    // A request with default fields encodes to 20 zero bytes, so empty fields still take up their
    // place on the wire instead of being dropped.
    EXPECT_EQ(payload, Bytes(20, 0));
    EXPECT_EQ(Codec::decodeSession(payload), empty);
}

TEST(TrustedCanonicalXPCControlPayloads, RequestsRoundTripAndRefuseLeftovers) {
    TrustedXPCMountRequest mount;
    mount.sessionID = "session-1";
    mount.peerSessionBindingHash = hashOf('a');
    mount.requestID = "request-1";
    mount.sequence = 9;
    mount.accountID = "acct";
    mount.operatingSystemVersion = "macOS 15.4 (24E248)";
    mount.capabilityEvidenceHash = hashOf('c');
    Bytes payload = Codec::encode(mount);
    EXPECT_EQ(Codec::decodeMount(payload), mount);
    // One byte too many after a complete message is refused, even a zero. Ignoring it would let
    // many payloads decode to the same request.
    payload.push_back(0);
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeMount(payload); }), Case::nonCanonicalPayload);
    // The payload is one byte too long here, so taking off five leaves it four bytes shorter than
    // the valid form and cuts into its last field.
    payload.resize(payload.size() - 5);
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeMount(payload); }), Case::nonCanonicalPayload);

    TrustedXPCAcquireRequest acquire;
    acquire.sessionID = "s";
    Bytes acquirePayload = Codec::encode(acquire);
    // The lease time is the last field, a signed eight-byte integer, so filling the final eight
    // bytes with 0xff makes it -1. The decoder hands the negative value on; its job here is the
    // form, not the sense of the duration.
    std::fill(acquirePayload.end() - 8, acquirePayload.end(), 0xff);
    EXPECT_EQ(Codec::decodeAcquire(acquirePayload).leaseMilliseconds, -1);

    // These requests set only one or two fields and leave the rest at their defaults, so the round
    // trips also cover empty values.
    TrustedXPCRenewRequest renew;
    renew.leaseID = "lease";
    renew.leaseMilliseconds = 2000;
    EXPECT_EQ(Codec::decodeRenew(Codec::encode(renew)), renew);
    TrustedXPCReleaseRequest release;
    release.mountID = "m";
    EXPECT_EQ(Codec::decodeRelease(Codec::encode(release)), release);
    TrustedXPCMountRebindRequest rebind;
    rebind.mountIncarnationID = hashOf('d');
    EXPECT_EQ(Codec::decodeRebind(Codec::encode(rebind)), rebind);
}

TEST(TrustedCanonicalXPCControlPayloads, NegotiationLimits) {
    TrustedXPCNegotiationRequest negotiation{2, "mount-adapter", "com.vorne.orvel.TrustedFSKit@42", Bytes(32, 1)};
    EXPECT_EQ(Codec::decodeNegotiation(Codec::encode(negotiation)), negotiation);
    // The nonce may have at most 32 bytes, and 33 is the first refused size. Encoding happens
    // inside the checked call too, so the expectation holds whichever side refuses.
    negotiation.clientNonce = Bytes(33, 1);
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeNegotiation(Codec::encode(negotiation)); }), Case::nonCanonicalPayload);
    // An empty nonce is within the negotiation's limits, unlike in a reply, where the encoder
    // refuses one.
    negotiation.clientNonce.clear();
    EXPECT_NO_THROW(Codec::decodeNegotiation(Codec::encode(negotiation)));
    // One character over the role's limit of 32. The nonce is still empty, which was just
    // accepted, so the role is the only cause.
    negotiation.role = std::string(33, 'r');
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeNegotiation(Codec::encode(negotiation)); }), Case::nonCanonicalPayload);
    // The role is put back first, otherwise its refusal would hide that of the version.
    negotiation.role = "mount-adapter";
    negotiation.protocolVersion = -1;  // top bit set on the wire
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeNegotiation(Codec::encode(negotiation)); }), Case::nonCanonicalPayload);
}

TEST(TrustedCanonicalXPCControlPayloads, ReplyOptionalsAndLimit) {
    TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    const Bytes without = Codec::encode(reply);
    // The first byte is the ok flag, and the next six are the code, a four-byte length and the two
    // letters of "ok". The total is 24 bytes.
    EXPECT_EQ(without.size(), 1u + 6 + 4 + 13);
    reply.serverNonce = Bytes{};
    TrustedXPCReply withEmptyNonce = reply;
    // An empty nonce breaks the envelope's 32-byte rule; the encoder refuses it.
    EXPECT_EQ(xpcErrorOf([&] { Codec::encode(withEmptyNonce); })->field(), "reply.serverNonce");
    reply.serverNonce = Bytes(32, 7);
    reply.leaseID = "lease-1";
    reply.status = "ready";
    const Bytes payload = Codec::encode(reply);
    EXPECT_EQ(Codec::decodeReply(payload), reply);
    // Two optional strings trade values. The encoding must change, since position alone tells the
    // decoder which of the two fields a value belongs to.
    TrustedXPCReply swapped = reply;
    swapped.leaseID = "ready";
    swapped.status = "lease-1";
    EXPECT_NE(Codec::encode(swapped), payload);
    // The size is checked ahead of the content: 12289 zero bytes report overLimit and not a fault
    // in their form.
    EXPECT_EQ(frameErrorOf([] { Codec::decodeReply(Bytes(12289, 0)); }), Case::overLimit);
    // The failure reply of an error travels and decodes.
    const auto failure = TrustedXPCReply::failure(TrustedXPCError::invalidRequest("sequence"));
    EXPECT_EQ(Codec::decodeReply(Codec::encode(failure)), failure);
    // A reply whose wire form names an invalid code is refused by the envelope.
    Bytes bad = Codec::encode(failure);
    // Byte 0 is the flag and bytes 1 to 4 are the code's length, which puts its first character at
    // index 5. The length stays right, so the form is still canonical and only the envelope's rule
    // for codes is broken.
    bad[5] = '-';  // first character of the code
    EXPECT_EQ(xpcErrorOf([&] { Codec::decodeReply(bad); })->field(), "reply.code");
}

TEST(TrustedCanonicalXPCDataPlanePayloads, RequestsRoundTripForEveryOperation) {
    // Going through the full list of operations means that a newly added one is covered too,
    // provided RequestSpec and frameOperation can handle it.
    for (auto op : allTrustedXPCDataPlaneOperations()) {
        const auto request = RequestSpec::forOperation(op).build();
        const Bytes payload = Codec::encode(request);
        EXPECT_EQ(Codec::decodeDataPlaneRequest(payload, frameOperation(op)), request) << wireText(op);
    }
}

TEST(TrustedCanonicalXPCDataPlanePayloads, RequestRefusals) {
    // Decoding a request needs the operation of the frame that carried it. Intact bytes are still
    // refused when that operation does not fit the one named inside, so a request cannot be run
    // under another operation's frame.
    const auto lookup = RequestSpec::forOperation(Op::lookup).build();
    const Bytes payload = Codec::encode(lookup);
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeDataPlaneRequest(payload, TrustedBoundedXPCOperation::negotiate); }),
              Case::operationDenied);
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeDataPlaneRequest(payload, TrustedBoundedXPCOperation::syncControl); }),
              Case::operationDenied);
    // Here both operations concern cartridges, and a check inside a commit frame is denied all the
    // same: belonging to a related group is not enough.
    const auto check = Codec::encode(RequestSpec::forOperation(Op::checkCartridge).build());
    EXPECT_EQ(frameErrorOf([&] {
                  Codec::decodeDataPlaneRequest(check, TrustedBoundedXPCOperation::cartridgeCommit);
              }),
              Case::operationDenied);

    // One hex digit of the carried request digest changed.
    Bytes tampered = payload;
    // The request digest is the last field, so the final byte is one of its hex digits. Choosing
    // between 'a' and 'b' makes sure that the digit really changes and stays a hex digit, which
    // leaves the comparison of digests as the thing that fails.
    tampered[tampered.size() - 1] = tampered.back() == 'a' ? 'b' : 'a';
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeDataPlaneRequest(tampered, TrustedBoundedXPCOperation::viewLookup); }),
              Case::digestMismatch);

    // An unbound request whose accountID text is not empty: the digests match
    // the normal form, the canonical check refuses the bytes.
    Bytes unbound = Codec::encode(RequestSpec::forOperation(Op::checkCartridge).build());
    const std::string capability(TrustedXPCDataPlane::capabilitySet);
    // Adds up the fields before accountID in wire order: the version word, the capability set, the
    // operation (15 characters), the session (9), the binding hash (64), the request identifier
    // (9) and the sequence word. Each text has four more bytes for its length. The sum holds only
    // while the test values keep these lengths.
    const std::size_t accountOffset = 8 + 4 + capability.size() + 4 + 15 + 4 + 9 + 4 + 64 + 4 + 9 + 8;
    // Guards the computed offset: the low byte of the account's length must be 0 before it is
    // changed, because the request is unbound.
    ASSERT_EQ(unbound[accountOffset + 3], 0);
    unbound[accountOffset + 3] = 1;
    // The new character goes directly behind the length, which now says 1, so the field itself is
    // well formed and the later fields merely move by one byte.
    unbound.insert(unbound.begin() + static_cast<std::ptrdiff_t>(accountOffset + 4), 'x');
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeDataPlaneRequest(unbound, TrustedBoundedXPCOperation::cartridgeCheck); }),
              Case::nonCanonicalPayload);

    // provisionalID present, provisionalCapability absent.
    auto fields = RequestSpec::forOperation(Op::commitCartridge).build().fields();
    fields.provisionalCapability.reset();
    TrustedCanonicalXPCEncoder partial;
    {
        const auto request = TrustedXPCDataPlaneRequest::fromStoredFields(fields);
        const auto& f = request.fields();
        // The fields are written one by one in wire order. A slip in that order would also be
        // refused as non-canonical, so the expectation below would then pass without testing the
        // group.
        partial.word(2);
        for (const std::string* t : {&f.capabilitySet, &f.operation, &f.sessionID, &f.peerSessionBindingHash,
                                     &f.requestID}) {
            partial.string(*t);
        }
        partial.int64(f.sequence);
        // These are the eight scope texts from accountID to generationID, left empty in a commit.
        for (int i = 0; i < 8; ++i) partial.string("");
        for (const auto* o : {&f.provisionalID, &f.provisionalMountID, &f.provisionalMountIncarnationID,
                              &f.provisionalCapability, &f.openID, &f.mutationID}) {
            partial.optionalString(*o);
        }
        partial.int64(0);
        partial.flag(true);
        partial.bytes({});
        partial.string(f.replayDigest);
        partial.string(f.requestDigest);
    }
    EXPECT_EQ(frameErrorOf([&] {
                  Codec::decodeDataPlaneRequest(partial.buffer(), TrustedBoundedXPCOperation::cartridgeCommit);
              }),
              Case::nonCanonicalPayload);

    // The commit capability arrives as the request's capability.
    const auto commit = RequestSpec::forOperation(Op::commitCartridge).build();
    const auto decoded = Codec::decodeDataPlaneRequest(Codec::encode(commit), TrustedBoundedXPCOperation::cartridgeCommit);
    EXPECT_EQ(decoded.fields().provisionalCapability, validProvisional().commitCapability);

    // Validation failures pass through the encoder unchanged.
    auto invalid = RequestSpec::forOperation(Op::lookup);
    invalid.sequence = 0;
    EXPECT_EQ(dataPlaneFailureOf([&] { Codec::encode(invalid.build()); })->message(), "bounds");
}

// A request off the wire that breaks one of the request's rules is refused
// with that rule's failure even when it is canonical and its digests are
// right (the sender computed them over these very fields).
TEST(TrustedCanonicalXPCDataPlanePayloads, AWireRequestBreakingARuleIsRefusedWithItsDigestsRight) {
    // Writes a request field by field without applying the request's rules, since Codec::encode
    // would refuse these requests before the decoder saw them. The order must follow the codec:
    // version, five texts, sequence, eight scope texts, six optionals, chunk index, final flag,
    // payload, and the two digests last.
    const auto wireForm = [](const TrustedXPCDataPlaneRequest& request) {
        const auto& f = request.fields();
        TrustedCanonicalXPCEncoder encoder;
        encoder.word(static_cast<std::uint64_t>(f.dataPlaneVersion));
        for (const std::string* t : {&f.capabilitySet, &f.operation, &f.sessionID, &f.peerSessionBindingHash,
                                     &f.requestID}) {
            encoder.string(*t);
        }
        encoder.int64(f.sequence);
        for (const std::string* t : {&f.accountID, &f.checkoutID, &f.namespaceID, &f.mountID, &f.mountIncarnationID,
                                     &f.leaseID, &f.viewHash, &f.generationID}) {
            encoder.string(*t);
        }
        for (const auto* o : {&f.provisionalID, &f.provisionalMountID, &f.provisionalMountIncarnationID,
                              &f.provisionalCapability, &f.openID, &f.mutationID}) {
            encoder.optionalString(*o);
        }
        encoder.int64(f.chunkIndex);
        encoder.flag(f.finalChunk);
        encoder.bytes(f.payload);
        encoder.string(f.replayDigest);
        encoder.string(f.requestDigest);
        return encoder.buffer();
    };
    struct Row {
        const char* name;
        Op operation;
        // The change is applied to the spec before build(), so the digests cover the altered
        // fields and a digest mismatch cannot come first and hide the rule.
        std::function<void(RequestSpec&)> change;
        // The data-plane failure's message, or the identifier error's field.
        std::string refusal;
        // Selects the kind of error to expect: true for an identifier error, compared by field
        // name, and false for a data-plane failure, compared by message.
        bool identifier = false;
    };
    const std::vector<Row> rows{
        {"sequence 0", Op::lookup, [](RequestSpec& s) { s.sequence = 0; }, "bounds"},
        {"a request identifier with a slash", Op::lookup, [](RequestSpec& s) { s.requestID = "request/1"; },
         "data.requestID", true},
        {"a mutation identifier on a lookup", Op::lookup, [](RequestSpec& s) { s.mutationID = "mutation-1"; },
         "unexpected-mutationID"},
        {"a scope lease that is no identifier", Op::read,
         [](RequestSpec& s) {
             s.scope->leaseID = "lease 1";
             s.openID = "open-1";
         },
         "scope.leaseID", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RequestSpec spec = RequestSpec::forOperation(row.operation);
        const Bytes valid = wireForm(spec.build());
        // The unchanged request has to decode when written by the same helper. This shows that the
        // hand-written layout is right, so the later refusal is due to the row's change.
        ASSERT_NO_THROW(Codec::decodeDataPlaneRequest(valid, frameOperation(row.operation)));
        row.change(spec);
        const Bytes payload = wireForm(spec.build());
        const auto decode = [&] { Codec::decodeDataPlaneRequest(payload, frameOperation(row.operation)); };
        if (row.identifier) {
            const auto error = xpcErrorOf(decode);
            // The result is dereferenced on the next line, so the test must stop here if nothing
            // was thrown.
            ASSERT_TRUE(error);
            EXPECT_EQ(error->field(), row.refusal);
        } else {
            const auto failure = dataPlaneFailureOf(decode);
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->message(), row.refusal);
        }
    }
}

// A reply is encoded and decoded together with the request it answers, and the decoder compares
// the two.
TEST(TrustedCanonicalXPCDataPlanePayloads, RepliesAnswerTheirRequest) {
    const auto lookup = RequestSpec::forOperation(Op::lookup).build();
    const TrustedXPCDataPlaneReply success(lookup, true, std::nullopt, "", false, bytesOf("{}"), std::nullopt,
                                           std::nullopt);
    const Bytes payload = Codec::encode(success, lookup);
    EXPECT_EQ(Codec::decodeDataPlaneReply(payload, lookup), success);

    // Only the request identifier differs from the answered lookup. That is enough for refusal, so
    // a reply cannot be taken as the answer to a similar request.
    auto otherSpec = RequestSpec::forOperation(Op::lookup);
    otherSpec.requestID = "request-2";
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeDataPlaneReply(payload, otherSpec.build()); }),
              Case::nonCanonicalPayload);

    const auto noEntry = TrustedXPCDataPlaneReply(lookup, TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::noEntry));
    EXPECT_EQ(Codec::decodeDataPlaneReply(Codec::encode(noEntry, lookup), lookup), noEntry);

    // A failed reply naming an unknown code, and a success naming io-failure.
    const auto patched = [&](const TrustedXPCDataPlaneReply& reply, std::string_view from, std::string_view to) {
        Bytes bytes = Codec::encode(reply, lookup);
        std::string text(bytes.begin(), bytes.end());
        const auto at = text.find(from);
        text.replace(at, from.size(), to);
        const std::size_t lengthAt = at - 4;
        text[lengthAt + 3] = static_cast<char>(to.size());
        return Bytes(text.begin(), text.end());
    };
    // Both texts have eight characters, so the length byte that patched() writes again keeps its
    // value and the unknown code is the only difference.
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeDataPlaneReply(patched(noEntry, "no-entry", "no-entrx"), lookup); }),
              Case::nonCanonicalPayload);
    const TrustedXPCDataPlaneReply okReply(lookup, true, std::nullopt, "done", false, bytesOf("{}"), std::nullopt,
                                           std::nullopt);
    EXPECT_EQ(frameErrorOf([&] {
                  Codec::decodeDataPlaneReply(patched(okReply, std::string("\x00\x00\x00\x02ok", 6), 
                                                      std::string("\x00\x00\x00\x0aio-failure", 14)),
                                              lookup);
              }),
              Case::nonCanonicalPayload);
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeDataPlaneReply(Bytes(12289, 0), lookup); }), Case::overLimit);
}

// A reply encoded into a kept buffer is byte for byte the fresh encoding; a
// smaller reply after a larger one reuses the storage; a refused reply
// leaves the buffer empty.
TEST(TrustedCanonicalXPCDataPlanePayloads, RepliesEncodeIntoAKeptBuffer) {
    const auto lookup = RequestSpec::forOperation(Op::lookup).build();
    const TrustedXPCDataPlaneReply large(lookup, true, std::nullopt, "", false, bytesOf(std::string(2048, 'x')),
                                         std::nullopt, std::nullopt);
    const TrustedXPCDataPlaneReply small(lookup, true, std::nullopt, "", false, bytesOf("{}"), std::nullopt,
                                         std::nullopt);
    // Starts with foreign content to show that encoding replaces what the buffer holds and does
    // not append to it.
    Bytes buffer = bytesOf("left over");
    Codec::encode(large, lookup, buffer);
    EXPECT_EQ(buffer, Codec::encode(large, lookup));
    // The address is noted after the large reply. The small one fits in the capacity already
    // there, so an unchanged address proves that nothing was allocated again.
    const std::uint8_t* storage = buffer.data();
    Codec::encode(small, lookup, buffer);
    EXPECT_EQ(buffer, Codec::encode(small, lookup));
    EXPECT_EQ(buffer.data(), storage);

    auto otherSpec = RequestSpec::forOperation(Op::lookup);
    otherSpec.requestID = "request-2";
    const auto other = otherSpec.build();
    // Both overloads must refuse a reply to a different request with the same message, so the two
    // texts are collected and compared.
    std::string fresh;
    std::string kept;
    try {
        Codec::encode(small, other);
    } catch (const std::exception& error) {
        fresh = error.what();
    }
    try {
        Codec::encode(small, other, buffer);
    } catch (const std::exception& error) {
        kept = error.what();
    }
    // Without this check two calls that threw nothing would leave two empty strings and pass the
    // comparison.
    EXPECT_FALSE(fresh.empty());
    EXPECT_EQ(kept, fresh);
    // The buffer still held the small reply before the refused call. It must be emptied, or a
    // caller that overlooks the error could send the earlier answer.
    EXPECT_TRUE(buffer.empty());
}

TEST(TrustedCanonicalXPCDataPlanePayloads, ReplyGroupsMustBeWhole) {
    const auto commit = RequestSpec::forOperation(Op::commitCartridge).build();
    // The access names the same mount as the commit request. The capability uses a digit of its
    // own so that its text can be found in the encoded bytes.
    const TrustedXPCMountAccess access{*commit.fields().provisionalMountID,
                                       *commit.fields().provisionalMountIncarnationID, hashOf('7'), bindingHash()};
    const TrustedXPCDataPlaneReply reply(commit, true, std::nullopt, "", false, {}, access, std::nullopt);
    Bytes payload = Codec::encode(reply, commit);
    EXPECT_EQ(Codec::decodeDataPlaneReply(payload, commit), reply);
    // Drop rebindCapability: presence byte 0 and no value.
    const std::string text(payload.begin(), payload.end());
    const auto at = text.find(hashOf('7'));
    ASSERT_NE(at, std::string::npos);
    // The match starts at the 64 characters themselves; four length bytes and one presence byte
    // lie before it. Copying up to at - 5, adding a 0 and going on at at + 64 swaps 69 bytes for
    // one, which is a correctly encoded absent value inside a group that is otherwise present.
    Bytes broken(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(at - 5));
    broken.push_back(0);
    broken.insert(broken.end(), payload.begin() + static_cast<std::ptrdiff_t>(at + 64), payload.end());
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeDataPlaneReply(broken, commit); }), Case::nonCanonicalPayload);

    // No provisional access but an expiry of 5 is refused; 0 decodes.
    const auto lookup = RequestSpec::forOperation(Op::lookup).build();
    Bytes plain = Codec::encode(TrustedXPCDataPlaneReply(lookup, true, std::nullopt, "", false, bytesOf("x"),
                                                          std::nullopt, std::nullopt),
                                lookup);
    // The untouched payload has to decode first, so that the refusal after the change is due to
    // the expiry alone.
    EXPECT_NO_THROW(Codec::decodeDataPlaneReply(plain, lookup));
    plain[plain.size() - 2] = 5;  // last byte of the expiry, before the final presence byte
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeDataPlaneReply(plain, lookup); }), Case::nonCanonicalPayload);
}

// Every kind of sequence after and before ASCII runs of every length around
// the eight-byte steps of the scan.
TEST(TrustedCanonicalXPCDecoder, WellFormedUtf8AroundAsciiRuns) {
    // A byte sequence and whether UTF-8 allows it. The verdict must not depend on the ASCII text
    // around it.
    struct Sequence {
        Bytes bytes;
        bool wellFormed;
    };
    // The pairs sit on both sides of the limits: F4 8F BF BF is the last code point and F4 90 80
    // 80 the first value beyond it. The lone C3 is tested in two ways, at the end of the input
    // when nothing follows and before a 'z', which is no continuation byte, when something does.
    const Sequence sequences[] = {
        {{0xc3, 0xa9}, true},               // U+00E9
        {{0xe2, 0x82, 0xac}, true},         // U+20AC
        {{0xf0, 0x9f, 0x98, 0x80}, true},   // U+1F600
        {{0xef, 0xbf, 0xbf}, true},         // U+FFFF
        {{0xf4, 0x8f, 0xbf, 0xbf}, true},   // U+10FFFF
        {{0x7f}, true},
        {{0x80}, false},                    // stray continuation
        {{0xc3}, false},                    // cut short
        {{0xc0, 0xaf}, false},              // overlong
        {{0xe0, 0x9f, 0xbf}, false},        // overlong
        {{0xed, 0xa0, 0x80}, false},        // surrogate
        {{0xf4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
        {{0xf5, 0x80, 0x80, 0x80}, false},
        {{0xff}, false},
        {{0xe2, 0x28, 0xa1}, false},        // bad continuation
    };
    for (const Sequence& sequence : sequences) {
        // Lengths from 0 to 17 put the sequence at each position within two eight-byte steps and
        // just past them. With 7 letters before it, C3 A9 lies at offsets 7 and 8 and so straddles
        // the first step.
        for (std::size_t before = 0; before <= 17; ++before) {
            // The lengths after the sequence lie around one step, so the scan has to return to
            // plain ASCII with less than, exactly and more than eight bytes left.
            for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}}) {
                Bytes text(before, 'a');
                text.insert(text.end(), sequence.bytes.begin(), sequence.bytes.end());
                text.insert(text.end(), after, 'z');
                EXPECT_EQ(TrustedCanonicalXPCDecoder::isWellFormedUtf8(text), sequence.wellFormed)
                    << "byte " << static_cast<int>(sequence.bytes[0]) << " after " << before << ", then " << after;
            }
        }
    }
    // The two extremes without any sequence: no bytes at all, and 64 letters, which are eight full
    // steps with no remainder.
    EXPECT_TRUE(TrustedCanonicalXPCDecoder::isWellFormedUtf8(Bytes{}));
    EXPECT_TRUE(TrustedCanonicalXPCDecoder::isWellFormedUtf8(Bytes(64, 'q')));
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_canonical_xpc_payload_tests
