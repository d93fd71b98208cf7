/*
 * Gives each refusal case its name, used both as the exception's message and as the result of
 * text().
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeError.hpp"

#include <array>
#include <string>

namespace orvel::trusted_ipc {

namespace {
// Looked up by the enumerator's numeric value, so the order must match Case; swapping two entries
// would misname both errors.
constexpr std::array<std::string_view, 9> texts{"notBlockResource", "invalidGeometry",  "shortRead",
                                                "badMagic",         "unsupportedVersion", "invalidUUID",
                                                "invalidNamespace", "invalidView",      "checksumMismatch"};
}  // namespace

TrustedCartridgeError::TrustedCartridgeError(Case c) : std::runtime_error(std::string(text(c))), case_(c) {}

std::string_view TrustedCartridgeError::text(Case c) noexcept { return texts[static_cast<std::size_t>(c)]; }

}  // namespace orvel::trusted_ipc
