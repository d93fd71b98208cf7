// Byte-exact checks of the control payloads: every request and the reply
// against bytes written out by hand, every field at its maximum and one byte
// over, every truncation and every trailing byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCDecoder.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_canonical_xpc_control_layout_tests {
namespace {

using testing::frameErrorOf;
using Case = TrustedBoundedXPCFrameError::Case;
using Codec = TrustedCanonicalXPCPayloadCodec;

// Writes canonical fields by hand, independently of the codec's encoder.
struct Wire {
    // The bytes written so far. Each writer appends here and returns the same object, so a chain
    // of calls reads in wire order. Taking out at the end of a chain copies the bytes before the
    // temporary is gone.
    Bytes out;
    Wire& word(std::uint64_t v) {
        // Integers take eight bytes with the most significant first, so 3 becomes seven zero bytes
        // and then 0x03.
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Appends bytes with no length in front, for parts that are already in wire form.
    Wire& raw(const Bytes& b) {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    // A sized field is a four-byte big-endian length followed by the content, so "ok" becomes 00
    // 00 00 02 6f 6b.
    Wire& data(const Bytes& b) {
        const auto n = static_cast<std::uint32_t>(b.size());
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        return raw(b);
    }
    // Text has the same form as data, with no terminator. Nothing is checked here, so a test can
    // also write text that the decoder must refuse.
    Wire& text(std::string_view s) { return data(Bytes(s.begin(), s.end())); }
    Wire& byte(std::uint8_t b) {
        out.push_back(b);
        return *this;
    }
    // An optional field starts with a presence byte. A 0 is the entire field, with no length after
    // it, while a 1 is followed by the ordinary sized form.
    Wire& absent() { return byte(0); }
    Wire& someText(std::string_view s) { return byte(1).text(s); }
};

// The four fields that open every request except negotiation. The sequence is unsigned here so
// that a test can write any bit pattern, including those that decode to a negative number.
Wire prefix(std::string_view session, std::string_view binding, std::string_view request, std::uint64_t sequence) {
    Wire w;
    w.text(session).text(binding).text(request).word(sequence);
    return w;
}

// These have 64 characters, the maximum of the hash fields. Each uses its own letter, so two hash
// fields written in the wrong order change the bytes.
const std::string hashA(64, 'a');
const std::string hashB(64, 'b');
const std::string hashC(64, 'c');
const std::string hashD(64, 'd');

TEST(TrustedCanonicalXPCControlLayout, RequestsMatchHandWrittenBytes) {
    {
        const TrustedXPCNegotiationRequest r{3, "host-control", "build@7", Bytes{1, 2, 3}};
        const Bytes wire = Wire().word(3).text("host-control").text("build@7").data(Bytes{1, 2, 3}).out;
        // Encoding and decoding are each compared with the handwritten bytes. A plain round trip
        // would miss a mistake that both directions share.
        EXPECT_EQ(Codec::encode(r), wire);
        EXPECT_EQ(Codec::decodeNegotiation(wire), r);
    }
    // Sets the shared opening fields to the values from which head is built below. The two must be
    // changed together. The eight bytes of the sequence all differ, so a wrong byte order would be
    // seen.
    const auto fillPrefix = [](TrustedXPCAuthenticatedRequest& r) {
        r.sessionID = "sess";
        r.peerSessionBindingHash = hashA;
        r.requestID = "req-1";
        r.sequence = 0x0102030405060708LL;
    };
    const Wire head = prefix("sess", hashA, "req-1", 0x0102030405060708ULL);
    {
        TrustedXPCSessionRequest r;
        fillPrefix(r);
        // A session request has no fields of its own, so the shared opening is the whole payload.
        EXPECT_EQ(Codec::encode(r), head.out);
        EXPECT_EQ(Codec::decodeSession(head.out), r);
    }
    {
        TrustedXPCMountRequest r;
        fillPrefix(r);
        r.accountID = "acct";
        r.checkoutID = "chk";
        r.mountInstanceID = "inst";
        r.namespaceID = "ns";
        r.operatingSystemVersion = "15.4";
        r.capabilityEvidenceHash = hashB;
        // Copying head first leaves the original untouched for the blocks that follow. The fields
        // are written in wire order, which is what this comparison fixes.
        const Bytes wire = Wire(head).text("acct").text("chk").text("inst").text("ns").text("15.4").text(hashB).out;
        EXPECT_EQ(Codec::encode(r), wire);
        EXPECT_EQ(Codec::decodeMount(wire), r);
    }
    {
        TrustedXPCMountRebindRequest r;
        fillPrefix(r);
        r.mountID = "mnt";
        r.mountIncarnationID = hashB;
        r.rebindCapability = hashC;
        r.previousPeerSessionBindingHash = hashD;
        // Three hash fields stand in a row here. All have the same length, so only their different
        // letters reveal an exchange.
        const Bytes wire = Wire(head).text("mnt").text(hashB).text(hashC).text(hashD).out;
        EXPECT_EQ(Codec::encode(r), wire);
        EXPECT_EQ(Codec::decodeRebind(wire), r);
    }
    {
        TrustedXPCAcquireRequest r;
        fillPrefix(r);
        r.mountID = "mnt";
        r.expectedViewHash = hashC;
        // A negative length of time is encoded and decoded without complaint. Its two's complement
        // form is all ones except for the lowest bit, which is what the inverted 1 below writes.
        r.leaseMilliseconds = -2;
        const Bytes wire = Wire(head).text("mnt").text(hashC).word(~std::uint64_t{1}).out;
        EXPECT_EQ(Codec::encode(r), wire);
        EXPECT_EQ(Codec::decodeAcquire(wire), r);
    }
    {
        TrustedXPCRenewRequest r;
        fillPrefix(r);
        r.mountID = "mnt";
        r.leaseID = "lease";
        r.leaseMilliseconds = 30000;
        const Bytes wire = Wire(head).text("mnt").text("lease").word(30000).out;
        EXPECT_EQ(Codec::encode(r), wire);
        EXPECT_EQ(Codec::decodeRenew(wire), r);
    }
    {
        TrustedXPCReleaseRequest r;
        fillPrefix(r);
        r.mountID = "mnt";
        r.leaseID = "lease";
        const Bytes wire = Wire(head).text("mnt").text("lease").out;
        EXPECT_EQ(Codec::encode(r), wire);
        EXPECT_EQ(Codec::decodeRelease(wire), r);
    }
}

TEST(TrustedCanonicalXPCControlLayout, ReplyMatchesHandWrittenBytes) {
    // Every optional is set, and fields of equal length get different contents, so the comparison
    // fixes both the order and the presence byte of each one.
    TrustedXPCReply r;
    r.ok = true;
    r.code = "ok";
    r.message = "fine";
    r.sessionID = "sess";
    r.peerSessionBindingHash = hashA;
    // The nonce is the only optional that holds raw data and not text, so it is written as a
    // presence byte and a data field.
    r.serverNonce = Bytes(32, 9);
    r.serviceBuild = "42";
    r.mountID = "mnt";
    r.mountIncarnationID = hashB;
    r.rebindCapability = hashC;
    r.previousPeerSessionBindingHash = hashD;
    r.activePeerSessionBindingHash = std::string(64, 'e');
    r.receiptHash = std::string(64, 'f');
    r.leaseID = "lease";
    r.viewHash = std::string(64, '0');
    r.status = "active";
    const Bytes wire = Wire()
                           .byte(1)
                           .text("ok")
                           .text("fine")
                           .someText("sess")
                           .someText(hashA)
                           .byte(1)
                           .data(Bytes(32, 9))
                           .someText("42")
                           .someText("mnt")
                           .someText(hashB)
                           .someText(hashC)
                           .someText(hashD)
                           .someText(std::string(64, 'e'))
                           .someText(std::string(64, 'f'))
                           .someText("lease")
                           .someText(std::string(64, '0'))
                           .someText("active")
                           .out;
    EXPECT_EQ(Codec::encode(r), wire);
    EXPECT_EQ(Codec::decodeReply(wire), r);

    // The opposite extreme: no optional is set and ok keeps its default, which is written as 0.
    TrustedXPCReply bare;
    bare.code = "refused";
    // The empty message still takes its four length bytes. The 13 zeros are the presence bytes of
    // the absent optionals, added raw because a length in front would not belong to the format. In
    // total there are 1 + 11 + 4 + 13 = 29 bytes.
    const Bytes bareWire = Wire().byte(0).text("refused").text("").raw(Bytes(13, 0)).out;
    EXPECT_EQ(Codec::encode(bare), bareWire);
    EXPECT_EQ(Codec::decodeReply(bareWire), bare);
}

// One field of a layout, as a decoder reads it.
enum class Kind { int64, uint63, flag, text, data, optionalText, optionalData };
// The maximum counts content bytes only, without the length or the presence byte. It is 0 for
// integers and flags, whose size is fixed.
struct Field {
    const char* name;
    Kind kind;
    std::size_t maximum;
};

// A payload of the layout where field `target` holds `length` bytes and every
// other sized field holds `fill` (or its minimum, zero, when fill is nothing).
Bytes build(const std::vector<Field>& layout, std::size_t target, std::size_t length,
            const std::function<Bytes(const Field&, std::size_t)>& content) {
    Wire w;
    // The fields are written in the order of the layout, so a layout table must list them exactly
    // as the decoder reads them. If the target is an integer or a flag, the requested length has
    // no effect.
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const Field& f = layout[i];
        switch (f.kind) {
            case Kind::int64:
            case Kind::uint63: w.word(0); break;
            case Kind::flag: w.byte(1); break;
            case Kind::text:
            // Fields other than the target are asked for zero bytes, but the callback has the last
            // word and may return more where an empty value would be refused.
            case Kind::data: w.data(content(f, i == target ? length : std::size_t{0})); break;
            case Kind::optionalText:
            case Kind::optionalData:
                // Only the target optional is present. The others shrink to their single zero
                // byte, so a refusal can be traced to the field under test.
                if (i == target) {
                    w.byte(1).data(content(f, length));
                } else {
                    w.absent();
                }
                break;
        }
    }
    return w.out;
}

// Ties a layout to the decoder that should accept it. The decoded value is dropped, because these
// tests look only at whether decoding throws.
struct LayoutRow {
    const char* message;
    std::vector<Field> layout;
    std::function<void(ByteView)> decode;
};

std::vector<Field> withPrefix(std::vector<Field> rest) {
    // The limits are written out here and not taken from the codec, so a changed limit in the
    // codec makes a test fail.
    std::vector<Field> all{{"sessionID", Kind::text, 255},
                           {"peerSessionBindingHash", Kind::text, 64},
                           {"requestID", Kind::text, 255},
                           {"sequence", Kind::int64, 0}};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

const std::vector<LayoutRow>& requestLayouts() {
    // Built once, on the first call, and then shared. Callers get a reference that stays valid
    // until the program ends.
    static const std::vector<LayoutRow> rows{
        {"negotiation",
         {{"protocolVersion", Kind::uint63, 0},
          {"role", Kind::text, 32},
          {"clientBuild", Kind::text, 384},
          {"clientNonce", Kind::data, 32}},
         [](ByteView p) { Codec::decodeNegotiation(p); }},
        {"session", withPrefix({}), [](ByteView p) { Codec::decodeSession(p); }},
        {"mount",
         withPrefix({{"accountID", Kind::text, 255},
                     {"checkoutID", Kind::text, 255},
                     {"mountInstanceID", Kind::text, 255},
                     {"namespaceID", Kind::text, 255},
                     {"operatingSystemVersion", Kind::text, 255},
                     {"capabilityEvidenceHash", Kind::text, 64}}),
         [](ByteView p) { Codec::decodeMount(p); }},
        {"rebind",
         withPrefix({{"mountID", Kind::text, 255},
                     {"mountIncarnationID", Kind::text, 64},
                     {"rebindCapability", Kind::text, 64},
                     {"previousPeerSessionBindingHash", Kind::text, 64}}),
         [](ByteView p) { Codec::decodeRebind(p); }},
        {"acquire",
         withPrefix({{"mountID", Kind::text, 255},
                     {"expectedViewHash", Kind::text, 64},
                     {"leaseMilliseconds", Kind::int64, 0}}),
         [](ByteView p) { Codec::decodeAcquire(p); }},
        {"renew",
         withPrefix({{"mountID", Kind::text, 255},
                     {"leaseID", Kind::text, 255},
                     {"leaseMilliseconds", Kind::int64, 0}}),
         [](ByteView p) { Codec::decodeRenew(p); }},
        {"release", withPrefix({{"mountID", Kind::text, 255}, {"leaseID", Kind::text, 255}}),
         [](ByteView p) { Codec::decodeRelease(p); }},
    };
    return rows;
}

// The letter is valid both as text and as data, and takes one byte, so the number of bytes equals
// the number of characters.
Bytes filler(const Field&, std::size_t length) { return Bytes(length, 'a'); }

TEST(TrustedCanonicalXPCControlLayout, EveryRequestFieldHasItsMaximum) {
    for (const auto& row : requestLayouts()) {
        for (std::size_t i = 0; i < row.layout.size(); ++i) {
            const Field& f = row.layout[i];
            // Integers have a fixed width and no maximum to test. Request layouts have no optional
            // fields, so these two kinds cover every sized field.
            if (f.kind != Kind::text && f.kind != Kind::data) continue;
            SCOPED_TRACE(std::string(row.message) + "." + f.name);
            const Bytes atMaximum = build(row.layout, i, f.maximum, filler);
            // The other texts are empty here and decoding still succeeds, so the request decoders
            // set no minimum length. Any such rule has to be applied after decoding.
            EXPECT_EQ(frameErrorOf([&] { row.decode(atMaximum); }), std::nullopt);
            // The length in front agrees with the content, so the field's own maximum is the only
            // reason to refuse. For the role that means 33 bytes against a maximum of 32.
            const Bytes over = build(row.layout, i, f.maximum + 1, filler);
            EXPECT_EQ(frameErrorOf([&] { row.decode(over); }), Case::nonCanonicalPayload);
        }
    }
}

TEST(TrustedCanonicalXPCControlLayout, EveryTruncationAndTrailingByteIsRefused) {
    for (const auto& row : requestLayouts()) {
        SCOPED_TRACE(row.message);
        // For most rows the first text gets three bytes, so cuts also fall inside content and not
        // just inside lengths. A session comes to 4 + 3 + 4 + 4 + 8 = 23 bytes. Negotiation starts
        // with an integer, which ignores the 3.
        const Bytes whole = build(row.layout, 0, 3, filler);
        // The uncut payload has to be accepted first, otherwise the refusals below would prove
        // nothing about the cuts.
        ASSERT_EQ(frameErrorOf([&] { row.decode(whole); }), std::nullopt);
        // The cuts run from an empty payload to one that lacks only its last byte. The full length
        // is left out because it is valid.
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_EQ(frameErrorOf([&] { row.decode(part); }), Case::nonCanonicalPayload) << cut;
        }
        // The decoder must reach the end of the input exactly. Even a zero byte, which might pass
        // for padding, is refused, so a value has one encoding only.
        for (std::uint8_t extra : {0x00, 0x01, 0xff}) {
            Bytes longer = whole;
            longer.push_back(extra);
            EXPECT_EQ(frameErrorOf([&] { row.decode(longer); }), Case::nonCanonicalPayload);
        }
    }
}

TEST(TrustedCanonicalXPCControlLayout, IntegerFieldsByKind) {
    struct Row {
        const char* name;
        std::uint64_t wire;
        // No value means that the payload is accepted.
        std::optional<Case> negotiation;  // protocolVersion is uint63
    };
    const std::vector<Row> rows{
        {"zero", 0, std::nullopt},
        {"largest uint63", 0x7fffffffffffffffULL, std::nullopt},
        {"top bit", 0x8000000000000000ULL, Case::nonCanonicalPayload},
        {"all bits", ~std::uint64_t{0}, Case::nonCanonicalPayload},
    };
    for (const auto& row : rows) {
        // Only the first word varies. The short role and the empty nonce are accepted, so decoding
        // judges the form of these fields and leaves their meaning to later checks.
        const Bytes negotiation = Wire().word(row.wire).text("r").text("b").data({}).out;
        EXPECT_EQ(frameErrorOf([&] { Codec::decodeNegotiation(negotiation); }), row.negotiation) << row.name;
        // Sequence and lease length are int64 and take any pattern.
        const Bytes acquire = prefix("s", "h", "r", row.wire).text("m").text("v").word(row.wire).out;
        const auto decoded = Codec::decodeAcquire(acquire);
        // The bits are reinterpreted and not clamped: all ones decode to -1, and the top bit alone
        // gives the smallest int64.
        EXPECT_EQ(decoded.sequence, static_cast<std::int64_t>(row.wire)) << row.name;
        EXPECT_EQ(decoded.leaseMilliseconds, static_cast<std::int64_t>(row.wire)) << row.name;
        // Encoding again must return the same bits, which shows that negative values survive both
        // directions.
        EXPECT_EQ(Codec::encode(decoded), acquire) << row.name;
    }
}

// The reply's fields; a present optional is tested with contents the reply
// validation accepts where the length allows it.
const std::vector<Field>& replyLayout() {
    static const std::vector<Field> layout{
        {"ok", Kind::flag, 0},
        {"code", Kind::text, 255},
        {"message", Kind::text, 1024},
        {"sessionID", Kind::optionalText, 255},
        {"peerSessionBindingHash", Kind::optionalText, 64},
        {"serverNonce", Kind::optionalData, 32},
        {"serviceBuild", Kind::optionalText, 128},
        {"mountID", Kind::optionalText, 255},
        {"mountIncarnationID", Kind::optionalText, 64},
        {"rebindCapability", Kind::optionalText, 64},
        {"previousPeerSessionBindingHash", Kind::optionalText, 64},
        {"activePeerSessionBindingHash", Kind::optionalText, 64},
        {"receiptHash", Kind::optionalText, 64},
        {"leaseID", Kind::optionalText, 255},
        {"viewHash", Kind::optionalText, 64},
        {"status", Kind::optionalText, 255},
    };
    return layout;
}

// The code field must stay a valid identifier when another field is tested.
Bytes replyContent(const Field& f, std::size_t length) {
    // Only the empty case is replaced. When code is the target it gets the requested number of
    // letters, so its own maximum is still tested.
    if (std::string_view(f.name) == "code" && length == 0) return testing::bytesOf("ok");
    return Bytes(length, 'a');
}

TEST(TrustedCanonicalXPCControlLayout, EveryReplyFieldHasItsMaximum) {
    const auto& layout = replyLayout();
    // Starts after the ok flag, which has no length to vary.
    for (std::size_t i = 1; i < layout.size(); ++i) {
        const Field& f = layout[i];
        SCOPED_TRACE(f.name);
        // At the maximum the grammar accepts; the reply validation may still
        // refuse the contents, with its own error.
        const Bytes atMaximum = build(layout, i, f.maximum, replyContent);
        // Decoding has two stages with different error types. A frame error here means that the
        // grammar refused a length it should allow, so it is a failure.
        try {
            Codec::decodeReply(atMaximum);
        } catch (const TrustedBoundedXPCFrameError& error) {
            ADD_FAILURE() << error.wireText();
        } catch (const TrustedXPCError&) {
            // The service build is the one field whose run of letters may be refused by the later
            // validation. For any other field that error fails the test.
            EXPECT_STREQ(f.name, "serviceBuild");
        }
        const Bytes over = build(layout, i, f.maximum + 1, replyContent);
        // One byte more must give the frame error and not the validation error, so the length is
        // judged before the content is validated.
        EXPECT_EQ(frameErrorOf([&] { Codec::decodeReply(over); }), Case::nonCanonicalPayload);
    }
}

TEST(TrustedCanonicalXPCControlLayout, ReplyFlagAndPresenceBytes) {
    const auto& layout = replyLayout();
    // The target is the flag, so every optional is absent and the payload is as short as this
    // layout gets: 1 for the flag, 4 + 2 for "ok", 4 for the empty message and 13 presence bytes,
    // 24 in all.
    const Bytes valid = build(layout, 0, 0, replyContent);
    ASSERT_EQ(Codec::decodeReply(valid).code, "ok");
    // Offsets of the ok flag and of the thirteen presence bytes in `valid`.
    std::vector<std::size_t> flagOffsets{0};
    // Flag, length of code, the two letters of "ok" and length of message: 1 + 4 + 2 + 4 = 11, the
    // offset of the first presence byte.
    const std::size_t firstPresence = 1 + 4 + 2 + 4;
    // Absent optionals take one byte each, so their presence bytes are neighbours at offsets 11 to
    // 23. With any optional present, the later offsets would move.
    for (std::size_t k = 0; k < 13; ++k) flagOffsets.push_back(firstPresence + k);
    // Guards the offsets: if the layout or the content of code changes, the test stops here and
    // doesn't go on to alter the wrong bytes.
    ASSERT_EQ(valid.size(), firstPresence + 13);
    for (std::size_t offset : flagOffsets) {
        // Only 0 and 1 are valid. Reading every nonzero value as true would give one reply several
        // encodings.
        for (std::uint8_t bad : {0x02, 0x80, 0xff}) {
            Bytes changed = valid;
            changed[offset] = bad;
            EXPECT_EQ(frameErrorOf([&] { Codec::decodeReply(changed); }), Case::nonCanonicalPayload) << offset;
        }
    }
    // This covers the reply's own decoder, which the truncation test for requests doesn't reach.
    // Each shorter length from 0 to 23 must be refused.
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        const Bytes part(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(frameErrorOf([&] { Codec::decodeReply(part); }), Case::nonCanonicalPayload) << cut;
    }
}

TEST(TrustedCanonicalXPCControlLayout, ReplyLimitIsCheckedBeforeReading) {
    struct Row {
        const char* name;
        std::size_t size;
        Case expected;
    };
    // Garbage bytes: only the size decides between the two refusals.
    const std::vector<Row> rows{
        {"at the limit, read and refused by the grammar", 12288, Case::nonCanonicalPayload},
        {"one byte over", 12289, Case::overLimit},
        {"far over", 70000, Case::overLimit},
    };
    for (const auto& row : rows) {
        // The bytes are wrong from the first one, since 0xff is no valid flag. At 12288 bytes the
        // grammar gets to see that, and at 12289 the size alone decides.
        EXPECT_EQ(frameErrorOf([&] { Codec::decodeReply(Bytes(row.size, 0xff)); }), row.expected) << row.name;
    }
    // A valid reply followed by padding up to and over the limit.
    Bytes padded = build(replyLayout(), 0, 0, replyContent);
    // Grows the 24-byte reply with zeros to one byte over the limit. Reading first would find a
    // good reply with trailing bytes and report nonCanonicalPayload, so overLimit proves that the
    // size is checked before that.
    padded.resize(12289, 0);
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeReply(padded); }), Case::overLimit);
}

