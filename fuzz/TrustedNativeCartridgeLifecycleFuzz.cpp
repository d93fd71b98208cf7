// Runs cartridge requests built from arbitrary bytes through the data plane
// of a composed native backend over a small fixed volume: "cartridge.prepare",
// "cartridge.commit", "cartridge.abort" and "cartridge.recover" (and the
// check beside them), with fuzzed mutation identifiers, provisional fields,
// payload bytes, read-only flag and connection.
//
// Every refusal must be a data-plane failure, or the control protocol's
// error of request validation; anything else, or a crash, is a finding.
//
// The bytes are read field by field. Selector bytes pick values that fit the
// volume (the enrolled cartridge, the provisional access of the last prepare
// that succeeded, a mutation identifier used before, the fixture's mounted
// session for a recover) or ones made of the following bytes, so that most
// inputs reach the lifecycle itself. The backend lives across inputs, so
// later inputs meet prepared, committed and aborted mounts; it is composed
// afresh every few hundred inputs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NativeAuthorityFuzzSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace {

using namespace orvel::trusted_core_service::native_authority_fuzz_support;
using orvel::trusted_ipc::TrustedXPCProvisionalMountAccess;
using Operation = orvel::trusted_ipc::TrustedXPCDataPlaneOperation;
using Request = orvel::trusted_ipc::TrustedXPCDataPlaneRequest;
using Reply = orvel::trusted_ipc::TrustedXPCDataPlaneReply;
using Failure = orvel::trusted_ipc::TrustedXPCDataPlaneFailure;

constexpr int kInputsPerVolume = 256;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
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
    NativeAuthorityFuzzVolume volume;
    std::optional<TrustedXPCProvisionalMountAccess> lastPrepared;
    std::vector<std::string> mutations{"m-1"};
    std::string lastRequestID;
    int inputs = 0;
    int requests = 0;
};

Harness& harness() {
    static Harness h;
    if (h.inputs >= kInputsPerVolume) {
        h.volume.rebuild();
        h.lastPrepared.reset();
        h.mutations = {"m-1"};
        h.lastRequestID.clear();
        h.inputs = 0;
    }
    ++h.inputs;
    return h;
}

Operation operationOf(std::uint8_t selector) {
    switch (selector % 5) {
        case 0: return Operation::prepareCartridge;
        case 1: return Operation::commitCartridge;
        case 2: return Operation::abortCartridge;
        case 3: return Operation::recoverCartridge;
        default: return Operation::checkCartridge;
    }
}

std::string mutationOf(Input& input, Harness& h) {
    const std::uint8_t selector = input.byte();
    if (selector % 4 == 0) return input.text(255);
    if (selector % 4 == 1) return "m-" + std::to_string(h.requests);
    return h.mutations[selector % h.mutations.size()];
}

std::string hashOr(Input& input, const std::string& fitting) {
    const std::uint8_t selector = input.byte();
    if (selector % 4 == 0) return input.text(80);
    if (selector % 4 == 1) return fuzzRepeated(static_cast<char>('a' + selector % 6));
    return fitting;
}

std::optional<TrustedXPCProvisionalMountAccess> provisionalOf(Input& input, const Harness& h) {
    const std::uint8_t selector = input.byte();
    if (selector % 4 == 0) return std::nullopt;
    TrustedXPCProvisionalMountAccess access = h.lastPrepared.value_or(TrustedXPCProvisionalMountAccess{});
    if (selector % 4 == 1 || !h.lastPrepared) {
        access.provisionalID = input.text(80);
        access.mountID = hashOr(input, access.mountID);
        access.mountIncarnationID = hashOr(input, access.mountIncarnationID);
        access.commitCapability = hashOr(input, access.commitCapability);
        access.abortCapability = hashOr(input, access.abortCapability);
    } else if (selector % 4 == 2) {
        std::swap(access.commitCapability, access.abortCapability);
    }
    return access;
}

Bytes payloadOf(Input& input, const NativeAuthorityFuzzVolume& volume, Operation operation) {
    const std::uint8_t selector = input.byte();
    if (operation == Operation::commitCartridge || operation == Operation::abortCartridge) {
        return selector % 4 == 0 ? input.rest() : Bytes{};
    }
    const auto enrolled = volume.enrollment();
    const orvel::trusted_ipc::TrustedCartridgeDescriptor cartridge(enrolled.cartridgeVolumeUUID,
                                                                   enrolled.namespaceDigest, enrolled.genesisViewHash);
    if (operation == Operation::checkCartridge) {
        return selector % 4 == 0 ? input.rest() : orvel::trusted_ipc::TrustedXPCVolumeWireCodec::encode(cartridge);
    }
    if (selector % 4 == 0) return input.rest();
    Bytes payload = orvel::trusted_ipc::TrustedXPCVolumeWireCodec::encode(
        orvel::trusted_ipc::TrustedOpenCartridgePayload{cartridge, selector % 2 == 1});
    if (selector % 4 == 1) {
        // One byte of the valid payload changed.
        const std::uint8_t where = input.byte();
        const std::uint8_t value = input.byte();
        if (!payload.empty()) payload[where % payload.size()] = value;
    }
    return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    NativeAuthorityFuzzVolume& volume = h.volume;
    Input input(data, size);

    const Operation operation = operationOf(input.byte());
    const std::uint8_t connection = input.byte();
    // The fixture's mounted session is on binding "b...": a recover on it
    // finds its mount, one on another binding meets the detached-mount rules.
    const std::string binding = connection % 4 == 0 ? fuzzRepeated('c') : volume.binding();
    const std::string mutationID = mutationOf(input, h);
    const bool withMutation = operation != Operation::checkCartridge || connection % 8 == 1;
    const auto provisional = provisionalOf(input, h);
    Bytes payload = payloadOf(input, volume, operation);

    ++h.requests;
    // Now and then a request identifier used before, to meet the replay table.
    if (connection % 8 != 2 || h.lastRequestID.empty()) h.lastRequestID = volume.nextRequestID();
    const Request request(orvel::trusted_ipc::TrustedXPCDataPlane::protocolVersion,
                          std::string(orvel::trusted_ipc::TrustedXPCDataPlane::capabilitySet), operation, "session-1",
                          binding, h.lastRequestID, 1, std::nullopt, provisional, std::nullopt,
                          withMutation ? std::optional<std::string>(mutationID) : std::nullopt, 0, true,
                          std::move(payload));
    try {
        const Reply reply = volume.authority().dataPlane(request, volume.peer());
        if (!reply.ok()) std::abort();  // a refusal travels as a failure, never as a reply
        if (operation == Operation::prepareCartridge && reply.provisionalAccess()) {
            h.lastPrepared = reply.provisionalAccess();
            h.mutations.push_back(mutationID);
        }
    } catch (const Failure&) {
    } catch (const orvel::trusted_ipc::TrustedXPCError&) {
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s after %d inputs of this volume failed: %s\n", request.operation().c_str(), h.inputs,
                     error.what());
        std::abort();
    }
    return 0;
}
