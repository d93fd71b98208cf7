#include "Quillbank/AppBundle.hpp"

namespace orvel::quillbank {

AppBundle AppBundle::ofExecutable(const std::filesystem::path& executable) {
    const std::filesystem::path folder = std::filesystem::canonical(executable).parent_path();
    AppBundle bundle;
    bundle.bundleURL = folder.parent_path().parent_path();
    bundle.info = platform::bundle::BundleInfo::fromDirectoryOrEmpty(folder);
    bundle.entitlements = platform::bundle::Entitlements::fromDirectoryOrEmpty(folder);
    return bundle;
}

}  // namespace orvel::quillbank
