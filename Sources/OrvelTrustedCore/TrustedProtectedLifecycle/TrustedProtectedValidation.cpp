/*
 * Decides whether identifiers, hashes, enrolments and lifecycle records are well formed and agree
 * with the state they refer to. Record checks go from form to meaning: the text fields are matched
 * first, then compared with the enrolment or the committed mount, and digests are recomputed from
 * the record and compared with those it carries. Nothing is stored or changed, so a check that
 * returns has no effect beyond letting the caller go on. The boolean functions answer without
 * throwing; the others report failure by exception.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"

#include <initializer_list>
#include <limits>
#include <optional>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDigests.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"

namespace orvel::trusted_core {

namespace {

// Counted in bytes, the leading character included: one lead and up to 254 that follow.
constexpr std::size_t kLifecycleIdentifierMaximumBytes = 255;

// Plain ASCII ranges, so the locale has no influence and no byte of a multi-byte UTF-8 character
// passes.
bool isLifecycleIdentifierLead(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isLifecycleIdentifierTail(char c) noexcept {
    return isLifecycleIdentifierLead(c) || c == '.' || c == '_' || c == ':' || c == '@' || c == '+' || c == '-';
}

// One piece of a dotted version is well formed: decimal digits only, no
// leading 0 unless the piece is "0".
bool isValidationVersionPiece(std::string_view piece) noexcept {
    // "0" and "15" pass this test; "" and "04" do not.
    if (piece.empty() || (piece.size() > 1 && piece.front() == '0')) {
        return false;
    }
    for (const char c : piece) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The value of a well-formed piece, or nothing when it does not fit a signed
// 64-bit integer.
std::optional<std::int64_t> validationVersionNumber(std::string_view piece) noexcept {
    std::int64_t value = 0;
    for (const char c : piece) {
        const int digit = c - '0';
        // Tested before multiplying, because signed overflow is undefined. With 922337203685477580
        // read so far, a next digit 7 gives exactly the maximum and is accepted, while 8 lowers
        // the bound to 922337203685477579 and is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Texts are checked in the order listed, and the first bad one throws.
void validationRequireIdentifiers(std::initializer_list<std::string_view> texts) {
    for (const auto text : texts) {
        TrustedProtectedValidation::identifier(text);
    }
}

void validationRequireHashes(std::initializer_list<std::string_view> texts) {
    for (const auto text : texts) {
        TrustedProtectedValidation::hash(text);
    }
}

void validationRequire(bool condition) {
    if (!condition) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

// The step every record check begins with.
void validationRequireRequestID(std::string_view requestID) {
    // The cursor is dropped; the call is made for its exception when the text is an identifier but
    // not a wire request identifier.
    TrustedProtectedValidation::identifier(requestID);
    TrustedProtectedValidation::requestCursor(requestID);
}

// An expiry of 0 is accepted, and the expiry is not compared with the lease length or with a
// clock.
void validationRequireLeaseTimes(std::int64_t leaseMilliseconds, std::int64_t expiresAtMilliseconds) {
    validationRequire(leaseMilliseconds >= TrustedProtectedValidation::minimumLeaseMilliseconds &&
                     leaseMilliseconds <= TrustedProtectedValidation::maximumLeaseMilliseconds &&
                     expiresAtMilliseconds >= 0);
}

}  // namespace

bool TrustedProtectedValidation::identifierExpression(std::string_view text) noexcept {
    if (text.empty() || text.size() > kLifecycleIdentifierMaximumBytes || !isLifecycleIdentifierLead(text.front())) {
        return false;
    }
    for (const char c : text.substr(1)) {
        if (!isLifecycleIdentifierTail(c)) {
            return false;
        }
    }
    return true;
}

bool TrustedProtectedValidation::hashExpression(std::string_view text) noexcept {
    return trusted_ipc::TrustedWireGrammar::isLowercaseSHA256Hex(text);
}

void TrustedProtectedValidation::identifier(std::string_view text) {
    // The expression alone would admit "a..b", since a dot may follow any character; the search
    // for ".." refuses it, while "a.b" still passes.
    if (text.size() > kLifecycleIdentifierMaximumBytes || !identifierExpression(text) ||
        text.find("..") != std::string_view::npos) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

void TrustedProtectedValidation::hash(std::string_view text) {
    if (!hashExpression(text)) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

TrustedProtectedReplayCursor TrustedProtectedValidation::requestCursor(std::string_view text) {
    identifier(text);
    // The wire layer's error is turned into corruptState, so callers see the same error for a bad
    // request identifier as for any other failed check. Other exception types pass through.
    try {
        const auto request = trusted_ipc::TrustedWireRequestID::validating(text);
        return {request.milliseconds(), request.rawValue()};
    } catch (const trusted_ipc::TrustedWireIdentityError&) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

void TrustedProtectedValidation::enrollment(const TrustedProtectedEnrollment& enrollment) {
    validationRequireIdentifiers({enrollment.accountID, enrollment.checkoutID, enrollment.namespaceID});
    validationRequireHashes({enrollment.capabilityEvidenceHash, enrollment.approvalID, enrollment.currentViewHash});
    identifier(enrollment.mountAdapterCodeIdentity);
}

bool TrustedProtectedValidation::versionAtLeast154(std::string_view version) noexcept {
    std::string_view pieces[3];
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        if (count == 3) {
            return false;
        }
        pieces[count++] = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // A lone major such as "15" is refused, even when it is large enough by itself.
    if (count < 2) {
        return false;
    }
    for (std::size_t index = 0; index < count; ++index) {
        if (!isValidationVersionPiece(pieces[index])) {
            return false;
        }
    }
    // Only the major and minor pieces are read as numbers; a third piece is
    // checked for its form and otherwise ignored, whatever its size.
    const auto major = validationVersionNumber(pieces[0]);
    const auto minor = validationVersionNumber(pieces[1]);
    if (!major || !minor) {
        return false;
    }
    // Compared as numbers, not text: 15.10 passes because 10 is at least 4, 16.0 passes on its
    // major alone, and 15.3 fails.
    return *major > 15 || (*major == 15 && *minor >= 4);
}

void TrustedProtectedValidation::mountRecord(const TrustedProtectedMountRecord& record,
                                             const TrustedProtectedEnrollment& enrollment) {
    validationRequireIdentifiers({record.requestID, record.accountID, record.checkoutID, record.mountInstanceID,
                                 record.namespaceID, record.operatingSystemVersion, record.peerPrincipalID,
                                 record.peerInstanceID, record.peerCodeIdentity});
    validationRequireRequestID(record.requestID);
    validationRequireHashes({record.requestDigest, record.mountID, record.capabilityEvidenceHash, record.approvalID,
                            record.mountIncarnationID, record.rebindCapability, record.activePeerSessionBindingHash});
    // Ties the mount to this enrolment. The enrolment's current view hash takes no part in the
    // comparison.
    validationRequire(record.accountID == enrollment.accountID && record.checkoutID == enrollment.checkoutID &&
                     record.namespaceID == enrollment.namespaceID &&
                     record.capabilityEvidenceHash == enrollment.capabilityEvidenceHash &&
                     record.approvalID == enrollment.approvalID);
    // The peer must be the enrolled account, acting as this very mount instance and running the
    // enrolled adapter code.
    validationRequire(record.peerPrincipalID == enrollment.accountID);
    validationRequire(record.peerInstanceID == record.mountInstanceID);
    validationRequire(record.peerCodeIdentity == enrollment.mountAdapterCodeIdentity);
    validationRequire(versionAtLeast154(record.operatingSystemVersion));
    // Recomputed last, from fields whose forms are already proven; a field altered without its
    // digest is caught here.
    validationRequire(record.requestDigest == TrustedProtectedDigests::mountRequest(record) &&
                     record.mountID == TrustedProtectedDigests::mountID(record));
}

void TrustedProtectedValidation::mountRecoveryRecord(const TrustedProtectedMountRecoveryRecord& record,
                                                     const TrustedProtectedMountState& mount) {
    validationRequireRequestID(record.requestID);
    validationRequireHashes({record.requestDigest, record.mountID, record.mountIncarnationID,
                            record.previousPeerSessionBindingHash, record.activePeerSessionBindingHash});
    // A recovery answers the original mount request, so it must repeat that request's identifier,
    // digest and incarnation.
    validationRequire(record.requestID == mount.record.requestID &&
                     record.requestDigest == mount.record.requestDigest &&
                     record.mountIncarnationID == mount.record.mountIncarnationID);
    // A recovery has to move the mount to a different peer session; equal hashes would record no
    // change.
    validationRequire(record.previousPeerSessionBindingHash != record.activePeerSessionBindingHash);
}

void TrustedProtectedValidation::rebindRecord(const TrustedProtectedRebindRecord& record,
                                              const TrustedProtectedMountState& mount) {
    validationRequireRequestID(record.requestID);
    validationRequireHashes({record.requestDigest, record.mountID, record.mountIncarnationID,
                            record.previousPeerSessionBindingHash, record.activePeerSessionBindingHash,
                            record.receiptHash});
    // The capability comes from the committed mount, so the digest ties the request to the value
    // that mount was given.
    validationRequire(record.requestDigest ==
                     TrustedProtectedDigests::rebindRequest(record, mount.record.rebindCapability));
    validationRequire(record.receiptHash == TrustedProtectedDigests::rebindReceiptHash(record));
}

void TrustedProtectedValidation::acquireRecord(const TrustedProtectedAcquireRecord& record,
                                               const TrustedProtectedMountState& mount) {
    validationRequireRequestID(record.requestID);
    validationRequireHashes({record.requestDigest, record.mountID, record.leaseID, record.expectedViewHash,
                            record.holderMountIncarnationID});
    validationRequireLeaseTimes(record.leaseMilliseconds, record.expiresAtMilliseconds);
    // The holder must be the mount's committed incarnation; a lease request from an earlier one
    // does not pass.
    validationRequire(record.holderMountIncarnationID == mount.record.mountIncarnationID);
    validationRequire(record.requestDigest == TrustedProtectedDigests::acquireRequest(record));
    // The lease identifier is derived from mount, request and holder, so a record cannot choose
    // its own.
    validationRequire(record.leaseID == TrustedProtectedDigests::leaseID(record.mountID, record.requestID,
                                                                          record.holderMountIncarnationID));
}

void TrustedProtectedValidation::renewRecord(const TrustedProtectedRenewRecord& record,
                                             const TrustedProtectedMountState& mount) {
    validationRequireRequestID(record.requestID);
    validationRequireHashes({record.requestDigest, record.mountID, record.leaseID});
    validationRequireLeaseTimes(record.leaseMilliseconds, record.expiresAtMilliseconds);
    // The incarnation is supplied by the committed mount. No lease state is passed in, so whether
    // the lease exists or still runs is not decided here.
    validationRequire(record.requestDigest ==
                     TrustedProtectedDigests::renewRequest(record, mount.record.mountIncarnationID));
}

void TrustedProtectedValidation::releaseRecord(const TrustedProtectedReleaseRecord& record,
                                               const TrustedProtectedMountState& mount) {
    validationRequireRequestID(record.requestID);
    validationRequireHashes({record.requestDigest, record.mountID, record.leaseID});
    // As with a renewal, the digest is bound to the mount's committed incarnation; a release has
    // no lease times to check.
    validationRequire(record.requestDigest ==
                     TrustedProtectedDigests::releaseRequest(record, mount.record.mountIncarnationID));
}

bool TrustedProtectedValidation::isRunningLease(const TrustedProtectedLeaseState& lease, std::string_view mountID,
                                                std::int64_t atMilliseconds) noexcept {
    // The lease state's own expiry is read, not the one in its acquire record. The end is
    // exclusive: a lease expiring at 5000 runs at 4999 but no longer at 5000.
    return lease.acquire.mountID == mountID && !lease.released && !lease.retired &&
           lease.expiresAtMilliseconds > atMilliseconds;
}

}  // namespace orvel::trusted_core
