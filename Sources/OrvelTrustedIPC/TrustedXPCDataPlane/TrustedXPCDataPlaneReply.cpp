#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneSecureEnvelope.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

namespace {

using Code = TrustedXPCDataPlaneErrorCode;
using Op = TrustedXPCDataPlaneOperation;

constexpr std::size_t messageLimit = static_cast<std::size_t>(TrustedXPCDataPlane::maximumMessageTextBytes);

[[noreturn]] void malformed() { throw TrustedXPCDataPlaneFailure(Code::malformedReply); }

std::string cutMessage(std::string_view message) {
    return TrustedDataPlaneText::firstCharactersWithinBytes(message, messageLimit, messageLimit);
}

void echoRequest(TrustedXPCDataPlaneReply::Fields& f, const TrustedXPCDataPlaneRequest& request) {
    f.dataPlaneVersion = TrustedXPCDataPlane::protocolVersion;
    f.capabilitySet = std::string(TrustedXPCDataPlane::capabilitySet);
    f.operation = request.operation();
    f.requestID = request.requestID();
    f.requestDigest = request.requestDigest();
}

}  // namespace

TrustedXPCDataPlaneReply::TrustedXPCDataPlaneReply(const TrustedXPCDataPlaneRequest& request, bool ok,
                                                   std::optional<TrustedXPCDataPlaneErrorCode> code,
                                                   std::string_view message, bool replayed, Bytes payload,
                                                   const std::optional<TrustedXPCMountAccess>& mountAccess,
                                                   const std::optional<TrustedXPCProvisionalMountAccess>& provisional) {
    Fields& f = fields_;
    echoRequest(f, request);
    f.ok = ok;
    f.code = ok ? std::string("ok") : std::string(wireText(code.value_or(Code::ioFailure)));
    f.message = cutMessage(message);
    f.replayed = replayed;
    f.payload = std::move(payload);
    if (mountAccess) {
        f.mountID = mountAccess->mountID;
        f.mountIncarnationID = mountAccess->mountIncarnationID;
        f.rebindCapability = mountAccess->rebindCapability;
        f.activePeerSessionBindingHash = mountAccess->activePeerSessionBindingHash;
    }
    if (provisional) {
        f.provisionalID = provisional->provisionalID;
        f.provisionalMountID = provisional->mountID;
        f.provisionalMountIncarnationID = provisional->mountIncarnationID;
        f.provisionalCommitCapability = provisional->commitCapability;
        f.provisionalAbortCapability = provisional->abortCapability;
        f.provisionalExpiresAtMilliseconds = provisional->expiresAtMilliseconds;
        f.provisionalPeerSessionBindingHash = provisional->activePeerSessionBindingHash;
    }
}

TrustedXPCDataPlaneReply::TrustedXPCDataPlaneReply(const TrustedXPCDataPlaneRequest& request,
                                                   const TrustedXPCDataPlaneFailure& failure) {
    Fields& f = fields_;
    echoRequest(f, request);
    f.ok = false;
    f.code = std::string(wireText(failure.code()));
    f.message = cutMessage(failure.message().empty() ? std::string_view(f.code) : std::string_view(failure.message()));
}

TrustedXPCDataPlaneReply TrustedXPCDataPlaneReply::fromStoredFields(Fields fields) {
    return TrustedXPCDataPlaneReply(std::move(fields));
}

std::optional<TrustedXPCMountAccess> TrustedXPCDataPlaneReply::mountAccess() const {
    const Fields& f = fields_;
    if (!f.mountID || !f.mountIncarnationID || !f.rebindCapability || !f.activePeerSessionBindingHash) {
        return std::nullopt;
    }
    return TrustedXPCMountAccess{*f.mountID, *f.mountIncarnationID, *f.rebindCapability,
                                 *f.activePeerSessionBindingHash};
}

std::optional<TrustedXPCProvisionalMountAccess> TrustedXPCDataPlaneReply::provisionalAccess() const {
    const Fields& f = fields_;
    if (!f.provisionalID || !f.provisionalMountID || !f.provisionalMountIncarnationID ||
        !f.provisionalCommitCapability || !f.provisionalAbortCapability || !f.provisionalPeerSessionBindingHash ||
        f.provisionalExpiresAtMilliseconds <= 0) {
        return std::nullopt;
    }
    return TrustedXPCProvisionalMountAccess{*f.provisionalID,
                                            *f.provisionalMountID,
                                            *f.provisionalMountIncarnationID,
                                            *f.provisionalCommitCapability,
                                            *f.provisionalAbortCapability,
                                            f.provisionalExpiresAtMilliseconds,
                                            *f.provisionalPeerSessionBindingHash};
}

std::optional<TrustedXPCDataPlaneFailure> TrustedXPCDataPlaneReply::error() const {
    if (fields_.ok) return std::nullopt;
    const auto code = parseTrustedXPCDataPlaneErrorCode(fields_.code).value_or(Code::malformedReply);
    return TrustedXPCDataPlaneFailure(code, fields_.message);
}

