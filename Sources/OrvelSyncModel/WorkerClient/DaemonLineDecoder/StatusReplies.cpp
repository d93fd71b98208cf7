/*
 * Decodes replies about repositories: their status lists, sync states, settings and removal.
 * Status entries, whether from a list or from an add, meet in decodeRepoStatusObject, which
 * refuses an entry without its identity or state but lets bad activity fall away. The activity
 * readers are noexcept and answer nullopt where the state readers throw, so progress details can't
 * cost the caller the status itself. No state is kept between calls.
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

std::vector<RepoStatus> DaemonLineDecoder::decodeStatus(std::string_view text) {
    // Also every line of the "sync.subscribe" stream and the repository list:
    // all three report a non-array result under the "sync.status" name.
    const reply::Line line(text, m::syncStatus);
    const Json result = line.unwrap();
    if (!result.is_array()) line.failNotArray();
    // One refused entry refuses the list, while an empty array is a valid reply with no
    // repositories.
    return reply::readEach(result, [](const Json& e) { return decodeRepoStatusObject(e); });
}

std::vector<RepoStatus> DaemonLineDecoder::decodeRepoList(std::string_view line) { return decodeStatus(line); }

RepoStatus DaemonLineDecoder::decodeRepoAdd(std::string_view text) {
    // No object check is made at this level, so a result of another type is reported as a bad repo
    // entry. The temporary Line lives until the end of the full expression, long enough for the
    // call.
    return decodeRepoStatusObject(reply::Line(text, m::repoAdd).unwrap());
}

RepoStatus DaemonLineDecoder::decodeRepoStatusObject(const Json& value) {
    namespace k = wire::repo_status;
    if (!value.is_object()) throw DaemonProtocolError::malformedReply("repo entry is not an object");
    RepoStatus status;
    status.repoID = reply::requiredString(value, k::repoID);
    status.name = reply::requiredString(value, k::name);
    status.localPath = reply::requiredString(value, k::localPath);
    const Json* state = member(value, k::state);
    if (state == nullptr || !state->is_object()) throw DaemonProtocolError::missingField(std::string(k::state));
    status.state = decodeSyncState(*state);
    // An absent or non-boolean flag counts as false, so a reply that doesn't mention the feature
    // reads as not having it.
    status.pathRestore = reply::boolMember(value, k::pathRestore).value_or(false);
    status.lineDiff = reply::boolMember(value, k::lineDiff).value_or(false);
    status.activity = decodeActivity(member(value, k::activity));
    return status;
}

// Maps the tag to a state for both a status entry's nested object and a pull's result. Tags are
// compared exactly, and fields beside the tag are read only for the states that need them. Error
// names carry the state, such as "behind.count".
RepoSyncState DaemonLineDecoder::decodeSyncState(const Json& object) {
    namespace k = wire::sync_state;
    if (!object.is_object()) throw DaemonProtocolError::missingField("state.tag");
    const std::string tag = reply::requiredString(object, k::tag, "state.tag");
    if (tag == k::tagLive) return RepoSyncState::live();
    if (tag == k::tagSyncing) return RepoSyncState::syncing();
    if (tag == k::tagLocal) return RepoSyncState::localOnly();
    if (tag == k::tagOffline) return RepoSyncState::offline();
    if (tag == k::tagBehind) {
        // The count is read first, so a reply lacking both fields reports behind.count.
        const std::int64_t count = reply::requiredInteger(object, k::count, "behind.count");
        std::string from = reply::requiredString(object, k::fromMachine, "behind.fromMachine");
        return RepoSyncState::behind(count, std::move(from));
    }
    if (tag == k::tagConflict) return RepoSyncState::conflict(reply::requiredInteger(object, k::count, "conflict.count"));
    // An unknown tag is refused, not mapped to a default; inside a status list this refuses every
    // entry with it.
    throw DaemonProtocolError::malformedReply("unknown state tag: " + tag);
}

// An exception leaving a noexcept function ends the process, so this uses the readers that return
// empty values and none of the required ones.
std::optional<SyncActivity> DaemonLineDecoder::decodeActivity(const Json* value) noexcept {
    namespace k = wire::activity;
    if (value == nullptr || !value->is_object()) return std::nullopt;
    // Read before the direction because both outcomes below carry it. A malformed event becomes
    // nullopt and leaves a running activity intact.
    const std::optional<SyncActivityEvent> lastEvent = decodeActivityEvent(member(*value, k::lastEvent));
    const std::string* direction = reply::stringMember(*value, k::direction);
    if (direction == nullptr) return std::nullopt;
    if (auto running = syncDirectionFromRaw(*direction)) {
        SyncActivity activity;
        activity.direction = running;
        if (const std::string* phase = reply::stringMember(*value, k::phase)) activity.phase = syncPhaseFromRaw(*phase);
        // The counts are independent and may be empty; filesDone is not checked against files.
        activity.files = integerValue(member(*value, k::files));
        activity.filesDone = integerValue(member(*value, k::filesDone));
        if (auto ms = doubleValue(member(*value, k::startedAtMs))) activity.startedAt = UnixTime::fromMilliseconds(*ms);
        activity.lastEvent = lastEvent;
        return activity;
    }
    // Idle is worth reporting only with a last event. Idle without one gives nullopt, the same as
    // no activity.
    if (*direction == k::directionIdle && lastEvent) {
        SyncActivity activity;
        activity.lastEvent = lastEvent;
        return activity;
    }
    return std::nullopt;
}

std::optional<SyncActivityEvent> DaemonLineDecoder::decodeActivityEvent(const Json* value) noexcept {
    namespace k = wire::activity_event;
    if (value == nullptr || !value->is_object()) return std::nullopt;
    const std::string* directionText = reply::stringMember(*value, k::direction);
    if (directionText == nullptr) return std::nullopt;
    auto direction = syncDirectionFromRaw(*directionText);
    auto files = integerValue(member(*value, k::files));
    auto ms = integerValue(member(*value, k::ms));
    auto at = doubleValue(member(*value, k::atMs));
    // An event is complete or absent: with files, ms and atMs present but an unknown direction,
    // the result is nullopt.
    if (!direction || !files || !ms || !at) return std::nullopt;
    return SyncActivityEvent{*direction, *files, *ms, UnixTime::fromMilliseconds(*at)};
}

std::optional<double> DaemonLineDecoder::doubleValue(const Json* value) noexcept {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    if (value->is_number_float()) return value->get<double>();
    // Unsigned numbers are read as such because 9223372036854775808 does not fit std::int64_t.
    // Integers beyond 2^53 may be rounded by the conversion to double.
    if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
    return static_cast<double>(value->get<std::int64_t>());
}

RepoSyncState DaemonLineDecoder::decodePull(std::string_view text) {
    const reply::Line line(text, m::syncPull);
    const Json result = line.unwrap();
    if (!result.is_object()) line.failNotObject();
    // Here the result is itself the state object, with the tag at its top level.
    return decodeSyncState(result);
}

std::string DaemonLineDecoder::decodeRepoRemove(std::string_view text) {
    namespace k = wire::repo_remove;
    const reply::Line line(text, m::repoRemove);
    const Json result = line.unwrap();
    if (!result.is_object()) line.failNotObject();
    // An absent, non-boolean or false value all differ from an optional holding true, so only an
    // explicit true confirms the removal.
    if (reply::boolMember(result, k::removed) != std::optional<bool>(true)) {
        throw DaemonProtocolError::malformedReply("repo.remove result missing removed:true: " + line.quoted());
    }
    return reply::nonEmptyString(result, k::repoID);
}

// No field of the result is required: an empty object gives watching false, the plaintext tier and
// no directories added.
RepoSettings DaemonLineDecoder::decodeSettings(std::string_view text) {
    namespace k = wire::repo_settings;
    const reply::Line line(text, m::repoSettings);
    const Json result = line.unwrap();
    if (!result.is_object()) line.failNotObject();
    RepoSettings settings;
    settings.watching = reply::boolMember(result, k::watching).value_or(false);
    const std::string* tier = reply::stringMember(result, k::encryptionTier);
    // Only the exact raw spelling selects ciphertext. An absent or unknown tier reads as
    // plaintext, so encryption is never claimed without the reply saying so.
    settings.encryptionTier = tier != nullptr && *tier == rawValue(RepoSettings::EncryptionTier::ciphertext)
                                  ? RepoSettings::EncryptionTier::ciphertext
                                  : RepoSettings::EncryptionTier::plaintext;
    if (const Json* dirs = member(result, k::watchedDirs); dirs != nullptr && dirs->is_array()) {
        for (const Json& e : *dirs) {
            // Elements that are not strings are skipped one by one: "a", 3, "b" gives "a" and "b",
            // where reply::stringArray would give nothing.
            if (e.is_string()) settings.watchedDirs.push_back(e.get<std::string>());
        }
    }
    return settings;
}

// Decodes the full receipt and keeps only its version, so whatever decodeDeleteReceipt refuses
// with these arguments is refused here too.
std::string DaemonLineDecoder::decodeDelete(std::string_view line) {
    return decodeDeleteReceipt(line, "", false).version;
}

}  // namespace orvel::sync_model
