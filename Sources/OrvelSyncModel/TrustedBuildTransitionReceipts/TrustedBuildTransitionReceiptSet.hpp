#pragma once

#include <set>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// The five receipt files of a build transition, required for an update and a
// rollback alike.
struct TrustedBuildTransitionReceiptSet {
    TrustedBuildTransitionReceiptSet() = delete;

    static constexpr std::string_view drainedAuthority = "drained-authority.json";
    static constexpr std::string_view targetArtifact = "target-artifact.json";
    static constexpr std::string_view forwardAuthorization = "forward-authorization.json";
    static constexpr std::string_view rollbackArtifact = "rollback-artifact.json";
    static constexpr std::string_view rollbackAuthorization = "rollback-authorization.json";

    // The five names, in ascending byte order; built once.
    static const std::set<std::string>& requiredFiles();
};

}  // namespace orvel::sync_model
