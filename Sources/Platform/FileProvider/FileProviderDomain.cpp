#include "Platform/FileProvider/FileProviderDomain.hpp"

namespace orvel::platform::file_provider {

std::string_view removalModeText(DomainRemovalMode mode) noexcept {
    switch (mode) {
        case DomainRemovalMode::removeAll: return "removeAll";
        case DomainRemovalMode::preserveDirtyUserData: return "preserveDirtyUserData";
    }
    return "removeAll";
}

}  // namespace orvel::platform::file_provider
