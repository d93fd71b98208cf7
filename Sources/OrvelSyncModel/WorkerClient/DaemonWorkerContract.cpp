/*
 * Turns the model's result records into JSON and wraps them as reply lines for the worker socket.
 * A record that holds other records encodes them through the matching overload, lists go through
 * encodeList, and okLine or errorLine renders the finished value to text as the last step.
 * Optional members without a value are mostly left out of the object, so a reader can tell a
 * missing value from zero or an empty string. No state is kept between calls, so they can come in
 * any order.
 */
#include "OrvelSyncModel/WorkerClient/DaemonWorkerContract.hpp"

#include <cmath>

#include "OrvelSyncModel/WorkerClient/DaemonWireKeys.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::sync_model {
namespace {

using Json = platform::json::Json;

// Copies the view into an owned string, because std::string has no implicit conversion from
// std::string_view.
std::string key(std::string_view k) { return std::string(k); }

// Milliseconds on the wire; a whole number of milliseconds as an integer.
Json milliseconds(UnixTime t) {
    // The model holds seconds: 1700000000.25 becomes 1700000000250 and goes out as an integer,
    // while 0.0625 becomes 62.5 and stays a double.
    const double ms = t.secondsSince1970 * 1000.0;
    // The bound lies below 2^63 (about 9.22e18), since casting a double outside the 64-bit range
    // is undefined. NaN fails the first test and infinity the second, so both leave as doubles.
    if (std::trunc(ms) == ms && std::fabs(ms) < 9e18) return static_cast<std::int64_t>(ms);
    return ms;
}

std::string render(const Json& value) {
    platform::json::CanonicalJsonOptions options;
    // Changes only the bytes of the line: JSON reads an escaped slash and a plain one as the same
    // character.
    options.escapeSlash = true;
    return platform::json::writeCanonical(value, options);
}

template <class T>
void putOptional(Json& object, std::string_view k, const std::optional<T>& value) {
    // An empty optional adds no key at all, not a null. The value is assigned as it stands, so T
    // must be something Json accepts directly.
    if (value) object[key(k)] = *value;
}

}  // namespace

// A null result is still placed under its key, so a success reply has the same two members
// whatever the method returned.
std::string DaemonWorkerContract::okLine(const Json& result) {
    return render(Json{{key(wire::envelope::ok), true}, {key(wire::envelope::result), result}});
}

// The text is carried whole and no prefix is added here. A caller that wants the client to
// recognise an error must pass a text that already starts with, or equals, one of the contract's
// constants.
std::string DaemonWorkerContract::errorLine(std::string_view errorText) {
    return render(Json{{key(wire::envelope::ok), false}, {key(wire::envelope::error), std::string(errorText)}});
}

// Called without an argument, it reports the client's own current protocol and helper version
// through the default in the declaration, which gives a pair that matches by construction.
Json DaemonWorkerContract::runtimeInfoResult(const DaemonRuntimeInfo& info) {
    return Json{{key(wire::runtime_info::protocol), info.protocolIdentifier},
                {key(wire::runtime_info::helperVersion), info.helperVersion}};
}

Json DaemonWorkerContract::encode(const ContentItem& item) {
    namespace k = wire::content_item;
    Json out{{key(k::identifier), item.identifier}, {key(k::parent), item.parent},
             {key(k::filename), item.filename},     {key(k::size), item.size},
             {key(k::version), item.version},       {key(k::isDownloaded), item.isDownloaded},
             {key(k::isDirectory), item.isDirectory}};
    // A directory built by FakeDaemonClient, for example, has no contentId, and its object then
    // lacks the key.
    putOptional(out, k::contentId, item.contentId);
    return out;
}

Json DaemonWorkerContract::encode(const ContentPage& page) {
    namespace k = wire::content_page;
    // An empty page still carries its items as [], while the three optional keys below disappear
    // when unset.
    Json out{{key(k::items), encodeList(page.items)}};
    putOptional(out, k::nextPage, page.nextPage);
    putOptional(out, k::generation, page.generation);
    putOptional(out, k::syncAnchor, page.syncAnchor);
    return out;
}

Json DaemonWorkerContract::encode(const ContentChanges& changes) {
    namespace k = wire::content_changes;
    // The four keys are present even when nothing changed; updated is then an empty array.
    return Json{{key(k::updated), encodeList(changes.updated)},
                {key(k::deleted), changes.deleted},
                {key(k::newEpoch), changes.newEpoch},
                {key(k::reset), changes.reset}};
}

