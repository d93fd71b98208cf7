/*
 * Loads bundle information and entitlements from fixed-name files in a directory; the OrEmpty
 * forms look for the file first, then use the strict loaders.
 */
#include "Platform/Bundle/BundleInfo.hpp"

#include <system_error>

namespace orvel::platform::bundle {
namespace {

bool fileExists(const std::filesystem::path& file) {
    std::error_code error;
    // A failed lookup, such as a denied directory search, gives false without throwing and counts
    // as absent.
    return std::filesystem::exists(file, error);
}

}  // namespace

BundleInfo BundleInfo::fromDirectory(const std::filesystem::path& directory) {
    return BundleInfo(KeyValueDocument::fromFile(directory / fileName).values());
}

BundleInfo BundleInfo::fromDirectoryOrEmpty(const std::filesystem::path& directory) {
    return fileExists(directory / fileName) ? fromDirectory(directory) : BundleInfo();
}

Entitlements Entitlements::fromDirectory(const std::filesystem::path& directory) {
    return Entitlements(KeyValueDocument::fromFile(directory / fileName).values());
}

Entitlements Entitlements::fromDirectoryOrEmpty(const std::filesystem::path& directory) {
    // Only absence gives empty entitlements; a malformed file still throws.
    return fileExists(directory / fileName) ? fromDirectory(directory) : Entitlements();
}

}  // namespace orvel::platform::bundle
