/*
 * Encodes and decodes the transaction records, the published pointer and the receipts around them.
 * The record and the pointer hand their members to an internal identity type and add their own
 * hash, both in JSON and in canonical text. Their readCanonical methods instead fill the fields
 * directly, taking the keys in one fixed order. So a field added to either must be added to the
 * identity and to the reader alike.
 */
#include "OrvelTrustedCore/TrustedTransactionRecords.hpp"

#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {

// Whatever is not mutation is written as "publication", so a further kind would need its own
// branch here and in transactionKindFromRawValue.
std::string_view rawValue(TrustedTransactionKind kind) noexcept {
    return kind == TrustedTransactionKind::mutation ? std::string_view("mutation") : std::string_view("publication");
}

// The match is exact, including case. An unknown name gives nullopt and not an error, which lets
// the JSON and the canonical reader each report the failure in its own way.
std::optional<TrustedTransactionKind> transactionKindFromRawValue(std::string_view raw) noexcept {
    if (raw == "mutation") return TrustedTransactionKind::mutation;
    if (raw == "publication") return TrustedTransactionKind::publication;
    return std::nullopt;
}

Json toJson(TrustedTransactionKind kind) { return Json(std::string(rawValue(kind))); }

TrustedTransactionKind transactionKindFromJson(const JsonView& view) {
    const std::string raw = view.asString();
    if (const auto kind = transactionKindFromRawValue(raw)) return *kind;
    // Must not return, since the function has no value to give after this point.
    view.fail(platform::json::JsonError::Case::wrongType, "transaction kind must be \"mutation\" or \"publication\"");
}

// The record and the pointer are written and read as their identity plus
// their own hash.

Json TrustedTransactionRecord::toJson() const {
    // The identity leaves out the hash, which cannot be part of what it is computed from, so it is
    // added afterwards.
    Json object = internal::TransactionIdentity::of(*this).toJson();
    object["recordHash"] = recordHash;
    return object;
}

TrustedTransactionRecord TrustedTransactionRecord::fromJson(const JsonView& view) {
    // The identity and the hash are read from the same JSON object, the reverse of the two steps
    // in toJson.
    return internal::TransactionIdentity::fromJson(view).sealedAs(view.string("recordHash"));
}

Json TrustedPublishedPointer::toJson() const {
    Json object = internal::PointerIdentity::of(*this).toJson();
    object["pointerHash"] = pointerHash;
    return object;
}

TrustedPublishedPointer TrustedPublishedPointer::fromJson(const JsonView& view) {
    return internal::PointerIdentity::fromJson(view).sealedAs(view.string("pointerHash"));
}

Json TrustedPreparedPublication::toJson() const {
    Json object{{"transactionId", transactionID},
                {"requestId", requestID},
                {"newView", newView.toJson()},
                {"newRoute", newRoute.toJson()}};
    // Without an old view the key is left out and not written as null, and fromJson reads it as
    // optional.
    if (oldViewHash) {
        object["oldViewHash"] = *oldViewHash;
    }
    return object;
}

TrustedPreparedPublication TrustedPreparedPublication::fromJson(const JsonView& view) {
    TrustedPreparedPublication publication;
    publication.transactionID = view.string("transactionId");
    publication.requestID = view.string("requestId");
    publication.oldViewHash = view.optionalString("oldViewHash");
    publication.newView = TrustedViewReceipt::fromJson(view.at("newView"));
    publication.newRoute = TrustedOverlayRouteReceipt::fromJson(view.at("newRoute"));
    return publication;
}

Json TrustedMutationAdmissionReceipt::toJson() const {
    return Json{{"version", version},
                {"requestId", requestID},
                {"transactionId", transactionID},
                {"oldViewHash", oldViewHash},
                {"newViewHash", newViewHash},
                {"eventHash", eventHash},
                {"checkpointHash", checkpointHash},
                {"replayed", replayed}};
}

TrustedMutationAdmissionReceipt TrustedMutationAdmissionReceipt::fromJson(const JsonView& view) {
    TrustedMutationAdmissionReceipt receipt;
    receipt.version = view.int64("version");
    receipt.requestID = view.string("requestId");
    receipt.transactionID = view.string("transactionId");
    receipt.oldViewHash = view.string("oldViewHash");
    receipt.newViewHash = view.string("newViewHash");
    receipt.eventHash = view.string("eventHash");
    receipt.checkpointHash = view.string("checkpointHash");
    receipt.replayed = view.boolean("replayed");
    return receipt;
}


void TrustedTransactionRecord::writeCanonical(TrustedCanonicalWriter& writer) const {
    // The hash is passed along so that it lands at its sorted place in the text: readCanonical
    // expects recordHash between oldViewHash and requestHash.
    internal::TransactionIdentity::of(*this).writeCanonical(writer, &recordHash);
}

// Reads keys in ascending order and stops at the first mismatch, since && skips the remaining
// reads. On false the record may be partly filled, so a caller must not use it. True speaks for
// the form only: recordHash is copied here, not recomputed.
bool TrustedTransactionRecord::readCanonical(TrustedCanonicalReader& reader, TrustedTransactionRecord& record) {
    std::string kind;
    // The chain breaks off after kind because its text must be turned into the enumeration before
    // reading goes on.
    if (!(reader.beginObject() && reader.key("checkpointHash") && reader.string(record.checkpointHash) &&
          reader.optionalString("eventHash", record.eventHash) && reader.key("kind") && reader.string(kind))) {
        return false;
    }
    const auto parsedKind = transactionKindFromRawValue(kind);
    if (!parsedKind) {
        // The text was well formed but names no known kind, so the failure has to be raised on the
        // reader explicitly.
        return reader.fail();
    }
    record.kind = *parsedKind;
    // Both optional members are read with optionalString, which takes key and target together, so
    // no key call stands before them.
    return reader.key("newRouteHash") && reader.string(record.newRouteHash) && reader.key("newViewHash") &&
           reader.string(record.newViewHash) && reader.optionalString("oldViewHash", record.oldViewHash) &&
           reader.key("recordHash") && reader.string(record.recordHash) && reader.key("requestHash") &&
           reader.string(record.requestHash) && reader.key("requestId") && reader.string(record.requestID) &&
           reader.key("transactionId") && reader.string(record.transactionID) && reader.key("version") &&
           reader.integer(record.version) && reader.endObject();
}

void TrustedPublishedPointer::writeCanonical(TrustedCanonicalWriter& writer) const {
    // As with the record, passing pointerHash makes this the text of the whole pointer, not of its
    // identity alone.
    internal::PointerIdentity::of(*this).writeCanonical(writer, &pointerHash);
}

// The order must match what the identity writes: pointerHash comes second because "po" sorts
// before "pr", and version comes before viewHash. A false result can leave the first fields
// already overwritten.
bool TrustedPublishedPointer::readCanonical(TrustedCanonicalReader& reader, TrustedPublishedPointer& record) {
    return reader.beginObject() && reader.key("checkoutId") && reader.string(record.checkoutID) &&
           reader.key("pointerHash") && reader.string(record.pointerHash) &&
           reader.optionalString("previousViewHash", record.previousViewHash) && reader.key("sequence") &&
           reader.integer(record.sequence) && reader.key("version") && reader.integer(record.version) &&
           reader.key("viewHash") && reader.string(record.viewHash) && reader.endObject();
}

}  // namespace orvel::trusted_core
