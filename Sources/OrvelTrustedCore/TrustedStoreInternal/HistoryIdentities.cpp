/*
 * Encodes the store's history identities as JSON, decodes them, and turns them into hashed records
 * and back. toJson builds a Json object and writeCanonical streams the same members as text;
 * NodeVersionIdentity has only the first form. digest passes the identity to TrustedCanonical,
 * sealed gives that digest to sealedAs to build the record, and of drops the hash again. Sealing
 * runs from the inside out, because a route embeds a finished checkpoint receipt, a view carries
 * route and checkpoint hashes, and the pointer and transaction carry view hashes. A key changed in
 * one encoding must change in the other and in the decoder, and gives new digests.
 */
#include "OrvelTrustedCore/TrustedStoreInternal/HistoryIdentities.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core::internal {

namespace {

// Shared by the two mutation decoders, where metadata may be missing. No key becomes nullopt,
// which the encoders turn back into no key, so absent metadata survives a round trip and stays
// distinct from default metadata.
std::optional<TrustedNodeMetadata> optionalMetadata(const JsonView& view) {
    if (const auto metadata = view.find("metadata")) {
        return TrustedNodeMetadata::fromJson(*metadata);
    }
    return std::nullopt;
}

}  // namespace

Json preconditionsJson(const std::vector<TrustedItemPrecondition>& preconditions) {
    // Starting from an explicit array makes an empty list encode as [], which
    // preconditionsFromJson needs, since it takes nothing but an array.
    Json array = Json::array();
    for (const auto& precondition : preconditions) {
        array.push_back(precondition.toJson());
    }
    return array;
}

// Keeps the order found and does not sort. An array holding b then a decodes to b, a, and hashes
// differently from the a, b that MutationRequestIdentity::of would produce for the same
// preconditions.
std::vector<TrustedItemPrecondition> preconditionsFromJson(const JsonView& view) {
    // Checked before elements() is called, so that a value of another type is reported as
    // wrongType instead of being walked as a list.
    if (!view.isArray()) {
        view.fail(platform::json::JsonError::Case::wrongType, "expected an array");
    }
    std::vector<TrustedItemPrecondition> preconditions;
    for (const auto& element : view.elements()) {
        preconditions.push_back(TrustedItemPrecondition::fromJson(element));
    }
    return preconditions;
}

// Node versions.

Json NodeVersionIdentity::toJson() const {
    // Size and metadata are written even at their defaults, so a size of 0 is still part of the
    // preimage. In MutationRequestIdentity the same two keys may be missing.
    Json object{{"logicalId", logicalID},
                {"name", name},
                {"kind", trusted_core::toJson(kind)},
                {"size", size},
                {"metadata", metadata.toJson()}};
    putOptional(object, "parentLogicalId", parentLogicalID);
    putOptional(object, "contentDigest", contentDigest);
    return object;
}

NodeVersionIdentity NodeVersionIdentity::fromJson(const JsonView& view) {
    NodeVersionIdentity identity;
    identity.logicalID = view.string("logicalId");
    identity.parentLogicalID = view.optionalString("parentLogicalId");
    identity.name = view.string("name");
    identity.kind = nodeKindFromJson(view.at("kind"));
    identity.size = view.int64("size");
    identity.contentDigest = view.optionalString("contentDigest");
    identity.metadata = TrustedNodeMetadata::fromJson(view.at("metadata"));
    return identity;
}

// Parent and name are hashed along with the content digest, so two entries with the same content
// but another name or another parent get different versions.
std::string NodeVersionIdentity::digest() const { return TrustedCanonical::digest(*this); }

// Overlay events.

Json OverlayEventIdentity::toJson() const {
    Json object{{"version", version},
                {"sequence", sequence},
                {"requestId", requestID},
                {"requestHash", requestHash},
                {"operation", operation.toJson()}};
    // Added last here although the key comes second in the unsealed canonical text. The position
    // in this object need not match, because writeCanonical fixes the order of the text by itself.
    putOptional(object, "previousEventHash", previousEventHash);
    return object;
}

