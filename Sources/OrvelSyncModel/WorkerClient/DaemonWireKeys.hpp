/*
 * Spells the texts of the worker protocol as compile-time string views over literals, so using one
 * allocates nothing and its characters live as long as the program. All constants share one type,
 * so the compiler cannot tell a key of one record from a key of another: picking the wrong
 * namespace compiles and only shows up as a key that is not found. Several records repeat the same
 * name, so qualify each use with its record; using-directives for two such namespaces make the
 * shared names ambiguous. Changing a text changes the protocol itself, and both ends have to agree
 * on it.
 */
#pragma once

// Every method name and every key of the worker line protocol, one namespace
// per record. The request encoder, the reply decoders and any stand-in worker
// spell the wire through these constants only.

#include <string_view>

namespace orvel::sync_model::wire {

using K = std::string_view;

namespace method {
// Each constant is named after its text with the dot dropped and the next letter raised:
// "content.changesSince" becomes contentChangesSince. There is one dot per method, and the part
// after it may itself be in camel case.
inline constexpr K syncPull = "sync.pull";
inline constexpr K contentEnumerate = "content.enumerate";
inline constexpr K contentItem = "content.item";
inline constexpr K contentFetch = "content.fetch";
inline constexpr K contentCreate = "content.create";
inline constexpr K contentModify = "content.modify";
inline constexpr K contentRename = "content.rename";
inline constexpr K contentDelete = "content.delete";
inline constexpr K contentChangesSince = "content.changesSince";
inline constexpr K timelineMilestones = "timeline.milestones";
inline constexpr K timelineLineDiff = "timeline.lineDiff";
inline constexpr K restoreTo = "restore.to";
inline constexpr K ghostFind = "ghost.find";
inline constexpr K reviewList = "review.list";
inline constexpr K reviewSubmit = "review.submit";
inline constexpr K omniSearch = "omni.search";
inline constexpr K brokerStatus = "broker.status";
inline constexpr K repoSettings = "repo.settings";
inline constexpr K repoAdd = "repo.add";
inline constexpr K provisionScope = "provision.scope";
// Two prefixes differ by one letter: preparing and discarding use "recovery.", but recovering a
// scope uses "recover.". A test for the prefix "recovery." would miss the third method.
inline constexpr K recoveryPrepare = "recovery.prepare";
inline constexpr K recoveryDiscard = "recovery.discard";
inline constexpr K recoverScope = "recover.scope";
inline constexpr K enrollRequest = "enroll.request";
inline constexpr K enrollDevice = "enroll.device";
inline constexpr K enrollFinish = "enroll.finish";
inline constexpr K activityHistory = "activity.history";
inline constexpr K repoRemove = "repo.remove";
inline constexpr K runtimeInfo = "runtime.info";
inline constexpr K syncStatus = "sync.status";
inline constexpr K syncSubscribe = "sync.subscribe";
inline constexpr K repoList = "repo.list";
}  // namespace method

// Keys of request lines.
namespace request {
// One flat set serves the request lines of all methods, so a key such as `page` or `path` is
// shared by several of them. Changing its text for one method changes it for the others too.
inline constexpr K method = "method";
// Requests name the repository under "repo", whereas the repo_status and repo_remove records use
// "repoID". The two constants are not interchangeable.
inline constexpr K repo = "repo";
inline constexpr K container = "container";
inline constexpr K page = "page";
inline constexpr K id = "id";
inline constexpr K version = "version";
inline constexpr K parentBaseVersion = "parentBaseVersion";
inline constexpr K filename = "filename";
// Base64 turns every 3 bytes into 4 characters and pads the last group, so 5 bytes take 8
// characters. Keep this growth in mind for any limit on line length, and keep the encoded text
// free of line breaks, because a request is a single line.
inline constexpr K bytesBase64 = "bytesBase64";
inline constexpr K logicalId = "logicalId";
inline constexpr K isDirectory = "isDirectory";
inline constexpr K baseVersion = "baseVersion";
inline constexpr K historicalBaseVersion = "historicalBaseVersion";
inline constexpr K recursive = "recursive";
inline constexpr K since = "since";
inline constexpr K limit = "limit";
inline constexpr K snapshotID = "snapshotID";
inline constexpr K commit = "commit";
inline constexpr K label = "label";
inline constexpr K paths = "paths";
inline constexpr K query = "query";
inline constexpr K reviewId = "reviewId";
inline constexpr K decision = "decision";
inline constexpr K note = "note";
inline constexpr K path = "path";
inline constexpr K recoveryPassphrase = "recoveryPassphrase";
inline constexpr K phraseMode = "phraseMode";
inline constexpr K scopeId = "scopeId";
inline constexpr K recoveryMaterial = "recoveryMaterial";
inline constexpr K requestToken = "requestToken";
inline constexpr K grantToken = "grantToken";
}  // namespace request

// The reply envelope.
namespace envelope {
inline constexpr K ok = "ok";
inline constexpr K result = "result";
inline constexpr K error = "error";
}  // namespace envelope

namespace runtime_info {
// The application checks the worker's protocol through runtimeInfo() before it relies on the
// worker, so a changed spelling here affects that check before any other operation.
inline constexpr K protocol = "protocol";
inline constexpr K helperVersion = "helperVersion";
}  // namespace runtime_info

namespace content_item {
// The item record says "identifier" where a request line says "id"; code that copies an item's
// identifier into a request has to switch keys.
inline constexpr K identifier = "identifier";
inline constexpr K parent = "parent";
inline constexpr K filename = "filename";
inline constexpr K contentId = "contentId";
inline constexpr K size = "size";
inline constexpr K version = "version";
inline constexpr K isDownloaded = "isDownloaded";
inline constexpr K isDirectory = "isDirectory";
}  // namespace content_item

namespace content_page {
inline constexpr K items = "items";
// The reply key is "nextPage" but the request key is "page": the value read here is sent back
// under the other name to get the following page. milestone_page follows the same pattern.
inline constexpr K nextPage = "nextPage";
inline constexpr K generation = "generation";
inline constexpr K syncAnchor = "syncAnchor";
}  // namespace content_page

namespace content_changes {
inline constexpr K updated = "updated";
// content_delete has a key with this same text. They are separate constants in separate records,
// so a change to one does not carry over to the other.
inline constexpr K deleted = "deleted";
inline constexpr K newEpoch = "newEpoch";
inline constexpr K reset = "reset";
}  // namespace content_changes

namespace content_fetch {
inline constexpr K contentId = "contentId";
inline constexpr K bytesBase64 = "bytesBase64";
inline constexpr K item = "item";
}  // namespace content_fetch

namespace content_create {
// Not the same word as the request key "parentBaseVersion"; a reply to a create is read with this
// one.
inline constexpr K parentReceiptVersion = "parentReceiptVersion";
}  // namespace content_create

namespace content_delete {
inline constexpr K deleted = "deleted";
inline constexpr K version = "version";
inline constexpr K deletedIds = "deletedIds";
}  // namespace content_delete

namespace repo_status {
// Capitals matter, since string views compare exactly. Repository and snapshot keys end in "ID"
// (repoID, snapshotID, parentSnapshotID), while the other identifier keys in this header end in
// "Id", such as scopeId, reviewId and contentId.
inline constexpr K repoID = "repoID";
inline constexpr K name = "name";
inline constexpr K localPath = "localPath";
inline constexpr K state = "state";
inline constexpr K pathRestore = "pathRestore";
inline constexpr K lineDiff = "lineDiff";
inline constexpr K activity = "activity";
}  // namespace repo_status

namespace sync_state {
// The first three constants are keys. Those that start with `tag` and go on are values to compare
// with what stands under "tag": a state of "behind" is matched with tagBehind, not looked up as a
// key.
inline constexpr K tag = "tag";
inline constexpr K count = "count";
inline constexpr K fromMachine = "fromMachine";
inline constexpr K tagLive = "live";
inline constexpr K tagSyncing = "syncing";
inline constexpr K tagLocal = "local";
inline constexpr K tagOffline = "offline";
inline constexpr K tagBehind = "behind";
inline constexpr K tagConflict = "conflict";
}  // namespace sync_state

namespace activity {
inline constexpr K direction = "direction";
inline constexpr K phase = "phase";
inline constexpr K files = "files";
inline constexpr K filesDone = "filesDone";
// The Ms suffix carries the unit, here and in atMs, timestampMs and killedAtMs. A signed 32-bit
// integer holds only about 24.8 days of milliseconds, so use a 64-bit type for such values.
inline constexpr K startedAtMs = "startedAtMs";
inline constexpr K lastEvent = "lastEvent";
// A value for "direction", not a key of the record.
inline constexpr K directionIdle = "idle";
}  // namespace activity

namespace activity_event {
inline constexpr K direction = "direction";
inline constexpr K files = "files";
inline constexpr K ms = "ms";
inline constexpr K atMs = "atMs";
}  // namespace activity_event

namespace repo_remove {
inline constexpr K removed = "removed";
inline constexpr K repoID = "repoID";
}  // namespace repo_remove

namespace repo_settings {
inline constexpr K watching = "watching";
inline constexpr K encryptionTier = "encryptionTier";
inline constexpr K watchedDirs = "watchedDirs";
}  // namespace repo_settings

namespace milestone_page {
inline constexpr K items = "items";
inline constexpr K total = "total";
inline constexpr K nextPage = "nextPage";
}  // namespace milestone_page

namespace milestone {
inline constexpr K snapshotID = "snapshotID";
inline constexpr K label = "label";
inline constexpr K timestampMs = "timestampMs";
inline constexpr K fidelity = "fidelity";
// Three keys start with this text, so match whole keys: a prefix test for "changedPaths" would
// also accept the total and the truncation key. The same holds for "contentDiff" below.
inline constexpr K changedPaths = "changedPaths";
inline constexpr K changedPathsTotal = "changedPathsTotal";
inline constexpr K changedPathsTruncated = "changedPathsTruncated";
inline constexpr K contentDiff = "contentDiff";
inline constexpr K contentDiffTruncated = "contentDiffTruncated";
inline constexpr K contentDiffKind = "contentDiffKind";
inline constexpr K changes = "changes";
}  // namespace milestone

namespace path_change {
inline constexpr K path = "path";
inline constexpr K status = "status";
}  // namespace path_change

namespace line_diff {
inline constexpr K snapshotID = "snapshotID";
inline constexpr K parentSnapshotID = "parentSnapshotID";
inline constexpr K files = "files";
inline constexpr K omittedFiles = "omittedFiles";
// Truncation is spelled at two levels, for the whole diff here and for a single file in
// line_diff_file, with the same two texts. Reading one level says nothing about the other.
inline constexpr K truncated = "truncated";
inline constexpr K truncations = "truncations";
}  // namespace line_diff

namespace line_diff_file {
inline constexpr K path = "path";
inline constexpr K status = "status";
inline constexpr K reason = "reason";
inline constexpr K hunks = "hunks";
inline constexpr K hiddenLines = "hiddenLines";
inline constexpr K truncated = "truncated";
// The file-level key is "noTrailingNewline"; the key on a single line is the shorter "noNewline".
inline constexpr K noTrailingNewline = "noTrailingNewline";
inline constexpr K added = "added";
inline constexpr K removed = "removed";
inline constexpr K truncations = "truncations";
}  // namespace line_diff_file

namespace line_diff_hunk {
inline constexpr K oldStart = "oldStart";
inline constexpr K oldCount = "oldCount";
inline constexpr K newStart = "newStart";
inline constexpr K newCount = "newCount";
inline constexpr K lines = "lines";
}  // namespace line_diff_hunk

namespace line_diff_line {
inline constexpr K kind = "kind";
inline constexpr K text = "text";
inline constexpr K oldNumber = "oldNumber";
inline constexpr K newNumber = "newNumber";
inline constexpr K noNewline = "noNewline";
}  // namespace line_diff_line

namespace restore_result {
inline constexpr K restored = "restored";
inline constexpr K checkpoint = "checkpoint";
inline constexpr K checkpointLabel = "checkpointLabel";
inline constexpr K head = "head";
inline constexpr K paths = "paths";
// The text "removed" also occurs in repo_remove and line_diff_file, so take the constant from the
// record being decoded.
inline constexpr K removed = "removed";
}  // namespace restore_result

namespace ghost {
inline constexpr K path = "path";
inline constexpr K contentHash = "contentHash";
inline constexpr K killedByCommit = "killedByCommit";
inline constexpr K reason = "reason";
inline constexpr K killedAtMs = "killedAtMs";
inline constexpr K lastLiveCommit = "lastLiveCommit";
}  // namespace ghost

namespace review {
inline constexpr K reviewId = "reviewId";
inline constexpr K runId = "runId";
inline constexpr K title = "title";
inline constexpr K state = "state";
inline constexpr K gateSatisfied = "gateSatisfied";
}  // namespace review

namespace omni_hit {
inline constexpr K id = "id";
inline constexpr K title = "title";
inline constexpr K summary = "summary";
inline constexpr K verified = "verified";
}  // namespace omni_hit

namespace broker {
inline constexpr K brokered = "brokered";
inline constexpr K tripwireHits = "tripwireHits";
inline constexpr K detail = "detail";
}  // namespace broker

namespace provision {
inline constexpr K status = "status";
inline constexpr K scopeId = "scopeId";
}  // namespace provision

namespace recovery_prepare {
inline constexpr K phrase = "phrase";
inline constexpr K kit = "kit";
// Discarding a prepared recovery takes a scope ID along with the path, and request::scopeId spells
// that key the same way.
inline constexpr K scopeId = "scopeId";
}  // namespace recovery_prepare

namespace recover_scope {
inline constexpr K status = "status";
inline constexpr K scopeId = "scopeId";
inline constexpr K providerId = "providerId";
}  // namespace recover_scope

namespace enroll_request {
// The enrolment tokens keep their key in both directions. The token read here is an argument of
// enrollDevice(), whose reply holds the "grantToken" that enrollFinish() takes, so each step needs
// the result of the one before.
inline constexpr K requestToken = "requestToken";
inline constexpr K keyId = "keyId";
inline constexpr K pendingPath = "pendingPath";
}  // namespace enroll_request

namespace enroll_device {
inline constexpr K grantToken = "grantToken";
inline constexpr K scopeId = "scopeId";
inline constexpr K vaultEpoch = "vaultEpoch";
inline constexpr K recipients = "recipients";
}  // namespace enroll_device

namespace enroll_finish {
inline constexpr K scopeId = "scopeId";
inline constexpr K vaultEpoch = "vaultEpoch";
inline constexpr K providerId = "providerId";
}  // namespace enroll_finish

namespace activity_history {
// "events" and "event" differ by one letter and are both keys of this record set. The repository
// key here is "repo", as in requests, not "repoID".
inline constexpr K events = "events";
inline constexpr K repo = "repo";
inline constexpr K event = "event";
}  // namespace activity_history

}  // namespace orvel::sync_model::wire
