#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleasePublicationOutcome.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

// What was installed before a release, what the release meant to install and
// what was installed at the end. Built only by `observed`, which checks that
// the final artifact is the one the outcome implies (the outcome itself is
// not kept).
class TrustedReleaseInstalledEvidence {
public:
    // Digests in the order prior, target, final
    // (malformedIdentity("installedEvidence.<field>")), then the final
    // artifact against the outcome (unboundAuthority("installedEvidence.finalOutcome")).
    static TrustedReleaseInstalledEvidence observed(std::string_view priorArtifactDigest,
                                                    std::string_view targetArtifactDigest,
                                                    std::string_view finalInstalledArtifactDigest,
                                                    TrustedReleasePublicationOutcome outcome);

    const std::string& priorArtifactDigest() const noexcept { return prior_; }
    const std::string& targetArtifactDigest() const noexcept { return target_; }
    const std::string& finalInstalledArtifactDigest() const noexcept { return final_; }

    friend bool operator==(const TrustedReleaseInstalledEvidence&, const TrustedReleaseInstalledEvidence&) = default;

private:
    TrustedReleaseInstalledEvidence(std::string prior, std::string target, std::string final)
        : prior_(std::move(prior)), target_(std::move(target)), final_(std::move(final)) {}
    std::string prior_;
    std::string target_;
    std::string final_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedReleaseInstalledEvidence> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedReleaseInstalledEvidence& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.priorArtifactDigest(), v.targetArtifactDigest(), v.finalInstalledArtifactDigest());
    }
};
