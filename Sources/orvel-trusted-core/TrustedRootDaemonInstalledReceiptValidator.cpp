/*
 * Turns the raw bytes of a receipt into a small projection, or refuses them with a single error.
 * The bytes decode into a `Receipt`, which nests the `Evidence` and its `Artifact` records, and
 * are compared with their own re-encoding. The record is then held against the caller's
 * expectations, against the copies of the same facts it carries, and against its own digest. The
 * `unifiedFields` tables name the members for the coder and also drive the equality helpers here.
 * The caller's callback runs after the last check and before the projection is built; no state is
 * kept between calls.
 */
#include "orvel-trusted-core/TrustedRootDaemonInstalledReceiptValidator.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Hex.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::orvel_trusted_core {

namespace {

using trusted_core_service::TrustedUnifiedCanonical;
using trusted_core_service::unifiedField;

// The installed application as the installer measured it.
struct Artifact {
    std::int64_t identityFormatVersion = 0;
    std::string bundleIdentifier;
    std::string teamIdentifier;
    std::string signingIdentifier;
    // Code directory hashes are 40 hex digits (20 bytes), while the digests in this record are 64
    // (32 bytes); `validArtifact` enforces both lengths.
    std::string codeDirectoryHash;
    std::string appCodeDigest;
    std::string helperCodeIdentity;
    std::string helperCodeDirectoryHash;
    std::string helperCodeDigest;
    std::string fsKitCodeIdentity;
    std::string fsKitCodeDigest;
    std::string verifierCodeDigest;
    std::string treeDigest;
    std::string marketingVersion;
    // Zero is refused. The decimal text of this number feeds the build identity, the helper's code
    // identity and the projection.
    std::uint64_t build = 0;
    std::string installerCodeDirectoryHash;
    std::string appDesignatedRequirement;
    std::string helperDesignatedRequirement;
    bool developerIDApplicationMarker = false;
    std::string publicationContextDigest;

    // `sameArtifact` walks this table too. A new string member listed here is compared
    // automatically, but a new number or flag must also be added by hand to the first expression
    // of `sameArtifact`, or two differing artifacts would count as equal.
    static auto unifiedFields() {
        return std::make_tuple(unifiedField("identityFormatVersion", &Artifact::identityFormatVersion),
                               unifiedField("bundleIdentifier", &Artifact::bundleIdentifier),
                               unifiedField("teamIdentifier", &Artifact::teamIdentifier),
                               unifiedField("signingIdentifier", &Artifact::signingIdentifier),
                               unifiedField("codeDirectoryHash", &Artifact::codeDirectoryHash),
                               unifiedField("appCodeDigest", &Artifact::appCodeDigest),
                               unifiedField("helperCodeIdentity", &Artifact::helperCodeIdentity),
                               unifiedField("helperCodeDirectoryHash", &Artifact::helperCodeDirectoryHash),
                               unifiedField("helperCodeDigest", &Artifact::helperCodeDigest),
                               unifiedField("fsKitCodeIdentity", &Artifact::fsKitCodeIdentity),
                               unifiedField("fsKitCodeDigest", &Artifact::fsKitCodeDigest),
                               unifiedField("verifierCodeDigest", &Artifact::verifierCodeDigest),
                               unifiedField("treeDigest", &Artifact::treeDigest),
                               unifiedField("marketingVersion", &Artifact::marketingVersion),
                               unifiedField("build", &Artifact::build),
                               unifiedField("installerCodeDirectoryHash", &Artifact::installerCodeDirectoryHash),
                               unifiedField("appDesignatedRequirement", &Artifact::appDesignatedRequirement),
                               unifiedField("helperDesignatedRequirement", &Artifact::helperDesignatedRequirement),
                               unifiedField("developerIDApplicationMarker", &Artifact::developerIDApplicationMarker),
                               unifiedField("publicationContextDigest", &Artifact::publicationContextDigest));
    }
};

// The seven `release...` members stand or fall together: `validTransition` accepts none of them or
// the full set. The decoder can yield a partial set, so nothing may dereference them before that
// count is checked.
struct Evidence {
    std::int64_t version = 0;
    std::string operationID;
    std::int64_t installedAtMilliseconds = 0;
    Artifact artifact;
    std::string destinationPath;
    std::optional<std::string> releaseTransitionID;
    std::optional<std::string> releaseAuthorizationDigest;
    std::optional<std::string> releaseTransitionReceiptDigest;
    std::optional<std::string> releaseSignedEnvelopeDigest;
    std::optional<std::int64_t> releaseAdmittedAtMilliseconds;
    // The artifact the transition started from; it must differ from the target.
    std::optional<Artifact> releaseCurrentArtifactIdentity;
    // The artifact the transition led to; it must equal `artifact`.
    std::optional<Artifact> releaseTargetArtifactIdentity;
    bool runtimeActivated = false;

