#pragma once

#include <filesystem>

namespace orvel::trusted_core::internal {

// The terminal marker a transaction directory holds: "COMMITTED",
// "ABORTED" or neither; corruptStore("contradictory transaction markers")
// when it holds both.
enum class TerminalMarker { none, committed, aborted };
TerminalMarker terminalMarkerOf(const std::filesystem::path& directory);
TerminalMarker terminalMarkerOf(int directoryDescriptor);
TerminalMarker terminalMarkerFrom(bool committed, bool aborted);

}  // namespace orvel::trusted_core::internal
