#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Bundle/BundleInfo.hpp"

namespace orvel::quillbank {

// The application's bundle: a folder laid out as
//   <bundle>/Contents/MacOS/quillbank        the executable
//   <bundle>/Contents/MacOS/Info.json        bundle information
//   <bundle>/Contents/MacOS/Entitlements.json
//   <bundle>/Contents/Helpers/orvel-socket-bridge, orvel-daemon-worker, orvel-file-provider
// The bundle folder is the grandparent of the folder that really holds the
// executable (links resolved).
struct AppBundle {
    static constexpr const char* identifierKey = "CFBundleIdentifier";
    static constexpr const char* updateChannelKey = "ORVELUpdateChannel";

    std::filesystem::path bundleURL;
    platform::bundle::BundleInfo info;
    platform::bundle::Entitlements entitlements;

    // Resolves `executable` (normally /proc/self/exe) and reads the two files
    // beside it; a missing file gives empty information, and so does an
    // information file that cannot be read or is not one JSON object (no
    // channel: an invalid one). Throws platform::bundle::BundleError for an
    // entitlements file that exists but cannot be read or is not one JSON
    // object, std::filesystem::filesystem_error when the executable cannot be
    // resolved.
    static AppBundle ofExecutable(const std::filesystem::path& executable);

    // "CFBundleIdentifier" when it is a text.
    std::optional<std::string> identifier() const { return info.string(identifierKey); }
    // "ORVELUpdateChannel" when it is a text; any other value counts as absent.
    std::optional<std::string> updateChannel() const { return info.string(updateChannelKey); }

    std::filesystem::path executableFolder() const { return bundleURL / "Contents/MacOS"; }
    std::filesystem::path helpersFolder() const { return bundleURL / "Contents/Helpers"; }
};

}  // namespace orvel::quillbank
