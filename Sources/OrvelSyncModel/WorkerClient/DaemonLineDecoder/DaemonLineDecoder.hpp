#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/ActivityHistory.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRuntimeInfo.hpp"
#include "OrvelSyncModel/WorkerClient/EncryptedScopeResults.hpp"
#include "OrvelSyncModel/Presentation/MilestoneLineDiff.hpp"
#include "OrvelSyncModel/RepoSettings.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/ReviewSummary.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The reply decoders of every worker method. Each top-level decoder takes one
// reply line (without its line feed), splits the envelope and reads the
// result key by key; every failure is a DaemonProtocolError. A required value
// of the wrong JSON type, or a number outside the signed 64-bit range (or not
// finite) where an integer belongs, counts as missing; a number with a
// fraction where an integer belongs is truncated toward zero, as the worker
// writes some counts as floating-point numbers.
//
// Error texts quote the offending reply line so that a user can see what the
// worker sent, except for the methods whose replies can carry secrets
// (replyCarriesSecrets): for those the text holds only a short description
// of the line, never its bytes.
//
// Object readers take a JSON value (nullptr where a value may be absent).
// All functions are pure; any thread may call them.
struct DaemonLineDecoder {
    using Json = platform::json::Json;

    DaemonLineDecoder() = delete;

    // ---- Envelope, integers, conflicts, runtime information ----

    // The "result" value of a successful reply (JSON null included). Throws
    // malformedReply, repoNotEmpty, scopeLocked or daemonError.
    static Json unwrapResult(std::string_view line);
    // The same, for a reply to `method`: a secret-bearing method's line is
    // described, not quoted, in any error text.
    static Json unwrapResult(std::string_view line, std::string_view method);
    // The one integer rule: a JSON integer within the signed 64-bit range, or
    // a number written with a fraction or exponent that is finite and lies
    // strictly between -2^63 and 2^63, truncated toward zero (15.9 gives 15,
    // -0.5 gives 0). Anything else (non-finite or out-of-range numbers,
    // strings, Booleans, null, absent) gives no integer.
    static std::optional<std::int64_t> integerValue(const Json* value) noexcept;
    // daemonError("conflict:<detail>") becomes conflict(<detail> trimmed of
    // blanks and tabs); every other error is returned unchanged.
    static DaemonProtocolError mapConflict(const DaemonProtocolError& error);
    static DaemonRuntimeInfo decodeRuntimeInfo(std::string_view line);
    // The short description that stands in for a secret-bearing line.
    static std::string redactedLine(std::string_view method, std::string_view line);

    // ---- Content ----

    static ContentItem decodeContentItemObject(const Json& value);
    static ContentPage decodeEnumerate(std::string_view line);
    static ContentChanges decodeContentChanges(std::string_view line);
    static ContentItem decodeItem(std::string_view line);
    static ContentBytes decodeFetch(std::string_view line);
    // The same reply read the plain way: the whole line, the file's base64
    // included, through the JSON reader. The same result and refusal as
    // decodeFetch, at the cost of the text's copy.
    static ContentBytes decodeFetchAsWritten(std::string_view line);
    // A fetch reply whose file's base64 was taken out of the line as it came
    // (FetchReplyReader): `reduced` is the line with that text left out, an
    // empty string in its place, and `bytes` what the text decoded to, moved
    // into the result only when the reply is accepted. Gives what the whole
    // line gives when that is accepted; its refusals quote `reduced`, so a
    // caller that needs the line's own refusal reads the line as written.
    static ContentBytes decodeFetchWithoutContent(std::string_view reduced, platform::crypto::Bytes& bytes);
    static ContentCreateReceipt decodeCreateReceipt(std::string_view line);
    static ContentItem decodeMutationItem(std::string_view line);
    static ContentDeleteReceipt decodeDeleteReceipt(std::string_view line, std::string_view requestedIdentifier,
                                                    bool recursive);

    // ---- Repository status and settings ----

    static std::vector<RepoStatus> decodeStatus(std::string_view line);
    static std::vector<RepoStatus> decodeRepoList(std::string_view line);
    static RepoStatus decodeRepoAdd(std::string_view line);
    static RepoSyncState decodePull(std::string_view line);
    static std::string decodeRepoRemove(std::string_view line);
    static RepoSettings decodeSettings(std::string_view line);
    static std::string decodeDelete(std::string_view line);

    static RepoStatus decodeRepoStatusObject(const Json& value);
    static RepoSyncState decodeSyncState(const Json& object);
    static std::optional<SyncActivity> decodeActivity(const Json* value) noexcept;
    static std::optional<SyncActivityEvent> decodeActivityEvent(const Json* value) noexcept;
    // Any JSON number as a double; anything else gives none.
    static std::optional<double> doubleValue(const Json* value) noexcept;

    // ---- Timeline, line diff, restore, deleted files ----

    static MilestonePage decodeMilestones(std::string_view line);
    static MilestoneLineDiff decodeLineDiff(std::string_view line);
    static RestoreResult decodeRestore(std::string_view line);
    static std::vector<GhostHit> decodeGhosts(std::string_view line);

    static TimelineMilestone decodeMilestoneObject(const Json& value);
    static LineDiffFile decodeLineDiffFileObject(const Json& value);
    static LineDiffHunk decodeLineDiffHunkObject(const Json& value);
    static LineDiffLine decodeLineDiffLineObject(const Json& value);
    static GhostHit decodeGhostObject(const Json& value);
    static std::optional<std::vector<MilestonePathChange>> decodePathChanges(const Json* value);
    static std::vector<LineDiffTruncation> decodeTruncations(const Json* value);
    static std::optional<std::int64_t> nullableIntegerValue(const Json* value) noexcept;

    // ---- Reviews, search, broker, encrypted scopes, enrolment, activity ----

    static std::vector<ReviewSummary> decodeReviews(std::string_view line);
    static ReviewSummary decodeReview(std::string_view line);
    static std::vector<OmniHit> decodeOmniHits(std::string_view line);
    static BrokerStatus decodeBroker(std::string_view line);
    static ProvisionResult decodeProvision(std::string_view line);
    static RecoveryPrepareResult decodeRecoveryPrepare(std::string_view line);
    static void decodeRecoveryDiscard(std::string_view line);
    static RecoveryEnrollResult decodeRecoverScope(std::string_view line);
    static EnrollRequestResult decodeEnrollRequest(std::string_view line);
    static EnrollDeviceResult decodeEnrollDevice(std::string_view line);
    static EnrollFinishResult decodeEnrollFinish(std::string_view line);
    static std::vector<ActivityHistoryEntry> decodeActivityHistory(std::string_view line);

    static ReviewSummary decodeReviewObject(const Json& value);
    static OmniHit decodeOmniHitObject(const Json& value);
    static ActivityHistoryEntry decodeActivityHistoryEntryObject(const Json& value);
};

}  // namespace orvel::sync_model
