/*
 * Checks the codec that turns volume payloads into JSON bytes and back, and the field rules those
 * payloads must meet. The codec tests fix the exact output text, the 4096-byte limit on both sides
 * and the kind of failure each problem gives. Two small payload types defined here run through
 * decodeRequest to show the order of its steps: operation, bytes, envelope, semantics. The
 * validation tests then hand tables of a label, an action and an expected message to
 * runValidationCases, where an empty message means the value is accepted. Several rows break two
 * rules at once, so the message also shows which check comes first.
 */
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"
#include "Platform/Json/JsonError.hpp"
#include "TrustedVolumePayloadTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_xpc_volume_wire_codec_tests {
namespace {

using namespace testing;
using Codec = TrustedXPCVolumeWireCodec;
using Op = TrustedXPCDataPlaneOperation;

// A request payload whose checks fail on demand: a text holding "E" fails
// the envelope check, one holding "S" the semantic check.
struct ProbePayload {
    std::string text;

    static constexpr auto wireFields() { return std::tuple{wireField("text", &ProbePayload::text)}; }
    // Lists lookup and attributes, so a request for enumerate is refused with "payload-operation"
    // whatever its bytes hold. The array is static because the returned span only points at it.
    static std::span<const Op> operations() {
        static constexpr std::array ops{Op::lookup, Op::attributes};
        return ops;
    }
    // Looks for the letter rather than comparing the whole text, so one payload such as "ES" can
    // fail both checks and show which of them runs first.
    void validateEnvelope(const TrustedXPCDataPlaneRequest&) const {
        if (text.find('E') != std::string::npos) {
            throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument, "probe-envelope");
        }
    }
    void validateSemantics(const TrustedXPCDataPlaneRequest&) const {
        if (text.find('S') != std::string::npos) {
            throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument, "probe-semantics");
        }
    }
    friend bool operator==(const ProbePayload&, const ProbePayload&) = default;
};

// A request payload that keeps the interface's default checks.
struct PlainPayload {
    // Takes arbitrary text: with no validate methods on this type, letters that make ProbePayload
    // fail mean nothing here.
    std::string text;

    static constexpr auto wireFields() { return std::tuple{wireField("text", &PlainPayload::text)}; }
    static std::span<const Op> operations() {
        static constexpr std::array ops{Op::synchronize};
        return ops;
    }
    friend bool operator==(const PlainPayload&, const PlainPayload&) = default;
};

static_assert(TrustedXPCVolumeRequestPayload<ProbePayload>);
static_assert(TrustedXPCVolumeRequestPayload<PlainPayload>);
static_assert(!TrustedXPCVolumeRequestPayload<TrustedXPCReplayAcknowledgementPayload>);  // no operations

// The aggregate is filled in the order operation, stableID, chunkIndex, digest, which differs from
// the sorted order on the wire. Only the stableID varies, so tests can change the encoded length
// or put bad bytes in without touching the other members.
TrustedXPCReplayAcknowledgementPayload sampleAck(std::string stableID = "call/1") {
    return TrustedXPCReplayAcknowledgementPayload{"handle.read", std::move(stableID), 3, hashOf('9')};
}

std::optional<TrustedXPCDataPlaneFailure> codecFailureOf(const std::function<void()>& action) {
    return dataPlaneFailureOf(action);
}

// Compares code and message exactly, so an empty message argument demands a failure that carries
// no detail. The ASSERT leaves only this helper and not the calling test; it is there so that the
// optional is not read when the action did not fail.
void expectFailure(const std::function<void()>& action, TrustedXPCDataPlaneErrorCode code,
                   const std::string& message) {
    const auto failure = codecFailureOf(action);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), code);
    EXPECT_EQ(failure->message(), message);
}

