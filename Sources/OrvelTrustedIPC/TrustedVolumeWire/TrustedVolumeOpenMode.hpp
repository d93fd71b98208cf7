#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// How a file is opened; travels as its text.
enum class TrustedVolumeOpenMode { read, write, readWrite };

std::string_view text(TrustedVolumeOpenMode mode) noexcept;
// Exactly "read", "write" or "readWrite"; nothing for any other text.
std::optional<TrustedVolumeOpenMode> parseTrustedVolumeOpenMode(std::string_view text) noexcept;

nlohmann::json encodeKeyed(TrustedVolumeOpenMode mode);
// Throws platform::json::JsonError for a value that is no text or names no mode.
TrustedVolumeOpenMode decodeTrustedVolumeOpenMode(const platform::json::JsonView& view);

}  // namespace orvel::trusted_ipc
