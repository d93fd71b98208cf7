/*
 * Turns activation records into one fixed JSON text and back. Both decoders parse strictly, build
 * the record, encode it again and compare the result with the input, so encode defines the
 * accepted spelling, and changing its options can make records already stored unreadable.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStoreCoding.hpp"

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::sync_model {

std::string TrustedActivationStoreCoding::encode(const platform::json::Json& value) {
    platform::json::CanonicalJsonOptions options;
    options.keyOrder = platform::json::KeyOrder::platformSorted;
    options.escapeSlash = false;
    return platform::json::writeCanonical(value, options);
}

TrustedActivationAdminJournal TrustedActivationStoreCoding::decodeCanonicalJournal(std::string_view bytes) {
    const platform::json::Json document = platform::json::parseStrict(bytes);
    TrustedActivationAdminJournal journal = TrustedActivationAdminJournal::decode(platform::json::JsonView(document));
    // A field the record decoder ignores is missing from the re-encoding, and extra whitespace or
    // another key order differs from it, so this one comparison refuses them.
    if (encode(journal.encode()) != bytes) {
        throw TrustedActivationAdminError::poisoned("activation journal is noncanonical or has unknown fields");
    }
    return journal;
}

TrustedActivationMountReceipt TrustedActivationStoreCoding::decodeCanonicalActiveReceipt(
    std::string_view bytes, const std::string& planDigest) {
    const platform::json::Json document = platform::json::parseStrict(bytes);
    TrustedActivationMountReceipt receipt = TrustedActivationMountReceipt::decode(platform::json::JsonView(document));
    // A canonical receipt of another plan gets the same refusal text as a noncanonical one.
    if (encode(receipt.encode()) != bytes || receipt.planDigest != planDigest) {
        throw TrustedActivationAdminError::poisoned("active receipt plan binding mismatch");
    }
    return receipt;
}

}  // namespace orvel::sync_model
