/*
 * Composes the what() text from domain, code and optional user text, so fileProvider(-1005,
 * "Gone") reads "NSFileProviderErrorDomain -1005: Gone".
 */
#include "Platform/FileProvider/ExtensionError.hpp"

#include <utility>

namespace orvel::platform::file_provider {

namespace {

std::string describeExtensionError(const std::string& domain, int code, const std::optional<std::string>& description) {
    std::string text = domain + " " + std::to_string(code);
    if (description) text += ": " + *description;
    return text;
}

}  // namespace

// The base class is initialized before the members, so the text is composed while the parameters
// still hold their values; the moves come after.
ExtensionError::ExtensionError(std::string domain, int code, std::optional<std::string> localizedDescription)
    : std::runtime_error(describeExtensionError(domain, code, localizedDescription)),
      domain_(std::move(domain)),
      code_(code),
      description_(std::move(localizedDescription)) {}

ExtensionError ExtensionError::fileProvider(int code, std::optional<std::string> localizedDescription) {
    return ExtensionError(std::string(fileProviderDomain), code, std::move(localizedDescription));
}

}  // namespace orvel::platform::file_provider
