#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"

namespace orvel::trusted_ipc {

// A role's expected peer and the exact requirement text it must satisfy.
struct TrustedCodeRequirementProfile {
    std::string id;
    TrustedXPCRole role = TrustedXPCRole::mountAdapter;
    std::string machServiceName;
    std::string expectedBundleIdentifier;
    std::string expectedBuild;
    std::string requirement;

    // "<expectedBundleIdentifier>@<expectedBuild>".
    std::string authenticatedBuildIdentity() const { return expectedBundleIdentifier + "@" + expectedBuild; }
    friend bool operator==(const TrustedCodeRequirementProfile&, const TrustedCodeRequirementProfile&) = default;
};

// The identifier and build that one requirement pins. With
// `buildBoundByIdentifier` the build is carried in the identifier itself and
// not named as the bundle version.
struct TrustedExactCodeRequirementSpecification {
    std::string identifier;
    std::string build;
    bool buildBoundByIdentifier = false;
};

// The grammar of requirement texts: a plain conjunction of fixed clauses.
struct TrustedExactCodeRequirementGrammar {
    // "anchor apple generic and certificate leaf[...] exists and
    // certificate leaf[subject.OU] = "<team>" and " (134 characters).
    static std::string leadingText();
    static std::string render(const TrustedExactCodeRequirementSpecification& pinned);
    // Throws TrustedXPCError unless the text is exactly the rendering.
    static void validate(std::string_view requirement, const TrustedExactCodeRequirementSpecification& pinned);
};

struct TrustedCodeSigningRequirements {
    static TrustedCodeRequirementProfile mountAdapter(std::string_view peerBuild);
    static TrustedCodeRequirementProfile hostControl(std::string_view peerBuild);
    static TrustedCodeRequirementProfile syncAgent(std::string_view peerBuild);
    static std::vector<TrustedCodeRequirementProfile> productionProfiles(std::string_view peerBuild);
    // "com.vorne.orvel.trusted-core.build." + SHA-256 hex of the build (99 characters).
    static std::string protectedServiceSigningIdentifier(std::string_view build);
    static std::string protectedService(std::string_view build);
    // Throws TrustedIPCValidationError when the text is not a plain conjunction.
    static void validateCanonicalConjunctionOnly(std::string_view requirement);
    static std::string developerIDRequirement(std::string_view bundleIdentifier, const std::string* build);
};

}  // namespace orvel::trusted_ipc
