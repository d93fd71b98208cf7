// Volume wire codec: every request payload decoder (through decodeRequest,
// under its operation) and every reply decoder, on arbitrary payload bytes.
//
// Input: byte 0 selects the decoder (modulo their number), byte 1 holds the
// request's flags (bit 0: the request names the open "open-1", bit 1: the
// chunk is not the final one); the rest is the payload.
//
// A decoder may only succeed or refuse with TrustedXPCDataPlaneFailure; any
// other exception escapes and is reported. A decoded value must encode to
// bytes that decode to an equal value and re-encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAccessPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAttributesPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCloseOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCloseOpenReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryPage.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedEnumeratePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedLookupPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgeReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRefreshPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRenamePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedSessionReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedSynchronizePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedTruncatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeStatistics.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkAck.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedDurabilityReceipt.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"

using namespace orvel::trusted_ipc;
using orvel::platform::crypto::Bytes;
using orvel::platform::crypto::ByteView;
using Codec = TrustedXPCVolumeWireCodec;
using Op = TrustedXPCDataPlaneOperation;

namespace {

// A failure of the codec itself must name one of its own refusals.
void checkFailure(const TrustedXPCDataPlaneFailure& failure) {
    const auto code = failure.code();
    // Any other code traps, so an error kind that belongs elsewhere in the data plane cannot pass
    // as a decode refusal. If the codec gains a new refusal code, it has to be listed here too, or
    // inputs that reach it are reported.
    if (code != TrustedXPCDataPlaneErrorCode::integrityFailure && code != TrustedXPCDataPlaneErrorCode::invalidArgument) {
        __builtin_trap();
    }
    // An integrity failure has to arrive without text. An invalid argument may carry a message,
    // since this test looks at one code only.
    if (code == TrustedXPCDataPlaneErrorCode::integrityFailure && !failure.message().empty()) __builtin_trap();
}

// Takes a value the caller has just decoded. The input payload itself is not compared with the
// encoding, so a decoder may accept a second spelling of a value. T needs operator== as well as
// Codec::encode and Codec::decode.
template <typename T>
void checkRoundTrip(const T& value) {
    Bytes encoded;
    try {
        encoded = Codec::encode(value);
    } catch (const TrustedXPCDataPlaneFailure& failure) {
        // Only the size limit may refuse a value that was just read.
        if (failure.code() != TrustedXPCDataPlaneErrorCode::invalidArgument || !failure.message().empty()) {
            __builtin_trap();
        }
        // A refused encode leaves no bytes to compare, so the check ends here without a finding.
        return;
    }
    // The encoder has to apply the payload limit itself. A result of exactly the maximum size
    // passes.
    if (encoded.size() > static_cast<std::size_t>(TrustedXPCDataPlane::maximumPayloadBytes)) __builtin_trap();
    // Request types are read back through plain decode as well, not decodeRequest, so this second
    // reading depends on the bytes alone and not on the operation, flags or open ID.
    const T again = Codec::decode<T>(encoded);
    if (!(again == value)) __builtin_trap();
    // Bytes are compared besides values, because equality alone would miss an encoding that
    // changes from call to call.
    if (Codec::encode(again) != encoded) __builtin_trap();
}

// Replies are decoded from the bytes alone, with no request around them.
template <typename T>
void reply(ByteView payload) {
    try {
        checkRoundTrip(Codec::decode<T>(payload));
    } catch (const TrustedXPCDataPlaneFailure& failure) {
        checkFailure(failure);
    }
}

// Wraps the payload in a whole request, so that decodeRequest sees the operation, open ID and
// final-chunk field beside the bytes. The session, request ID and remaining fields are constant,
// which keeps a finding reproducible from the input alone.
template <typename T>
void request(Op operation, std::uint8_t flags, ByteView payload) {
    // Flags 0 give no open ID and a final chunk; flags 3 give "open-1" and a chunk that is not
    // final. Higher bits are ignored, so 4 behaves like 0.
    const std::optional<std::string> openID = (flags & 1) ? std::optional<std::string>("open-1") : std::nullopt;
    // Built outside the try block: an exception from the constructor is not taken for a decoder's
    // refusal and escapes. The arguments are positional, with several empty optionals side by
    // side, so keep their order when editing.
    const TrustedXPCDataPlaneRequest dataRequest(
        TrustedXPCDataPlane::protocolVersion, std::string(TrustedXPCDataPlane::capabilitySet), operation, "session-1",
        std::string(64, 'b'), "request-1", 1, std::nullopt, std::nullopt, openID, std::nullopt, 0, !(flags & 2),
        Bytes(payload.begin(), payload.end()));
    try {
        checkRoundTrip(Codec::decodeRequest<T>(dataRequest));
    } catch (const TrustedXPCDataPlaneFailure& failure) {
        checkFailure(failure);
    }
}

using Target = void (*)(std::uint8_t flags, ByteView payload);

// The operation is a template argument so that each pairing of type and operation becomes a plain
// function whose address fits Target.
template <typename T, Op operation>
void requestTarget(std::uint8_t flags, ByteView payload) {
    request<T>(operation, flags, payload);
}

// The flags go unused because a reply is decoded without a request. Byte 1 is still taken from the
// input, which keeps the payload at byte 2 for every target.
template <typename T>
void replyTarget(std::uint8_t, ByteView payload) {
    reply<T>(payload);
}

// Selection is by position, so inserting or moving an entry changes which decoder a saved input
// reaches. Requests hold positions 0 to 18 and replies 19 to 32. A payload type appears once for
// each operation that uses it, since decodeRequest is also given the operation.
constexpr Target targets[] = {
    // Request payloads, one entry per operation that carries one.
    requestTarget<TrustedCartridgeDescriptor, Op::checkCartridge>,
    requestTarget<TrustedOpenCartridgePayload, Op::prepareCartridge>,
    requestTarget<TrustedOpenCartridgePayload, Op::recoverCartridge>,
    requestTarget<TrustedRefreshPayload, Op::refresh>,
    requestTarget<TrustedAccessPayload, Op::closeSession>,
    requestTarget<TrustedAccessPayload, Op::revokeSession>,
    requestTarget<TrustedAccessPayload, Op::statistics>,
    requestTarget<TrustedLookupPayload, Op::lookup>,
    requestTarget<TrustedEnumeratePayload, Op::enumerate>,
    requestTarget<TrustedAttributesPayload, Op::attributes>,
    requestTarget<TrustedCreatePayload, Op::create>,
    requestTarget<TrustedRemovePayload, Op::remove>,
    requestTarget<TrustedRenamePayload, Op::rename>,
    requestTarget<TrustedOpenPayload, Op::openFile>,
    requestTarget<TrustedCloseOpenPayload, Op::closeFile>,
    requestTarget<TrustedReadPayload, Op::read>,
    requestTarget<TrustedWriteChunkPayload, Op::write>,
    requestTarget<TrustedTruncatePayload, Op::truncate>,
    requestTarget<TrustedSynchronizePayload, Op::synchronize>,
    // Reply payloads and the other coded values.
    replyTarget<TrustedOpenCartridgeReply>,
    replyTarget<TrustedSessionReply>,
    replyTarget<TrustedVolumeStatistics>,
    replyTarget<TrustedVolumeNode>,
    replyTarget<TrustedDirectoryPage>,
    replyTarget<TrustedMutationReply>,
    replyTarget<TrustedVolumeOpenHandle>,
    replyTarget<TrustedCloseOpenReply>,
    replyTarget<TrustedReadReply>,
    replyTarget<TrustedWriteChunkAck>,
    replyTarget<TrustedWriteReply>,
    replyTarget<TrustedDurabilityReceipt>,
    replyTarget<TrustedVolumeAuthorityError>,
    replyTarget<TrustedXPCReplayAcknowledgementPayload>,
};

// Derived from the table, so a new entry is reached without another edit. With 33 entries, a first
// byte of 200 gives 200 % 33 = 2, the recoverCartridge decoder. One selector byte can reach at
// most 256 entries.
constexpr std::size_t targetCount = sizeof(targets) / sizeof(targets[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both leading bytes are required. An input of exactly two bytes goes on with an empty
    // payload, which the decoders must handle too.
    if (size < 2) return 0;
    targets[data[0] % targetCount](data[1], ByteView(data + 2, size - 2));
    return 0;
}
