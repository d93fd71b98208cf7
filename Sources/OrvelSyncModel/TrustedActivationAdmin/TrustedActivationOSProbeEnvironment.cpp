#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationOSProbeEnvironment.hpp"

#include <sys/stat.h>

namespace orvel::sync_model {

namespace {

bool activationNodeIsPresent(const std::string& path) noexcept {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

const TrustedActivationOSProbeEnvironment& TrustedActivationOSProbeEnvironment::production() {
    static const TrustedActivationOSProbeEnvironment value{};
    return value;
}

TrustedActivationProductionProbeConfiguration TrustedActivationOSProbeEnvironment::configuration() const {
    TrustedActivationProductionProbeConfiguration result = TrustedActivationProductionProbeConfiguration::production();
    result.systemRoot = systemRoot;
    result.requiredOwnerUID = requiredOwnerUID;
    return result;
}

std::string TrustedActivationOSProbeEnvironment::resolvedBelow(std::string_view root, std::string_view writtenPath) {
    std::string resolved(root);
    while (!resolved.empty() && resolved.ends_with('/')) resolved.pop_back();
    if (!writtenPath.starts_with('/')) resolved.push_back('/');
    resolved.append(writtenPath);
    return resolved;
}

std::string TrustedActivationOSProbeEnvironment::devicePath(std::string_view writtenDevicePath) const {
    std::string_view relative = writtenDevicePath;
    if (relative.starts_with("/dev/")) relative.remove_prefix(4);
    return resolvedBelow(devRoot, relative);
}

bool TrustedActivationOSProbeEnvironment::activationProbesAvailable() const noexcept {
    try {
        return activationNodeIsPresent(devicePath("/dev/loop-control")) &&
               activationNodeIsPresent(devicePath("/dev/fuse")) &&
               activationNodeIsPresent(resolvedBelow(systemRoot, fusermountPath));
    } catch (...) {
        return false;
    }
}

}  // namespace orvel::sync_model
