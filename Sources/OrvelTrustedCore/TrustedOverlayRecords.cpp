/*
 * Codes the records of overlay changes: mutations with their preconditions, the events that carry
 * them, and the checkpoint, route and view receipts. As with the node records, JSON decoders throw
 * and canonical readers return false. Events and receipts are encoded through an internal identity
 * type that holds the members without the record's own hash, while their canonical readers fill
 * the record directly. These functions carry hashes along without verifying them. The key order in
 * a canonical reader must match the written text exactly.
 */
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"

#include <algorithm>
#include <limits>

#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {

namespace {

}  // namespace

// The enumerator has a trailing underscore because delete is a C++ keyword; the text form has
// none.
std::string_view rawValue(TrustedMutationKind kind) noexcept {
    switch (kind) {
        case TrustedMutationKind::createDirectory: return "createDirectory";
        case TrustedMutationKind::createFile: return "createFile";
        case TrustedMutationKind::modifyFile: return "modifyFile";
        case TrustedMutationKind::rename: return "rename";
        case TrustedMutationKind::delete_: return "delete";
    }
    // Each enumerator returns above, so only a value outside the enumeration gets here; without
    // this line such a value would run off the end of the function, which is undefined behaviour.
    return "delete";
}

// Searches by way of rawValue, so the spellings live in one place. A new kind must be added to
// this list as well, or its text could be written but not read back. The comparison is exact:
// "Delete" matches nothing.
std::optional<TrustedMutationKind> mutationKindFromRawValue(std::string_view raw) noexcept {
    for (const auto kind : {TrustedMutationKind::createDirectory, TrustedMutationKind::createFile,
                            TrustedMutationKind::modifyFile, TrustedMutationKind::rename, TrustedMutationKind::delete_}) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

Json toJson(TrustedMutationKind kind) { return Json(std::string(rawValue(kind))); }

TrustedMutationKind mutationKindFromJson(const JsonView& view) {
    const std::string raw = view.asString();
    if (const auto kind = mutationKindFromRawValue(raw)) return *kind;
    // Reached only when no kind matched; fail throws, so nothing is returned.
    view.fail(platform::json::JsonError::Case::wrongType, "unknown mutation kind");
}

Json TrustedItemPrecondition::toJson() const {
    Json object{{"logicalId", logicalID}};
    putOptional(object, "expectedVersion", expectedVersion);
    return object;
}

// expectedVersion goes first because 'e' sorts before 'l'; when it is absent, the object holds
// logicalId alone.
void TrustedItemPrecondition::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.optionalString("expectedVersion", expectedVersion);
    writer.key("logicalId");
    writer.string(logicalID);
    writer.endObject();
}

bool TrustedItemPrecondition::readCanonical(TrustedCanonicalReader& reader, TrustedItemPrecondition& precondition) {
    return reader.beginObject() && reader.optionalString("expectedVersion", precondition.expectedVersion) &&
           reader.key("logicalId") && reader.string(precondition.logicalID) && reader.endObject();
}

TrustedItemPrecondition TrustedItemPrecondition::fromJson(const JsonView& view) {
    // Filled by position: the required ID first, then the optional version, as the struct declares
    // them.
    return {view.string("logicalId"), view.optionalString("expectedVersion")};
}

Json TrustedPersistedMutation::toJson() const {
    // The qualified name is needed: inside this member function a plain toJson would find the
    // member itself and hide the function that takes a kind.
    Json object{{"kind", trusted_core::toJson(kind)},
                {"logicalId", logicalID},
                {"preconditions", internal::preconditionsJson(preconditions)}};
    putOptional(object, "parentLogicalId", parentLogicalID);
    putOptional(object, "name", name);
    // This key ends in ID, unlike parentLogicalId. The same spelling is used in writeCanonical,
    // readCanonical and fromJson, and changing it in one place would make the forms disagree.
    putOptional(object, "replacedLogicalID", replacedLogicalID);
    putOptional(object, "contentDigest", contentDigest);
    if (contentReference) {
        object["contentReference"] = contentReference->toJson();
    }
    // Tests for presence, not for a nonzero value, so a size of 0 is still written.
    if (size) {
        object["size"] = *size;
    }
    putOptional(object, "resultingItemVersion", resultingItemVersion);
    if (metadata) {
        object["metadata"] = metadata->toJson();
    }
    return object;
}

