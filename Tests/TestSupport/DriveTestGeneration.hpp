#pragma once

#include <filesystem>
#include <string>

#include "Platform/FileProvider/FileProviderDomain.hpp"

namespace orvel::file_provider::testing {

// The drive generation a test drive runs in: the epoch its domain carries in
// its user information and the control state the application leaves in the
// control container for a running extension of that generation (active, its
// runtime identity the epoch). An extension built for the domain accepts its
// leases only with both in place.
struct DriveTestGeneration {
    static constexpr const char* epoch = "5c1f0b7e-2a4d-4c6b-9e8f-0a1b2c3d4e5f";

    // Writes the control state (0600, durably) into the existing folder.
    static void writeControlState(const std::filesystem::path& controlContainer);
    // The domain's user information: {"quillbankGenerationEpoch": epoch}.
    static platform::file_provider::FileProviderDomain::UserInfo userInfo();
    // A domain of this generation.
    static platform::file_provider::FileProviderDomain domain(std::string identifier, std::string displayName);
};

}  // namespace orvel::file_provider::testing
