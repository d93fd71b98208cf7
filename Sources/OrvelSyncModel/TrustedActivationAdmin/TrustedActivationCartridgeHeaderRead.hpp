#pragma once

#include <cstddef>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// Exactly `count` bytes read from offset 0 of an open file with positioned
// reads; an interrupted read is repeated. A read error or end of file first
// throws commandFailed "root cartridge header cannot be read".
platform::crypto::Bytes readCartridgeHeader(int descriptor, std::size_t count);

}  // namespace orvel::sync_model
