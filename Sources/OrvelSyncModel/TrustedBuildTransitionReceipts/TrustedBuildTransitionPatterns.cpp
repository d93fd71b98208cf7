/*
 * Holds each compiled pattern in a function-local static, so it is built on the first call, with
 * initialization guarded across threads, and callers get a reference that stays valid.
 */
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionPatterns.hpp"

namespace orvel::sync_model {

const TrustedReceiptPattern& buildTransitionDigestPattern() {
    static const TrustedReceiptPattern pattern("^[a-f0-9]{64}$");
    return pattern;
}

const TrustedReceiptPattern& buildTransitionIdentifierPattern() {
    static const TrustedReceiptPattern pattern("^[A-Za-z0-9._:+-]{1,160}$");
    return pattern;
}

const TrustedReceiptPattern& buildTransitionTeamIDPattern() {
    static const TrustedReceiptPattern pattern("^[A-Z0-9]{10}$");
    return pattern;
}

}  // namespace orvel::sync_model
