/*
 * Reports at most one file-system extension, judged from what lies on disk: the program, its
 * identity manifest and the state of FUSE. fetchInstalledExtensions() runs installedModules() on a
 * new thread and hands the completion either the list or the exception. The program must be found
 * before the manifest is read, and fuseIsEnabled() is asked last to fill the record, so an
 * unusable FUSE still yields a record, with false in its last field.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFuseFSKitClient.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationTrustFileReader.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {
namespace {

// relative_path() drops the leading "/", because joining an absolute path with operator/ would
// discard the root. Root "/srv/t" and "/usr/bin/x" give "/srv/t/usr/bin/x".
std::filesystem::path fuseClientResolved(const std::filesystem::path& root, const std::string& written) {
    return root / std::filesystem::path(written).relative_path();
}

// lstat; false when nothing is there.
bool fuseClientStatus(const std::filesystem::path& path, struct stat& status) {
    if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
    // ENOTDIR means that something on the way is not a directory, so the file cannot exist either.
    // Errors such as EACCES leave its presence open and are thrown instead.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw std::system_error(errno, std::generic_category(), "fstatat " + path.string());
}

}  // namespace

TrustedActivationFuseFSKitClient::TrustedActivationFuseFSKitClient() = default;

TrustedActivationFuseFSKitClient::TrustedActivationFuseFSKitClient(Configuration configuration)
    : configuration_(std::move(configuration)) {}

void TrustedActivationFuseFSKitClient::fetchInstalledExtensions(Completion completion) {
    // The thread owns a copy of the client, so the original may be destroyed while the lookup
    // runs. An exception leaving a thread function ends the process; that is why all are caught
    // here, and why the completion, called outside the try, must not throw.
    std::thread([client = *this, completion = std::move(completion)] {
        std::optional<std::vector<TrustedActivationFSKitExtensionRecord>> modules;
        std::exception_ptr error;
        try {
            modules = client.installedModules();
        } catch (...) {
            error = std::current_exception();
        }
        completion(std::move(modules), error);
    }).detach();
}

std::vector<TrustedActivationFSKitExtensionRecord> TrustedActivationFuseFSKitClient::installedModules() const {
    const std::string program = configuration_.trustedAppPath + std::string(extensionBundleSubpath);
    struct stat status {};
    if (!fuseClientStatus(fuseClientResolved(configuration_.systemRoot, program), status) ||
        !S_ISREG(status.st_mode))
        return {};

    // The reader receives the written path and the system root separately, so `program` goes in
    // unresolved, unlike in the check above.
    const std::vector<std::uint8_t> manifest = TrustedActivationTrustFileReader::readRootOwnedPublic(
        program + std::string(identityManifestSuffix), maximumIdentityManifestBytes, configuration_.systemRoot,
        configuration_.requiredOwnerUID);
    const std::string_view text(reinterpret_cast<const char*>(manifest.data()), manifest.size());
    std::string identifier;
    try {
        const platform::json::Json document = platform::json::parseStrict(text);
        identifier = platform::json::JsonView(document).string("identifier");
    } catch (const std::exception&) {
        throw TrustedActivationAdminError::poisoned("FSKit extension availability input is malformed");
    }
    return {TrustedActivationFSKitExtensionRecord{std::move(identifier), program, fuseIsEnabled()}};
}

bool TrustedActivationFuseFSKitClient::fuseIsEnabled() const {
    struct stat device {};
    // st_rdev is the number of the device the node stands for; st_dev would be that of the file
    // system holding the node.
    if (!fuseClientStatus(configuration_.devRoot / "fuse", device) || !S_ISCHR(device.st_mode) ||
        major(device.st_rdev) != fuseDeviceMajor || minor(device.st_rdev) != fuseDeviceMinor)
        return false;
    struct stat helper {};
    // Without the set-user-ID bit the helper would run with its caller's rights and could not
    // mount for an ordinary user.
    return fuseClientStatus(fuseClientResolved(configuration_.systemRoot, configuration_.fusermountPath), helper) &&
           S_ISREG(helper.st_mode) && helper.st_uid == configuration_.requiredOwnerUID &&
           (helper.st_mode & S_ISUID) != 0;
}

}  // namespace orvel::sync_model
