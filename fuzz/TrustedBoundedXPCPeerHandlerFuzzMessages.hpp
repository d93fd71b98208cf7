#pragma once

// The messages of the bounded peer handler's fuzz target, built from fuzz
// bytes: arbitrary message dictionaries, and sealed frames of any operation
// and sequence with arbitrary or well-formed payloads (of the negotiated
// session or not). Shared by the fuzz target, which feeds them to a handler in
// process, and by the daemon suites, which replay the same inputs at a
// running daemon's sockets; with the target's seed corpus.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCContext.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCOperation.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "Platform/XPC/XpcDictionary.hpp"

namespace orvel::fuzz_support::bounded_peer_messages {

using namespace orvel::trusted_ipc;
namespace xpc = orvel::platform::xpc;
using Op = TrustedBoundedXPCOperation;
using Codec = TrustedCanonicalXPCPayloadCodec;
using Bytes = orvel::platform::crypto::Bytes;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint64_t word() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
        return value;
    }
    Bytes bytes(std::size_t maximum) {
        const std::size_t count = std::min<std::size_t>(byte() % (maximum + 1), size_ - std::min(at_, size_));
        Bytes out(data_ + at_, data_ + at_ + count);
        at_ += count;
        return out;
    }
    std::string text(std::size_t maximum) {
        const auto raw = bytes(maximum);
        return std::string(raw.begin(), raw.end());
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

inline const std::array<std::string_view, 14> kKeys{"v",  "op", "seq", "len", "c0", "c1", "c2",
                                             "c3", "h0", "h1",  "h2",  "h3", "payload", "status"};

inline xpc::XpcDictionary rawDictionary(Input& in) {
    xpc::XpcDictionary message;
    const int count = in.byte() % 16;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t pick = in.byte();
        std::string key = pick < 224 ? std::string(kKeys[pick % kKeys.size()]) : in.text(8);
        if (key.empty() || key.find('\0') != std::string::npos) key = "k";
        if (in.byte() & 1) {
            message.setUInt64(key, in.word());
        } else {
            message.setData(key, in.bytes(64));
        }
    }
    return message;
}

inline Op pickOperation(Input& in) {
    const auto& all = allTrustedBoundedXPCOperations();
    return all[in.byte() % all.size()];
}

// A payload of `operation`: fuzz bytes, or a request of the session with
// fields taken from the fuzz bytes now and then.
inline Bytes payloadFor(Op operation, Input& in, const std::pair<std::string, std::string>& session,
                        std::int64_t& requestSequence, const std::string& build) {
    if (in.byte() % 3 == 0) return in.bytes(200);
    const auto field = [&](std::string fallback) {
        return (in.byte() % 5 == 0) ? in.text(70) : fallback;
    };
    TrustedXPCAuthenticatedRequest authenticated{field(session.first), field(session.second),
                                                 field("request-" + std::to_string(requestSequence)),
                                                 in.byte() % 7 == 0 ? static_cast<std::int64_t>(in.word())
                                                                    : requestSequence};
    ++requestSequence;
    switch (operation) {
        case Op::negotiate: {
            TrustedXPCNegotiationRequest request;
            request.protocolVersion = in.byte() % 4 == 0 ? static_cast<std::int64_t>(in.byte()) : TrustedXPC::protocolVersion;
            request.role = field("mount-adapter");
            request.clientBuild = field(TrustedCodeSigningRequirements::mountAdapter(build).authenticatedBuildIdentity());
            request.clientNonce = Bytes(in.byte() % 4 == 0 ? in.byte() % 40 : 32, 0x11);
            return Codec::encode(request);
        }
        case Op::health: {
            TrustedXPCSessionRequest request;
            static_cast<TrustedXPCAuthenticatedRequest&>(request) = authenticated;
            return Codec::encode(request);
        }
        case Op::mount: {
            TrustedXPCMountRequest request;
            static_cast<TrustedXPCAuthenticatedRequest&>(request) = authenticated;
            request.accountID = field("account-1");
            request.checkoutID = field("checkout-1");
            request.mountInstanceID = field("instance-1");
            request.namespaceID = field("namespace-1");
            request.operatingSystemVersion = field("15.4");
            request.capabilityEvidenceHash = field(std::string(64, '9'));
            return Codec::encode(request);
        }
        case Op::rebind: {
            TrustedXPCMountRebindRequest request;
            static_cast<TrustedXPCAuthenticatedRequest&>(request) = authenticated;
            request.mountID = field("mount-1");
            request.mountIncarnationID = field(std::string(64, 'a'));
            request.rebindCapability = field(std::string(64, 'c'));
            request.previousPeerSessionBindingHash = field(std::string(64, 'f'));
            return Codec::encode(request);
        }
        case Op::acquire: {
            TrustedXPCAcquireRequest request;
            static_cast<TrustedXPCAuthenticatedRequest&>(request) = authenticated;
            request.mountID = field("mount-1");
            request.expectedViewHash = field(std::string(64, 'd'));
            request.leaseMilliseconds = in.byte() % 3 == 0 ? static_cast<std::int64_t>(in.word()) : 30000;
            return Codec::encode(request);
        }
        case Op::renew: {
            TrustedXPCRenewRequest request;
            static_cast<TrustedXPCAuthenticatedRequest&>(request) = authenticated;
            request.mountID = field("mount-1");
            request.leaseID = field("lease-1");
            request.leaseMilliseconds = 30000;
            return Codec::encode(request);
        }
        case Op::release: {
            TrustedXPCReleaseRequest request;
            static_cast<TrustedXPCAuthenticatedRequest&>(request) = authenticated;
            request.mountID = field("mount-1");
            request.leaseID = field("lease-1");
            return Codec::encode(request);
        }
        case Op::syncControl:
        case Op::syncAcknowledgeUpload:
        case Op::syncAcknowledgeReplay: {
            TrustedSyncAuthorityReceipt receipt;
            receipt.receiptType = std::string(wireText(TrustedSyncAuthorityReceiptType::restore));
            TrustedSyncReceiptRequest request(
                TrustedSyncXPCRequestEnvelope{authenticated.sessionID, authenticated.peerSessionBindingHash,
                                              authenticated.requestID, authenticated.sequence},
                field("restore"), receipt);
            return Codec::encode(request);
        }
        default: break;
    }
    if (const auto dataPlane = dataPlaneOperation(operation)) {
        const TrustedXPCDataPlaneRequest request(TrustedXPCDataPlane::protocolVersion,
                                                 std::string(TrustedXPCDataPlane::capabilitySet), *dataPlane,
                                                 authenticated.sessionID, authenticated.peerSessionBindingHash,
                                                 authenticated.requestID, authenticated.sequence, std::nullopt,
                                                 std::nullopt, std::nullopt, std::nullopt, 0, true, in.bytes(32));
        return Codec::encode(request);
    }
    return in.bytes(200);
}