TEST(TrustedXPCVolumeWireCodec, WritesCompactSortedJsonWithThePlainSlash) {
    // The members come out in alphabetical order, chunkIndex before digest before operation, with
    // no white space. The slash in "call/1" is written as it is and not as an escaped pair, so a
    // change of either habit changes the bytes and fails here.
    EXPECT_EQ(textOf(Codec::encode(sampleAck())),
              "{\"chunkIndex\":3,\"digest\":\"" + hashOf('9') +
                  "\",\"operation\":\"handle.read\",\"stableID\":\"call/1\"}");
    EXPECT_EQ(textOf(Codec::encode(validScope())),
              "{\"accountID\":\"account-1\",\"checkoutID\":\"checkout-1\",\"generationID\":\"" + hashOf('3') +
                  "\",\"leaseID\":\"lease-1\",\"mountID\":\"mount-1\",\"mountIncarnationID\":\"" + hashOf('1') +
                  "\",\"namespaceID\":\"namespace-1\",\"viewHash\":\"" + hashOf('2') + "\"}");
}

TEST(TrustedXPCVolumeWireCodec, EveryCodedValueDecodesBackEqual) {
    EXPECT_EQ(Codec::decode<TrustedXPCReplayAcknowledgementPayload>(Codec::encode(sampleAck())), sampleAck());
    EXPECT_EQ(Codec::decode<TrustedXPCDataPlaneScope>(Codec::encode(validScope())), validScope());
    EXPECT_EQ(Codec::decode<TrustedVolumeAccess>(Codec::encode(validAccess())), validAccess());
    EXPECT_EQ(Codec::decode<TrustedVolumeOpenHandle>(Codec::encode(validOpen())), validOpen());
    EXPECT_EQ(Codec::decode<TrustedVolumeNode>(Codec::encode(validNode())), validNode());
    EXPECT_EQ(Codec::decode<TrustedVolumeSession>(Codec::encode(validSession())), validSession());
}

TEST(TrustedXPCVolumeWireCodec, VolumeErrorBusyIsElevenBytes) {
    // An error case without values is written as its name with an empty object: one brace, six
    // bytes for the quoted name, a colon, two braces and the closing brace make 11 bytes.
    const Bytes busy = Codec::encode(TrustedVolumeAuthorityError(TrustedVolumeAuthorityError::Case::busy));
    EXPECT_EQ(textOf(busy), "{\"busy\":{}}");
    EXPECT_EQ(busy.size(), 11u);
    // Walks the cases by casting an index, which relies on the enumerators being numbered from 0
    // up to caseCount - 1 without gaps.
    for (std::size_t i = 0; i < TrustedVolumeAuthorityError::caseCount; ++i) {
        const TrustedVolumeAuthorityError error(static_cast<TrustedVolumeAuthorityError::Case>(i));
        EXPECT_EQ(Codec::decode<TrustedVolumeAuthorityError>(Codec::encode(error)), error);
    }
    // A keyed-form problem reaches the wire only as the codec's own failure.
    expectFailure([] { Codec::decode<TrustedVolumeAuthorityError>("{\"busy\":{},\"revoked\":{}}"); },
                  TrustedXPCDataPlaneErrorCode::integrityFailure, "");
}

TEST(TrustedXPCVolumeWireCodec, ReaderIgnoresOrderWhiteSpaceEscapesAndUnknownMembers) {
    const std::string loose = " {\n \"stableID\" : \"call\\/1\",\t\"extra\": [1, {\"x\": null}],\n"
                              " \"digest\": \"" + hashOf('9') +
                              "\", \"operation\": \"handle\\u002eread\", \"chunkIndex\": 3 } ";
    EXPECT_EQ(Codec::decode<TrustedXPCReplayAcknowledgementPayload>(loose), sampleAck());
}

// Builds a replay acknowledgement whose encoding is exactly `size` bytes.
TrustedXPCReplayAcknowledgementPayload ackOfEncodedSize(std::size_t size) {
    // Measures the encoding with an empty stableID, then pads that member with 'x', which needs no
    // escape and so adds exactly one byte each. The size asked for must be at least the base,
    // since the unsigned subtraction would wrap around otherwise. The padded payload is not
    // encoded here, so asking for 4097 bytes succeeds and the refusal comes from the caller's
    // encode.
    const std::size_t base = Codec::encode(sampleAck("")).size();
    return sampleAck(std::string(size - base, 'x'));
}

