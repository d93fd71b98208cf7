#pragma once

#include <string>

namespace orvel::sync_model {

// One installed file-system module as discovery reports it: its bundle
// identifier, the standardized path of its bundle and whether the system has
// it enabled.
struct TrustedActivationFSKitExtensionRecord {
    std::string bundleIdentifier;
    std::string path;
    bool isEnabled = false;

    friend bool operator==(const TrustedActivationFSKitExtensionRecord&,
                           const TrustedActivationFSKitExtensionRecord&) = default;
};

}  // namespace orvel::sync_model