// One event of an input after its first two bytes (the role and the
// backend's mode of the fuzz target): the next message, built for a handler
// that expects `expectedSequence` under `context`, or nothing for the end of
// the connection.
inline std::optional<xpc::XpcDictionary> nextMessage(Input& in, std::uint64_t expectedSequence,
                                                     const TrustedBoundedXPCContext& context,
                                                     const std::pair<std::string, std::string>& session,
                                                     std::int64_t& requestSequence, const std::string& build) {
    const std::uint8_t kind = in.byte();
    if (kind == 0xff) return std::nullopt;
    if (kind % 4 == 0) return rawDictionary(in);
    const Op operation = kind % 4 == 3 ? Op::negotiate : pickOperation(in);
    const std::uint64_t sequence = (in.byte() % 8 == 0) ? in.word() : expectedSequence;
    Bytes payload;
    try {
        payload = payloadFor(operation, in, session, requestSequence, build);
    } catch (const std::exception&) {
        // The encoders refuse what no peer could send in that form.
        payload = in.bytes(200);
    }
    const TrustedBoundedXPCContext used =
        (in.byte() % 16 == 0) ? TrustedBoundedXPCContext(in.word(), context.words[1], context.words[2], context.words[3])
                              : context;
    xpc::XpcDictionary message = TrustedBoundedXPCFrameCodec::makeRequest(operation, sequence, used, payload);
    if (in.byte() % 8 == 0) message.setUInt64(std::string(kKeys[in.byte() % kKeys.size()]), in.word());
    return message;
}

// The most events one input makes.
inline constexpr int kEventsPerInput = 12;

// The seed corpus: for each role, a negotiation then a health call, a mount
// and a data-plane call of the session, and one arbitrary dictionary; then
// inputs of pseudo-random bytes (a fixed generator, so every run and every
// replay sees the same ones) of lengths up to 600.
inline std::vector<Bytes> seedCorpus() {
    std::vector<Bytes> corpus;
    for (std::uint8_t role = 0; role < 3; ++role) {
        // kind 3: a negotiation; then kind 1 frames of a picked operation with
        // a well-formed payload of the session (the zero bytes take every default).
        corpus.push_back(Bytes{role, 0, 3, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1});
        corpus.push_back(Bytes{role, 0, 3, 1, 1, 1, 1, 0, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
        corpus.push_back(Bytes{role, 0, 4, 3, 0, 0, 4, 0xde, 0xad, 0xbe, 0xef, 0xff});
    }
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    const auto next = [&state] {
        state += 0x9e3779b97f4a7c15u;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    };
    for (int i = 0; i < 48; ++i) {
        Bytes input(static_cast<std::size_t>(next() % 600) + 2);
        for (auto& byte : input) byte = static_cast<std::uint8_t>(next());
        corpus.push_back(std::move(input));
    }
    return corpus;
}

}  // namespace orvel::fuzz_support::bounded_peer_messages
