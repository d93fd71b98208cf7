#pragma once

#include <string_view>

#include "Platform/FileProvider/ExtensionError.hpp"

namespace orvel::platform::file_provider {

// How an action extension ends the one request it was started for: it
// completes it, or cancels it with an error. The host acts on the first call
// and ignores any later one.
class ActionExtensionContext {
public:
    // The error domain and codes of a cancelled action request.
    static constexpr std::string_view errorDomain = "FPUIErrorDomain";
    struct ErrorCode {
        ErrorCode() = delete;
        static constexpr int userCancelled = 0;
        static constexpr int failed = 1;
    };

    virtual ~ActionExtensionContext() = default;

    // The action is done (whatever it did).
    virtual void completeRequest() = 0;
    // The action did not happen, for the reason given.
    virtual void cancelRequest(const ExtensionError& error) = 0;
};

}  // namespace orvel::platform::file_provider