    static auto unifiedFields() {
        return std::make_tuple(
            unifiedField("version", &Evidence::version), unifiedField("operationID", &Evidence::operationID),
            unifiedField("installedAtMilliseconds", &Evidence::installedAtMilliseconds),
            unifiedField("artifact", &Evidence::artifact), unifiedField("destinationPath", &Evidence::destinationPath),
            unifiedField("releaseTransitionID", &Evidence::releaseTransitionID),
            unifiedField("releaseAuthorizationDigest", &Evidence::releaseAuthorizationDigest),
            unifiedField("releaseTransitionReceiptDigest", &Evidence::releaseTransitionReceiptDigest),
            unifiedField("releaseSignedEnvelopeDigest", &Evidence::releaseSignedEnvelopeDigest),
            unifiedField("releaseAdmittedAtMilliseconds", &Evidence::releaseAdmittedAtMilliseconds),
            unifiedField("releaseCurrentArtifactIdentity", &Evidence::releaseCurrentArtifactIdentity),
            unifiedField("releaseTargetArtifactIdentity", &Evidence::releaseTargetArtifactIdentity),
            unifiedField("runtimeActivated", &Evidence::runtimeActivated));
    }
};

// A second copy of seven facts from the artifact, stored beside the evidence. It is compared with
// a copy derived by `of`, so the two cannot disagree in an accepted receipt.
struct BuildIdentity {
    std::string appBuild;
    std::string appCodeDigest;
    std::string helperCodeIdentity;
    std::string helperCodeDigest;
    std::string fsKitCodeIdentity;
    std::string fsKitCodeDigest;
    std::string verifierCodeDigest;

    static auto unifiedFields() {
        return std::make_tuple(unifiedField("appBuild", &BuildIdentity::appBuild),
                               unifiedField("appCodeDigest", &BuildIdentity::appCodeDigest),
                               unifiedField("helperCodeIdentity", &BuildIdentity::helperCodeIdentity),
                               unifiedField("helperCodeDigest", &BuildIdentity::helperCodeDigest),
                               unifiedField("fsKitCodeIdentity", &BuildIdentity::fsKitCodeIdentity),
                               unifiedField("fsKitCodeDigest", &BuildIdentity::fsKitCodeDigest),
                               unifiedField("verifierCodeDigest", &BuildIdentity::verifierCodeDigest));
    }

    // The values are matched to members by position. Every member is a string, so a changed order
    // would still compile and would make sound receipts fail the comparison. Build 42 becomes the
    // text "42".
    static BuildIdentity of(const Artifact& artifact) {
        return BuildIdentity{std::to_string(artifact.build), artifact.appCodeDigest,   artifact.helperCodeIdentity,
                             artifact.helperCodeDigest,      artifact.fsKitCodeIdentity, artifact.fsKitCodeDigest,
                             artifact.verifierCodeDigest};
    }
};

// `evidenceDigest` covers the encoding of `evidence` alone. The other members lie outside it,
// which is why `validate` checks each of them separately.
struct Receipt {
    std::int64_t version = 0;
    std::string kind;
    Evidence evidence;
    BuildIdentity artifactBuildIdentity;
    std::string evidenceDigest;
    bool runtimeActivated = false;

