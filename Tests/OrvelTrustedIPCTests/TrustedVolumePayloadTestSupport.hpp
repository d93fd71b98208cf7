#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAccess.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeSession.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::testing {

inline TrustedVolumeAccess validAccess() {
    return TrustedVolumeAccess{"session-1", hashOf('a'), "0f3c2a9e-5b71-4d2c-9a8e-1b2c3d4e5f60", hashOf('c'),
                               hashOf('d')};
}

inline TrustedVolumeOpenHandle validOpen(std::string openID = "open-1", std::string handleID = "handle-7",
                                         std::uint64_t inode = 7) {
    return TrustedVolumeOpenHandle{std::move(openID), validAccess(), inode, std::move(handleID),
                                   TrustedVolumeOpenMode::readWrite};
}

inline TrustedVolumeNode validNode(std::uint64_t inode = 7, std::string name = "notes/2024.txt") {
    TrustedVolumeNode node;
    node.inode = inode;
    node.sessionID = "session-1";
    node.mountID = hashOf('a');
    node.handleID = "handle-" + std::to_string(inode);
    node.leaseID = "0f3c2a9e-5b71-4d2c-9a8e-1b2c3d4e5f60";
    node.viewHash = hashOf('c');
    node.generationID = hashOf('d');
    node.parentInode = 1;
    node.parentHandleID = "handle-root";
    node.name = std::move(name);
    node.kind = TrustedVolumeNodeKind::file;
    node.size = 18446744073709551615ULL;
    node.itemVersion = "v1";
    node.contentDigest = hashOf('e');
    node.mode = 0600;
    node.createdMilliseconds = -5;
    node.modifiedMilliseconds = 1700000000000;
    return node;
}

inline TrustedVolumeSession validSession() {
    TrustedVolumeSession session;
    session.access = validAccess();
    session.volumeUUID = *platform::crypto::Uuid::parse("6F1D2C3B-4A59-4E68-8F7A-0B1C2D3E4F50");
    session.namespaceDigest = hashOf('f');
    session.root = validNode(2, "root");
    session.root.kind = TrustedVolumeNodeKind::directory;
    session.root.parentHandleID.reset();
    session.root.contentDigest.reset();
    session.readOnly = true;
    return session;
}

inline platform::crypto::Uuid sampleVolumeUUID() {
    return *platform::crypto::Uuid::parse("6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50");
}

inline TrustedCartridgeDescriptor validCartridge() {
    return TrustedCartridgeDescriptor(sampleVolumeUUID(), hashOf('5'), hashOf('6'));
}

// A descriptor as its keyed form may carry it, texts unchecked; an absent
// binding is computed from the other three texts, whatever they hold.
inline TrustedCartridgeDescriptor uncheckedCartridge(const std::string& namespaceDigest,
                                                     const std::string& expectedViewHash,
                                                     std::optional<std::string> binding = std::nullopt) {
    const nlohmann::json json{
        {"volumeUUID", "6F1D2C3B-4A59-4E68-8F7A-0B1C2D3E4F50"},
        {"namespaceDigest", namespaceDigest},
        {"expectedViewHash", expectedViewHash},
        {"bindingDigest", binding ? *binding
                                  : TrustedCartridgeDescriptor::bindingHash(sampleVolumeUUID(), namespaceDigest,
                                                                            expectedViewHash)}};
    return TrustedCartridgeDescriptor::fromJson(platform::json::JsonView(json));
}

inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A request for `operation` that passes the request's own rules, carrying
// `payload` and, where given, an open identifier and chunk flags.
inline TrustedXPCDataPlaneRequest volumeRequest(TrustedXPCDataPlaneOperation operation, Bytes payload,
                                                std::optional<std::string> openID = std::nullopt,
                                                bool finalChunk = true, std::int64_t chunkIndex = 0) {
    RequestSpec spec = RequestSpec::forOperation(operation);
    spec.payload = std::move(payload);
    spec.openID = std::move(openID);
    spec.finalChunk = finalChunk;
    spec.chunkIndex = chunkIndex;
    return spec.build();
}

// The same request with `operation` replaced by any text.
inline TrustedXPCDataPlaneRequest withOperationText(const TrustedXPCDataPlaneRequest& request, std::string text) {
    auto fields = request.fields();
    fields.operation = std::move(text);
    return TrustedXPCDataPlaneRequest::fromStoredFields(std::move(fields));
}

// The message of the invalid-argument failure that `action` throws; fails
// the test for any other outcome.
inline std::string invalidArgumentOf(const std::function<void()>& action) {
    const auto failure = dataPlaneFailureOf(action);
    if (!failure) {
        ADD_FAILURE() << "expected a data-plane failure";
        return "<no failure>";
    }
    EXPECT_EQ(failure->code(), TrustedXPCDataPlaneErrorCode::invalidArgument) << failure->message();
    return failure->message();
}

// One row of a refusal table: a check and the invalid-argument message it
// must fail with (empty: it must pass).
struct ValidationCase {
    std::string label;
    std::function<void()> check;
    std::string expected;
};

inline void runValidationCases(const std::vector<ValidationCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.expected.empty()) {
            EXPECT_NO_THROW(c.check());
        } else {
            EXPECT_EQ(invalidArgumentOf(c.check), c.expected);
        }
    }
}

// A refusal-table check: `base` changed by `mutate`, decoded under
// `operation` through the codec with the request's open identifier and final
// chunk flag.
template <typename T, typename Mutate>
std::function<void()> payloadCheck(TrustedXPCDataPlaneOperation operation, T base, Mutate mutate,
                                   std::optional<std::string> openID = std::nullopt, bool finalChunk = true) {
    return [=] {
        T value = base;
        mutate(value);
        TrustedXPCVolumeWireCodec::decodeRequest<T>(
            volumeRequest(operation, TrustedXPCVolumeWireCodec::encode(value), openID, finalChunk));
    };
}

// Encodes `value` and decodes it back as T from a request for `operation`.
template <typename T>
T decodeUnder(TrustedXPCDataPlaneOperation operation, const T& value, std::optional<std::string> openID = std::nullopt,
              bool finalChunk = true) {
    return TrustedXPCVolumeWireCodec::decodeRequest<T>(
        volumeRequest(operation, TrustedXPCVolumeWireCodec::encode(value), std::move(openID), finalChunk));
}

}  // namespace orvel::trusted_ipc::testing
