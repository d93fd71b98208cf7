/*
 * Turns reply lines about a repository's timeline, its line diffs, restores and ghosts into typed
 * values. Each decoder that takes text pairs it with the method it answers in a reply::Line,
 * unwraps the envelope, checks the JSON type of the result, and passes nested elements to an
 * object decoder through reply::readEach. A required field that is absent or of the wrong type
 * throws DaemonProtocolError and ends the whole decoding, while a lenient one becomes empty or
 * takes a default. A few optional fields sit between the two: null passes, but a bad value is
 * refused. The decoders share no state, so their call order is free.
 */
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/ReplyReading.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWireKeys.hpp"

namespace orvel::sync_model {
namespace {

using Json = platform::json::Json;
using reply::member;
namespace m = wire::method;

}  // namespace

MilestonePage DaemonLineDecoder::decodeMilestones(std::string_view text) {
    namespace k = wire::milestone_page;
    const reply::Line line(text, m::timelineMilestones);
    const Json result = line.unwrap();
    if (!result.is_object()) line.failNotObject();
    const Json* items = member(result, k::items);
    if (items == nullptr || !items->is_array()) throw DaemonProtocolError::missingField(std::string(k::items));
    MilestonePage page;
    // A single bad milestone throws out of readEach, so the page is refused as a whole and never
    // comes back shortened.
    page.items = reply::readEach(*items, [](const Json& e) { return decodeMilestoneObject(e); });
    // Without a usable total the page's own length stands in: 20 items and no total give 20, which
    // says nothing about further pages.
    page.total = integerValue(member(result, k::total)).value_or(static_cast<std::int64_t>(page.items.size()));
    page.nextPage = reply::optionalString(result, k::nextPage);
    return page;
}

TimelineMilestone DaemonLineDecoder::decodeMilestoneObject(const Json& value) {
    namespace k = wire::milestone;
    if (!value.is_object()) throw DaemonProtocolError::malformedReply("milestone is not an object");
    TimelineMilestone::Fields f;
    f.snapshotID = reply::requiredString(value, k::snapshotID);
    f.label = reply::requiredString(value, k::label);
    // Read as a double, so whole and fractional milliseconds both pass; a value that is not a
    // number is reported as a missing field.
    auto timestampMs = doubleValue(member(value, k::timestampMs));
    if (!timestampMs) throw DaemonProtocolError::missingField(std::string(k::timestampMs));
    f.timestamp = UnixTime::fromMilliseconds(*timestampMs);
    const std::string* fidelity = reply::stringMember(value, k::fidelity);
    // Only the exact raw spelling counts as exact. An absent, non-string or unknown fidelity reads
    // as near, so a milestone is never presented as more faithful than the reply says.
    f.fidelity = fidelity != nullptr && *fidelity == rawValue(RecallFidelity::exact) ? RecallFidelity::exact
                                                                                     : RecallFidelity::near;
    // One element that is not a string makes the whole list empty. The total and the truncated
    // flag are read only beside a list, so neither is ever set without the paths it describes.
    f.changedPaths = reply::stringArray(member(value, k::changedPaths));
    if (f.changedPaths) {
        f.changedPathsTotal = integerValue(member(value, k::changedPathsTotal));
        f.changedPathsTruncated = reply::boolMember(value, k::changedPathsTruncated).value_or(false);
    }
    f.contentDiff = reply::optionalString(value, k::contentDiff);
    // The same pairing as for the paths: the flag has a meaning only when there is a diff.
    if (f.contentDiff) f.contentDiffTruncated = reply::boolMember(value, k::contentDiffTruncated).value_or(false);
    // "contentDiffKind" names the only kind there is; the constructor derives
    // it from the presence of the diff.
    f.changes = decodePathChanges(member(value, k::changes));
    return TimelineMilestone(std::move(f));
}

// All or nothing, but without refusing the milestone: three entries whose last has an unknown
// status give nullopt, not a list of two that would look complete. An empty array still gives an
// empty list, which callers can tell apart from nullopt.
std::optional<std::vector<MilestonePathChange>> DaemonLineDecoder::decodePathChanges(const Json* value) {
    namespace k = wire::path_change;
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<MilestonePathChange> out;
    for (const Json& e : *value) {
        if (!e.is_object()) return std::nullopt;
        const std::string* path = reply::stringMember(e, k::path);
        const std::string* statusText = reply::stringMember(e, k::status);
        if (path == nullptr || statusText == nullptr) return std::nullopt;
        auto status = milestoneChangeStatusFromRaw(*statusText);
        if (!status) return std::nullopt;
        out.push_back({*path, *status});
    }
    return out;
}

MilestoneLineDiff DaemonLineDecoder::decodeLineDiff(std::string_view text) {
    namespace k = wire::line_diff;
    const reply::Line line(text, m::timelineLineDiff);
    const Json result = line.unwrap();
    if (!result.is_object()) line.failNotObject();
    MilestoneLineDiff diff;
    // An empty ID is refused in the same way as an absent one.
    diff.snapshotID = reply::nonEmptyString(result, k::snapshotID);
    // Absent and null both mean that there is no parent. Anything else must be a non-empty string,
    // so 7 or "" refuses the reply instead of passing for a diff without a parent.
    if (const Json* parent = member(result, k::parentSnapshotID); parent != nullptr && !parent->is_null()) {
        if (!parent->is_string() || parent->get_ref<const std::string&>().empty()) {
            throw DaemonProtocolError::malformedReply("timeline.lineDiff parentSnapshotID is invalid");
        }
        diff.parentSnapshotID = parent->get<std::string>();
    }
    const Json* files = member(result, k::files);
    if (files == nullptr || !files->is_array()) throw DaemonProtocolError::missingField(std::string(k::files));
    diff.files = reply::readEach(*files, [](const Json& e) { return decodeLineDiffFileObject(e); });
    diff.omittedFiles = reply::requiredInteger(result, k::omittedFiles);
    // Required here, unlike the milestone flags that default to false: a diff that does not say
    // whether it was cut is refused.
    auto truncated = reply::boolMember(result, k::truncated);
    if (!truncated) throw DaemonProtocolError::missingField(std::string(k::truncated));
    diff.truncated = *truncated;
    diff.truncations = decodeTruncations(member(result, k::truncations));
    return diff;
}

LineDiffFile DaemonLineDecoder::decodeLineDiffFileObject(const Json& value) {
    namespace k = wire::line_diff_file;
    if (!value.is_object()) throw DaemonProtocolError::malformedReply("line diff file is not an object");
    LineDiffFile file;
    file.path = reply::requiredString(value, k::path);
    const std::string* statusText = reply::stringMember(value, k::status);
    // An absent, non-string or unknown status ends up as the same nullopt, so all three are
    // reported as a missing field.
    auto status = statusText != nullptr ? milestoneChangeStatusFromRaw(*statusText) : std::nullopt;
    if (!status) throw DaemonProtocolError::missingField(std::string(k::status));
    file.status = *status;
    // The reason may be absent or null, but one that is present and not recognised refuses the
    // reply; it is not dropped silently.
    if (const Json* reason = member(value, k::reason); reason != nullptr && !reason->is_null()) {
        auto parsed = reason->is_string() ? lineDiffSkipReasonFromRaw(reason->get_ref<const std::string&>())
                                          : std::nullopt;
        if (!parsed) throw DaemonProtocolError::malformedReply("line diff reason is invalid");
        file.reason = parsed;
    }
    // Only the presence and type of the array are checked here; its elements are read after the
    // scalar fields. A file with both a bad hunk and no hiddenLines therefore reports hiddenLines.
    // The pointer stays valid because it points into value.
    const Json* hunks = member(value, k::hunks);
    if (hunks == nullptr || !hunks->is_array()) throw DaemonProtocolError::missingField(std::string(k::hunks));
    file.hiddenLines = reply::requiredInteger(value, k::hiddenLines);
    auto truncated = reply::boolMember(value, k::truncated);
    if (!truncated) throw DaemonProtocolError::missingField(std::string(k::truncated));
    file.truncated = *truncated;
    if (const std::string* nt = reply::stringMember(value, k::noTrailingNewline)) {
        file.noTrailingNewline = lineDiffNoTrailingNewlineFromRaw(*nt);
    }
    file.added = nullableIntegerValue(member(value, k::added));
    file.removed = nullableIntegerValue(member(value, k::removed));
    file.hunks = reply::readEach(*hunks, [](const Json& e) { return decodeLineDiffHunkObject(e); });
    file.truncations = decodeTruncations(member(value, k::truncations));
    return file;
}

// Decodes one hunk. The four positions share the error name "hunk", so a missing oldStart and a
// missing newCount give the same message. Counts are not compared with the number of lines read.
LineDiffHunk DaemonLineDecoder::decodeLineDiffHunkObject(const Json& value) {
    namespace k = wire::line_diff_hunk;
    if (!value.is_object()) throw DaemonProtocolError::malformedReply("line diff hunk is not an object");
    LineDiffHunk hunk;
    hunk.oldStart = reply::requiredInteger(value, k::oldStart, "hunk");
    hunk.oldCount = reply::requiredInteger(value, k::oldCount, "hunk");
    hunk.newStart = reply::requiredInteger(value, k::newStart, "hunk");
    hunk.newCount = reply::requiredInteger(value, k::newCount, "hunk");
    const Json* lines = member(value, k::lines);
    if (lines == nullptr || !lines->is_array()) throw DaemonProtocolError::missingField(std::string(k::lines));
    hunk.lines = reply::readEach(*lines, [](const Json& e) { return decodeLineDiffLineObject(e); });
    return hunk;
}

LineDiffLine DaemonLineDecoder::decodeLineDiffLineObject(const Json& value) {
    namespace k = wire::line_diff_line;
    if (!value.is_object()) throw DaemonProtocolError::malformedReply("line diff line is not an object");
    LineDiffLine out;
    const std::string* kindText = reply::stringMember(value, k::kind);
    // The kind is mandatory and must be known; one unrecognised kind refuses the whole diff, since
    // the exception passes through the hunk and file decoders.
    auto kind = kindText != nullptr ? lineDiffLineKindFromRaw(*kindText) : std::nullopt;
    if (!kind) throw DaemonProtocolError::malformedReply("line diff line kind is invalid");
    out.kind = *kind;
    out.text = reply::requiredString(value, k::text);
    // Either number may be null or absent, and no check ties them to the kind of the line.
    out.oldNumber = nullableIntegerValue(member(value, k::oldNumber));
    out.newNumber = nullableIntegerValue(member(value, k::newNumber));
    out.noNewline = reply::boolMember(value, k::noNewline).value_or(false);
    return out;
}

// Treats an absent member and JSON null alike as no value; the rest goes through the integer rule
// that required counts use too. It reports nothing, so callers can't tell the two cases apart.
std::optional<std::int64_t> DaemonLineDecoder::nullableIntegerValue(const Json* value) noexcept {
    if (value == nullptr || value->is_null()) return std::nullopt;
    return integerValue(value);
}

// Lenient element by element, unlike decodePathChanges: a known name, the number 5 and an unknown
// name give a list of one. Order and duplicates are kept, and a value that is no array gives an
// empty list, so an empty result does not prove that the reply named no truncation.
std::vector<LineDiffTruncation> DaemonLineDecoder::decodeTruncations(const Json* value) {
    std::vector<LineDiffTruncation> out;
    if (value == nullptr || !value->is_array()) return out;
    for (const Json& e : *value) {
        if (!e.is_string()) continue;
        if (auto t = lineDiffTruncationFromRaw(e.get_ref<const std::string&>())) out.push_back(*t);
    }
    return out;
}

RestoreResult DaemonLineDecoder::decodeRestore(std::string_view text) {
    namespace k = wire::restore_result;
    const reply::Line line(text, m::restoreTo);
    const Json result = line.unwrap();
    if (!result.is_object()) line.failNotObject();
    RestoreResult out;
    // The one required field of the result; the others stay empty when absent or of the wrong
    // type.
    out.restored = reply::requiredString(result, k::restored);
    out.checkpoint = reply::optionalString(result, k::checkpoint);
    out.checkpointLabel = reply::optionalString(result, k::checkpointLabel);
    out.head = reply::optionalString(result, k::head);
    // For both lists an absent array gives nullopt and an empty array an empty list. One
    // non-string element discards that list only.
    out.paths = reply::stringArray(member(result, k::paths));
    out.removed = reply::stringArray(member(result, k::removed));
    return out;
}

std::vector<GhostHit> DaemonLineDecoder::decodeGhosts(std::string_view text) {
    const reply::Line line(text, m::ghostFind);
    const Json result = line.unwrap();
    // The result is the list itself, not an object holding it, hence the array check.
    if (!result.is_array()) line.failNotArray();
    return reply::readEach(result, [](const Json& e) { return decodeGhostObject(e); });
}

GhostHit DaemonLineDecoder::decodeGhostObject(const Json& value) {
    namespace k = wire::ghost;
    if (!value.is_object()) throw DaemonProtocolError::malformedReply("ghost is not an object");
    GhostHit hit;
    hit.path = reply::requiredString(value, k::path);
    hit.contentHash = reply::requiredString(value, k::contentHash);
    hit.killedByCommit = reply::requiredString(value, k::killedByCommit);
    // The default replaces only an absent or non-string reason; an empty string is kept as it is.
    hit.reason = reply::optionalString(value, k::reason).value_or("delete");
    // A missing time does not refuse the hit: it reads as 0 milliseconds, so zero can also mean
    // that the time was not given.
    hit.killedAt = UnixTime::fromMilliseconds(doubleValue(member(value, k::killedAtMs)).value_or(0));
    hit.lastLiveCommit = reply::optionalString(value, k::lastLiveCommit);
    return hit;
}

}  // namespace orvel::sync_model
