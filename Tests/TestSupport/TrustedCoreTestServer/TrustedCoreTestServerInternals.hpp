#pragma once

// What the files of the trusted-core test server share, and only they: the
// names they use for the trusted IPC types, the frame statuses, and the
// server's record of a connection. The server's public header is
// TestSupport/TrustedCoreTestServer.hpp.

#include "TestSupport/TrustedCoreTestServer.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedAuthenticatedXPCPeerIdentity.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCCopyMetrics.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionAuthorizer.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "OrvelTrustedIPCClient/TrustedBoundedXPCWireClient.hpp"
#include "Platform/CodeSigning/ConnectionBoundCodeIdentity.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"
#include "Platform/XPC/XpcPeerProcess.hpp"
#include "Platform/XPC/XpcServiceDirectory.hpp"

namespace orvel::test_support {

namespace {

namespace ipc = trusted_ipc;
using platform::crypto::Bytes;
using platform::crypto::ByteView;
using platform::xpc::XpcDictionary;
using Codec = ipc::TrustedCanonicalXPCPayloadCodec;
using Frame = ipc::TrustedBoundedXPCFrameCodec;
using Op = TrustedBoundedXPCOperation;
using XPCError = ipc::TrustedXPCError;
using DataCode = ipc::TrustedXPCDataPlaneErrorCode;

constexpr std::uint64_t statusSuccess = 0;
constexpr std::uint64_t statusFrameRefused = 1;
constexpr std::uint64_t statusApplicationRefused = 2;

}  // namespace

struct TrustedCoreTestServer::Connection {
    std::size_t index = 0;
    ipc::TrustedXPCPeerFacts facts;
    std::unique_ptr<ipc::TrustedXPCSessionAuthorizer> authorizer;
    std::uint64_t expectedSequence = 1;
    ipc::TrustedBoundedXPCCopyMetrics metrics;
    bool silenced = false;  // a request was left unanswered: nothing more is written
    platform::xpc::XpcServerConnection* server = nullptr;
    // The server's identity service bound to this connection's peer.
    std::shared_ptr<platform::code_signing::CodeIdentity> identity;
};

}  // namespace orvel::test_support
