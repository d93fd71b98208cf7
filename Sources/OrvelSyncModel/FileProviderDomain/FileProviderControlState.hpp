#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// The identity control state: the current epoch of the drive domain, whether
// that incarnation's runtime is activated, and with which runtime identity.
// One small JSON file directly in the control container, moved only by the
// application and read by the extension.
struct FileProviderControlState {
    static constexpr std::string_view fileName = ".quillbank-file-provider-identity-generation";
    // The file holds well under 300 bytes; anything larger is not a control
    // state and reads as none.
    static constexpr std::size_t readLimit = 4096;

    std::string epoch;
    std::optional<std::string> runtimeIdentity;
    bool active = false;

    friend bool operator==(const FileProviderControlState&, const FileProviderControlState&) = default;

    // The JSON object of the state ("runtimeIdentity" left out when none).
    std::string encoded() const;
    // The state in `bytes`, or none for anything that is not a control state
    // of the current generation with a UUID epoch. Never throws.
    static std::optional<FileProviderControlState> decode(std::string_view bytes);
    // The state in the control container, or none (no container, no file, an
    // unreadable, oversized or undecodable file). Never throws.
    static std::optional<FileProviderControlState> read(const std::optional<std::filesystem::path>& containerURL);
};

}  // namespace orvel::sync_model
