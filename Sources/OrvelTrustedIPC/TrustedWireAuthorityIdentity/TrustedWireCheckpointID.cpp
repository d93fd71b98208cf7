/*
 * Derives checkpoint identifiers and admits ones received as text. Both ways end in the private
 * constructor with a canonical lowercase UUID, so identifiers can be compared as plain strings.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireCheckpointID.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

namespace {
// Part of the hashed input: changing it changes every derived identifier, and receipts sealed
// earlier would no longer validate.
constexpr std::string_view checkpointDomain = "quillbank-trusted-wire-checkpoint-identity-v1";
}

TrustedWireCheckpointID TrustedWireCheckpointID::minted(std::uint64_t durableThroughSequence,
                                                        std::string_view journalHeadHash) {
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(journalHeadHash)) {
        throw TrustedWireIdentityError::malformedIdentity("checkpointID.journalHeadHash");
    }
    // The sequence is hashed as decimal text, so 42 gives the fields {"42", hash}. Their order
    // matters too.
    return TrustedWireCheckpointID(TrustedWireGrammar::derivedUUID(
        checkpointDomain, {std::to_string(durableThroughSequence), std::string(journalHeadHash)}));
}

// Tests the form alone. Whether the identifier belongs to a sequence and hash is settled by
// minting again and comparing.
TrustedWireCheckpointID TrustedWireCheckpointID::validating(std::string_view text) {
    if (!TrustedWireGrammar::isCanonicalLowercaseUUID(text)) {
        throw TrustedWireIdentityError::malformedIdentity("checkpointID");
    }
    return TrustedWireCheckpointID(std::string(text));
}

}  // namespace orvel::trusted_ipc
