#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::platform::file_provider {

// The error an extension hands to the host: an error domain, a code and, when
// there is a text for the user, its localized description. The host reads
// nothing else. It is a value passed to completions and also what an
// extension throws where a call returns a result (the enumerator factory).
class ExtensionError : public std::runtime_error {
public:
    static constexpr std::string_view fileProviderDomain = "NSFileProviderErrorDomain";

    // The codes of the file-provider domain that the host acts on.
    struct Code {
        Code() = delete;
        static constexpr int syncAnchorExpired = -1002;
        static constexpr int serverUnreachable = -1004;
        static constexpr int noSuchItem = -1005;
        static constexpr int cannotSynchronize = -2005;
    };

    ExtensionError(std::string domain, int code, std::optional<std::string> localizedDescription);

    // An error of the file-provider domain.
    static ExtensionError fileProvider(int code, std::optional<std::string> localizedDescription = std::nullopt);

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    // The user text, absent when the error carries none.
    const std::optional<std::string>& localizedDescription() const noexcept { return description_; }

    friend bool operator==(const ExtensionError& a, const ExtensionError& b) {
        return a.domain_ == b.domain_ && a.code_ == b.code_ && a.description_ == b.description_;
    }

private:
    std::string domain_;
    int code_;
    std::optional<std::string> description_;
};

}  // namespace orvel::platform::file_provider