TEST(TrustedXPCVolumeWireCodec, EncodesUpTo4096BytesAndRefusesOneMore) {
    const auto fits = ackOfEncodedSize(4096);
    EXPECT_EQ(Codec::encode(fits).size(), 4096u);
    // Too long a payload on the writing side is the caller's invalidArgument, while the same
    // excess on the reading side is an integrityFailure.
    expectFailure([] { Codec::encode(ackOfEncodedSize(4097)); }, TrustedXPCDataPlaneErrorCode::invalidArgument, "");
}

TEST(TrustedXPCVolumeWireCodec, DecodesUpTo4096BytesAndRefusesEmptyOrLongerInput) {
    const auto fits = ackOfEncodedSize(4096);
    EXPECT_EQ(Codec::decode<TrustedXPCReplayAcknowledgementPayload>(Codec::encode(fits)), fits);
    // White space counts: 4095 bytes of JSON and one space are still 4096.
    const std::string padded = textOf(Codec::encode(ackOfEncodedSize(4095))) + " ";
    EXPECT_NO_THROW(Codec::decode<TrustedXPCReplayAcknowledgementPayload>(padded));
    // The second space makes 4097 bytes. The JSON value has not changed, so the refusal shows that
    // the limit applies to the bytes handed in and not to the value they hold.
    expectFailure([&] { Codec::decode<TrustedXPCReplayAcknowledgementPayload>(padded + " "); },
                  TrustedXPCDataPlaneErrorCode::integrityFailure, "");
    expectFailure([] { Codec::decode<TrustedXPCReplayAcknowledgementPayload>(Bytes{}); },
                  TrustedXPCDataPlaneErrorCode::integrityFailure, "");
}

TEST(TrustedXPCVolumeWireCodec, EveryDecodingProblemIsAnIntegrityFailureWithoutDetail) {
    const std::string digest = hashOf('9');
    // The range case uses 9223372036854775808, which is 2^63 and one more than a signed 64-bit
    // integer can hold. The later rows cover a fraction, a null, a repeated member, a second value
    // after the first and a byte that is not UTF-8. A repeated member is refused even when both
    // values agree.
    const std::vector<std::string> cases = {
        "not json",
        "[]",
        "null",
        "{\"operation\":\"a\",\"stableID\":\"b\",\"digest\":\"" + digest + "\"}",               // missing member
        "{\"operation\":1,\"stableID\":\"b\",\"chunkIndex\":0,\"digest\":\"" + digest + "\"}",  // wrong type
        "{\"operation\":\"a\",\"stableID\":\"b\",\"chunkIndex\":9223372036854775808,\"digest\":\"d\"}",  // range
        "{\"operation\":\"a\",\"stableID\":\"b\",\"chunkIndex\":1.5,\"digest\":\"d\"}",
        "{\"operation\":\"a\",\"stableID\":\"b\",\"chunkIndex\":null,\"digest\":\"d\"}",
        "{\"operation\":\"a\",\"operation\":\"a\",\"stableID\":\"b\",\"chunkIndex\":0,\"digest\":\"d\"}",
        "{\"operation\":\"a\",\"stableID\":\"b\",\"chunkIndex\":0,\"digest\":\"d\"} {}",
        std::string("{\"operation\":\"a\xff\",\"stableID\":\"b\",\"chunkIndex\":0,\"digest\":\"d\"}"),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        expectFailure([&] { Codec::decode<TrustedXPCReplayAcknowledgementPayload>(text); },
                      TrustedXPCDataPlaneErrorCode::integrityFailure, "");
    }
}

TEST(TrustedXPCVolumeWireCodec, WriterFailurePassesThroughUnchanged) {
    // A text that is not UTF-8 cannot be written at all.
    EXPECT_THROW(Codec::encode(sampleAck("bad\xff")), platform::json::JsonError);
}