TEST(TrustedCanonicalXPCControlLayout, TextsMustBeWellFormed) {
    struct Row {
        const char* name;
        Bytes text;
        bool accepted;
    };
    // The refused rows each break a different rule of UTF-8, except the last. ED A0 80 would be
    // the surrogate U+D800, C0 AF spells "/" in two bytes where one is enough, and F4 90 80 80
    // would be U+110000. A zero byte is valid UTF-8 but is refused in these texts all the same.
    const std::vector<Row> rows{
        {"ascii", testing::bytesOf("abc"), true},
        {"two-byte character", Bytes{0xc3, 0xa9}, true},
        {"four-byte character", Bytes{0xf0, 0x9f, 0x98, 0x80}, true},
        {"lone lead byte", Bytes{0xc3}, false},
        {"encoded surrogate", Bytes{0xed, 0xa0, 0x80}, false},
        {"overlong slash", Bytes{0xc0, 0xaf}, false},
        {"above U+10FFFF", Bytes{0xf4, 0x90, 0x80, 0x80}, false},
        {"stray continuation", Bytes{0x80}, false},
        {"zero byte", Bytes{'a', 0x00, 'b'}, false},
    };
    for (const auto& row : rows) {
        // The text goes in through the data writer, which puts the true length in front of any
        // bytes. The lone lead byte is therefore followed by the next field's length, and the
        // decoder must not read on into it to complete the character.
        const Bytes payload = Wire().word(1).data(row.text).text("b").data({}).out;
        EXPECT_EQ(frameErrorOf([&] { Codec::decodeNegotiation(payload); }).has_value(), !row.accepted) << row.name;
        // The same bytes in another message and field show that the rule belongs to text fields in
        // general and not to the role alone. The empty texts beside it are accepted, so only the
        // tested text can cause a refusal.
        const Bytes session = Wire().data(row.text).text("").text("").word(0).out;
        EXPECT_EQ(frameErrorOf([&] { Codec::decodeSession(session); }).has_value(), !row.accepted) << row.name;
    }
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_canonical_xpc_control_layout_tests