// Writes the members in ascending key order, so replacedLogicalID precedes resultingItemVersion
// because 'p' sorts before 's'. An absent optional leaves no trace, and readCanonical has to peek
// for it at exactly this place.
void TrustedPersistedMutation::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.optionalString("contentDigest", contentDigest);
    if (contentReference) {
        writer.key("contentReference");
        contentReference->writeCanonical(writer);
    }
    writer.key("kind");
    writer.string(rawValue(kind));
    writer.key("logicalId");
    writer.string(logicalID);
    if (metadata) {
        writer.key("metadata");
        metadata->writeCanonical(writer);
    }
    writer.optionalString("name", name);
    writer.optionalString("parentLogicalId", parentLogicalID);
    // Written even when there are no preconditions, as an empty array, because both decoders
    // require the key. The elements keep their order, so reordering them changes the text and any
    // hash taken over it.
    writer.key("preconditions");
    writer.beginArray();
    for (const auto& precondition : preconditions) {
        precondition.writeCanonical(writer);
    }
    writer.endArray();
    writer.optionalString("replacedLogicalID", replacedLogicalID);
    writer.optionalString("resultingItemVersion", resultingItemVersion);
    if (size) {
        writer.key("size");
        writer.integer(*size);
    }
    writer.endObject();
}

// Fills mutation in place and returns false at the first departure from the written order, by
// which time some members may already be replaced. It does not check that the members present suit
// the kind.
bool TrustedPersistedMutation::readCanonical(TrustedCanonicalReader& reader, TrustedPersistedMutation& mutation) {
    if (!(reader.beginObject() && reader.optionalString("contentDigest", mutation.contentDigest))) {
        return false;
    }
    // An optional nested object has to be peeked for, since asking for an absent key would fail
    // the read.
    if (reader.nextKeyIs("contentReference")) {
        if (!(reader.key("contentReference") &&
              TrustedContentReference::readCanonical(reader, mutation.contentReference.emplace()))) {
            return false;
        }
    } else {
        // Clears what an earlier use of mutation may have left, so that an absent key really means
        // no reference. metadata and size are treated the same way below.
        mutation.contentReference.reset();
    }
    std::string kind;
    if (!(reader.key("kind") && reader.string(kind))) {
        return false;
    }
    const auto parsedKind = mutationKindFromRawValue(kind);
    // An unknown kind is well-formed text, so the reader has to be told of the failure explicitly.
    if (!parsedKind) {
        return reader.fail();
    }
    mutation.kind = *parsedKind;
    if (!(reader.key("logicalId") && reader.string(mutation.logicalID))) {
        return false;
    }
    if (reader.nextKeyIs("metadata")) {
        if (!(reader.key("metadata") && TrustedNodeMetadata::readCanonical(reader, mutation.metadata.emplace()))) {
            return false;
        }
    } else {
        mutation.metadata.reset();
    }
    if (!(reader.optionalString("name", mutation.name) &&
          reader.optionalString("parentLogicalId", mutation.parentLogicalID) && reader.key("preconditions") &&
          reader.beginArray())) {
        return false;
    }
    // The loop only appends, so leftovers from an earlier use would otherwise be mixed with the
    // preconditions read now.
    mutation.preconditions.clear();
    while (reader.nextElement()) {
        if (!TrustedItemPrecondition::readCanonical(reader, mutation.preconditions.emplace_back())) {
            return false;
        }
    }
    if (!(reader.endArray() && reader.optionalString("replacedLogicalID", mutation.replacedLogicalID) &&
          reader.optionalString("resultingItemVersion", mutation.resultingItemVersion))) {
        return false;
    }
    if (reader.nextKeyIs("size")) {
        // emplace() makes the optional hold a zero that the reader then overwrites, so a written 0
        // ends up as a present size and differs from an absent one.
        if (!(reader.key("size") && reader.integer(mutation.size.emplace()))) {
            return false;
        }
    } else {
        mutation.size.reset();
    }
    return reader.endObject();
}