Json DaemonWorkerContract::encode(const ContentBytes& bytes) {
    namespace k = wire::content_fetch;
    // JSON strings cannot hold arbitrary bytes, so the content travels as Base64, which turns
    // every 3 bytes into 4 characters: 3000 bytes take 4000 characters of the line.
    Json out{{key(k::contentId), bytes.contentId}, {key(k::bytesBase64), platform::encoding::base64Encode(bytes.bytes)}};
    if (bytes.item) out[key(k::item)] = encode(*bytes.item);
    return out;
}

Json DaemonWorkerContract::encode(const ContentCreateReceipt& receipt) {
    // The receipt is flat: it is the item's own object with one more key, not an item nested in a
    // wrapper. The added key must therefore differ from every content_item key, or it would
    // overwrite that field.
    Json out = encode(receipt.item);
    putOptional(out, wire::content_create::parentReceiptVersion, receipt.parentReceiptVersion);
    return out;
}

Json DaemonWorkerContract::encode(const ContentDeleteReceipt& receipt) {
    namespace k = wire::content_delete;
    // The deleted flag is a literal true and does not come from the record, unlike the version and
    // the identifiers.
    return Json{{key(k::deleted), true}, {key(k::version), receipt.version}, {key(k::deletedIds), receipt.deletedIdentifiers}};
}

Json DaemonWorkerContract::encode(const RepoSyncState& state) {
    namespace k = wire::sync_state;
    Json out{{key(k::tag), std::string(state.tag())}};
    // Only these two cases carry details. behind(3, "MacBook") gives the tag, a count of 3 and the
    // machine name, conflict(1) gives the tag and a count of 1, and other states give the tag
    // alone. A new state with details needs its own branch here.
    if (state.stateCase() == RepoSyncState::Case::behind) {
        out[key(k::count)] = state.count();
        out[key(k::fromMachine)] = state.fromMachine();
    } else if (state.stateCase() == RepoSyncState::Case::conflict) {
        out[key(k::count)] = state.count();
    }
    return out;
}

Json DaemonWorkerContract::encode(const SyncActivityEvent& event) {
    namespace k = wire::activity_event;
    // The duration in ms passes through unchanged, while the moment is converted from seconds:
    // 1700010000 goes out as 1700010000000.
    return Json{{key(k::direction), std::string(rawValue(event.direction))},
                {key(k::files), event.files},
                {key(k::ms), event.ms},
                {key(k::atMs), milliseconds(event.at)}};
}

Json DaemonWorkerContract::encode(const SyncActivity& activity) {
    namespace k = wire::activity;
    // Without a direction only the last event is written, under the idle direction. Phase, file
    // counts and start time are not looked at here, so values left in them do not reach the wire.
    if (!activity.direction) {
        if (!activity.lastEvent) return nullptr;
        return Json{{key(k::direction), std::string(k::directionIdle)}, {key(k::lastEvent), encode(*activity.lastEvent)}};
    }
    Json out{{key(k::direction), std::string(rawValue(*activity.direction))}};
    // putOptional cannot serve for this field or for the start time below, as the enum must first
    // become its raw text and the time must become milliseconds.
    if (activity.phase) out[key(k::phase)] = std::string(rawValue(*activity.phase));
    putOptional(out, k::files, activity.files);
    putOptional(out, k::filesDone, activity.filesDone);
    if (activity.startedAt) out[key(k::startedAtMs)] = milliseconds(*activity.startedAt);
    if (activity.lastEvent) out[key(k::lastEvent)] = encode(*activity.lastEvent);
    return out;
}

Json DaemonWorkerContract::encode(const RepoStatus& status) {
    namespace k = wire::repo_status;
    Json out{{key(k::repoID), status.repoID},       {key(k::name), status.name},
             {key(k::localPath), status.localPath}, {key(k::state), encode(status.state)},
             {key(k::pathRestore), status.pathRestore}, {key(k::lineDiff), status.lineDiff}};
    if (status.activity) {
        // The activity is encoded before the key is created, because the result can be null. In
        // that case the status goes out without an activity key instead of with a null one.
        Json activity = encode(*status.activity);
        if (!activity.is_null()) out[key(k::activity)] = std::move(activity);
    }
    return out;
}

Json DaemonWorkerContract::encode(const std::vector<RepoStatus>& statuses) { return encodeList(statuses); }

Json DaemonWorkerContract::encodeRepoRemoved(std::string_view repoID) {
    return Json{{key(wire::repo_remove::removed), true}, {key(wire::repo_remove::repoID), std::string(repoID)}};
}

Json DaemonWorkerContract::encode(const RepoSettings& settings) {
    namespace k = wire::repo_settings;
    return Json{{key(k::watching), settings.watching},
                {key(k::encryptionTier), std::string(rawValue(settings.encryptionTier))},
                {key(k::watchedDirs), settings.watchedDirs}};
}