// One body yields two texts: with a null eventHash the preimage that is hashed, otherwise the
// sealed event. The hash must stay out of the preimage, or it would depend on itself. Keys go out
// in ascending byte order, so requestHash precedes requestId because 'H' sorts below 'I'; a new
// member has to be slotted in by the same rule.
void OverlayEventIdentity::writeCanonical(TrustedCanonicalWriter& writer, const std::string* eventHash) const {
    writer.beginObject();
    // The key eventHash sorts before operation, so the seal opens the object.
    if (eventHash != nullptr) {
        writer.key("eventHash");
        writer.string(*eventHash);
    }
    writer.key("operation");
    operation.writeCanonical(writer);
    writer.optionalString("previousEventHash", previousEventHash);
    writer.key("requestHash");
    writer.string(requestHash);
    writer.key("requestId");
    writer.string(requestID);
    writer.key("sequence");
    writer.integer(sequence);
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

// Mirrors the unsealed form of writeCanonical key for key; the first key asked for is operation,
// so the sealed text, which opens with eventHash, is not this form. The chain stops at the first
// false, leaving earlier fields overwritten and later ones untouched, so identity is usable only
// when the result is true. Whatever follows the closing brace is left to the caller.
bool OverlayEventIdentity::readCanonical(TrustedCanonicalReader& reader, OverlayEventIdentity& identity) {
    return reader.beginObject() && reader.key("operation") &&
           TrustedPersistedMutation::readCanonical(reader, identity.operation) &&
           reader.optionalString("previousEventHash", identity.previousEventHash) && reader.key("requestHash") &&
           reader.string(identity.requestHash) && reader.key("requestId") && reader.string(identity.requestID) &&
           reader.key("sequence") && reader.integer(identity.sequence) && reader.key("version") &&
           reader.integer(identity.version) && reader.endObject();
}

// The version comes from the input and not from the member's default, so a decoded event hashes
// under the version it was stored with. An eventHash in the input is not picked up here.
OverlayEventIdentity OverlayEventIdentity::fromJson(const JsonView& view) {
    OverlayEventIdentity identity;
    identity.version = view.int64("version");
    identity.sequence = view.int64("sequence");
    identity.requestID = view.string("requestId");
    identity.requestHash = view.string("requestHash");
    identity.operation = TrustedPersistedMutation::fromJson(view.at("operation"));
    identity.previousEventHash = view.optionalString("previousEventHash");
    return identity;
}

// The previous hash is part of the preimage, so a change runs down the chain: altering event 2
// changes its hash, which changes previousEventHash in event 3 and with it the hash of event 3.
std::string OverlayEventIdentity::digest() const { return TrustedCanonical::digest(*this); }

// Drops the event's own hash without comparing it. Calling digest() on the result recomputes the
// hash, and the caller has to compare the two to learn whether the stored one still fits.
OverlayEventIdentity OverlayEventIdentity::of(const TrustedOverlayEvent& event) {
    // Members are filled by position, in declaration order. requestID and requestHash are both
    // strings, so swapping them would still compile and only show up as another digest.
    return {event.version, event.sequence, event.requestID, event.requestHash, event.operation, event.previousEventHash};
}

// The digest is taken while no hash is present and then appended as the record's last member.
TrustedOverlayEvent OverlayEventIdentity::sealed() const { return sealedAs(digest()); }

// Takes the hash as given and does not compare it with digest(), so a record can come out whose
// hash does not fit its members. The parameter is passed by value so that it can be moved into the
// record.
TrustedOverlayEvent OverlayEventIdentity::sealedAs(std::string hash) const {
    return {version, sequence, requestID, requestHash, operation, previousEventHash, std::move(hash)};
}

// Overlay checkpoints.

Json OverlayCheckpointIdentity::toJson() const {
    // Epoch and operationCount are written even when 0, so a checkpoint of no operations still has
    // "operationCount":0 in its preimage.
    Json object{{"version", version},
                {"overlayId", overlayID},
                {"baseGenerationId", baseGenerationID},
                {"epoch", epoch},
                {"operationCount", operationCount},
                {"operationsDigest", operationsDigest}};
    putOptional(object, "finalEventHash", finalEventHash);
    return object;
}

// The version is read but not compared with schemaVersion, so an identity with another version
// decodes here and hashes under that version.
OverlayCheckpointIdentity OverlayCheckpointIdentity::fromJson(const JsonView& view) {
    OverlayCheckpointIdentity identity;
    identity.version = view.int64("version");
    identity.overlayID = view.string("overlayId");
    identity.baseGenerationID = view.string("baseGenerationId");
    identity.epoch = view.int64("epoch");
    identity.operationCount = view.int64("operationCount");
    identity.finalEventHash = view.optionalString("finalEventHash");
    identity.operationsDigest = view.string("operationsDigest");
    return identity;
}

std::string OverlayCheckpointIdentity::digest() const { return TrustedCanonical::digest(*this); }

OverlayCheckpointIdentity OverlayCheckpointIdentity::of(const TrustedOverlayCheckpointReceipt& checkpoint) {
    // The order follows the declaration, where finalEventHash stands before operationsDigest, and
    // not toJson, which adds finalEventHash last.
    return {checkpoint.version,        checkpoint.overlayID,      checkpoint.baseGenerationID, checkpoint.epoch,
            checkpoint.operationCount, checkpoint.finalEventHash, checkpoint.operationsDigest};
}

TrustedOverlayCheckpointReceipt OverlayCheckpointIdentity::sealed() const { return sealedAs(digest()); }

TrustedOverlayCheckpointReceipt OverlayCheckpointIdentity::sealedAs(std::string hash) const {
    return {version, overlayID, baseGenerationID, epoch, operationCount, finalEventHash, operationsDigest,
            std::move(hash)};
}

// Routes.

Json OverlayRouteIdentity::toJson() const {
    // The overlay goes in as a whole receipt with its own hash, so the checkpoint has to be sealed
    // first; another checkpoint hash gives another route hash.
    Json object{{"version", version}, {"checkoutId", checkoutID}, {"overlay", overlay.toJson()}};
    putOptional(object, "parentRouteHash", parentRouteHash);
    return object;
}

OverlayRouteIdentity OverlayRouteIdentity::fromJson(const JsonView& view) {
    OverlayRouteIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    // Decoded as a sealed receipt and not as an OverlayCheckpointIdentity, which would lose the
    // checkpoint's hash and so change this route's digest.
    identity.overlay = TrustedOverlayCheckpointReceipt::fromJson(view.at("overlay"));
    identity.parentRouteHash = view.optionalString("parentRouteHash");
    return identity;
}

std::string OverlayRouteIdentity::digest() const { return TrustedCanonical::digest(*this); }

// Only the route's own hash is dropped; the embedded checkpoint is carried over complete.
OverlayRouteIdentity OverlayRouteIdentity::of(const TrustedOverlayRouteReceipt& route) {
    return {route.version, route.checkoutID, route.overlay, route.parentRouteHash};
}

TrustedOverlayRouteReceipt OverlayRouteIdentity::sealed() const { return sealedAs(digest()); }

TrustedOverlayRouteReceipt OverlayRouteIdentity::sealedAs(std::string hash) const {
    return {version, checkoutID, overlay, parentRouteHash, std::move(hash)};
}

// Views.

Json ViewIdentity::toJson() const {
    // Both hashes enter the preimage as given. Whether overlayCheckpointHash is that of the
    // checkpoint inside the route named by overlayRouteHash is not checked here.
    Json object{{"version", version},
                {"checkoutId", checkoutID},
                {"generationId", generationID},
                {"overlayRouteHash", overlayRouteHash},
                {"overlayCheckpointHash", overlayCheckpointHash}};
    putOptional(object, "parentViewHash", parentViewHash);
    return object;
}

ViewIdentity ViewIdentity::fromJson(const JsonView& view) {
    ViewIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.generationID = view.string("generationId");
    identity.overlayRouteHash = view.string("overlayRouteHash");
    identity.overlayCheckpointHash = view.string("overlayCheckpointHash");
    identity.parentViewHash = view.optionalString("parentViewHash");
    return identity;
}

std::string ViewIdentity::digest() const { return TrustedCanonical::digest(*this); }

ViewIdentity ViewIdentity::of(const TrustedViewReceipt& receipt) {
    return {receipt.version,          receipt.checkoutID,           receipt.generationID,
            receipt.overlayRouteHash, receipt.overlayCheckpointHash, receipt.parentViewHash};
}

// The route and checkpoint hashes must be final by now. Changing either in the returned record
// would leave it with the hash of other contents.
TrustedViewReceipt ViewIdentity::sealed() const { return sealedAs(digest()); }

TrustedViewReceipt ViewIdentity::sealedAs(std::string hash) const {
    return {version, checkoutID, generationID, overlayRouteHash, overlayCheckpointHash, parentViewHash,
            std::move(hash)};
}

// The published pointer.

Json PointerIdentity::toJson() const {
    // The sequence is hashed with the view, so pointing at the same view under sequence 4 and
    // again under sequence 5 gives two different pointer hashes.
    Json object{{"version", version}, {"checkoutId", checkoutID}, {"sequence", sequence}, {"viewHash", viewHash}};
    putOptional(object, "previousViewHash", previousViewHash);
    return object;
}

PointerIdentity PointerIdentity::fromJson(const JsonView& view) {
    PointerIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.sequence = view.int64("sequence");
    identity.viewHash = view.string("viewHash");
    identity.previousViewHash = view.optionalString("previousViewHash");
    return identity;
}

std::string PointerIdentity::digest() const { return TrustedCanonical::digest(*this); }

PointerIdentity PointerIdentity::of(const TrustedPublishedPointer& pointer) {
    return {pointer.version, pointer.checkoutID, pointer.sequence, pointer.viewHash, pointer.previousViewHash};
}

TrustedPublishedPointer PointerIdentity::sealed() const { return sealedAs(digest()); }

TrustedPublishedPointer PointerIdentity::sealedAs(std::string hash) const {
    return {version, checkoutID, sequence, viewHash, previousViewHash, std::move(hash)};
}

// Transactions.

Json TransactionLocatorIdentity::toJson() const {
    // All three members are required, so the object is complete at once and no optional step
    // follows.
    return Json{{"version", version}, {"checkoutId", checkoutID}, {"requestId", requestID}};
}

TransactionLocatorIdentity TransactionLocatorIdentity::fromJson(const JsonView& view) {
    TransactionLocatorIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.requestID = view.string("requestId");
    return identity;
}

// The request's content plays no part: two different requests that share a checkout and a request
// ID get the same transaction ID, and only a field such as the record's requestHash can tell them
// apart. Raising the version would give the same request a new ID.
std::string TransactionLocatorIdentity::digest() const { return TrustedCanonical::digest(*this); }

Json TransactionIdentity::toJson() const {
    Json object{{"version", version},
                {"kind", trusted_core::toJson(kind)},
                {"transactionId", transactionID},
                {"requestId", requestID},
                {"requestHash", requestHash},
                {"newViewHash", newViewHash},
                {"newRouteHash", newRouteHash},
                {"checkpointHash", checkpointHash}};
    putOptional(object, "oldViewHash", oldViewHash);
    putOptional(object, "eventHash", eventHash);
    return object;
}

TransactionIdentity TransactionIdentity::fromJson(const JsonView& view) {
    TransactionIdentity identity;
    identity.version = view.int64("version");
    identity.kind = transactionKindFromJson(view.at("kind"));
    identity.transactionID = view.string("transactionId");
    identity.requestID = view.string("requestId");
    identity.requestHash = view.string("requestHash");
    identity.oldViewHash = view.optionalString("oldViewHash");
    identity.newViewHash = view.string("newViewHash");
    identity.newRouteHash = view.string("newRouteHash");
    identity.eventHash = view.optionalString("eventHash");
    identity.checkpointHash = view.string("checkpointHash");
    return identity;
}

// The checkout is not a member of its own. It reaches this hash through transactionID, which is
// the digest of a locator that includes checkoutID.
std::string TransactionIdentity::digest() const { return TrustedCanonical::digest(*this); }

TransactionIdentity TransactionIdentity::of(const TrustedTransactionRecord& record) {
    return {record.version,     record.kind,         record.transactionID, record.requestID,
            record.requestHash, record.oldViewHash,  record.newViewHash,   record.newRouteHash,
            record.eventHash,   record.checkpointHash};
}

TrustedTransactionRecord TransactionIdentity::sealed() const { return sealedAs(digest()); }

TrustedTransactionRecord TransactionIdentity::sealedAs(std::string hash) const {
    // newViewHash, newRouteHash and checkpointHash are all plain strings placed by position, so a
    // swap among them compiles and yields a wrong record.
    return {version,     kind,         transactionID, requestID, requestHash,   oldViewHash,
            newViewHash, newRouteHash, eventHash,     checkpointHash, std::move(hash)};
}

// Requests and results.

Json MutationRequestIdentity::toJson() const {
    Json object{{"requestId", requestID},
                {"expectedViewHash", expectedViewHash},
                {"expectedRouteHash", expectedRouteHash},
                {"kind", trusted_core::toJson(kind)},
                {"logicalId", logicalID},
                {"preconditions", preconditionsJson(preconditions)}};
    putOptional(object, "parentLogicalId", parentLogicalID);
    putOptional(object, "name", name);
    // This key ends in "ID" where parentLogicalId and logicalId end in "Id". fromJson and
    // writeCanonical use the same spelling; respelling it would change the digest of requests that
    // have the field and hide stored values from the decoder.
    putOptional(object, "replacedLogicalID", replacedLogicalID);
    putOptional(object, "contentDigest", contentDigest);
    // Tests for presence and not for a nonzero value: a size of 0 is written as "size":0, while an
    // absent size leaves no key, so the two hash apart.
    if (size) {
        object["size"] = *size;
    }
    if (metadata) {
        object["metadata"] = metadata->toJson();
    }
    return object;
}

MutationRequestIdentity MutationRequestIdentity::fromJson(const JsonView& view) {
    MutationRequestIdentity identity;
    identity.requestID = view.string("requestId");
    identity.expectedViewHash = view.string("expectedViewHash");
    identity.expectedRouteHash = view.string("expectedRouteHash");
    identity.kind = mutationKindFromJson(view.at("kind"));
    identity.logicalID = view.string("logicalId");
    identity.parentLogicalID = view.optionalString("parentLogicalId");
    identity.name = view.optionalString("name");
    identity.replacedLogicalID = view.optionalString("replacedLogicalID");
    // The digest and the size are read independently, so input with only one of them decodes here,
    // although of sets both or neither.
    identity.contentDigest = view.optionalString("contentDigest");
    identity.size = view.optionalInt64("size");
    identity.preconditions = preconditionsFromJson(view.at("preconditions"));
    identity.metadata = optionalMetadata(view);
    return identity;
}

std::string MutationRequestIdentity::digest() const { return TrustedCanonical::digest(*this); }

MutationRequestIdentity MutationRequestIdentity::of(const TrustedMutationRequest& request) {
    MutationRequestIdentity identity;
    identity.requestID = request.requestID;
    identity.expectedViewHash = request.expectedViewHash;
    identity.expectedRouteHash = request.expectedRouteHash;
    identity.kind = request.kind;
    identity.logicalID = request.logicalID;
    identity.parentLogicalID = request.parentLogicalID;
    identity.name = request.name;
    identity.replacedLogicalID = request.replacedLogicalID;
    // Bytes that are present but empty still set both fields, with size 0 and the hash of zero
    // bytes. Without bytes both stay absent, so the two requests get different digests.
    if (request.bytes) {
        identity.contentDigest = TrustedCanonical::hash(ByteView(*request.bytes));
        // size() is unsigned while the field is a signed 64-bit integer, hence the explicit cast.
        identity.size = static_cast<std::int64_t>(request.bytes->size());
    }
    identity.preconditions = request.preconditions;
    // Makes the hash independent of the order in which the caller lists different items: b, a and
    // a, b both become a, b. Entries with the same logical ID keep their given order, so b1, a, b2
    // becomes a, b1, b2 but b2, a, b1 becomes a, b2, b1 and hashes apart. The sort works on the
    // copy and leaves the request as it was.
    std::stable_sort(identity.preconditions.begin(), identity.preconditions.end(),
                     [](const TrustedItemPrecondition& left, const TrustedItemPrecondition& right) {
                         return left.logicalID < right.logicalID;
                     });
    identity.metadata = request.metadata;
    return identity;
}

// The kind, logical ID and size are not members here, so only requestHash can bring them into the
// digest. Two mutations that leave the same name and content still get different versions when
// their request hashes differ.
Json MutationResultIdentity::toJson() const {
    Json object{{"requestHash", requestHash}, {"name", name}};
    putOptional(object, "priorVersion", priorVersion);
    putOptional(object, "contentDigest", contentDigest);
    putOptional(object, "parentLogicalId", parentLogicalID);
    if (metadata) {
        object["metadata"] = metadata->toJson();
    }
    return object;
}

MutationResultIdentity MutationResultIdentity::fromJson(const JsonView& view) {
    MutationResultIdentity identity;
    identity.requestHash = view.string("requestHash");
    identity.priorVersion = view.optionalString("priorVersion");
    identity.contentDigest = view.optionalString("contentDigest");
    identity.parentLogicalID = view.optionalString("parentLogicalId");
    identity.name = view.string("name");
    identity.metadata = optionalMetadata(view);
    return identity;
}

std::string MutationResultIdentity::digest() const { return TrustedCanonical::digest(*this); }

// Both expected hashes may be missing here, whereas a mutation request always has them. A
// publication without an expectation hashes apart from one that names a hash.
Json PublicationRequestIdentity::toJson() const {
    Json object{{"requestId", requestID}, {"targetGenerationId", targetGenerationID}};
    putOptional(object, "expectedViewHash", expectedViewHash);
    putOptional(object, "expectedRouteHash", expectedRouteHash);
    return object;
}

PublicationRequestIdentity PublicationRequestIdentity::fromJson(const JsonView& view) {
    PublicationRequestIdentity identity;
    identity.requestID = view.string("requestId");
    identity.expectedViewHash = view.optionalString("expectedViewHash");
    identity.expectedRouteHash = view.optionalString("expectedRouteHash");
    identity.targetGenerationID = view.string("targetGenerationId");
    return identity;
}

std::string PublicationRequestIdentity::digest() const { return TrustedCanonical::digest(*this); }


// Canonical texts of the identities, member by member in key order; a seal
// is the sealed record's own hash member.

void OverlayCheckpointIdentity::writeCanonical(TrustedCanonicalWriter& writer, const std::string* seal) const {
    writer.beginObject();
    writer.key("baseGenerationId");
    writer.string(baseGenerationID);
    // The key checkpointHash sorts between baseGenerationId and epoch, so the seal goes in here
    // and not at the end.
    if (seal != nullptr) {
        writer.key("checkpointHash");
        writer.string(*seal);
    }
    writer.key("epoch");
    writer.integer(epoch);
    writer.optionalString("finalEventHash", finalEventHash);
    writer.key("operationCount");
    writer.integer(operationCount);
    writer.key("operationsDigest");
    writer.string(operationsDigest);
    writer.key("overlayId");
    writer.string(overlayID);
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

void OverlayRouteIdentity::writeCanonical(TrustedCanonicalWriter& writer, const std::string* seal) const {
    writer.beginObject();
    writer.key("checkoutId");
    writer.string(checkoutID);
    writer.key("overlay");
    // The receipt writes itself as a nested value. The seal parameter concerns the route alone and
    // has no bearing on the checkpoint's own hash.
    overlay.writeCanonical(writer);
    writer.optionalString("parentRouteHash", parentRouteHash);
    if (seal != nullptr) {
        writer.key("routeHash");
        writer.string(*seal);
    }
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

void ViewIdentity::writeCanonical(TrustedCanonicalWriter& writer, const std::string* seal) const {
    writer.beginObject();
    writer.key("checkoutId");
    writer.string(checkoutID);
    writer.key("generationId");
    writer.string(generationID);
    // Checkpoint comes before route because 'C' sorts below 'R', the reverse of the declaration
    // order and of toJson.
    writer.key("overlayCheckpointHash");
    writer.string(overlayCheckpointHash);
    writer.key("overlayRouteHash");
    writer.string(overlayRouteHash);
    writer.optionalString("parentViewHash", parentViewHash);
    writer.key("version");
    writer.integer(version);
    // The key viewHash sorts after version, since 'e' precedes 'i', so in a view the seal closes
    // the object.
    if (seal != nullptr) {
        writer.key("viewHash");
        writer.string(*seal);
    }
    writer.endObject();
}

void PointerIdentity::writeCanonical(TrustedCanonicalWriter& writer, const std::string* seal) const {
    writer.beginObject();
    writer.key("checkoutId");
    writer.string(checkoutID);
    // The seal here is pointerHash, which sorts before previousViewHash. The viewHash key further
    // down is an ordinary member, written with or without a seal, although in a view the same key
    // holds the seal.
    if (seal != nullptr) {
        writer.key("pointerHash");
        writer.string(*seal);
    }
    writer.optionalString("previousViewHash", previousViewHash);
    writer.key("sequence");
    writer.integer(sequence);
    writer.key("version");
    writer.integer(version);
    writer.key("viewHash");
    writer.string(viewHash);
    writer.endObject();
}

// There is no seal parameter because no record is built from a locator; its digest is itself the
// transaction ID.
void TransactionLocatorIdentity::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.key("checkoutId");
    writer.string(checkoutID);
    writer.key("requestId");
    writer.string(requestID);
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

void TransactionIdentity::writeCanonical(TrustedCanonicalWriter& writer, const std::string* seal) const {
    writer.beginObject();
    writer.key("checkpointHash");
    writer.string(checkpointHash);
    writer.optionalString("eventHash", eventHash);
    writer.key("kind");
    // The text takes the kind from rawValue while toJson goes through trusted_core::toJson; both
    // have to give the same string for the two encodings to agree.
    writer.string(rawValue(kind));
    writer.key("newRouteHash");
    writer.string(newRouteHash);
    writer.key("newViewHash");
    writer.string(newViewHash);
    writer.optionalString("oldViewHash", oldViewHash);
    // The key recordHash sorts before requestHash, as 'c' precedes 'q' in the third letter.
    if (seal != nullptr) {
        writer.key("recordHash");
        writer.string(*seal);
    }
    writer.key("requestHash");
    writer.string(requestHash);
    writer.key("requestId");
    writer.string(requestID);
    writer.key("transactionId");
    writer.string(transactionID);
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

namespace {

// The streamed counterpart of preconditionsJson, in the same list order. The brackets are written
// even for an empty list, so the key is followed by [] and not left out.
void writePreconditions(TrustedCanonicalWriter& writer, const std::vector<TrustedItemPrecondition>& preconditions) {
    writer.beginArray();
    for (const auto& precondition : preconditions) {
        precondition.writeCanonical(writer);
    }
    writer.endArray();
}

}  // namespace

void MutationRequestIdentity::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.optionalString("contentDigest", contentDigest);
    writer.key("expectedRouteHash");
    writer.string(expectedRouteHash);
    writer.key("expectedViewHash");
    writer.string(expectedViewHash);
    writer.key("kind");
    writer.string(rawValue(kind));
    writer.key("logicalId");
    writer.string(logicalID);
    // Key and value share one condition, since a key written without a value would break the
    // object.
    if (metadata) {
        writer.key("metadata");
        metadata->writeCanonical(writer);
    }
    writer.optionalString("name", name);
    writer.optionalString("parentLogicalId", parentLogicalID);
    writer.key("preconditions");
    writePreconditions(writer, preconditions);
    // Placed by key and not by declaration: replacedLogicalID sorts before requestId because 'p'
    // precedes 'q'.
    writer.optionalString("replacedLogicalID", replacedLogicalID);
    writer.key("requestId");
    writer.string(requestID);
    if (size) {
        writer.key("size");
        writer.integer(*size);
    }
    writer.endObject();
}

void MutationResultIdentity::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.optionalString("contentDigest", contentDigest);
    if (metadata) {
        writer.key("metadata");
        metadata->writeCanonical(writer);
    }
    // Always written, since a result has a definite name, whereas the name in a mutation request
    // is optional.
    writer.key("name");
    writer.string(name);
    writer.optionalString("parentLogicalId", parentLogicalID);
    writer.optionalString("priorVersion", priorVersion);
    writer.key("requestHash");
    writer.string(requestHash);
    writer.endObject();
}

// The two optional hashes sort first, route before view, so with neither present the object begins
// with requestId.
void PublicationRequestIdentity::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.optionalString("expectedRouteHash", expectedRouteHash);
    writer.optionalString("expectedViewHash", expectedViewHash);
    writer.key("requestId");
    writer.string(requestID);
    writer.key("targetGenerationId");
    writer.string(targetGenerationID);
    writer.endObject();
}

}  // namespace orvel::trusted_core::internal