// Only kind, logicalId and preconditions are required. A createFile without a name, for example,
// still decodes, so a caller must check that the members fit the kind.
TrustedPersistedMutation TrustedPersistedMutation::fromJson(const JsonView& view) {
    TrustedPersistedMutation mutation;
    mutation.kind = mutationKindFromJson(view.at("kind"));
    mutation.logicalID = view.string("logicalId");
    mutation.parentLogicalID = view.optionalString("parentLogicalId");
    mutation.name = view.optionalString("name");
    mutation.replacedLogicalID = view.optionalString("replacedLogicalID");
    mutation.contentDigest = view.optionalString("contentDigest");
    if (const auto reference = view.find("contentReference")) {
        mutation.contentReference = TrustedContentReference::fromJson(*reference);
    }
    mutation.size = view.optionalInt64("size");
    mutation.resultingItemVersion = view.optionalString("resultingItemVersion");
    mutation.preconditions = internal::preconditionsFromJson(view.at("preconditions"));
    if (const auto metadata = view.find("metadata")) {
        mutation.metadata = TrustedNodeMetadata::fromJson(*metadata);
    }
    return mutation;
}

// Allows 4096 bytes for each permitted operation and never less than 1024. 100 operations give
// 409600 and 1 gives 4096, so the minimum takes effect only for 0 or a negative limit.
std::int64_t TrustedOverlayEvent::maximumLogBytes(const TrustedViewStoreLimits& limits) {
    constexpr std::int64_t bytesPerOperation = 4096;
    constexpr std::int64_t leastBytes = 1024;
    const std::int64_t operations = limits.maximumOverlayOperations;
    // Compares by division because the product itself could overflow, which is undefined for
    // signed integers. 2251799813685247 (2^51 - 1) is the largest count accepted; 2^51 would give
    // 2^63, one more than the type holds, and throws.
    if (operations > std::numeric_limits<std::int64_t>::max() / bytesPerOperation ||
        operations < std::numeric_limits<std::int64_t>::min() / bytesPerOperation) {
        throw TrustedViewStoreError::limitExceeded("record bytes");
    }
    return std::max<std::int64_t>(leastBytes, operations * bytesPerOperation);
}

// Each receipt is written and read as its identity plus its own hash.

Json TrustedOverlayEvent::toJson() const {
    // The identity leaves out eventHash, since a hash cannot cover itself; it is added to the
    // finished object as held, without being computed again.
    Json object = internal::OverlayEventIdentity::of(*this).toJson();
    object["eventHash"] = eventHash;
    return object;
}

void TrustedOverlayEvent::writeCanonical(TrustedCanonicalWriter& writer) const {
    // The hash is handed to the identity's writer because its key sorts first, ahead of operation,
    // and so cannot be appended at the end.
    internal::OverlayEventIdentity::of(*this).writeCanonical(writer, &eventHash);
}

// Reads eventHash first and the whole mutation nested under operation. previousEventHash may be
// missing; the other keys are required.
bool TrustedOverlayEvent::readCanonical(TrustedCanonicalReader& reader, TrustedOverlayEvent& event) {
    return reader.beginObject() && reader.key("eventHash") && reader.string(event.eventHash) &&
           reader.key("operation") && TrustedPersistedMutation::readCanonical(reader, event.operation) &&
           reader.optionalString("previousEventHash", event.previousEventHash) && reader.key("requestHash") &&
           reader.string(event.requestHash) && reader.key("requestId") && reader.string(event.requestID) &&
           reader.key("sequence") && reader.integer(event.sequence) && reader.key("version") &&
           reader.integer(event.version) && reader.endObject();
}

TrustedOverlayEvent TrustedOverlayEvent::fromJson(const JsonView& view) {
    // The identity and the hash are read from the same object, and the hash is taken as written
    // there.
    return internal::OverlayEventIdentity::fromJson(view).sealedAs(view.string("eventHash"));
}

Json TrustedOverlayCheckpointReceipt::toJson() const {
    Json object = internal::OverlayCheckpointIdentity::of(*this).toJson();
    object["checkpointHash"] = checkpointHash;
    return object;
}

TrustedOverlayCheckpointReceipt TrustedOverlayCheckpointReceipt::fromJson(const JsonView& view) {
    return internal::OverlayCheckpointIdentity::fromJson(view).sealedAs(view.string("checkpointHash"));
}

// Hashes the events as a log of one line each: for events A and B the text is A, newline, B,
// newline. Since the last line is ended too, adding an event only extends the text. The order of
// events affects the digest, and with no events the hashed text is empty.
std::string TrustedOverlayCheckpointReceipt::operationsDigestOf(const std::vector<TrustedOverlayEvent>& events) {
    std::string log;
    for (const auto& event : events) {
        log += TrustedCanonical::encode(event);
        log += '\n';
    }
    return TrustedCanonical::hash(log);
}

