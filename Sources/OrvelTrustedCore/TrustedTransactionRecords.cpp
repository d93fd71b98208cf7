#include "OrvelTrustedCore/TrustedTransactionRecords.hpp"

#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {

std::string_view rawValue(TrustedTransactionKind kind) noexcept {
    return kind == TrustedTransactionKind::mutation ? std::string_view("mutation") : std::string_view("publication");
}

std::optional<TrustedTransactionKind> transactionKindFromRawValue(std::string_view raw) noexcept {
    if (raw == "mutation") return TrustedTransactionKind::mutation;
    if (raw == "publication") return TrustedTransactionKind::publication;
    return std::nullopt;
}

Json toJson(TrustedTransactionKind kind) { return Json(std::string(rawValue(kind))); }

TrustedTransactionKind transactionKindFromJson(const JsonView& view) {
    const std::string raw = view.asString();
    if (const auto kind = transactionKindFromRawValue(raw)) return *kind;
    view.fail(platform::json::JsonError::Case::wrongType, "transaction kind must be \"mutation\" or \"publication\"");
}

// The record and the pointer are written and read as their identity plus
// their own hash.

Json TrustedTransactionRecord::toJson() const {
    Json object = internal::TransactionIdentity::of(*this).toJson();
    object["recordHash"] = recordHash;
    return object;
}

TrustedTransactionRecord TrustedTransactionRecord::fromJson(const JsonView& view) {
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

}  // namespace orvel::trusted_core