Json DaemonWorkerContract::encode(const TimelineMilestone& m) {
    namespace k = wire::milestone;
    Json out{{key(k::snapshotID), m.snapshotID()},
             {key(k::label), m.label()},
             {key(k::timestampMs), milliseconds(m.timestamp())},
             {key(k::fidelity), std::string(rawValue(m.fidelity()))}};
    // The total and the truncation flag describe the path list, so they are written only together
    // with it. The total may still be missing when the list is there.
    if (m.changedPaths()) {
        out[key(k::changedPaths)] = *m.changedPaths();
        putOptional(out, k::changedPathsTotal, m.changedPathsTotal());
        out[key(k::changedPathsTruncated)] = m.changedPathsTruncated();
    }
    // The kind is a constant, not a field of the milestone: each content diff sent from here is
    // labelled as a whole-file replacement.
    if (m.contentDiff()) {
        out[key(k::contentDiff)] = *m.contentDiff();
        out[key(k::contentDiffTruncated)] = m.contentDiffTruncated();
        out[key(k::contentDiffKind)] = std::string(rawValue(TimelineMilestoneContentDiffKind::wholeFileReplacement));
    }
    // A list that is set but empty gives [], which a reader can tell apart from a milestone with
    // no change list, where the key is missing.
    if (m.changes()) {
        Json changes = Json::array();
        for (const auto& c : *m.changes()) {
            changes.push_back(Json{{key(wire::path_change::path), c.path},
                                   {key(wire::path_change::status), std::string(rawValue(c.status))}});
        }
        out[key(k::changes)] = std::move(changes);
    }
    return out;
}

Json DaemonWorkerContract::encode(const MilestonePage& page) {
    namespace k = wire::milestone_page;
    // The total is taken from the page record, not counted from items. For the second of four
    // milestones at one per page, items holds 1 entry, total is 4 and nextPage is "2".
    Json out{{key(k::items), encodeList(page.items)}, {key(k::total), page.total}};
    putOptional(out, k::nextPage, page.nextPage);
    return out;
}

namespace {

// Shared by the file and the whole-diff encoders below. No truncations give [], so the key is
// present in both.
Json truncationList(const std::vector<LineDiffTruncation>& truncations) {
    Json out = Json::array();
    for (auto t : truncations) out.push_back(std::string(rawValue(t)));
    return out;
}

}  // namespace

Json DaemonWorkerContract::encode(const LineDiffLine& line) {
    namespace k = wire::line_diff_line;
    Json out{{key(k::kind), std::string(rawValue(line.kind))}, {key(k::text), line.text}, {key(k::noNewline), line.noNewline}};
    // A line without a number on one side goes out without that key, not with 0.
    putOptional(out, k::oldNumber, line.oldNumber);
    putOptional(out, k::newNumber, line.newNumber);
    return out;
}

Json DaemonWorkerContract::encode(const LineDiffHunk& hunk) {
    namespace k = wire::line_diff_hunk;
    // The starts and counts are copied from the record and not compared with the lines, so whoever
    // builds the hunk must keep them in agreement.
    return Json{{key(k::oldStart), hunk.oldStart}, {key(k::oldCount), hunk.oldCount}, {key(k::newStart), hunk.newStart},
                {key(k::newCount), hunk.newCount}, {key(k::lines), encodeList(hunk.lines)}};
}

Json DaemonWorkerContract::encode(const LineDiffFile& file) {
    namespace k = wire::line_diff_file;
    Json out{{key(k::path), file.path},
             {key(k::status), std::string(rawValue(file.status))},
             {key(k::hunks), encodeList(file.hunks)},
             {key(k::hiddenLines), file.hiddenLines},
             {key(k::truncated), file.truncated},
             {key(k::truncations), truncationList(file.truncations)}};
    if (file.reason) out[key(k::reason)] = std::string(rawValue(*file.reason));
    if (file.noTrailingNewline) out[key(k::noTrailingNewline)] = std::string(rawValue(*file.noTrailingNewline));
    // Missing counts mean that no number was given, which differs from an added or removed count
    // of 0.
    putOptional(out, k::added, file.added);
    putOptional(out, k::removed, file.removed);
    return out;
}

Json DaemonWorkerContract::encode(const MilestoneLineDiff& diff) {
    namespace k = wire::line_diff;
    // The truncation fields at this level belong to the diff as a whole; each object inside files
    // has its own pair.
    Json out{{key(k::snapshotID), diff.snapshotID},
             {key(k::files), encodeList(diff.files)},
             {key(k::omittedFiles), diff.omittedFiles},
             {key(k::truncated), diff.truncated},
             {key(k::truncations), truncationList(diff.truncations)}};
    putOptional(out, k::parentSnapshotID, diff.parentSnapshotID);
    return out;
}

