/*
 * Turns one raw reply line of the worker into a typed result, with one decode function for each
 * method. Apart from the activity history, which opens its envelope itself, the functions hand the
 * text and their method name to a reply::Line, unwrap the result and read fields out of it by key.
 * A field read as required has no default and must be there, while an optional one falls back to a
 * value chosen here. Nothing is kept between calls, so the functions can run in any order.
 */
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/ReplyReading.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWireKeys.hpp"

namespace orvel::sync_model {
namespace {

using Json = platform::json::Json;
using reply::member;
namespace m = wire::method;

// The unwrapped result of a reply that must be an object.
Json objectResult(const reply::Line& line) {
    Json result = line.unwrap();
    if (!result.is_object()) line.failNotObject();
    return result;
}

// "recovery.prepare" and "recover.scope" name the failure without any line.
Json objectResultWithoutLine(const reply::Line& line) {
    // This error text is built from the method name alone. The results read through here can hold
    // a recovery phrase and kit, so a result of the wrong shape must not be copied into the
    // message.
    Json result = line.unwrap();
    if (!result.is_object()) {
        throw DaemonProtocolError::malformedReply(std::string(line.method()) + " result is not an object");
    }
    return result;
}

}  // namespace

std::vector<ReviewSummary> DaemonLineDecoder::decodeReviews(std::string_view text) {
    const reply::Line line(text, m::reviewList);
    const Json result = line.unwrap();
    if (!result.is_array()) line.failNotArray();
    return reply::readEach(result, [](const Json& e) { return decodeReviewObject(e); });
}

ReviewSummary DaemonLineDecoder::decodeReview(std::string_view text) {
    // No shape check is needed at this point, because decodeReviewObject refuses anything but an
    // object. A submitted review therefore follows the same rules as an element of the list.
    return decodeReviewObject(reply::Line(text, m::reviewSubmit).unwrap());
}

// Only the id is required. An object that holds nothing but the id "r7" becomes a review with
// title "r7", state "open", an empty runId and a gate that is not satisfied.
ReviewSummary DaemonLineDecoder::decodeReviewObject(const Json& value) {
    namespace k = wire::review;
    if (!value.is_object()) throw DaemonProtocolError::malformedReply("review is not an object");
    ReviewSummary review;
    review.reviewId = reply::requiredString(value, k::reviewId);
    review.runId = reply::optionalString(value, k::runId).value_or(std::string());
    // Falls back on reviewId, so the id has to be read before this line.
    review.title = reply::optionalString(value, k::title).value_or(review.reviewId);
    review.state = reply::optionalString(value, k::state).value_or("open");
    // A reply that does not mention the gate counts as not satisfied; silence must not read as
    // approval.
    review.gateSatisfied = reply::boolMember(value, k::gateSatisfied).value_or(false);
    return review;
}

std::vector<OmniHit> DaemonLineDecoder::decodeOmniHits(std::string_view text) {
    const reply::Line line(text, m::omniSearch);
    const Json result = line.unwrap();
    if (!result.is_array()) line.failNotArray();
    return reply::readEach(result, [](const Json& e) { return decodeOmniHitObject(e); });
}

// Follows the pattern of decodeReviewObject: the id is required and stands in for a missing title,
// and a hit that does not say it is verified is taken as unverified.
OmniHit DaemonLineDecoder::decodeOmniHitObject(const Json& value) {
    namespace k = wire::omni_hit;
    if (!value.is_object()) throw DaemonProtocolError::malformedReply("hit is not an object");
    OmniHit hit;
    hit.id = reply::requiredString(value, k::id);
    hit.title = reply::optionalString(value, k::title).value_or(hit.id);
    hit.summary = reply::optionalString(value, k::summary).value_or(std::string());
    hit.verified = reply::boolMember(value, k::verified).value_or(false);
    return hit;
}

BrokerStatus DaemonLineDecoder::decodeBroker(std::string_view text) {
    namespace k = wire::broker;
    // The temporary Line lives to the end of this statement, and objectResult hands back a Json of
    // its own, so the fields can be read after the Line is gone.
    const Json result = objectResult(reply::Line(text, m::brokerStatus));
    BrokerStatus status;
    status.brokered = reply::boolMember(result, k::brokered).value_or(false);
    // A missing count reads as 0, so a caller cannot tell "no hits" from "not reported".
    status.tripwireHits = integerValue(member(result, k::tripwireHits)).value_or(0);
    status.detail = reply::optionalString(result, k::detail).value_or(std::string());
    return status;
}

ProvisionResult DaemonLineDecoder::decodeProvision(std::string_view text) {
    namespace k = wire::provision;
    const Json result = objectResult(reply::Line(text, m::provisionScope));
    ProvisionResult out;
    out.status = reply::requiredString(result, k::status);
    out.scopeId = reply::requiredString(result, k::scopeId);
    return out;
}

RecoveryPrepareResult DaemonLineDecoder::decodeRecoveryPrepare(std::string_view text) {
    namespace k = wire::recovery_prepare;
    const Json result = objectResultWithoutLine(reply::Line(text, m::recoveryPrepare));
    RecoveryPrepareResult out;
    out.phrase = reply::requiredString(result, k::phrase);
    out.kit = reply::requiredString(result, k::kit);
    out.scopeId = reply::requiredString(result, k::scopeId);
    return out;
}

// Adds no check to those of unwrap: the result may have any shape and is dropped, so a normal
// return is the whole answer.
void DaemonLineDecoder::decodeRecoveryDiscard(std::string_view text) {
    (void)reply::Line(text, m::recoveryDiscard).unwrap();
}

RecoveryEnrollResult DaemonLineDecoder::decodeRecoverScope(std::string_view text) {
    namespace k = wire::recover_scope;
    const Json result = objectResultWithoutLine(reply::Line(text, m::recoverScope));
    RecoveryEnrollResult out;
    out.status = reply::requiredString(result, k::status);
    out.scopeId = reply::requiredString(result, k::scopeId);
    // Required here, whereas decodeEnrollFinish accepts a reply without a provider and leaves the
    // field empty.
    out.providerId = reply::requiredString(result, k::providerId);
    return out;
}

EnrollRequestResult DaemonLineDecoder::decodeEnrollRequest(std::string_view text) {
    namespace k = wire::enroll_request;
    const Json result = objectResult(reply::Line(text, m::enrollRequest));
    EnrollRequestResult out;
    out.requestToken = reply::requiredString(result, k::requestToken);
    out.keyId = reply::requiredString(result, k::keyId);
    out.pendingPath = reply::requiredString(result, k::pendingPath);
    return out;
}

EnrollDeviceResult DaemonLineDecoder::decodeEnrollDevice(std::string_view text) {
    namespace k = wire::enroll_device;
    const Json result = objectResult(reply::Line(text, m::enrollDevice));
    EnrollDeviceResult out;
    out.grantToken = reply::requiredString(result, k::grantToken);
    out.scopeId = reply::requiredString(result, k::scopeId);
    out.vaultEpoch = reply::requiredInteger(result, k::vaultEpoch);
    const Json* recipients = member(result, k::recipients);
    // An array of three recipients gives 3; a missing key or a value of another type gives 0 and
    // does not fail the reply. The array test matters because size() of an object would count its
    // keys.
    out.recipientCount =
        recipients != nullptr && recipients->is_array() ? static_cast<std::int64_t>(recipients->size()) : 0;
    return out;
}

EnrollFinishResult DaemonLineDecoder::decodeEnrollFinish(std::string_view text) {
    namespace k = wire::enroll_finish;
    const Json result = objectResult(reply::Line(text, m::enrollFinish));
    EnrollFinishResult out;
    out.scopeId = reply::requiredString(result, k::scopeId);
    out.vaultEpoch = reply::requiredInteger(result, k::vaultEpoch);
    out.providerId = reply::optionalString(result, k::providerId).value_or(std::string());
    return out;
}

std::vector<ActivityHistoryEntry> DaemonLineDecoder::decodeActivityHistory(std::string_view text) {
    namespace k = wire::activity_history;
    // Its own envelope: "events" may stand beside "ok" instead of in "result",
    // and the texts "repo_not_empty" and "scope_locked" stay daemon errors.
    Json object;
    // Both exception families become the same malformedReply, so callers have one error type to
    // handle for text that does not parse.
    try {
        object = platform::json::parseStrict(text);
    } catch (const platform::json::JsonError&) {
        throw DaemonProtocolError::malformedReply(std::string(text));
    } catch (const nlohmann::json::exception&) {
        throw DaemonProtocolError::malformedReply(std::string(text));
    }
    if (!object.is_object()) throw DaemonProtocolError::malformedReply(std::string(text));
    // The two failures are kept apart: no usable "ok" means the line is malformed, while "ok":
    // false is an answer and carries the worker's own error text.
    auto ok = reply::boolMember(object, wire::envelope::ok);
    if (!ok) throw DaemonProtocolError::malformedReply("missing 'ok': " + std::string(text));
    if (!*ok) {
        throw DaemonProtocolError::daemonError(
            reply::optionalString(object, wire::envelope::error).value_or("unknown daemon error"));
    }
    // The array inside "result" wins, and the top level is looked at only when that gives none.
    // With "result": {"events": 3} and "events": [] beside it, the inner value is passed over as
    // no array and the reply decodes to an empty list. An empty array still counts as found.
    const Json* events = nullptr;
    if (const Json* result = member(object, wire::envelope::result); result != nullptr && result->is_object()) {
        if (const Json* inner = member(*result, k::events); inner != nullptr && inner->is_array()) events = inner;
    }
    if (events == nullptr) {
        if (const Json* top = member(object, k::events); top != nullptr && top->is_array()) events = top;
    }
    if (events == nullptr) throw DaemonProtocolError::missingField(std::string(k::events));
    return reply::readEach(*events, [](const Json& e) { return decodeActivityHistoryEntryObject(e); });
}

ActivityHistoryEntry DaemonLineDecoder::decodeActivityHistoryEntryObject(const Json& value) {
    namespace k = wire::activity_history;
    if (!value.is_object()) throw DaemonProtocolError::malformedReply("activity.history entry is not an object");
    ActivityHistoryEntry entry;
    entry.repo = reply::requiredString(value, k::repo);
    // An event that is absent and one that cannot be decoded end in the same missingField error,
    // since both leave the optional empty.
    auto event = decodeActivityEvent(member(value, k::event));
    if (!event) throw DaemonProtocolError::missingField(std::string(k::event));
    entry.event = *event;
    return entry;
}

}  // namespace orvel::sync_model
