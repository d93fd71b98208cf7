// The sync-agent payload decoders. The first byte picks the decoder: 0 the
// evidence request, 1 the outbox request, 2 the receipt request, 3 to 9 the
// reply to each of the seven operations in order. Every input must either
// decode to a message that re-encodes to exactly those bytes, or be refused
// with a typed error; a decoded request then runs its own validation, which
// must refuse with a typed error too.
#include <cstddef>
#include <cstdint>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

using namespace orvel::trusted_ipc;
using Codec = TrustedCanonicalXPCPayloadCodec;

namespace {

void same(const Bytes& again, ByteView bytes) {
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) __builtin_trap();
}

// Validation after a successful decode: only the protocol's own error may
// come out of it.
template <typename Action>
void validating(Action action) {
    try {
        action();
    } catch (const TrustedXPCError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const ByteView bytes(data + 1, size - 1);
    try {
        switch (data[0] % 10) {
            case 0: {
                const auto request = Codec::decodeSyncEvidence(bytes);
                same(Codec::encode(request), bytes);
                validating([&] { request.validate(); });
                break;
            }
            case 1: {
                const auto request = Codec::decodeSyncOutbox(bytes);
                same(Codec::encode(request), bytes);
                validating([&] { request.validate(); });
                break;
            }
            case 2: {
                const auto request = Codec::decodeSyncReceipt(bytes);
                same(Codec::encode(request), bytes);
                if (!parseTrustedSyncAgentOperation(request.operation) ||
                    !parseTrustedSyncAuthorityReceiptType(request.receipt.receiptType)) {
                    __builtin_trap();
                }
                validating([&] { request.validatedOperation(); });
                break;
            }
            default: {
                const auto operation = allTrustedSyncAgentOperations[data[0] % 10 - 3];
                const auto reply = Codec::decodeSyncReply(bytes, operation);
                if (bytes.size() > Codec::maximumSyncReplyBytes(operation)) __builtin_trap();
                same(Codec::encode(reply, operation), bytes);
                // A decoded reply survives its keyed archive unchanged.
                const auto archived = TrustedSyncAgentReply::unarchive(reply.archive());
                if (!archived || !(*archived == reply)) __builtin_trap();
                break;
            }
        }
    } catch (const TrustedBoundedXPCFrameError&) {
    } catch (const TrustedXPCError&) {
    }
    return 0;
}
