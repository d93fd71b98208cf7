// Runs mutation requests built from arbitrary bytes through the data plane
// of a composed native backend over a small fixed volume: "overlay.create",
// "overlay.remove", "overlay.rename", "overlay.write" and "overlay.truncate",
// with fuzzed mutation identifiers, open identifiers, chunk numbers, scopes
// and payload bytes.
//
// Some inputs open a file first ("handle.open", for writing), and later
// writes and truncations may present that open, also under a clock past
// the session's lease, which takes the frame's pinned-write path.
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
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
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
    // Files and their inodes, to open; the opens made.
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::vector<orvel::trusted_ipc::TrustedVolumeOpenHandle> opens;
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
        h.files = {{kAlphaID, kAlphaInode}, {kBetaID, kBetaInode}, {kReadmeID, kReadmeInode}};
        h.opens.clear();
        h.mutations = {"m-1"};
        h.inputs = 0;
    }
    ++h.inputs;
    return h;
}

Operation operationOf(std::uint8_t selector) {
    switch (selector % 6) {
        case 0: return Operation::create;
        case 1: return Operation::remove;
        case 2: return Operation::rename;
        case 3: return Operation::write;
        case 4: return Operation::truncate;
        default: return Operation::openFile;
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

// An open made before, or one of fuzzed fields.
orvel::trusted_ipc::TrustedVolumeOpenHandle openOf(Input& input, const Harness& h) {
    const std::uint8_t selector = input.byte();
    if (selector % 2 == 0 && !h.opens.empty()) return h.opens[selector % h.opens.size()];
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
    // A text the harness picked may not be UTF-8, which the payload's
    // encoder refuses: the bytes that follow are the payload then.
    try {
        switch (operation) {
            case Operation::openFile: {
                const auto& file = h.files[input.byte() % h.files.size()];
                payload = TrustedXPCVolumeWireCodec::encode(orvel::trusted_ipc::TrustedOpenPayload{
                    input.byte() % 8 == 0 ? input.byte() : file.second, file.first, std::nullopt,
                    static_cast<orvel::trusted_ipc::TrustedVolumeOpenMode>(1 + input.byte() % 2)});
                break;
            }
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
    } catch (const std::exception&) {
        return input.rest();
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
    if (operation == Operation::openFile) {
        h.opens.push_back(
            TrustedXPCVolumeWireCodec::decode<orvel::trusted_ipc::TrustedVolumeOpenHandle>(reply.payload()));
        return;
    }
    h.mutations.push_back(mutationID);
    try {
        if (operation == Operation::write) {
            h.session->scope =
                TrustedXPCVolumeWireCodec::decode<orvel::trusted_ipc::TrustedWriteReply>(reply.payload()).scope;
        } else {
            const auto answer =
                TrustedXPCVolumeWireCodec::decode<orvel::trusted_ipc::TrustedMutationReply>(reply.payload());
            h.session->scope = answer.scope;
            if (answer.receipt.node) {
                h.handles.push_back(answer.receipt.node->handleID);
                if (answer.receipt.node->kind == TrustedVolumeNodeKind::file) {
                    h.files.emplace_back(answer.receipt.node->handleID, answer.receipt.node->inode);
                }
            }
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
    // Now and then a clock past every lease of the session.
    volume.now = kAuthorityNow + h.requests + (shape % 32 == 9 ? 400000 : 0);
    const bool mutation = operation != Operation::openFile;
    const std::string mutationID = mutationOf(input, h);
    std::optional<std::string> openID;
    if (shape % 4 == 1 && (operation == Operation::write || operation == Operation::truncate)) {
        openID = !h.opens.empty() && shape % 8 == 1 ? h.opens[input.byte() % h.opens.size()].openID
                                                    : "open-" + input.text(48);
    }
    const std::int64_t chunkIndex = operation == Operation::write && shape % 8 >= 6 ? input.byte() % 4 : 0;
    const bool finalChunk = operation != Operation::write || shape % 16 < 12;
    // Mostly the session's current scope; sometimes a stale or a foreign one.
    NativeAuthoritySession session = *h.session;
    if (shape % 32 == 3) session.scope.viewHash = volume.genesis().viewHash;
    if (shape % 32 == 5) session.scope.leaseID = "lease-" + input.text(40);
    Bytes payload = payloadOf(input, h, operation);

    const std::string seed = "fuzz-" + std::to_string(h.requests++);
    const Request request = volume.request(session, operation, std::move(payload), seed, openID,
                                           mutation ? std::optional<std::string>(mutationID) : std::nullopt,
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
