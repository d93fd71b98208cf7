#pragma once

#include <string>

#include "Platform/Bundle/BundleInfo.hpp"

namespace orvel::trusted_ipc_client {

// A client's build as the trusted core authenticates it.
struct TrustedXPCBuildIdentity {
    static constexpr const char* bundleVersionKey = "CFBundleVersion";
    static constexpr const char* bundleIdentifierKey = "CFBundleIdentifier";

    // The bundle's "CFBundleVersion" as a release build. Missing or not a
    // text: TrustedXPCError(sessionDenied); a text breaking the release build
    // pattern: TrustedXPCError::invalidRequest("CFBundleVersion").
    static std::string currentBuild(const platform::bundle::BundleInfo& bundle);
    // The bundle identifier, "@" and currentBuild. A missing or empty
    // identifier: TrustedXPCError(sessionDenied).
    static std::string current(const platform::bundle::BundleInfo& bundle);
};

}  // namespace orvel::trusted_ipc_client
