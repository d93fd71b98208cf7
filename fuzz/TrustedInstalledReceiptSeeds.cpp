// Writes the seed corpus of fuzz_trusted_installed_receipt: valid receipts
// (no release transition, a full one, the largest build), each checked
// against the validator before it is written.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "orvel-trusted-core/TrustedRootDaemonInstalledReceiptValidator.hpp"

namespace {

using Json = nlohmann::json;
using orvel::platform::crypto::Sha256;

const std::string kBundle = "com.vorne.orvel";

// Two artifacts differ only in build and in helperCodeIdentity, which is derived from it: a
// 35-character prefix plus the 64 hex digits of the SHA-256 of the build in decimal, 99 characters
// in all. That is the length the fuzz target demands of an accepted helper identifier. Code
// directory hashes here have 40 characters and the digests 64.
Json artifact(std::uint64_t build) {
    return Json{{"identityFormatVersion", 2},
                {"bundleIdentifier", kBundle},
                {"teamIdentifier", "5RVD8K2LQT"},
                {"signingIdentifier", kBundle},
                {"codeDirectoryHash", std::string(40, 'c')},
                {"appCodeDigest", std::string(64, 'a')},
                {"helperCodeIdentity", "com.vorne.orvel.trusted-core.build." + Sha256::hex(std::to_string(build))},
                {"helperCodeDirectoryHash", "0123456789abcdef0123456789abcdef01234567"},
                {"helperCodeDigest", std::string(64, 'd')},
                {"fsKitCodeIdentity", kBundle + ".TrustedFSKit"},
                {"fsKitCodeDigest", std::string(64, 'f')},
                {"verifierCodeDigest", std::string(64, '9')},
                {"treeDigest", std::string(64, '7')},
                {"marketingVersion", "1.4.0"},
                {"build", build},
                {"installerCodeDirectoryHash", std::string(40, 'e')},
                {"appDesignatedRequirement", "identifier \"com.vorne.orvel\" and anchor apple generic"},
                {"helperDesignatedRequirement", "identifier \"com.vorne.orvel.trusted-core\" and anchor apple generic"},
                {"developerIDApplicationMarker", true},
                {"publicationContextDigest", std::string(64, 'b')}};
}

// Builds the evidence first, then wraps it with a digest of itself and a summary of its artifact.
// A transition needs a build of at least 1, since the current artifact uses build - 1 and an
// unsigned 0 would wrap round.
std::string receipt(std::uint64_t build, bool transition) {
    Json evidence{{"version", 2},
                  {"operationID", "1b4e28ba-2fa1-4d2e-883f-0016d3cca427"},
                  {"installedAtMilliseconds", 1700000000000},
                  {"artifact", artifact(build)},
                  {"destinationPath", "/Applications/Quillbank.app"},
                  {"runtimeActivated", false}};
    if (transition) {
        // The transition is tied to this installation: its ID is the operation ID, its admission
        // time equals the installation time, and its target is the same artifact as the evidence's
        // own. For build 4242 the current artifact is build 4241.
        evidence["releaseTransitionID"] = evidence["operationID"];
        evidence["releaseAuthorizationDigest"] = std::string(64, '4');
        evidence["releaseTransitionReceiptDigest"] = std::string(64, '5');
        evidence["releaseSignedEnvelopeDigest"] = std::string(64, '4');
        evidence["releaseAdmittedAtMilliseconds"] = 1700000000000;
        evidence["releaseCurrentArtifactIdentity"] = artifact(build - 1);
        evidence["releaseTargetArtifactIdentity"] = artifact(build);
    }
    using orvel::trusted_core_service::TrustedUnifiedCanonical;
    // A reference into evidence, so the summary below repeats the artifact's values instead of
    // building them a second time.
    const Json& a = evidence["artifact"];
    // The evidence must be complete by now, because evidenceDigest is the SHA-256 of its canonical
    // encoding and has to cover the transition fields when they are present. The build appears in
    // two forms: a number inside the artifact, and a decimal string such as "4242" in appBuild.
    const Json whole{{"version", 2},
                     {"kind", "trusted-installed-artifact-v2"},
                     {"runtimeActivated", false},
                     {"evidence", evidence},
                     {"evidenceDigest", Sha256::hex(TrustedUnifiedCanonical::encodeJson(evidence))},
                     {"artifactBuildIdentity",
                      {{"appBuild", std::to_string(build)},
                       {"appCodeDigest", a["appCodeDigest"]},
                       {"helperCodeIdentity", a["helperCodeIdentity"]},
                       {"helperCodeDigest", a["helperCodeDigest"]},
                       {"fsKitCodeIdentity", a["fsKitCodeIdentity"]},
                       {"fsKitCodeDigest", a["fsKitCodeDigest"]},
                       {"verifierCodeDigest", a["verifierCodeDigest"]}}}};
    // The fuzz target aborts if an accepted receipt differs from its canonical re-encoding, so the
    // seed is written in that encoding rather than with the JSON library's own dump.
    return TrustedUnifiedCanonical::encodeJson(whole);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path directory(argv[1]);
    std::filesystem::create_directories(directory);
    // The texts are all built before the loop starts. The last one uses 18446744073709551615, the
    // top of the unsigned 64-bit range, which a signed or floating-point reading of build would
    // not preserve.
    const struct {
        const char* name;
        std::string text;
    } seeds[] = {{"plain", receipt(4242, false)},
                 {"transition", receipt(4242, true)},
                 {"largest-build", receipt(UINT64_MAX, false)}};
    for (const auto& seed : seeds) {
        // The result is dropped; the call matters for its exception. A refusal is not caught here,
        // so it ends the program before that seed is written, though seeds from earlier rounds
        // stay on disk. The expected values must match those in the fuzz target, or the seeds
        // would be refused there.
        orvel::orvel_trusted_core::TrustedRootDaemonInstalledReceiptValidator::validate(
            orvel::platform::crypto::bytesOf(seed.text), "5RVD8K2LQT", kBundle, "/Applications/Quillbank.app",
            "com.vorne.orvel.trusted-core.build.");
        std::ofstream(directory / seed.name, std::ios::binary) << seed.text;
    }
    return 0;
}
