/*
 * Seals, checks and encodes receipts that tie a durable journal sequence to a journal head hash.
 * Sealing derives the checkpoint identifier from the two values, and validation derives it again
 * from the receipt's own fields and compares. Encoding and decoding carry the three fields without
 * testing them, so a decoded receipt has to pass `validated` before its sequence is relied on.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedDurabilityReceipt.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireCheckpointID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedDurabilityReceipt TrustedDurabilityReceipt::sealing(std::uint64_t durableThroughSequence,
                                                           const std::string& journalHeadHash) {
    // Minting comes first because it also tests the hash: a malformed one throws here and no
    // receipt is built.
    auto checkpoint = TrustedWireCheckpointID::minted(durableThroughSequence, journalHeadHash);
    return TrustedDurabilityReceipt{checkpoint.rawValue(), durableThroughSequence, journalHeadHash};
}

TrustedWireDurableSequence TrustedDurabilityReceipt::validated(TrustedWireDurableSequence notBefore) const {
    // Tested before minting below, so a bad hash is reported under the receipt's own field name
    // and not as "checkpointID.journalHeadHash".
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(receiptHash)) {
        throw TrustedWireIdentityError::malformedIdentity("durabilityReceipt.receiptHash");
    }
    const auto presented = TrustedWireCheckpointID::validating(checkpointID);
    // A change to the sequence, the hash or the identifier alone makes the two identifiers differ,
    // so the three fields stand or fall together.
    if (TrustedWireCheckpointID::minted(durableThroughSequence, receiptHash) != presented) {
        throw TrustedWireIdentityError::unboundAuthority("durabilityReceipt.checkpointID");
    }
    // The floor comes last, so a stale receipt with a wrong checkpoint reports the checkpoint.
    // Equality passes: with a floor of 7, sequence 7 is returned and 6 throws staleReceipt.
    return TrustedWireDurableSequence::validatingMonotonic(durableThroughSequence, notBefore);
}

nlohmann::json TrustedDurabilityReceipt::toJson() const {
    return nlohmann::json{{"checkpointID", checkpointID},
                          {"durableThroughSequence", durableThroughSequence},
                          {"receiptHash", receiptHash}};
}

TrustedDurabilityReceipt TrustedDurabilityReceipt::fromJson(const platform::json::JsonView& view) {
    if (!view.isObject()) view.fail(platform::json::JsonError::Case::wrongType, "expected an object");
    // Braced initialisers run left to right, so with several bad members the checkpointID is
    // reported first.
    return TrustedDurabilityReceipt{view.string("checkpointID"), view.uint64("durableThroughSequence"),
                                    view.string("receiptHash")};
}

}  // namespace orvel::trusted_ipc
