#include "OrvelSyncModel/Brand.hpp"

#include <exception>

#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model {

std::string Brand::productName() {
    try {
        const auto info = platform::bundle::MainBundle::info();
        if (auto name = info->string(displayNameKey); name && !name->empty()) return *name;
    } catch (const std::exception&) {
        // Unreadable bundle information: the product keeps its own name.
    }
    return std::string(fallbackProductName);
}

}  // namespace orvel::sync_model