Json TrustedOverlayRouteReceipt::toJson() const {
    // The route's identity includes the overlay checkpoint receipt, which is nested as an object
    // of its own; only routeHash is added at this level.
    Json object = internal::OverlayRouteIdentity::of(*this).toJson();
    object["routeHash"] = routeHash;
    return object;
}

TrustedOverlayRouteReceipt TrustedOverlayRouteReceipt::fromJson(const JsonView& view) {
    return internal::OverlayRouteIdentity::fromJson(view).sealedAs(view.string("routeHash"));
}

Json TrustedViewReceipt::toJson() const {
    // Everything but viewHash comes from the identity, so a member added to the view has to be
    // added there too, or it would be lost in this form.
    Json object = internal::ViewIdentity::of(*this).toJson();
    object["viewHash"] = viewHash;
    return object;
}

TrustedViewReceipt TrustedViewReceipt::fromJson(const JsonView& view) {
    return internal::ViewIdentity::fromJson(view).sealedAs(view.string("viewHash"));
}


void TrustedOverlayCheckpointReceipt::writeCanonical(TrustedCanonicalWriter& writer) const {
    // checkpointHash belongs between baseGenerationId and epoch in key order, so the identity's
    // writer has to place it.
    internal::OverlayCheckpointIdentity::of(*this).writeCanonical(writer, &checkpointHash);
}

bool TrustedOverlayCheckpointReceipt::readCanonical(TrustedCanonicalReader& reader,
                                                    TrustedOverlayCheckpointReceipt& record) {
    // operationCount is read before operationsDigest because the uppercase 'C' sorts before the
    // lowercase 's'. Only finalEventHash may be absent. The count and digest are not compared with
    // any events here.
    return reader.beginObject() && reader.key("baseGenerationId") && reader.string(record.baseGenerationID) &&
           reader.key("checkpointHash") && reader.string(record.checkpointHash) && reader.key("epoch") &&
           reader.integer(record.epoch) && reader.optionalString("finalEventHash", record.finalEventHash) &&
           reader.key("operationCount") && reader.integer(record.operationCount) && reader.key("operationsDigest") &&
           reader.string(record.operationsDigest) && reader.key("overlayId") && reader.string(record.overlayID) &&
           reader.key("version") && reader.integer(record.version) && reader.endObject();
}

void TrustedOverlayRouteReceipt::writeCanonical(TrustedCanonicalWriter& writer) const {
    internal::OverlayRouteIdentity::of(*this).writeCanonical(writer, &routeHash);
}

bool TrustedOverlayRouteReceipt::readCanonical(TrustedCanonicalReader& reader, TrustedOverlayRouteReceipt& record) {
    // The nested reader consumes the checkpoint receipt whole, including its checkpointHash and
    // closing brace, before the route's own keys go on. A failure inside it ends this read as
    // well.
    return reader.beginObject() && reader.key("checkoutId") && reader.string(record.checkoutID) &&
           reader.key("overlay") && TrustedOverlayCheckpointReceipt::readCanonical(reader, record.overlay) &&
           reader.optionalString("parentRouteHash", record.parentRouteHash) && reader.key("routeHash") &&
           reader.string(record.routeHash) && reader.key("version") && reader.integer(record.version) &&
           reader.endObject();
}

void TrustedViewReceipt::writeCanonical(TrustedCanonicalWriter& writer) const {
    // viewHash is the last key, after version, because 'e' sorts before 'i' in the second letter.
    internal::ViewIdentity::of(*this).writeCanonical(writer, &viewHash);
}

// A view names its checkpoint and route by hash and does not nest them, so reading one does not
// show that those records exist or match.
bool TrustedViewReceipt::readCanonical(TrustedCanonicalReader& reader, TrustedViewReceipt& record) {
    return reader.beginObject() && reader.key("checkoutId") && reader.string(record.checkoutID) &&
           reader.key("generationId") && reader.string(record.generationID) && reader.key("overlayCheckpointHash") &&
           reader.string(record.overlayCheckpointHash) && reader.key("overlayRouteHash") &&
           reader.string(record.overlayRouteHash) && reader.optionalString("parentViewHash", record.parentViewHash) &&
           reader.key("version") && reader.integer(record.version) && reader.key("viewHash") &&
           reader.string(record.viewHash) && reader.endObject();
}

}  // namespace orvel::trusted_core