void TrustedXPCDataPlaneReply::validate(const TrustedXPCDataPlaneRequest& request) const {
    const Fields& f = fields_;
    // 1-4: version, capability, echo, sizes.
    if (f.dataPlaneVersion != TrustedXPCDataPlane::protocolVersion) {
        throw TrustedXPCDataPlaneFailure(Code::protocolMismatch);
    }
    if (f.capabilitySet != TrustedXPCDataPlane::capabilitySet) {
        throw TrustedXPCDataPlaneFailure(Code::capabilityMismatch);
    }
    if (f.operation != request.operation() || f.requestID != request.requestID() ||
        f.requestDigest != request.requestDigest()) {
        malformed();
    }
    if (f.payload.size() > static_cast<std::size_t>(TrustedXPCDataPlane::maximumPayloadBytes) ||
        f.message.size() > messageLimit) {
        malformed();
    }
    const int mountCount = int(f.mountID.has_value()) + int(f.mountIncarnationID.has_value()) +
                           int(f.rebindCapability.has_value()) + int(f.activePeerSessionBindingHash.has_value());
    const int provisionalTexts = int(f.provisionalID.has_value()) + int(f.provisionalMountID.has_value()) +
                                 int(f.provisionalMountIncarnationID.has_value()) +
                                 int(f.provisionalCommitCapability.has_value()) +
                                 int(f.provisionalAbortCapability.has_value()) +
                                 int(f.provisionalPeerSessionBindingHash.has_value());
    // 5: failure replies.
    if (!f.ok) {
        if (!parseTrustedXPCDataPlaneErrorCode(f.code) || !f.payload.empty() || mountCount != 0 ||
            provisionalTexts != 0 || f.provisionalExpiresAtMilliseconds != 0) {
            malformed();
        }
        return;
    }
    // 6-7: success code and whole groups.
    if (f.code != "ok") malformed();
    const bool provisionalPresent = provisionalTexts == 6 && f.provisionalExpiresAtMilliseconds > 0;
    const bool provisionalAbsent = provisionalTexts == 0 && f.provisionalExpiresAtMilliseconds <= 0;
    if ((mountCount != 0 && mountCount != 4) || (!provisionalPresent && !provisionalAbsent) ||
        (mountCount == 4 && provisionalPresent)) {
        malformed();
    }
    const auto op = request.parsedOperation();
    if (!op) malformed();
    // 8: mount access.
    if (mountCount == 4) {
        if (*op != Op::commitCartridge && *op != Op::recoverCartridge) malformed();
        validateIdentifier(*f.mountID, "reply.mountID");
        TrustedXPCWireValidation::hash(*f.mountIncarnationID, "reply.mountIncarnationID");
        TrustedXPCWireValidation::hash(*f.rebindCapability, "reply.rebindCapability");
        TrustedXPCWireValidation::hash(*f.activePeerSessionBindingHash, "reply.activePeerSessionBindingHash");
        if (*f.activePeerSessionBindingHash != request.peerSessionBindingHash()) {
            throw TrustedXPCDataPlaneFailure(Code::unauthenticated);
        }
        if (*op == Op::commitCartridge) {
            const auto& rf = request.fields();
            if (!rf.provisionalMountID || !rf.provisionalMountIncarnationID || *rf.provisionalMountID != *f.mountID ||
                *rf.provisionalMountIncarnationID != *f.mountIncarnationID) {
                malformed();
            }
        }
    }
    // 9: provisional access.
    if (provisionalPresent) {
        if (*op != Op::prepareCartridge) malformed();
        provisionalAccess()->validate(request.peerSessionBindingHash());
    }
    // 10: what each operation's success carries.
    switch (*op) {
        case Op::prepareCartridge:
            if (!provisionalPresent || mountCount != 0) malformed();
            break;
        case Op::commitCartridge:
            if (provisionalPresent || mountCount != 4 || !f.payload.empty()) malformed();
            break;
        case Op::abortCartridge:
            if (provisionalPresent || mountCount != 0 || !f.payload.empty()) malformed();
            break;
        case Op::recoverCartridge:
            if (provisionalPresent || mountCount != 4 || f.payload.empty()) malformed();
            break;
        default:
            if (provisionalPresent || mountCount != 0) malformed();
            break;
    }
}

Bytes TrustedXPCDataPlaneReply::archive() const { return TrustedXPCDataPlaneSecureEnvelope::archive(*this); }

std::optional<TrustedXPCDataPlaneReply> TrustedXPCDataPlaneReply::unarchive(ByteView bytes) {
    return TrustedXPCDataPlaneSecureEnvelope::unarchiveReply(bytes);
}

}  // namespace orvel::trusted_ipc
