/*
 * Keeps each pattern in a function-local static, which C++ initialises once even under concurrent
 * first calls, and hands out a reference to it.
 */
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationPatterns.hpp"

namespace orvel::sync_model {

const TrustedReceiptPattern& activationDigestPattern() {
    // Lower case only: a digest written with `A` to `F` does not match.
    static const TrustedReceiptPattern pattern("^[a-f0-9]{64}$");
    return pattern;
}

const TrustedReceiptPattern& activationIdentifierPattern() {
    static const TrustedReceiptPattern pattern("^[A-Za-z0-9._:+-]{1,128}$");
    return pattern;
}

const TrustedReceiptPattern& activationKeyIdentifierPattern() {
    static const TrustedReceiptPattern pattern("^[A-Za-z0-9._-]{1,128}$");
    return pattern;
}

const TrustedReceiptPattern& activationTeamIDPattern() {
    static const TrustedReceiptPattern pattern("^[A-Z0-9]{10}$");
    return pattern;
}

}  // namespace orvel::sync_model
