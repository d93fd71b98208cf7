#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::platform::file_provider {

// The one error of the drive host's domain calls. Its text (what()) is the
// error's description: the case's own words, then ": " and the detail when
// there is one.
class FileProviderError : public std::runtime_error {
public:
    enum class Code {
        // No drive host runs on this system: every call fails with this.
        hostUnavailable,
        // The domain named in the call is not registered.
        noSuchDomain,
        // The host gave up on a listing without answering it.
        listingAbandoned,
        // The host reported a failure of its own (the detail says which).
        operationFailed,
    };

    FileProviderError(Code code, std::string detail);

    static FileProviderError hostUnavailable(std::string detail = {});
    static FileProviderError noSuchDomain(std::string identifier);
    static FileProviderError listingAbandoned();
    static FileProviderError operationFailed(std::string detail);

    Code code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }
    static std::string_view codeText(Code code) noexcept;

    friend bool operator==(const FileProviderError& a, const FileProviderError& b) {
        return a.code_ == b.code_ && a.detail_ == b.detail_;
    }

private:
    Code code_;
    std::string detail_;
};

}  // namespace orvel::platform::file_provider
