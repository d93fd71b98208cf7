/*
 * Names the removal modes and reduces identifiers to a comparison key, so composed and decomposed
 * spellings of one text give the same key.
 */
#include "Platform/FileProvider/FileProviderDomain.hpp"

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::file_provider {

std::string_view removalModeText(DomainRemovalMode mode) noexcept {
    switch (mode) {
        case DomainRemovalMode::removeAll: return "removeAll";
        case DomainRemovalMode::preserveDirtyUserData: return "preserveDirtyUserData";
    }
    // Reached only by a value outside the enumerators.
    return "removeAll";
}

std::string domainIdentifierKey(std::string_view identifier) {
    try {
        return unicode::toNFC(identifier);
    } catch (const unicode::UnicodeError&) {
        return std::string(identifier);
    }
}

}  // namespace orvel::platform::file_provider
