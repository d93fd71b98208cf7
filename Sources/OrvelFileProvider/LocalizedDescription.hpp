#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace orvel::file_provider {

// The text the host shows for an error it is handed without a mapped text:
// - an OrvelFileProviderError or a ContentsFileError: its user text;
// - a host error (platform::file_provider::ExtensionError) with a
//   description: that description;
// - a system error that carries its own description (std::system_error,
//   std::filesystem::filesystem_error, platform::files::PosixError): its what();
// - every other error, which has no description of its own, the host's
//   generic text: genericDescription(domain, code), where the domain is the
//   error type's qualified name and the code the position of its case in the
//   type's case list (0 for the first case), or 1 for a type without cases.
//   An ExtensionError without a description names its own domain and code.
std::string localizedDescription(const std::exception& error);
// The same for any thrown value; a value that is not a std::exception counts
// as an UnknownThrownValue.
std::string localizedDescription(const std::exception_ptr& error);

// Stands for a thrown value that is not a std::exception wherever an error is
// mapped or described: no description of its own, what() "unknown error".
struct UnknownThrownValue final : std::exception {
    const char* what() const noexcept override { return "unknown error"; }
};

// "The operation couldn’t be completed. (" + domain + " error " + code + ".)"
std::string genericDescription(std::string_view domain, int code);

// The error as text for a log line: its what() (an UnknownThrownValue's for
// a thrown value that is not a std::exception).
std::string describeError(const std::exception& error);
std::string describeError(const std::exception_ptr& error);

}  // namespace orvel::file_provider
