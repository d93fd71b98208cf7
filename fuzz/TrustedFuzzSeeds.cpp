// Writes the seed corpora and dictionaries of the two trusted IPC fuzz
// targets from the codecs themselves, so every seed is a frame or payload
// that the current wire format admits:
//
//   trusted_fuzz_seeds <fuzz folder>
//
// writes <fuzz folder>/seeds/fuzz_trusted_frame_admission/*,
// <fuzz folder>/seeds/fuzz_trusted_payload_decoders/* and the two .dict files
// next to them, replacing what was there. Each seed starts with the mode
// byte(s) its fuzz target reads first.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneErrorCode.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"

using namespace orvel::trusted_ipc;
namespace xpc = orvel::platform::xpc;
namespace fs = std::filesystem;
using Codec = TrustedCanonicalXPCPayloadCodec;
using Op = TrustedXPCDataPlaneOperation;
using FrameOp = TrustedBoundedXPCOperation;

namespace {

// The context the frame admission target admits with.
const TrustedBoundedXPCContext fuzzContext{1, 2, 3, 4};

// Every seed is read back the way its target reads it; a seed that is
// refused is reported and makes the run fail.
int refusedSeeds = 0;
void mustBeAdmitted(const std::string& name, const std::function<void()>& readBack) {
    try {
        readBack();
    } catch (const std::exception& error) {
        std::cerr << "seed " << name << " is refused: " << error.what() << "\n";
        ++refusedSeeds;
    }
}

std::string hashOf(char digit) { return std::string(64, digit); }
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

const std::string binding = hashOf('b');

// A seed folder, emptied first; seeds are numbered in the order written.
class SeedFolder {
public:
    explicit SeedFolder(fs::path folder) : folder_(std::move(folder)) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void write(const std::string& name, const Bytes& bytes) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%03zu-", ++count_);
        std::ofstream out(folder_ / (prefix + name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::size_t count() const { return count_; }

private:
    fs::path folder_;
    std::size_t count_ = 0;
};

// libFuzzer dictionary entries, each written once.
class Dictionary {
public:
    void add(std::string_view entry) { entries_.insert(std::string(entry)); }
    void add(const Bytes& entry) { entries_.insert(std::string(entry.begin(), entry.end())); }
    void write(const fs::path& path, std::string_view heading) const {
        std::ofstream out(path, std::ios::binary);
        out << "# " << heading << "\n# Written by trusted_fuzz_seeds (fuzz/TrustedFuzzSeeds.cpp); regenerate, do not edit.\n";
        for (const auto& entry : entries_) {
            out << '"';
            for (unsigned char c : entry) {
                if (c == '"' || c == '\\') {
                    out << '\\' << c;
                } else if (c >= 0x20 && c < 0x7f) {
                    out << c;
                } else {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out << hex;
                }
            }
            out << "\"\n";
        }
    }
    std::size_t size() const { return entries_.size(); }

private:
    std::set<std::string> entries_;
};

Bytes word(std::uint64_t value) {
    Bytes out;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

Bytes lengthPrefixed(std::string_view text) {
    Bytes out;
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes prefixed(std::initializer_list<std::uint8_t> head, const Bytes& rest) {
    Bytes out(head);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::size_t indexOf(FrameOp operation) {
    const auto& all = allTrustedBoundedXPCOperations();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == operation) return i;
    }
    return 0;
}

TrustedXPCAuthenticatedRequest session(std::int64_t sequence = 1) {
    return TrustedXPCAuthenticatedRequest{"session-1", binding, "request-1", sequence};
}

template <typename Request>
Request authenticated(Request request) {
    static_cast<TrustedXPCAuthenticatedRequest&>(request) = session();
    return request;
}

// Valid control requests, one per frame operation that carries one.
struct ControlSeed {
    std::string name;
    FrameOp operation;
    std::uint8_t decoderMode;  // the payload target's mode for this message
    Bytes payload;
};

std::vector<ControlSeed> controlSeeds() {
    std::vector<ControlSeed> seeds;
    const TrustedXPCNegotiationRequest negotiation{TrustedXPC::protocolVersion, "mount-adapter", "42",
                                                   Bytes(32, 0x5a)};
    seeds.push_back({"negotiate", FrameOp::negotiate, 0, Codec::encode(negotiation)});
    for (const char* role : {"host-control", "sync-agent"}) {
        seeds.push_back({std::string("negotiate-") + role, FrameOp::negotiate, 0,
                         Codec::encode(TrustedXPCNegotiationRequest{2, role, "1.0.0+build.7", Bytes(32, 0x11)})});
    }
    TrustedXPCSessionRequest health;
    static_cast<TrustedXPCAuthenticatedRequest&>(health) = session(9);
    seeds.push_back({"health", FrameOp::health, 1, Codec::encode(health)});
    TrustedXPCMountRequest mount;
    static_cast<TrustedXPCAuthenticatedRequest&>(mount) = session();
    mount.accountID = "account-1";
    mount.checkoutID = "checkout-1";
    mount.mountInstanceID = "instance-1";
    mount.namespaceID = "namespace-1";
    mount.operatingSystemVersion = "Version 15.4 (Build 24E248)";
    mount.capabilityEvidenceHash = hashOf('e');
    seeds.push_back({"mount", FrameOp::mount, 2, Codec::encode(mount)});
    TrustedXPCMountRebindRequest rebind;
    static_cast<TrustedXPCAuthenticatedRequest&>(rebind) = session(2);
    rebind.mountID = "mount-1";
    rebind.mountIncarnationID = hashOf('1');
    rebind.rebindCapability = hashOf('7');
    rebind.previousPeerSessionBindingHash = hashOf('a');
    seeds.push_back({"rebind", FrameOp::rebind, 3, Codec::encode(rebind)});
    TrustedXPCAcquireRequest acquire;
    static_cast<TrustedXPCAuthenticatedRequest&>(acquire) = session(3);
    acquire.mountID = "mount-1";
    acquire.expectedViewHash = hashOf('2');
    acquire.leaseMilliseconds = TrustedXPC::maximumLeaseMilliseconds;
    seeds.push_back({"acquire", FrameOp::acquire, 4, Codec::encode(acquire)});
    TrustedXPCRenewRequest renew;
    static_cast<TrustedXPCAuthenticatedRequest&>(renew) = session(4);
    renew.mountID = "mount-1";
    renew.leaseID = "lease-1";
    renew.leaseMilliseconds = 60000;
    seeds.push_back({"renew", FrameOp::renew, 5, Codec::encode(renew)});
    TrustedXPCReleaseRequest release;
    static_cast<TrustedXPCAuthenticatedRequest&>(release) = session(5);
    release.mountID = "mount-1";
    release.leaseID = "lease-1";
    seeds.push_back({"release", FrameOp::release, 6, Codec::encode(release)});
    return seeds;
}

// Valid control replies: a failure and the successes that carry optional fields.
std::vector<std::pair<std::string, Bytes>> controlReplies() {
    std::vector<std::pair<std::string, Bytes>> replies;
    const auto add = [&](const std::string& name, const TrustedXPCReply& reply) {
        try {
            replies.emplace_back(name, Codec::encode(reply));
        } catch (const std::exception& error) {
            std::cerr << "skipped control reply " << name << ": " << error.what() << "\n";
        }
    };
    add("failure", TrustedXPCReply::failure(TrustedXPCError::invalidRequest("sessionID")));
    add("denied", TrustedXPCReply::failure(TrustedXPCError(TrustedXPCError::Case::roleDenied)));
    TrustedXPCReply negotiated;
    negotiated.ok = true;
    negotiated.code = "ok";
    negotiated.message = "negotiated";
    negotiated.sessionID = "session-1";
    negotiated.peerSessionBindingHash = binding;
    negotiated.serverNonce = Bytes(32, 0x33);
    negotiated.serviceBuild = "42";
    add("negotiated", negotiated);
    TrustedXPCReply mounted;
    mounted.ok = true;
    mounted.code = "ok";
    mounted.message = "mounted";
    mounted.mountID = "mount-1";
    mounted.mountIncarnationID = hashOf('1');
    mounted.rebindCapability = hashOf('7');
    mounted.activePeerSessionBindingHash = binding;
    add("mounted", mounted);
    TrustedXPCReply rebound = mounted;
    rebound.previousPeerSessionBindingHash = hashOf('a');
    rebound.receiptHash = hashOf('9');
    add("rebound", rebound);
    TrustedXPCReply leased;
    leased.ok = true;
    leased.code = "ok";
    leased.message = "leased";
    leased.leaseID = "lease-1";
    leased.viewHash = hashOf('2');
    leased.mountID = "mount-1";
    add("leased", leased);
    TrustedXPCReply status;
    status.ok = true;
    status.code = "ok";
    status.message = "healthy";
    status.status = "ready";
    add("status", status);
    return replies;
}

TrustedXPCDataPlaneScope scope() {
    return TrustedXPCDataPlaneScope{"account-1", "checkout-1", "namespace-1", "mount-1",
                                    hashOf('1'), "lease-1",    hashOf('2'),   hashOf('3')};
}

TrustedXPCProvisionalMountAccess provisional() {
    return TrustedXPCProvisionalMountAccess{"provisional-1", "mount-9", hashOf('4'), hashOf('5'),
                                            hashOf('6'),     1234,      binding};
}

// A payload for each data-plane operation: empty where the operation demands
// it, the keyed encoding of an acknowledgement for replay.acknowledge, and a
// small JSON object for the volume operations.
Bytes dataPlanePayload(Op op) {
    if (requiresEmptyPayload(op)) return {};
    if (op == Op::acknowledgeReplay) {
        const TrustedXPCReplayAcknowledgementPayload ack{"overlay.write", "stable-1", 2, hashOf('c')};
        return bytesOf(orvel::platform::json::writeCanonical(ack.toJson()));
    }
    return bytesOf(R"({"name":"notes.txt"})");
}

// A request of each data-plane operation in the shape its rules demand.
TrustedXPCDataPlaneRequest dataPlaneRequest(Op op, std::int64_t sequence = 1) {
    std::optional<TrustedXPCDataPlaneScope> bound;
    if (requiresBoundAccess(op)) bound = scope();
    std::optional<TrustedXPCProvisionalMountAccess> access;
    if (op == Op::commitCartridge || op == Op::abortCartridge) access = provisional();
    std::optional<std::string> openID;
    if (op == Op::closeFile || op == Op::read || op == Op::write || op == Op::truncate) openID = "open-1";
    std::optional<std::string> mutationID;
    if (isMutation(op)) mutationID = "mutation-1";
    const std::int64_t chunkIndex = permitsChunkIndex(op) ? 1 : 0;
    const bool finalChunk = op != Op::write;
    return TrustedXPCDataPlaneRequest(TrustedXPCDataPlane::protocolVersion, std::string(TrustedXPCDataPlane::capabilitySet),
                                      op, "session-1", binding, "request-1", sequence, bound, access, openID,
                                      mutationID, chunkIndex, finalChunk, dataPlanePayload(op));
}

// The request the payload target answers: a cartridge preparation.
const TrustedXPCDataPlaneRequest& answeredRequest() {
    static const TrustedXPCDataPlaneRequest request(
        2, std::string(TrustedXPCDataPlane::capabilitySet), Op::prepareCartridge, "session-1", hashOf('b'),
        "request-1", 1, std::nullopt, std::nullopt, std::nullopt, std::string("mutation-1"), 0, true, Bytes{'{', '}'});
    return request;
}

std::vector<std::pair<std::string, Bytes>> dataPlaneReplies() {
    std::vector<std::pair<std::string, Bytes>> replies;
    const auto& request = answeredRequest();
    const auto add = [&](const std::string& name, const TrustedXPCDataPlaneReply& reply) {
        try {
            replies.emplace_back(name, Codec::encode(reply, request));
        } catch (const std::exception& error) {
            std::cerr << "skipped data-plane reply " << name << ": " << error.what() << "\n";
        }
    };
    auto access = provisional();
    access.activePeerSessionBindingHash = request.peerSessionBindingHash();
    add("prepared", TrustedXPCDataPlaneReply(request, true, std::nullopt, "prepared", false, bytesOf("{}"),
                                             std::nullopt, access));
    add("replayed", TrustedXPCDataPlaneReply(request, true, std::nullopt, "", true, {}, std::nullopt, access));
    for (auto code : {TrustedXPCDataPlaneErrorCode::busy, TrustedXPCDataPlaneErrorCode::staleLease,
                      TrustedXPCDataPlaneErrorCode::invalidArgument}) {
        add(std::string("failure-") + std::string(wireText(code)),
            TrustedXPCDataPlaneReply(request, TrustedXPCDataPlaneFailure(code, "payload.access.sessionID")));
    }
    return replies;
}

// A byte string the structured mode of the payload target reads as text.
void appendText(Bytes& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The structured mode's input for an operation: operation index, flags, a
// flip position, then the texts in the order the target reads them.
Bytes structuredInput(std::size_t operationIndex, Op op) {
    std::uint8_t flags = 0;
    if (requiresBoundAccess(op)) flags |= 1;
    if (op == Op::commitCartridge || op == Op::abortCartridge) flags |= 2;
    if (op == Op::closeFile) flags |= 4;
    if (isMutation(op)) flags |= 8;
    if (op == Op::write) flags |= 16 | 32;
    Bytes out{10, static_cast<std::uint8_t>(operationIndex), flags, 0, static_cast<std::uint8_t>(operationIndex * 7)};
    if (flags & 1) {
        for (const char* text : {"account-1", "checkout-1", "namespace-1", "mount-1", "lease-1"}) appendText(out, text);
    }
    if (flags & 2) {
        appendText(out, "prov-1");
        appendText(out, "mount-9");
    }
    if (flags & 4) appendText(out, "open-1");
    if (flags & 8) appendText(out, "mutation-1");
    appendText(out, requiresEmptyPayload(op) ? "" : "{\"name\":\"a\"}");
    appendText(out, "request-1");
    return out;
}

void writeFrameSeeds(const fs::path& fuzzFolder, const std::vector<ControlSeed>& control) {
    SeedFolder seeds(fuzzFolder / "seeds" / "fuzz_trusted_frame_admission");
    Dictionary words;
    // Payloads per operation: control requests, data-plane requests, and for
    // the sync agent short canonical-looking payloads.
    std::vector<std::pair<FrameOp, std::pair<std::string, Bytes>>> payloads;
    for (const auto& seed : control) payloads.push_back({seed.operation, {seed.name, seed.payload}});
    for (auto op : allTrustedXPCDataPlaneOperations()) {
        payloads.push_back({frameOperation(op), {std::string(wireText(op)), Codec::encode(dataPlaneRequest(op))}});
    }
    for (auto op : allTrustedSyncAgentOperations) {
        Bytes payload = lengthPrefixed("session-1");
        const Bytes hash = lengthPrefixed(binding);
        payload.insert(payload.end(), hash.begin(), hash.end());
        payloads.push_back({frameOperation(op), {std::string(wireText(op)), payload}});
    }
    std::set<FrameOp> covered;
    for (const auto& [operation, named] : payloads) {
        const auto& [name, payload] = named;
        covered.insert(operation);
        // Odd mode: an encoded request admitted at sequence 1 + (mode >> 4).
        for (std::uint64_t sequence : {1, 16}) {
            const auto frame = TrustedBoundedXPCFrameCodec::makeRequest(operation, sequence, fuzzContext, payload);
            const std::uint8_t mode = static_cast<std::uint8_t>(1 | ((sequence - 1) << 4));
            const Bytes encoded = xpc::XpcMessageCodec::encode(frame);
            mustBeAdmitted("request-" + name, [&] {
                TrustedBoundedXPCCopyMetrics metrics;
                (void)TrustedBoundedXPCFrameCodec::parseRequest(encoded, {fuzzContext}, sequence, metrics);
            });
            seeds.write("request-" + name + "-seq" + std::to_string(sequence), prefixed({mode}, encoded));
        }
        // Even mode: operation index and payload, sealed by the target itself;
        // the payload's first two bytes pick the byte it flips.
        seeds.write("sealed-" + name, prefixed({2, static_cast<std::uint8_t>(indexOf(operation))}, payload));
    }
    // Replies the target offers to the response parser: mount replies.
    for (const auto& [name, payload] : controlReplies()) {
        for (std::uint64_t status : {0, 1}) {
            const auto frame = TrustedBoundedXPCFrameCodec::makeResponse(nullptr, FrameOp::mount, 1, status,
                                                                         fuzzContext, payload);
            mustBeAdmitted("response-" + name, [&] {
                (void)TrustedBoundedXPCFrameCodec::parseResponse(
                    xpc::XpcMessageCodec::decode(xpc::XpcMessageCodec::encode(frame)), FrameOp::mount, fuzzContext, 1);
            });
            seeds.write("response-mount-" + name + "-status" + std::to_string(status),
                        prefixed({1}, xpc::XpcMessageCodec::encode(frame)));
        }
    }
    if (covered.size() != trustedBoundedXPCOperationCount) {
        std::cerr << "frame seeds cover " << covered.size() << " of " << trustedBoundedXPCOperationCount
                  << " operations\n";
    }

    // The encoded dictionary: entry counts, each key with its type byte, the
    // frame version, every operation code and the request status word.
    words.add(Bytes{0, 0, 0, static_cast<std::uint8_t>(TrustedBoundedXPCFrame::requestKeyCount)});
    words.add(Bytes{0, 0, 0, static_cast<std::uint8_t>(TrustedBoundedXPCFrame::responseKeyCount)});
    const auto key = [&](std::string_view name, std::uint8_t type) {
        Bytes entry{0, static_cast<std::uint8_t>(name.size())};
        entry.insert(entry.end(), name.begin(), name.end());
        entry.push_back(type);
        words.add(entry);
        words.add(name);
    };
    for (auto name : TrustedBoundedXPCFrame::scalarKeys) key(name, 1);
    key(TrustedBoundedXPCFrame::statusKey, 1);
    key(TrustedBoundedXPCFrame::payloadKey, 2);
    words.add(word(TrustedBoundedXPCFrame::version));
    words.add(word(TrustedBoundedXPCFrame::requestStatus));
    for (auto operation : allTrustedBoundedXPCOperations()) words.add(word(rawValue(operation)));
    for (std::uint64_t context : {1, 2, 3, 4, 7}) words.add(word(context));
    words.add(std::string_view(TrustedBoundedXPCFrame::digestPurpose));
    words.write(fuzzFolder / "fuzz_trusted_frame_admission.dict",
                "Bounded frame words for fuzz_trusted_frame_admission: encoded keys, codes, counts.");
    std::cout << "fuzz_trusted_frame_admission: " << seeds.count() << " seeds, " << words.size()
              << " dictionary entries\n";
}

void writePayloadSeeds(const fs::path& fuzzFolder, const std::vector<ControlSeed>& control) {
    SeedFolder seeds(fuzzFolder / "seeds" / "fuzz_trusted_payload_decoders");
    Dictionary words;
    const std::vector<std::function<void(ByteView)>> controlDecoders{
        [](ByteView b) { (void)Codec::decodeNegotiation(b); }, [](ByteView b) { (void)Codec::decodeSession(b); },
        [](ByteView b) { (void)Codec::decodeMount(b); },       [](ByteView b) { (void)Codec::decodeRebind(b); },
        [](ByteView b) { (void)Codec::decodeAcquire(b); },     [](ByteView b) { (void)Codec::decodeRenew(b); },
        [](ByteView b) { (void)Codec::decodeRelease(b); },     [](ByteView b) { (void)Codec::decodeReply(b); }};
    for (const auto& seed : control) {
        mustBeAdmitted(seed.name, [&] { controlDecoders[seed.decoderMode](seed.payload); });
        seeds.write(seed.name, prefixed({seed.decoderMode}, seed.payload));
    }
    for (const auto& reply : controlReplies()) {
        mustBeAdmitted("reply-" + reply.first, [&] { controlDecoders[7](reply.second); });
        seeds.write("reply-" + reply.first, prefixed({7}, reply.second));
    }
    const auto& operations = allTrustedXPCDataPlaneOperations();
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const Op op = operations[i];
        const std::string name(wireText(op));
        const auto frameIndex = static_cast<std::uint8_t>(indexOf(frameOperation(op)));
        const Bytes payload = Codec::encode(dataPlaneRequest(op));
        mustBeAdmitted("data-" + name, [&] { (void)Codec::decodeDataPlaneRequest(payload, frameOperation(op)); });
        seeds.write("data-" + name, prefixed({8, frameIndex}, payload));
        seeds.write("structured-" + name, structuredInput(i, op));
    }
    for (const auto& reply : dataPlaneReplies()) {
        mustBeAdmitted("data-reply-" + reply.first,
                       [&] { (void)Codec::decodeDataPlaneReply(reply.second, answeredRequest()); });
        seeds.write("data-reply-" + reply.first, prefixed({9}, reply.second));
    }

    // Wire texts as the payloads carry them (4-byte length prefix) and bare.
    const auto text = [&](std::string_view value) {
        words.add(value);
        words.add(lengthPrefixed(value));
    };
    for (auto op : operations) text(wireText(op));
    for (std::size_t c = 0; c < trustedXPCDataPlaneErrorCodeCount; ++c) {
        text(wireText(static_cast<TrustedXPCDataPlaneErrorCode>(c)));
    }
    for (auto c : {TrustedXPCError::Case::invalidRequest, TrustedXPCError::Case::alreadyNegotiated,
                   TrustedXPCError::Case::invalidPeer, TrustedXPCError::Case::predecessorDetachPending,
                   TrustedXPCError::Case::roleDenied, TrustedXPCError::Case::replay,
                   TrustedXPCError::Case::sessionDenied, TrustedXPCError::Case::unavailable}) {
        text(TrustedXPCError::wireCode(c));
    }
    for (std::string_view value : {"ok", "mount-adapter", "host-control", "sync-agent", "session-1", "request-1"}) {
        text(value);
    }
    text(TrustedXPCDataPlane::capabilitySet);
    words.add(Bytes{0, 0, 0, 64});   // a hash's length
    words.add(Bytes{0, 0, 0, 32});   // a nonce's length
    words.add(Bytes{0, 0, 0, 0});    // an empty text
    words.add(word(static_cast<std::uint64_t>(TrustedXPC::protocolVersion)));
    words.add(word(static_cast<std::uint64_t>(TrustedXPC::maximumLeaseMilliseconds)));
    words.add(word(static_cast<std::uint64_t>(INT64_MAX)));
    words.add(word(0));
    words.add(word(1));
    words.add(lengthPrefixed(binding));
    words.write(fuzzFolder / "fuzz_trusted_payload_decoders.dict",
                "Canonical payload words for fuzz_trusted_payload_decoders: wire texts, lengths, words.");
    std::cout << "fuzz_trusted_payload_decoders: " << seeds.count() << " seeds, " << words.size()
              << " dictionary entries\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: trusted_fuzz_seeds <fuzz folder>\n";
        return 2;
    }
    const fs::path fuzzFolder(argv[1]);
    try {
        const auto control = controlSeeds();
        writeFrameSeeds(fuzzFolder, control);
        writePayloadSeeds(fuzzFolder, control);
        if (refusedSeeds > 0) return 1;
    } catch (const std::exception& error) {
        std::cerr << "trusted_fuzz_seeds: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
