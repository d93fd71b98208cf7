#pragma once

#include <optional>
#include <string>

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"

namespace orvel::sync_model {

// Texts of the generation view compare by Unicode canonical equivalence (the
// drive identifiers' rule): equal when their NFC forms are equal.
inline bool generationTextEqual(const std::string& a, const std::string& b) {
    return FileProviderIdentifierText::equal(a, b);
}

inline bool generationTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return FileProviderIdentifierText::equal(*a, *b);
}

}  // namespace orvel::sync_model
