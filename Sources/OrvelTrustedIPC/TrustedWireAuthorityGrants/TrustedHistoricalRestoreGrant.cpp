/*
 * Checks what was observed of a protected history, then issues restore grants against it.
 * `observed` tests the shape of each digest before it builds the facts; `issue` compares a request
 * with those facts and binds the two, the user and the freshness grant under one digest. Neither
 * step keeps state, so the same inputs pass or fail the same way each time.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedHistoricalRestoreGrant.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedProtectedHistoryFacts TrustedProtectedHistoryFacts::observed(std::string_view publishedHeadDigest,
                                                                    std::string_view viewHash,
                                                                    std::string_view inventoryDigest,
                                                                    const std::set<std::string>& segmentDigests) {
    // Array order is test order, and each name completes the error text: a bad view hash after a
    // good head gives "historyFacts.viewHash".
    const std::pair<std::string_view, std::string_view> digests[] = {
        {"publishedHeadDigest", publishedHeadDigest},
        {"viewHash", viewHash},
        {"inventoryDigest", inventoryDigest},
    };
    for (const auto& [field, digest] : digests) {
        if (!TrustedWireGrammar::isLowercaseSHA256Hex(digest)) {
            throw TrustedWireIdentityError::malformedIdentity("historyFacts." + std::string(field));
        }
    }
    // An empty set would pass the loop below untested, so it is refused here, with the same error
    // as a malformed segment.
    if (segmentDigests.empty()) throw TrustedWireIdentityError::malformedIdentity("historyFacts.segmentDigests");
    for (const auto& segment : segmentDigests) {
        if (!TrustedWireGrammar::isLowercaseSHA256Hex(segment)) {
            throw TrustedWireIdentityError::malformedIdentity("historyFacts.segmentDigests");
        }
    }
    return TrustedProtectedHistoryFacts(std::string(publishedHeadDigest), std::string(viewHash),
                                        std::string(inventoryDigest), segmentDigests);
}

TrustedHistoricalRestoreGrant TrustedHistoricalRestoreIssuer::issue(const TrustedHistoricalRestoreRequest& request,
                                                                    const TrustedProtectedHistoryFacts& facts,
                                                                    const TrustedEnrolledUserIdentity& enrolled,
                                                                    const TrustedFreshnessGrant& freshness) const {
    // The request's three digests get no shape test of their own. Each must equal a value in the
    // facts, which `observed` has already tested, so a malformed one fails as unbound.
    if (request.headDigest != facts.publishedHeadDigest()) {
        throw TrustedWireIdentityError::unboundAuthority("restoreGrant.head");
    }
    if (request.viewHash != facts.viewHash()) throw TrustedWireIdentityError::unboundAuthority("restoreGrant.view");
    if (!facts.segmentDigests().contains(request.segmentDigest)) {
        throw TrustedWireIdentityError::unboundAuthority("restoreGrant.segment");
    }
    // The user and the freshness grant enter by their digests, the purpose by its raw text. The
    // published head needs no entry of its own, since it equals the request's head by now.
    std::string digest = TrustedWireGrammar::canonicalDigest(
        TrustedHistoricalRestoreGrant::digestDomain,
        {request.headDigest, request.viewHash, request.segmentDigest, std::string(rawValue(request.purpose)),
         facts.inventoryDigest(), enrolled.identityDigest(), freshness.grantDigest()});
    return TrustedHistoricalRestoreGrant(request, facts.inventoryDigest(), enrolled.identityDigest(), freshness,
                                         std::move(digest));
}

}  // namespace orvel::trusted_ipc