Json DaemonWorkerContract::encode(const RestoreResult& result) {
    namespace k = wire::restore_result;
    // Only the restored commit is certain to be present. FakeDaemonClient, for example, sets paths
    // only when the caller asked for particular ones, so a full restore there has no paths key.
    Json out{{key(k::restored), result.restored}};
    putOptional(out, k::checkpoint, result.checkpoint);
    putOptional(out, k::checkpointLabel, result.checkpointLabel);
    putOptional(out, k::head, result.head);
    putOptional(out, k::paths, result.paths);
    putOptional(out, k::removed, result.removed);
    return out;
}

Json DaemonWorkerContract::encode(const GhostHit& hit) {
    namespace k = wire::ghost;
    Json out{{key(k::path), hit.path},       {key(k::contentHash), hit.contentHash},
             {key(k::killedByCommit), hit.killedByCommit}, {key(k::reason), hit.reason},
             {key(k::killedAtMs), milliseconds(hit.killedAt)}};
    putOptional(out, k::lastLiveCommit, hit.lastLiveCommit);
    return out;
}

Json DaemonWorkerContract::encode(const ReviewSummary& review) {
    namespace k = wire::review;
    // The review state is already text in the record and passes through unchanged, with no check
    // against a list of known states.
    return Json{{key(k::reviewId), review.reviewId}, {key(k::runId), review.runId}, {key(k::title), review.title},
                {key(k::state), review.state}, {key(k::gateSatisfied), review.gateSatisfied}};
}

Json DaemonWorkerContract::encode(const OmniHit& hit) {
    namespace k = wire::omni_hit;
    return Json{{key(k::id), hit.id}, {key(k::title), hit.title}, {key(k::summary), hit.summary},
                {key(k::verified), hit.verified}};
}

Json DaemonWorkerContract::encode(const BrokerStatus& status) {
    namespace k = wire::broker;
    return Json{{key(k::brokered), status.brokered}, {key(k::tripwireHits), status.tripwireHits},
                {key(k::detail), status.detail}};
}

Json DaemonWorkerContract::encode(const ProvisionResult& result) {
    return Json{{key(wire::provision::status), result.status}, {key(wire::provision::scopeId), result.scopeId}};
}

Json DaemonWorkerContract::encode(const RecoveryPrepareResult& result) {
    namespace k = wire::recovery_prepare;
    // The phrase and the kit are secrets and stand here in plain text, so this value and the line
    // rendered from it need the same care as the record: pass them on, never log them.
    return Json{{key(k::phrase), result.phrase}, {key(k::kit), result.kit}, {key(k::scopeId), result.scopeId}};
}

Json DaemonWorkerContract::encode(const RecoveryEnrollResult& result) {
    namespace k = wire::recover_scope;
    return Json{{key(k::status), result.status}, {key(k::scopeId), result.scopeId}, {key(k::providerId), result.providerId}};
}

Json DaemonWorkerContract::encode(const EnrollRequestResult& result) {
    namespace k = wire::enroll_request;
    return Json{{key(k::requestToken), result.requestToken}, {key(k::keyId), result.keyId},
                {key(k::pendingPath), result.pendingPath}};
}

Json DaemonWorkerContract::encode(const EnrollDeviceResult& result) {
    namespace k = wire::enroll_device;
    Json recipients = Json::array();
    // Only the length of the array carries information: a count of 2 gives [{},{}]. Zero or a
    // negative count never enters the loop and gives [].
    for (std::int64_t i = 0; i < result.recipientCount; ++i) recipients.push_back(Json::object());
    return Json{{key(k::grantToken), result.grantToken}, {key(k::scopeId), result.scopeId},
                {key(k::vaultEpoch), result.vaultEpoch}, {key(k::recipients), std::move(recipients)}};
}

Json DaemonWorkerContract::encode(const EnrollFinishResult& result) {
    namespace k = wire::enroll_finish;
    // An empty providerId is written as an empty string, so the key is present even when no
    // provider was given.
    return Json{{key(k::scopeId), result.scopeId}, {key(k::vaultEpoch), result.vaultEpoch},
                {key(k::providerId), result.providerId}};
}

Json DaemonWorkerContract::encode(const std::vector<ActivityHistoryEntry>& entries) {
    namespace k = wire::activity_history;
    Json events = Json::array();
    // The entry object is built in place, as there is no encode overload for a single
    // ActivityHistoryEntry that encodeList could call. The order of the entries is kept.
    for (const auto& e : entries) events.push_back(Json{{key(k::repo), e.repo}, {key(k::event), encode(e.event)}});
    // The list is wrapped in an object under one key, unlike the list of repo statuses, which is a
    // bare array.
    return Json{{key(k::events), std::move(events)}};
}

}  // namespace orvel::sync_model
