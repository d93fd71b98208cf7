#pragma once

#include <cstdint>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedAcquireRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedEnrollment.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedLeaseState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountRecoveryRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRebindRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReleaseRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRenewRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReplayCursor.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"

namespace orvel::trusted_core {

// Checks of the values that enter or leave the lifecycle journal. A failed
// check throws TrustedProtectedStoreError.corruptState, without text.
struct TrustedProtectedValidation {
    TrustedProtectedValidation() = delete;

    // The two text forms of the journal, matched over the whole text and
    // nothing else: a trailing line feed (or any other terminator) never
    // passes, so one value has one spelling in identifiers and indexes.
    //
    // "^[A-Za-z0-9][A-Za-z0-9._:@+-]{0,254}$": an ASCII letter or digit, then
    // up to 254 ASCII letters, digits or . _ : @ + -
    static bool identifierExpression(std::string_view text) noexcept;
    // "^[a-f0-9]{64}$": exactly 64 lower-case hexadecimal digits.
    static bool hashExpression(std::string_view text) noexcept;

    // At most 255 UTF-8 bytes, the identifier expression, and no "..".
    static void identifier(std::string_view text);
    // The hash expression.
    static void hash(std::string_view text);

    // An identifier that is also a wire request identifier ("request-", 13
    // digits of milliseconds, "-", 64 lower-case hex digits); its cursor is
    // those milliseconds and the whole text.
    static TrustedProtectedReplayCursor requestCursor(std::string_view text);

    // The identifiers and hashes of an enrolment, in field order.
    static void enrollment(const TrustedProtectedEnrollment& enrollment);

    // True for a version of two or three dot-separated decimal pieces (no
    // empty piece, no leading 0 unless the piece is "0") that is 15.4 or
    // later; the third piece is not compared. False for anything else.
    static bool versionAtLeast154(std::string_view version) noexcept;

    // Each lifecycle record against its own content (forms and digests), the
    // enrolment, and the committed record of the mount it names (the mount
    // state's `record`; its attachment, detaches and retirement are the
    // replay's concern). The request identifier is checked first; the
    // first failing step ends the check.
    static void mountRecord(const TrustedProtectedMountRecord& record, const TrustedProtectedEnrollment& enrollment);
    static void mountRecoveryRecord(const TrustedProtectedMountRecoveryRecord& record,
                                    const TrustedProtectedMountState& mount);
    static void rebindRecord(const TrustedProtectedRebindRecord& record, const TrustedProtectedMountState& mount);
    static void acquireRecord(const TrustedProtectedAcquireRecord& record, const TrustedProtectedMountState& mount);
    static void renewRecord(const TrustedProtectedRenewRecord& record, const TrustedProtectedMountState& mount);
    static void releaseRecord(const TrustedProtectedReleaseRecord& record, const TrustedProtectedMountState& mount);

    // The lease holds the mount `mountID` at `atMilliseconds`: it names the
    // mount, is neither released nor retired and expires after that time.
    static bool isRunningLease(const TrustedProtectedLeaseState& lease, std::string_view mountID,
                               std::int64_t atMilliseconds) noexcept;

    // Lease lifetimes a lease record may carry, inclusive: those a lease
    // request may ask for.
    static constexpr std::int64_t minimumLeaseMilliseconds = 1'000;
    static constexpr std::int64_t maximumLeaseMilliseconds = trusted_ipc::TrustedXPC::maximumLeaseMilliseconds;
};

}  // namespace orvel::trusted_core