    static auto unifiedFields() {
        return std::make_tuple(unifiedField("version", &Receipt::version), unifiedField("kind", &Receipt::kind),
                               unifiedField("evidence", &Receipt::evidence),
                               unifiedField("artifactBuildIdentity", &Receipt::artifactBuildIdentity),
                               unifiedField("evidenceDigest", &Receipt::evidenceDigest),
                               unifiedField("runtimeActivated", &Receipt::runtimeActivated));
    }
};

[[noreturn]] void refuseReceipt() { throw TrustedRootDaemonBuildReceiptError::invalid(); }

// Equality of Unicode text: canonically equivalent spellings are equal. Every
// text decoded from the receipt is well-formed UTF-8; an ill-formed
// expectation equals nothing.
bool sameText(std::string_view a, std::string_view b) {
    // Identical bytes need no normalization, so the costlier path below runs only for texts that
    // differ, such as "é" as one code point against "e" followed by a combining accent. Those two
    // become equal in NFC.
    if (a == b) return true;
    try {
        return platform::unicode::toNFC(a) == platform::unicode::toNFC(b);
    } catch (const platform::unicode::UnicodeError&) {
        // Text that cannot be normalized counts as a mismatch, so callers refuse the receipt
        // instead of letting a Unicode error escape.
        return false;
    }
}

// Compares the two numbers and the flag directly and the remaining members through the field
// table. `validTransition` relies on it both to demand equality and to demand a difference, so a
// member left out would weaken one rule and tighten the other.
bool sameArtifact(const Artifact& a, const Artifact& b) {
    bool same = a.identityFormatVersion == b.identityFormatVersion && a.build == b.build &&
                a.developerIDApplicationMarker == b.developerIDApplicationMarker;
    std::apply(
        [&](const auto&... row) {
            (
                [&] {
                    using Member = std::remove_cvref_t<decltype(a.*(row.member))>;
                    // The table mixes types and `sameText` takes text only, so the branch must be
                    // discarded at compile time for numbers and flags; a plain `if` would not
                    // compile.
                    if constexpr (std::is_same_v<Member, std::string>) {
                        same = same && sameText(a.*(row.member), b.*(row.member));
                    }
                }(),
                ...);
        },
        Artifact::unifiedFields());
    return same;
}

// No type filter is needed because every member is a string; adding a member of another type stops
// this from compiling.
bool sameBuildIdentity(const BuildIdentity& a, const BuildIdentity& b) {
    bool same = true;
    std::apply([&](const auto&... row) { ((same = same && sameText(a.*(row.member), b.*(row.member))), ...); },
               BuildIdentity::unifiedFields());
    return same;
}

bool hex(std::string_view text, std::size_t length) { return platform::encoding::isLowerHex(text, length); }

std::string digest(std::string_view bytes) { return platform::crypto::Sha256::hex(bytes); }

// Applied to the installed artifact and to both release artifacts when present, so the artifact
// being replaced must also carry the expected team, bundle and identity format.
bool validArtifact(const Artifact& a, std::string_view team, std::string_view bundle, std::string_view prefix) {
    if (a.identityFormatVersion != 2) return false;
    if (!sameText(a.bundleIdentifier, bundle)) return false;
    if (!sameText(a.signingIdentifier, bundle)) return false;
    if (!sameText(a.teamIdentifier, team)) return false;
    if (!hex(a.codeDirectoryHash, 40)) return false;
    if (!hex(a.appCodeDigest, 64)) return false;
    if (!hex(a.helperCodeDirectoryHash, 40)) return false;
    if (!hex(a.helperCodeDigest, 64)) return false;
    // The helper's identity depends on the build: for build 42 it is the prefix followed by the
    // hex SHA-256 of the two characters "42". Nothing is inserted between them, so any separator
    // must be part of the prefix.
    if (!sameText(a.helperCodeIdentity, std::string(prefix) + digest(std::to_string(a.build)))) return false;
    // A bundle identifier "a.b" requires "a.b.TrustedFSKit" here.
    if (!sameText(a.fsKitCodeIdentity,
                  std::string(bundle) + std::string(TrustedRootDaemonInstalledReceiptValidator::fsKitIdentitySuffix))) {
        return false;
    }
    if (!hex(a.fsKitCodeDigest, 64)) return false;
    if (!a.developerIDApplicationMarker) return false;
    if (!hex(a.verifierCodeDigest, 64)) return false;
    if (!hex(a.treeDigest, 64)) return false;
    if (!hex(a.installerCodeDirectoryHash, 40)) return false;
    if (!hex(a.publicationContextDigest, 64)) return false;
    // The marketing version must merely be non-empty; its format is not checked. The same holds
    // for the two requirement texts below.
    if (a.marketingVersion.empty() || a.build == 0) return false;
    if (a.appDesignatedRequirement.empty()) return false;
    if (a.helperDesignatedRequirement.empty()) return false;
    return true;
}

bool validTransition(const Evidence& e) {
    const int present = int(e.releaseTransitionID.has_value()) + int(e.releaseAuthorizationDigest.has_value()) +
                        int(e.releaseTransitionReceiptDigest.has_value()) +
                        int(e.releaseSignedEnvelopeDigest.has_value()) +
                        int(e.releaseAdmittedAtMilliseconds.has_value()) +
                        int(e.releaseCurrentArtifactIdentity.has_value()) +
                        int(e.releaseTargetArtifactIdentity.has_value());
    // A receipt without a transition is valid. With, say, three of the seven members present, the
    // next line refuses it, and past that line every dereference is defined.
    if (present == 0) return true;
    if (present != 7) return false;
    // The transition and the operation share one identifier, which must be in exact lower-case
    // UUID form.
    if (!sameText(e.operationID, *e.releaseTransitionID) ||
        !trusted_durability::TrustedCanonicalUUID::isExactLowercase(*e.releaseTransitionID)) {
        return false;
    }
    if (!hex(*e.releaseAuthorizationDigest, 64)) return false;
    if (!hex(*e.releaseTransitionReceiptDigest, 64)) return false;
    // The envelope digest and the authorization digest must name the same value, although the
    // receipt stores both.
    if (!hex(*e.releaseSignedEnvelopeDigest, 64) ||
        !sameText(*e.releaseSignedEnvelopeDigest, *e.releaseAuthorizationDigest)) {
        return false;
    }
    // Both ends are allowed: with an installation time of 1000, admission at 0 or 1000 passes and
    // 1001 is refused.
    if (*e.releaseAdmittedAtMilliseconds < 0 || *e.releaseAdmittedAtMilliseconds > e.installedAtMilliseconds) {
        return false;
    }
    if (!sameArtifact(*e.releaseTargetArtifactIdentity, e.artifact)) return false;
    // A transition must change something. One differing member, for example the tree digest, is
    // enough.
    if (sameArtifact(*e.releaseCurrentArtifactIdentity, *e.releaseTargetArtifactIdentity)) return false;
    return true;
}

// Steps 1 and 2: the record the bytes decode to, when they are exactly its
// canonical encoding.
Receipt decodeCanonical(std::string_view text) {
    try {
        Receipt receipt = TrustedUnifiedCanonical::decode<Receipt>(text);
        // Decoding alone could accept several spellings of one record. Encoding the result again
        // and comparing every byte leaves one accepted spelling, so reordered keys or added white
        // space are refused even where the values are right.
        if (TrustedUnifiedCanonical::data(receipt) != text) refuseReceipt();
        return receipt;
    } catch (const platform::json::JsonError&) {
        refuseReceipt();
    }
}

}  // namespace

