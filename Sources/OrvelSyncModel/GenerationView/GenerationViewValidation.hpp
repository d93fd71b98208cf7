#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/GenerationView/GenerationViewIdentity.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewItem.hpp"

namespace orvel::sync_model {

// Exactly 64 bytes, each an ASCII hexadecimal digit of either case.
bool isGenerationHex64(std::string_view text);

// Every byte is ASCII (such text is its own NFC form).
bool isAsciiText(std::string_view text);

// Throws GenerationFileProviderViewError(invalidIdentity) unless: checkout and
// overlay identifiers are not empty; the overlay's base generation equals the
// generation; epoch and operation count are not negative; view hash,
// generation, base generation and overlay digest are 64-hex.
void validateIdentity(const GenerationViewIdentity& identity);

// Throws GenerationFileProviderViewError(invalidItem) unless: identifiers are
// not empty and hold no NUL; the file name is not empty, already NFC, not "."
// or "..", and holds no "/", "\" or NUL; the identifiers equal the expected
// ones where given; size is not negative and the item version not empty; a
// directory has size 0 and no digest; a file has a 64-hex digest.
void validateItem(const GenerationViewItem& item, const std::optional<std::string>& logicalID,
                  const std::optional<std::string>& parentLogicalID);

}  // namespace orvel::sync_model
