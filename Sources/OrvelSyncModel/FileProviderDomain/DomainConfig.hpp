#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileProvider/FileProviderDomain.hpp"

namespace orvel::sync_model {

// The drive's File Provider domain as the application configures it.
struct DomainConfig {
    std::string identifier;
    std::string displayName;
    std::string appGroupContainer;
    // Carried and compared, but no host call reads it.
    bool hidden = false;

    static constexpr std::string_view driveIdentifier = "com.vorne.orvel.drive";

    // The drive's configuration: identifier "com.vorne.orvel.drive", the
    // product name (Brand::productName) as display name, the app group
    // `teamID` + ".com.vorne.orvel" (nothing is validated: an empty team
    // gives ".com.vorne.orvel"), not hidden.
    static DomainConfig quillbankWithTeamID(std::string_view teamID);
    // The same with the app-group identifier taken as given.
    static DomainConfig quillbankWithAppGroupContainer(std::string_view appGroupContainer);

    // The host domain for this configuration, not registered. The epoch
    // goes into the user information (key "quillbankGenerationEpoch", its
    // only entry) only when one is given and the host keeps domain user
    // information; otherwise the domain has none. `appGroupContainer` and
    // `hidden` are not applied.
    platform::file_provider::FileProviderDomain makeDomain(const std::optional<std::string>& generationEpoch,
                                                           bool hostKeepsUserInfo) const;

    friend bool operator==(const DomainConfig&, const DomainConfig&) = default;
};

}  // namespace orvel::sync_model
