/*
 * Computes where app-group containers lie below a given home folder and stages what a test needs
 * there. The path functions only join names and touch no disk, while makeContainer goes through
 * the platform's own group container code. The helper files are written with the same group names
 * the paths use, so both sides agree.
 */
#include "TestSupport/AppGroupTestHome.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Bundle/GroupContainers.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace orvel::test_support {
namespace {

// Replaces a file that exists. The explicit flush brings out errors that the stream's destructor
// would swallow, and a failed open shows up there too, as the stream stays failed.
void writeHelperJsonFile(const std::filesystem::path& file, const platform::json::Json& value) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << value.dump() << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

std::filesystem::path AppGroupTestHome::container(const std::filesystem::path& home, std::string_view group) {
    return home / "Library/Group Containers" / std::string(group);
}

std::filesystem::path AppGroupTestHome::controlContainer(const std::filesystem::path& home) {
    return container(home, controlGroup);
}

std::filesystem::path AppGroupTestHome::documentContainer(const std::filesystem::path& home) {
    return container(home, mainGroup);
}

std::filesystem::path AppGroupTestHome::controlSocket(const std::filesystem::path& home) {
    return controlContainer(home) / "s";
}

std::filesystem::path AppGroupTestHome::makeContainer(const std::filesystem::path& home, std::string_view group) {
    const platform::bundle::HomeGroupContainers containers(platform::system::SystemRoots(home, "/"));
    const auto made = containers.containerURL(group);
    // The joined path serves only the message; the caller gets the platform's answer.
    if (!made) throw std::runtime_error("the app-group container " + container(home, group).string() + " cannot be made");
    return *made;
}

void AppGroupTestHome::writeHelperBundleFiles(const std::filesystem::path& folder) {
    writeHelperJsonFile(folder / platform::bundle::BundleInfo::fileName,
                  {{"CFBundleIdentifier", "com.vorne.orvel.app.helpers"},
                   {"CFBundleDisplayName", "Quillbank"},
                   {"ORVELAppGroup", std::string(mainGroup)},
                   {"ORVELControlAppGroup", std::string(controlGroup)}});
    writeHelperJsonFile(folder / platform::bundle::Entitlements::fileName,
                  {{platform::bundle::Entitlements::applicationGroupsKey,
                    platform::json::Json::array({std::string(mainGroup), std::string(controlGroup)})}});
}

std::filesystem::path testBuildFolder() {
    // An empty variable counts as unset.
    if (const char* binary = std::getenv("ORVEL_BINARY_DIR"); binary != nullptr && *binary != '\0') {
        return binary;
    }
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // The caller sees an empty path, not an exception, when the link cannot be read.
    if (error) return {};
    // For example /src/build/debug/Tests/Sync/SyncTests gives /src/build/debug.
    return executable.parent_path().parent_path().parent_path();
}

}  // namespace orvel::test_support
