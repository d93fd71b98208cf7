#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// What a volume node is; travels as its text.
enum class TrustedVolumeNodeKind { file, directory };

std::string_view text(TrustedVolumeNodeKind kind) noexcept;
// Exactly "file" or "directory"; nothing for any other text (letter case included).
std::optional<TrustedVolumeNodeKind> parseTrustedVolumeNodeKind(std::string_view text) noexcept;

nlohmann::json encodeKeyed(TrustedVolumeNodeKind kind);
// Throws platform::json::JsonError for a value that is no text or names no kind.
TrustedVolumeNodeKind decodeTrustedVolumeNodeKind(const platform::json::JsonView& view);

// The permission bits of a projected node: 0700 for a directory, 0600 for a file.
std::uint32_t trustedVolumeProjectedMode(TrustedVolumeNodeKind kind) noexcept;

}  // namespace orvel::trusted_ipc