TrustedRootDaemonInstalledReceiptProjection TrustedRootDaemonInstalledReceiptValidator::validate(
    platform::crypto::ByteView bytes, std::string_view team, std::string_view bundle, std::string_view destination,
    std::string_view prefix, const BeforeProjection& beforeProjection) {
    // A view of the caller's bytes, not a copy. It is needed only for decoding; later steps use
    // the decoded record.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const Receipt receipt = decodeCanonical(text);
    const Evidence& evidence = receipt.evidence;
    const Artifact& artifact = evidence.artifact;

    if (receipt.version != 2 || receipt.kind != kind) refuseReceipt();
    if (evidence.version != 2 || artifact.identityFormatVersion != 2) refuseReceipt();
    // An absent release artifact is skipped here and in the later loop; whether it may be absent
    // is decided by `validTransition`.
    for (const auto* release : {&evidence.releaseCurrentArtifactIdentity, &evidence.releaseTargetArtifactIdentity}) {
        if (*release && (*release)->identityFormatVersion != 2) refuseReceipt();
    }
    // The destination path is compared nowhere else, whereas `validArtifact` repeats the three
    // identifier comparisons for each artifact.
    if (!sameText(artifact.bundleIdentifier, bundle) || !sameText(artifact.signingIdentifier, bundle) ||
        !sameText(artifact.teamIdentifier, team) || !sameText(evidence.destinationPath, destination)) {
        refuseReceipt();
    }
    // Both activation flags must be false: a receipt that claims an activated runtime is refused,
    // whichever level says so.
    if (evidence.installedAtMilliseconds < 0 || artifact.build == 0 || !artifact.developerIDApplicationMarker ||
        evidence.runtimeActivated || receipt.runtimeActivated) {
        refuseReceipt();
    }
    if (!sameBuildIdentity(receipt.artifactBuildIdentity, BuildIdentity::of(artifact))) refuseReceipt();
    if (!validArtifact(artifact, team, bundle, prefix)) refuseReceipt();
    for (const auto* release : {&evidence.releaseCurrentArtifactIdentity, &evidence.releaseTargetArtifactIdentity}) {
        if (*release && !validArtifact(**release, team, bundle, prefix)) refuseReceipt();
    }
    // The digest is taken over a fresh canonical encoding of the evidence, not over a slice of the
    // input. An encoding failure becomes the same refusal as any other.
    std::string evidenceBytes;
    try {
        evidenceBytes = TrustedUnifiedCanonical::data(evidence);
    } catch (const platform::json::JsonError&) {
        refuseReceipt();
    }
    if (digest(evidenceBytes) != receipt.evidenceDigest) refuseReceipt();
    // Checked here because `validTransition` returns early when there is no transition and would
    // then never look at the operation identifier.
    if (!trusted_durability::TrustedCanonicalUUID::isExactLowercase(evidence.operationID)) refuseReceipt();
    if (!validTransition(evidence)) refuseReceipt();

    // The default argument is an empty function, and calling that would throw, hence the test. The
    // call stands outside any `try`, so an exception from it stops the projection from being
    // returned.
    if (beforeProjection) beforeProjection();
    // The strings are taken from the artifact after it passed every check; build 42 is handed over
    // as "42", the same text `artifactBuildIdentity` had to contain.
    return TrustedRootDaemonInstalledReceiptProjection{std::to_string(artifact.build), artifact.helperCodeIdentity,
                                                       artifact.helperCodeDirectoryHash};
}

}  // namespace orvel::orvel_trusted_core
