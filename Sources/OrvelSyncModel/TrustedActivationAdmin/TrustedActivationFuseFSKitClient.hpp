#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitClient.hpp"

namespace orvel::sync_model {

// The installed file-system modules of a FUSE 3 system. The trusted module is
// the program at the application's extension bundle path; its identifier is
// the "identifier" of the root-owned identity manifest beside it
// ("<program>.identity.json", read as a public trust file). It is enabled
// when "<devRoot>/fuse" is the FUSE character device (10:229) and fusermount3
// is a regular set-user-ID file of the required owner. Every written path is
// resolved below the system root; no link is followed at the program, the
// device or fusermount3.
class TrustedActivationFuseFSKitClient final : public TrustedActivationFSKitClient {
public:
    struct Configuration {
        std::filesystem::path systemRoot = "/";
        std::filesystem::path devRoot = "/dev";
        std::string trustedAppPath = "/Applications/Quillbank.app";
        std::string fusermountPath = "/usr/bin/fusermount3";
        uid_t requiredOwnerUID = 0;
    };

    static constexpr std::string_view extensionBundleSubpath = "/Contents/Extensions/OrvelTrustedFSKitExtension.appex";
    static constexpr std::string_view identityManifestSuffix = ".identity.json";
    static constexpr std::int64_t maximumIdentityManifestBytes = 16384;
    static constexpr unsigned fuseDeviceMajor = 10;
    static constexpr unsigned fuseDeviceMinor = 229;

    TrustedActivationFuseFSKitClient();
    explicit TrustedActivationFuseFSKitClient(Configuration configuration);

    // Looks on a thread of its own and completes there.
    void fetchInstalledExtensions(Completion completion) override;

    // The same lookup on the caller's thread: no program (or something other
    // than a regular file) there is no module; a manifest that is not a
    // public trust file fails with the reader's error, one without a text
    // "identifier" with poisoned "FSKit extension availability input is
    // malformed"; another failed system call with std::system_error.
    std::vector<TrustedActivationFSKitExtensionRecord> installedModules() const;
    bool fuseIsEnabled() const;

    const Configuration& configuration() const noexcept { return configuration_; }

private:
    Configuration configuration_;
};

}  // namespace orvel::sync_model
