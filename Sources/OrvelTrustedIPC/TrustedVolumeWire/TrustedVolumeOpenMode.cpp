/*
 * Maps open modes to their wire text and back. Encoding goes through text() and decoding through
 * parseTrustedVolumeOpenMode(), so both must keep the same spellings for a mode to survive the
 * round trip.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenMode.hpp"

#include <string>

namespace orvel::trusted_ipc {

std::string_view text(TrustedVolumeOpenMode mode) noexcept {
    switch (mode) {
        case TrustedVolumeOpenMode::read: return "read";
        case TrustedVolumeOpenMode::write: return "write";
        case TrustedVolumeOpenMode::readWrite: return "readWrite";
    }
    // Reached only when mode holds a value outside the three enumerators, such as one cast from an
    // integer.
    return "read";
}

std::optional<TrustedVolumeOpenMode> parseTrustedVolumeOpenMode(std::string_view value) noexcept {
    if (value == "read") return TrustedVolumeOpenMode::read;
    if (value == "write") return TrustedVolumeOpenMode::write;
    if (value == "readWrite") return TrustedVolumeOpenMode::readWrite;
    return std::nullopt;
}

nlohmann::json encodeKeyed(TrustedVolumeOpenMode mode) { return std::string(text(mode)); }

TrustedVolumeOpenMode decodeTrustedVolumeOpenMode(const platform::json::JsonView& view) {
    const auto mode = parseTrustedVolumeOpenMode(view.asString());
    // fail throws, so the dereference below runs only with a mode present.
    if (!mode) view.fail(platform::json::JsonError::Case::wrongType, "expected \"read\", \"write\" or \"readWrite\"");
    return *mode;
}

}  // namespace orvel::trusted_ipc