TEST(TrustedXPCVolumeWireCodec, DecodeRequestChecksOperationFirstThenEnvelopeThenSemantics) {
    // Bytes that cannot be parsed act as a marker: if they were read before the operation check,
    // the result would be an integrityFailure instead of "payload-operation".
    const Bytes notJson = bytesOf("not json");
    // The operation is refused before a payload byte is read.
    EXPECT_EQ(invalidArgumentOf([&] { Codec::decodeRequest<ProbePayload>(volumeRequest(Op::enumerate, notJson)); }),
              "payload-operation");
    // Starts from an operation the payload does allow and replaces only its text, so an unknown
    // name must be refused in the same way as a known but unlisted operation.
    const auto unknown = withOperationText(volumeRequest(Op::lookup, notJson), "view.unknown");
    EXPECT_EQ(invalidArgumentOf([&] { Codec::decodeRequest<ProbePayload>(unknown); }), "payload-operation");
    // Then the bytes, then the envelope before the semantics.
    expectFailure([&] { Codec::decodeRequest<ProbePayload>(volumeRequest(Op::lookup, notJson)); },
                  TrustedXPCDataPlaneErrorCode::integrityFailure, "");
    // "ES" breaks both checks and the envelope's message wins; "S" alone gets past the envelope
    // and is stopped by the semantic check.
    EXPECT_EQ(invalidArgumentOf([] { decodeUnder(Op::lookup, ProbePayload{"ES"}); }), "probe-envelope");
    EXPECT_EQ(invalidArgumentOf([] { decodeUnder(Op::attributes, ProbePayload{"S"}); }), "probe-semantics");
    EXPECT_EQ(decodeUnder(Op::attributes, ProbePayload{"fine"}), ProbePayload{"fine"});
}

TEST(TrustedXPCVolumeWireCodec, DefaultChecksAcceptEveryRequest) {
    // The text "E S" would be refused by either check of ProbePayload, so its passing shows that
    // the defaults look at nothing. The operation list still applies, as the next expectation
    // shows.
    EXPECT_EQ(decodeUnder(Op::synchronize, PlainPayload{"E S"}, "open-1", false), PlainPayload{"E S"});
    EXPECT_EQ(invalidArgumentOf([] { decodeUnder(Op::lookup, PlainPayload{"x"}); }), "payload-operation");
}

// MARK: - Shared payload checks

template <typename Mutate>
std::function<void()> accessWith(Mutate mutate) {
    // Holds the mutation by value, so the returned action can run after this function has ended.
    // Each run starts from a new valid access, so one row cannot influence another.
    return [mutate] {
        TrustedVolumeAccess access = validAccess();
        mutate(access);
        TrustedVolumePayloadValidation::access(access);
    };
}

TEST(TrustedVolumePayloadValidation, AccessRefusalsInOrder) {
    using A = TrustedVolumeAccess;
    // One capital in an otherwise lower-case digest is enough for a refusal: hex digits must be
    // lower case. A mutation below captures this string by reference, which works because the
    // table is run before the test returns.
    std::string upper = hashOf('c');
    upper[10] = 'C';
    runValidationCases({
        {"valid", accessWith([](A&) {}), ""},
        {"sessionID empty", accessWith([](A& a) { a.sessionID = ""; }), "payload.access.sessionID"},
        {"sessionID with ..", accessWith([](A& a) { a.sessionID = "a..b"; }), "payload.access.sessionID"},
        {"mountID with space", accessWith([](A& a) { a.mountID = "m 1"; }), "payload.access.mountID"},
        {"leaseID leading dash", accessWith([](A& a) { a.leaseID = "-lease"; }), "payload.access.leaseID"},
        {"viewHash upper case", accessWith([&](A& a) { a.viewHash = upper; }), "payload.access.viewHash"},
        {"viewHash 63", accessWith([](A& a) { a.viewHash = std::string(63, 'c'); }), "payload.access.viewHash"},
        {"generationID 65", accessWith([](A& a) { a.generationID = std::string(65, 'd'); }),
         "payload.access.generationID"},
        {"leaseID before viewHash", accessWith([](A& a) {
             // Two fields are broken and the message names leaseID, so the identifiers are judged
             // before the digests.
             a.leaseID = "";
             a.viewHash = "";
         }),
         "payload.access.leaseID"},
        {"sessionID before all", accessWith([](A& a) { a = A{"", "", "", "", ""}; }), "payload.access.sessionID"},
    });
}

