/*
 * Reads a build identity from JSON, writes it back under the same seven keys and checks the form
 * of its texts. Decoding and checking are separate steps: decode() applies no pattern, so a caller
 * that needs well-formed values must call isWellFormed() afterwards.
 */
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildIdentity.hpp"

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"

namespace orvel::sync_model {

std::optional<std::size_t> TrustedBuildIdentity::codingKeyIndex(std::string_view text) {
    return receipt_coding::codingKeyIndex(codingKeys, text);
}

TrustedBuildIdentity TrustedBuildIdentity::decode(const platform::json::JsonView& object) {
    using receipt_coding::text;
    // Filled member by member in a local, so if a read throws, the caller gets no half-filled
    // identity.
    TrustedBuildIdentity identity;
    identity.appBuild = text(object, "appBuild");
    identity.appCodeDigest = text(object, "appCodeDigest");
    identity.helperCodeIdentity = text(object, "helperCodeIdentity");
    identity.helperCodeDigest = text(object, "helperCodeDigest");
    identity.fsKitCodeIdentity = text(object, "fsKitCodeIdentity");
    identity.fsKitCodeDigest = text(object, "fsKitCodeDigest");
    identity.verifierCodeDigest = text(object, "verifierCodeDigest");
    return identity;
}

TrustedBuildIdentity::Json TrustedBuildIdentity::jsonObject() const {
    return Json{{"appBuild", appBuild},
                {"appCodeDigest", appCodeDigest},
                {"helperCodeIdentity", helperCodeIdentity},
                {"helperCodeDigest", helperCodeDigest},
                {"fsKitCodeIdentity", fsKitCodeIdentity},
                {"fsKitCodeDigest", fsKitCodeDigest},
                {"verifierCodeDigest", verifierCodeDigest}};
}

// The build name and the two code identities must match the identifier pattern, the four digests
// the digest pattern. The checks stop at the first mismatch, and the result doesn't say which text
// failed.
bool TrustedBuildIdentity::isWellFormed(const TrustedReceiptPattern& identifierPattern,
                                        const TrustedReceiptPattern& digestPattern) const {
    return identifierPattern.matches(appBuild) && identifierPattern.matches(helperCodeIdentity) &&
           identifierPattern.matches(fsKitCodeIdentity) && digestPattern.matches(appCodeDigest) &&
           digestPattern.matches(helperCodeDigest) && digestPattern.matches(fsKitCodeDigest) &&
           digestPattern.matches(verifierCodeDigest);
}

}  // namespace orvel::sync_model
