/*
 * Builds the text that names a client, from two values of its bundle. current checks the
 * identifier and leaves the version to currentBuild, so no partial identity comes back: each
 * failure throws.
 */
#include "OrvelTrustedIPCClient/TrustedXPCBuildIdentity.hpp"

#include <optional>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc_client {

namespace {
using trusted_ipc::TrustedXPCError;
}  // namespace

std::string TrustedXPCBuildIdentity::currentBuild(const platform::bundle::BundleInfo& bundle) {
    // Absent, and present with another JSON type, are refused alike.
    std::optional<std::string> build = bundle.string(bundleVersionKey);
    if (!build) throw TrustedXPCError(TrustedXPCError::Case::sessionDenied);
    // Throws on a malformed text, so the return below is reached only with a valid build.
    trusted_ipc::TrustedXPCWireValidation::releaseBuild(*build, bundleVersionKey);
    return *build;
}

std::string TrustedXPCBuildIdentity::current(const platform::bundle::BundleInfo& bundle) {
    std::optional<std::string> identifier = bundle.string(bundleIdentifierKey);
    // Tested before the version: with no identifier and a malformed version, the caller gets
    // sessionDenied, not invalidRequest.
    if (!identifier || identifier->empty()) throw TrustedXPCError(TrustedXPCError::Case::sessionDenied);
    return *identifier + "@" + currentBuild(bundle);
}

}  // namespace orvel::trusted_ipc_client