template <typename Mutate>
std::function<void()> openWith(Mutate mutate) {
    return [mutate] {
        TrustedVolumeOpenHandle open = validOpen();
        mutate(open);
        TrustedVolumePayloadValidation::open(open);
    };
}

TEST(TrustedVolumePayloadValidation, OpenHandleRefusalsInOrder) {
    using H = TrustedVolumeOpenHandle;
    // The inode rows mark the lower bound: 0 and 1 are refused and 2 is the smallest value
    // accepted.
    runValidationCases({
        {"valid", openWith([](H&) {}), ""},
        {"inode 2", openWith([](H& h) { h.inode = 2; }), ""},
        {"any mode", openWith([](H& h) { h.mode = TrustedVolumeOpenMode::read; }), ""},
        {"access first", openWith([](H& h) {
             // The nested access is checked before the handle's own fields, and its message keeps
             // the "payload.access" prefix instead of taking on "payload.open".
             h.access.sessionID = "";
             h.openID = "";
         }),
         "payload.access.sessionID"},
        {"access generation", openWith([](H& h) { h.access.generationID = "x"; }), "payload.access.generationID"},
        {"openID", openWith([](H& h) { h.openID = "open/1"; }), "payload.open.openID"},
        {"handleID", openWith([](H& h) { h.handleID = ""; }), "payload.open.handleID"},
        {"inode 1", openWith([](H& h) { h.inode = 1; }), "payload.open.inode"},
        {"inode 0", openWith([](H& h) { h.inode = 0; }), "payload.open.inode"},
    });
}

TEST(TrustedVolumePayloadValidation, NameRules) {
    // Takes the text as a std::string so that a row can hold a NUL: std::string("a\0b", 3) keeps
    // all three bytes, where a plain literal would end at the first one.
    const auto name = [](std::string text) {
        return [text] { TrustedVolumePayloadValidation::name(text, "payload.name"); };
    };
    // The two spellings of an accented e show that names must be in precomposed form: the letter
    // followed by a combining accent (e, cc 81) is refused, the single code point (c3 a9) is
    // accepted. The dot rules refuse exactly "." and "..", so "..." and ".a" pass.
    runValidationCases({
        {"empty", name(""), "payload.name"},
        {"dot", name("."), "payload.name"},
        {"two dots", name(".."), "payload.name"},
        {"three dots", name("..."), ""},
        {"dot letter", name(".a"), ""},
        {"255 bytes", name(std::string(255, 'n')), ""},
        {"256 bytes", name(std::string(256, 'n')), "payload.name"},
        {"255 bytes of two-byte letters", name(std::string(127 * 2, 'x').replace(0, 2, "\xc3\xa9") + "z"), ""},
        {"256 bytes of two-byte letters", name([] {
             std::string s;
             // 128 letters of two bytes give 256 bytes. The name is only 128 characters long and
             // still refused, so the limit of 255 counts bytes.
             for (int i = 0; i < 128; ++i) s += "\xc3\xa9";
             return s;
         }()),
         "payload.name"},
        {"slash", name("a/b"), "payload.name"},
        {"backslash", name("a\\b"), "payload.name"},
        {"NUL", name(std::string("a\0b", 3)), "payload.name"},
        {"decomposed e acute", name("caf" "e\xcc\x81"), "payload.name"},
        {"precomposed e acute", name("caf\xc3\xa9"), ""},
        {"not UTF-8", name("caf\xff"), "payload.name"},
    });
    // The field text is whatever the caller names.
    EXPECT_EQ(invalidArgumentOf([] { TrustedVolumePayloadValidation::name("..", "payload.sourceName"); }),
              "payload.sourceName");
}

