// Runs mutation requests built from arbitrary bytes through the data plane
// of a composed native backend over a small fixed volume: "overlay.create",
// "overlay.remove", "overlay.rename", "overlay.write" and "overlay.truncate",
// with fuzzed mutation identifiers, open identifiers, chunk numbers, scopes
// and payload bytes.
//
// Every refusal must be a data-plane failure, or the control protocol's
// error of request validation; anything else, or a crash, is a finding.
//
// The bytes are read field by field. Selector bytes pick values that fit the
// volume (the handles of its nodes and of nodes created before, the
// session's current scope, a mutation identifier used before) or ones made
// of the following bytes, so that most inputs reach the builders and the
// commit. The backend lives across inputs, so later inputs meet the volume
// as earlier ones changed it; it is composed afresh every few hundred inputs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRenamePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedTruncatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace {

using namespace orvel::trusted_core_service::native_authority_test_support;
using orvel::trusted_ipc::TrustedVolumeNodeKind;
using orvel::trusted_ipc::TrustedXPCVolumeWireCodec;

constexpr int kInputsPerVolume = 256;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    std::uint64_t number() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | byte();
        return value;
    }
    // A text of up to `maximum` of the next bytes, its length read first.
    std::string text(std::size_t maximum) {
        const std::size_t length = std::min<std::size_t>(byte(), maximum);
        std::string out;
        while (out.size() < length && position_ < size_) out.push_back(static_cast<char>(data_[position_++]));
        return out;
    }
    Bytes rest() {
        Bytes out(data_ + position_, data_ + size_);
        position_ = size_;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

struct Harness {
    std::unique_ptr<NativeAuthorityVolume> volume;
    std::optional<NativeAuthoritySession> session;
    std::vector<std::string> handles;
    std::vector<std::string> names{"alpha.txt", "beta.txt", "readme.txt", "docs", "new"};
    std::vector<std::string> mutations{"m-1"};
    int inputs = 0;
    int requests = 0;
};

Harness& harness() {
    static Harness h;
    if (!h.volume || h.inputs >= kInputsPerVolume) {
        h.session.reset();
        h.volume.reset();
        h.volume = std::make_unique<NativeAuthorityVolume>();
        h.session = h.volume->mountSession();
        h.handles = {kRootID, kDocsID, kAlphaID, kBetaID, kReadmeID};
        h.mutations = {"m-1"};
        h.inputs = 0;
    }
    ++h.inputs;
    return h;
}

Operation operationOf(std::uint8_t selector) {
    switch (selector % 5) {
        case 0: return Operation::create;
        case 1: return Operation::remove;
        case 2: return Operation::rename;
        case 3: return Operation::write;
        default: return Operation::truncate;
    }
}

std::string pick(Input& input, const std::vector<std::string>& known, std::size_t maximum) {
    const std::uint8_t selector = input.byte();
    if (selector % 4 == 0) return input.text(maximum);
    return known[selector % known.size()];
}

std::string mutationOf(Input& input, Harness& h) {
    const std::uint8_t selector = input.byte();
    if (selector % 4 == 0) return input.text(255);
    if (selector % 4 == 1) return "m-" + std::to_string(h.requests);
    return h.mutations[selector % h.mutations.size()];
}

std::optional<std::string> optionalHandle(Input& input, const Harness& h) {
    if (input.byte() % 2 == 0) return std::nullopt;
    return pick(input, h.handles, 80);
}

orvel::trusted_ipc::TrustedVolumeOpenHandle openOf(Input& input, const Harness& h) {
    orvel::trusted_ipc::TrustedVolumeOpenHandle open;
    open.openID = "open-" + input.text(48);
    open.access = {"session-1", h.session->scope.mountID, h.session->scope.leaseID, h.session->scope.viewHash,
                   h.session->scope.generationID};
    open.inode = input.byte();
    open.handleID = pick(input, h.handles, 80);
    open.mode = static_cast<orvel::trusted_ipc::TrustedVolumeOpenMode>(input.byte() % 3);
    return open;
}

Bytes payloadOf(Input& input, const Harness& h, Operation operation) {
    const std::uint8_t selector = input.byte();
    if (selector % 8 == 0) return input.rest();
    Bytes payload;
    switch (operation) {
        case Operation::create:
            payload = TrustedXPCVolumeWireCodec::encode(orvel::trusted_ipc::TrustedCreatePayload{
                pick(input, h.handles, 80), pick(input, h.names, 80),
                input.byte() % 2 == 0 ? TrustedVolumeNodeKind::file : TrustedVolumeNodeKind::directory,
                static_cast<std::uint32_t>(input.byte()) * 2});
            break;
        case Operation::remove:
            payload = TrustedXPCVolumeWireCodec::encode(orvel::trusted_ipc::TrustedRemovePayload{
                pick(input, h.handles, 80), pick(input, h.handles, 80), pick(input, h.names, 80)});
            break;
        case Operation::rename:
            payload = TrustedXPCVolumeWireCodec::encode(orvel::trusted_ipc::TrustedRenamePayload{
                pick(input, h.handles, 80), pick(input, h.handles, 80), pick(input, h.names, 80),
                pick(input, h.handles, 80), pick(input, h.names, 80), optionalHandle(input, h)});
            break;
        case Operation::write: {
            orvel::trusted_ipc::TrustedWriteChunkPayload write;
            write.handleID = pick(input, h.handles, 80);
            if (input.byte() % 2 == 1) write.open = openOf(input, h);
            write.offset = input.byte() % 4 == 0 ? input.number() : input.byte();
            const std::string bytes = input.text(255);
            write.bytes = Bytes(bytes.begin(), bytes.end());
            write.totalBytes = input.byte() % 4 == 0 ? static_cast<std::int64_t>(input.number())
                                                     : static_cast<std::int64_t>(write.bytes.size());
            payload = TrustedXPCVolumeWireCodec::encode(write);
            break;
        }
        default: {
            orvel::trusted_ipc::TrustedTruncatePayload truncate;
            truncate.handleID = pick(input, h.handles, 80);
            if (input.byte() % 2 == 1) truncate.open = openOf(input, h);
            truncate.size = input.byte() % 4 == 0 ? input.number() : input.byte();
            payload = TrustedXPCVolumeWireCodec::encode(truncate);
            break;
        }
    }
    if (selector % 8 == 1 && !payload.empty()) {
        // One byte of the well-formed payload changed.
        const std::uint8_t where = input.byte();
        payload[where % payload.size()] = input.byte();
    }
    return payload;
}

// The session follows the scope a committed mutation hands back.
void followReply(Harness& h, Operation operation, const Reply& reply, const std::string& mutationID) {
    h.mutations.push_back(mutationID);
    try {
        if (operation == Operation::write) {
            h.session->scope = TrustedXPCVolumeWireCodec::decode<orvel::trusted_ipc::TrustedWriteReply>(reply.payload()).scope;
        } else {
            const auto answer = TrustedXPCVolumeWireCodec::decode<orvel::trusted_ipc::TrustedMutationReply>(reply.payload());
            h.session->scope = answer.scope;
            if (answer.receipt.node) h.handles.push_back(answer.receipt.node->handleID);
        }
        h.session->leaseID = h.session->scope.leaseID;
    } catch (const Failure&) {
        // A write chunk's acknowledgement: the scope stays.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    NativeAuthorityVolume& volume = *h.volume;
    Input input(data, size);

    const Operation operation = operationOf(input.byte());
    const std::uint8_t shape = input.byte();
    volume.now = kAuthorityNow + h.requests;
    const std::string mutationID = mutationOf(input, h);
    std::optional<std::string> openID;
    if (shape % 4 == 1 && (operation == Operation::write || operation == Operation::truncate)) {
        openID = "open-" + input.text(48);
    }
    const std::int64_t chunkIndex = operation == Operation::write && shape % 8 >= 6 ? input.byte() % 4 : 0;
    const bool finalChunk = operation != Operation::write || shape % 16 < 12;
    // Mostly the session's current scope; sometimes a stale or a foreign one.
    NativeAuthoritySession session = *h.session;
    if (shape % 32 == 3) session.scope.viewHash = volume.genesis().viewHash;
    if (shape % 32 == 5) session.scope.leaseID = "lease-" + input.text(40);
    Bytes payload = payloadOf(input, h, operation);

    const std::string seed = "fuzz-" + std::to_string(h.requests++);
    const Request request = volume.request(session, operation, std::move(payload), seed, openID, mutationID,
                                           chunkIndex, finalChunk);
    try {
        const Reply reply = volume.authority().dataPlane(request, session.peer);
        if (!reply.ok()) std::abort();  // a refusal travels as a failure, never as a reply
        followReply(h, operation, reply, mutationID);
    } catch (const Failure&) {
    } catch (const orvel::trusted_ipc::TrustedXPCError&) {
    }
    return 0;
}
