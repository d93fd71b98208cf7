#pragma once

#include <string>
#include <string_view>

namespace orvel::sync_model {

// The product's name as the user sees it, for the user texts that embed it.
struct Brand {
    Brand() = delete;

    static constexpr std::string_view displayNameKey = "CFBundleDisplayName";
    static constexpr std::string_view fallbackProductName = "Orvel";

    // The main bundle's "CFBundleDisplayName" when it is a non-empty text
    // (as written, not trimmed), otherwise "Orvel". Read afresh on every
    // call; never fails (unreadable bundle information gives "Orvel").
    static std::string productName();
};

}  // namespace orvel::sync_model