TEST(TrustedVolumePayloadValidation, CartridgeRefusalsInOrder) {
    const auto check = [](TrustedCartridgeDescriptor cartridge) {
        return [cartridge] { TrustedVolumePayloadValidation::cartridge(cartridge); };
    };
    // A capital at the start makes the namespace bad hex without changing its length, so the row
    // that uses it gets past the length check and is refused by the digest rule.
    std::string upper = hashOf('5');
    upper[0] = 'A';
    // Takes the right binding hash and swaps its last character for another hex digit. Form and
    // length stay valid, so only the comparison with the recomputed hash can refuse it.
    std::string oneOff = TrustedCartridgeDescriptor::bindingHash(sampleVolumeUUID(), hashOf('5'), hashOf('6'));
    oneOff[63] = oneOff[63] == '0' ? '1' : '0';
    // A wrong length or a wrong binding gives the plain "payload.cartridge"; the messages that
    // name a digest appear only once both of those hold. The last row has 62 letters and one
    // two-byte letter, 64 bytes but 63 characters, so it passes a length check in bytes and then
    // fails as hex.
    runValidationCases({
        {"valid", check(validCartridge()), ""},
        {"namespace of 63 characters", check(uncheckedCartridge(std::string(63, '5'), hashOf('6'))),
         "payload.cartridge"},
        {"view of 65 characters", check(uncheckedCartridge(hashOf('5'), std::string(65, '6'))), "payload.cartridge"},
        {"binding differs", check(uncheckedCartridge(hashOf('5'), hashOf('6'), oneOff)), "payload.cartridge"},
        {"upper-case namespace bound to itself", check(uncheckedCartridge(upper, hashOf('6'))),
         "payload.cartridge.namespaceDigest"},
        {"64 non-hex view bound to itself", check(uncheckedCartridge(hashOf('5'), std::string(64, 'g'))),
         "payload.cartridge.expectedViewHash"},
        {"64-byte multi-byte namespace bound to itself",
         check(uncheckedCartridge(std::string(62, 'a') + "\xc3\xa9", hashOf('6'))), "payload.cartridge.namespaceDigest"},
    });
}

static_assert(TrustedXPCVolumeRequestPayload<TrustedCartridgeDescriptor>);

TEST(TrustedVolumePayloadValidation, BareCartridgeIsThePayloadOfCartridgeCheck) {
    const auto ops = TrustedCartridgeDescriptor::operations();
    // Copied into a vector because std::span has no equality operator. The list must hold this one
    // operation and nothing else.
    EXPECT_EQ(std::vector<Op>(ops.begin(), ops.end()), std::vector<Op>{Op::checkCartridge});
    const Bytes bytes = Codec::encode(validCartridge());
    EXPECT_EQ(Codec::decodeRequest<TrustedCartridgeDescriptor>(volumeRequest(Op::checkCartridge, bytes)),
              validCartridge());
    EXPECT_EQ(invalidArgumentOf([&] {
                  // The same bytes were accepted just above, so the operation alone causes this
                  // refusal.
                  Codec::decodeRequest<TrustedCartridgeDescriptor>(volumeRequest(Op::prepareCartridge, bytes));
              }),
              "payload-operation");
    // Encoding does not check the binding: a cartridge with a foreign hash is written without
    // complaint and refused only when the request is decoded.
    const Bytes unbound = Codec::encode(uncheckedCartridge(hashOf('5'), hashOf('6'), hashOf('7')));
    EXPECT_EQ(invalidArgumentOf([&] {
                  Codec::decodeRequest<TrustedCartridgeDescriptor>(volumeRequest(Op::checkCartridge, unbound));
              }),
              "payload.cartridge");
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_xpc_volume_wire_codec_tests
