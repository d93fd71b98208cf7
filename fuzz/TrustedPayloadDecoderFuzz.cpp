// Every canonical payload decoder: arbitrary bytes must decode to a message
// that re-encodes to exactly those bytes, or be refused with a typed error.
// A second mode builds a valid data-plane request from the input, encodes
// it, flips one byte and decodes again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

using namespace orvel::trusted_ipc;
using Codec = TrustedCanonicalXPCPayloadCodec;

namespace {

// A refusal leaves here as an exception from decode and is sorted out by the entry point's
// handlers. A mismatch traps instead, which no catch block can swallow. Callers name Message
// explicitly, because it can't be deduced from a plain function passed as a std::function.
template <typename Message>
void roundTrip(ByteView bytes, const std::function<Message(ByteView)>& decode) {
    const Message message = decode(bytes);
    const Bytes again = Codec::encode(message);
    // The four-iterator form of std::equal also compares lengths, so a re-encoding that is a mere
    // prefix of the input, or longer than it, still traps.
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) __builtin_trap();
}

// Replies are decoded and encoded against a request, so both directions must use this same one. It
// is built once, on first use, and stays constant, so a given input behaves alike in every run.
const TrustedXPCDataPlaneRequest& answeredRequest() {
    static const TrustedXPCDataPlaneRequest request(
        2, std::string(TrustedXPCDataPlane::capabilitySet), TrustedXPCDataPlaneOperation::prepareCartridge, "session-1",
        std::string(64, 'b'), "request-1", 1, std::nullopt, std::nullopt, std::nullopt, std::string("mutation-1"), 0,
        true, Bytes{'{', '}'});
    return request;
}

// Consumes a length byte and then that many bytes from the front of input, so successive calls
// read successive fields. With maximum 12, a length byte of 30 gives 30 % 13 = 4, and input
// advances by 5. A length beyond what remains is cut to the remainder. Exhausted input yields "x",
// while a length byte of 0 yields an empty string.
std::string text(ByteView& input, std::size_t maximum) {
    if (input.empty()) return "x";
    const std::size_t length = std::min<std::size_t>(input[0] % (maximum + 1), input.size() - 1);
    std::string out(input.begin() + 1, input.begin() + 1 + static_cast<std::ptrdiff_t>(length));
    input = input.subspan(1 + length);
    return out;
}

// Four header bytes come first: operation, flags and a two-byte flip position. The fields are then
// drawn from what remains, and a short input just runs them out.
void structured(ByteView input) {
    if (input.size() < 4) return;
    const auto& operations = allTrustedXPCDataPlaneOperations();
    const auto op = operations[input[0] % operations.size()];
    const std::uint8_t flags = input[1];
    // The shift binds tighter than the or, so bytes 1 and 4 give 260.
    const std::size_t flipAt = std::size_t{input[2]} << 8 | input[3];
    input = input.subspan(4);
    std::optional<TrustedXPCDataPlaneScope> scope;
    if (flags & 1) {
        // Braced initialisation evaluates its elements left to right, so the text calls consume
        // the input in a fixed order.
        scope = TrustedXPCDataPlaneScope{text(input, 12), text(input, 12), text(input, 12), text(input, 12),
                                         std::string(64, 'a'), text(input, 12), std::string(64, 'c'),
                                         std::string(64, 'd')};
    }
    std::optional<TrustedXPCProvisionalMountAccess> provisional;
    if (flags & 2) {
        provisional = TrustedXPCProvisionalMountAccess{text(input, 12), text(input, 12), std::string(64, 'e'),
                                                       std::string(64, 'f'), std::string(64, '0'), 1,
                                                       std::string(64, 'b')};
    }
    std::optional<std::string> openID, mutationID;
    if (flags & 4) openID = text(input, 12);
    if (flags & 8) mutationID = text(input, 12);
    // Drawn before the request is built, so the payload takes its bytes ahead of the request ID.
    const std::string payload = text(input, 64);
    // The top two flag bits give a number from 1 to 4: flags 0x80 gives 1 + 2 = 3.
    const TrustedXPCDataPlaneRequest request(2, std::string(TrustedXPCDataPlane::capabilitySet), op, "session-1",
                                             std::string(64, 'b'), text(input, 12), 1 + (flags >> 6),
                                             scope, provisional, openID, mutationID, (flags & 16) ? 1 : 0,
                                             !(flags & 32), Bytes(payload.begin(), payload.end()));
    Bytes encoded;
    try {
        encoded = Codec::encode(request);
    } catch (const std::exception&) {
        return;  // an invalid request is refused before encoding
    }
    if (!(Codec::decodeDataPlaneRequest(encoded, frameOperation(op)) == request)) __builtin_trap();
    // The modulo keeps the position in range: 260 in a 200-byte encoding hits byte 60. Flipping
    // the lowest bit always changes the byte.
    encoded[flipAt % encoded.size()] ^= 0x01;
    // Both a refusal and a successful decode are accepted here, and the decoded value is dropped.
    try {
        Codec::decodeDataPlaneRequest(encoded, frameOperation(op));
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Guards the read of data[0] and keeps size - 1 from wrapping around.
    if (size < 1) return 0;
    const ByteView bytes(data + 1, size - 1);
    try {
        // Remainders 10 and 11 both fall to the default, so structured gets two of the twelve
        // values.
        switch (data[0] % 12) {
            case 0: roundTrip<TrustedXPCNegotiationRequest>(bytes, Codec::decodeNegotiation); break;
            case 1: roundTrip<TrustedXPCSessionRequest>(bytes, Codec::decodeSession); break;
            case 2: roundTrip<TrustedXPCMountRequest>(bytes, Codec::decodeMount); break;
            case 3: roundTrip<TrustedXPCMountRebindRequest>(bytes, Codec::decodeRebind); break;
            case 4: roundTrip<TrustedXPCAcquireRequest>(bytes, Codec::decodeAcquire); break;
            case 5: roundTrip<TrustedXPCRenewRequest>(bytes, Codec::decodeRenew); break;
            case 6: roundTrip<TrustedXPCReleaseRequest>(bytes, Codec::decodeRelease); break;
            case 7: roundTrip<TrustedXPCReply>(bytes, Codec::decodeReply); break;
            // This decoder also needs an operation, so roundTrip doesn't fit. The first payload
            // byte picks it, and the comparison below therefore starts one byte in.
            case 8: {
                if (bytes.empty()) break;
                const auto& operations = allTrustedBoundedXPCOperations();
                const auto op = operations[bytes[0] % operations.size()];
                const auto request = Codec::decodeDataPlaneRequest(bytes.subspan(1), op);
                const Bytes again = Codec::encode(request);
                if (!std::equal(again.begin(), again.end(), bytes.begin() + 1, bytes.end())) __builtin_trap();
                break;
            }
            case 9: {
                const auto reply = Codec::decodeDataPlaneReply(bytes, answeredRequest());
                const Bytes again = Codec::encode(reply, answeredRequest());
                if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) __builtin_trap();
                break;
            }
            default: structured(bytes); break;
        }
    } catch (const TrustedBoundedXPCFrameError&) {
    } catch (const TrustedXPCError&) {
    } catch (const TrustedXPCDataPlaneFailure&) {
    }
    return 0;
}
