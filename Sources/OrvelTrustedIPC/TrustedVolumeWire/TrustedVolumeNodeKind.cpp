/*
 * Holds the texts and permission bits of the two node kinds. The JSON coding is built on text and
 * its inverse parser, and turns an unknown text into a wrongType error.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNodeKind.hpp"

#include <string>

namespace orvel::trusted_ipc {

std::string_view text(TrustedVolumeNodeKind kind) noexcept {
    // Anything but directory comes out as "file", so a new kind would need its own branch here, in
    // the parser and in the projected mode.
    return kind == TrustedVolumeNodeKind::directory ? "directory" : "file";
}

std::optional<TrustedVolumeNodeKind> parseTrustedVolumeNodeKind(std::string_view value) noexcept {
    if (value == "file") return TrustedVolumeNodeKind::file;
    if (value == "directory") return TrustedVolumeNodeKind::directory;
    return std::nullopt;
}

nlohmann::json encodeKeyed(TrustedVolumeNodeKind kind) { return std::string(text(kind)); }

TrustedVolumeNodeKind decodeTrustedVolumeNodeKind(const platform::json::JsonView& view) {
    const auto kind = parseTrustedVolumeNodeKind(view.asString());
    if (!kind) view.fail(platform::json::JsonError::Case::wrongType, "expected \"file\" or \"directory\"");
    return *kind;
}

std::uint32_t trustedVolumeProjectedMode(TrustedVolumeNodeKind kind) noexcept {
    // Octal bits for the owner alone; a directory also gets the execute bit, which permits
    // entering it.
    return kind == TrustedVolumeNodeKind::directory ? 0700u : 0600u;
}

}  // namespace orvel::trusted_ipc
