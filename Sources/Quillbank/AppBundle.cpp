#include "Quillbank/AppBundle.hpp"

#include "Platform/Bundle/BundleError.hpp"

namespace orvel::quillbank {

AppBundle AppBundle::ofExecutable(const std::filesystem::path& executable) {
    const std::filesystem::path folder = std::filesystem::canonical(executable).parent_path();
    AppBundle bundle;
    bundle.bundleURL = folder.parent_path().parent_path();
    try {
        bundle.info = platform::bundle::BundleInfo::fromDirectoryOrEmpty(folder);
    } catch (const platform::bundle::BundleError&) {
        // Information that cannot be read names no release channel: the
        // start goes on as an invalid channel, whose notice asks for a
        // reinstall.
        bundle.info = {};
    }
    bundle.entitlements = platform::bundle::Entitlements::fromDirectoryOrEmpty(folder);
    return bundle;
}

}  // namespace orvel::quillbank
