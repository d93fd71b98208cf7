#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/ActivityHistory.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRuntimeInfo.hpp"
#include "OrvelSyncModel/WorkerClient/EncryptedScopeResults.hpp"
#include "OrvelSyncModel/Presentation/MilestoneLineDiff.hpp"
#include "OrvelSyncModel/RepoSettings.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/ReviewSummary.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// What this client relies on from whatever answers on the worker socket: the
// outside worker, or a stand-in worker in tests. A stand-in builds its reply
// lines with these functions only, so that it speaks exactly what the
// decoders read.
//
// The contract:
//  1. It accepts connections on a Unix stream socket. On each connection it
//     reads one request line (UTF-8, ended by "\n"; DaemonRequest::parseLine
//     reads it) and answers with exactly one reply line ended by "\n"; the
//     client closes the connection after that line. One connection carries
//     one request, except "sync.subscribe".
//  2. Every reply is one JSON object: {"ok":true,"result":...} or
//     {"ok":false,"error":"<text>"} (okLine, errorLine). The line never holds
//     a raw line feed.
//  3. "runtime.info" answers {"protocol":"quillbank-file-provider-v10",
//     "helperVersion":15} (runtimeInfoResult); the client relies on a worker
//     only when both match.
//  4. "sync.subscribe" keeps the connection open and sends one complete
//     reply line, whose result is the full list of managed projects, for
//     every change; the client reconnects when the connection ends.
//  5. Error texts the client treats specially are the constants below; any
//     other text reaches the user unchanged.
//  6. Integers are JSON integers; times are milliseconds since 1970 under keys
//     ending in "Ms".
struct DaemonWorkerContract {
    using Json = platform::json::Json;

    DaemonWorkerContract() = delete;

    // Error texts with a meaning of their own.
    static constexpr std::string_view repoNotEmpty = "repo_not_empty";
    static constexpr std::string_view scopeLocked = "scope_locked";
    static constexpr std::string_view conflictPrefix = "conflict:";          // a content mutation refused
    static constexpr std::string_view badRequestPrefix = "bad_request:";     // the rest is shown to the user
    static constexpr std::string_view unknownMethodPrefix = "unknown_method:";  // a worker older than the request
    static constexpr std::string_view unsupportedPrefix = "unsupported:";    // likewise
    static constexpr std::string_view recoveryKeyRejected = "recovery_key_rejected";
    static constexpr std::string_view deviceKeyPresent = "device_key_present";
    static constexpr std::string_view recoverySealedMissing = "recovery_sealed_missing";
    static constexpr std::string_view recoveryPassphraseWeak = "recovery_passphrase_weak";
    static constexpr std::string_view recoveredRestartNeeded = "recovered_restart_needed";

    // Reply lines, without their line feed.
    static std::string okLine(const Json& result);
    static std::string errorLine(std::string_view errorText);

    // Results, in the shapes the decoders read.
    static Json runtimeInfoResult(const DaemonRuntimeInfo& info = {std::string(DaemonRuntimeInfo::currentProtocol),
                                                                   DaemonRuntimeInfo::currentHelperVersion});
    static Json encode(const ContentItem& item);
    static Json encode(const ContentPage& page);
    static Json encode(const ContentChanges& changes);
    static Json encode(const ContentBytes& bytes);
    static Json encode(const ContentCreateReceipt& receipt);
    static Json encode(const ContentDeleteReceipt& receipt);
    static Json encode(const RepoSyncState& state);
    static Json encode(const SyncActivityEvent& event);
    // Null when the activity has neither a direction nor a last event (the
    // wire cannot carry it).
    static Json encode(const SyncActivity& activity);
    static Json encode(const RepoStatus& status);
    static Json encode(const std::vector<RepoStatus>& statuses);
    static Json encodeRepoRemoved(std::string_view repoID);
    static Json encode(const RepoSettings& settings);
    static Json encode(const TimelineMilestone& milestone);
    static Json encode(const MilestonePage& page);
    static Json encode(const LineDiffLine& line);
    static Json encode(const LineDiffHunk& hunk);
    static Json encode(const LineDiffFile& file);
    static Json encode(const MilestoneLineDiff& diff);
    static Json encode(const RestoreResult& result);
    static Json encode(const GhostHit& hit);
    static Json encode(const ReviewSummary& review);
    static Json encode(const OmniHit& hit);
    static Json encode(const BrokerStatus& status);
    static Json encode(const ProvisionResult& result);
    static Json encode(const RecoveryPrepareResult& result);
    static Json encode(const RecoveryEnrollResult& result);
    static Json encode(const EnrollRequestResult& result);
    // The recipients list holds `recipientCount` empty objects.
    static Json encode(const EnrollDeviceResult& result);
    static Json encode(const EnrollFinishResult& result);
    static Json encode(const std::vector<ActivityHistoryEntry>& entries);

    // Any list of records as a JSON array.
    template <class T>
    static Json encodeList(const std::vector<T>& values) {
        Json out = Json::array();
        for (const auto& v : values) out.push_back(encode(v));
        return out;
    }
};

}  // namespace orvel::sync_model
