#pragma once

#include <stdexcept>
#include <string>

namespace orvel::file_provider {

// Why a callback identifier the host named cannot be mapped to the worker's
// logical identifier. The extension object names it
// OrvelFileProviderExtension::CallbackIdentifierFailure. Its what() is the
// case with the identifier: `unsupported("x")`. Equality compares the case
// and the identifier.
class CallbackIdentifierFailure : public std::runtime_error {
public:
    enum class Case {
        unresolvedPrivate,  // a private callback identifier with no usable alias
        unsupported,        // neither a system container, a stable nor a private callback identifier
    };

    static CallbackIdentifierFailure unresolvedPrivate(std::string identifier) {
        return {Case::unresolvedPrivate, std::move(identifier)};
    }
    static CallbackIdentifierFailure unsupported(std::string identifier) {
        return {Case::unsupported, std::move(identifier)};
    }

    Case errorCase() const noexcept { return case_; }
    const std::string& identifier() const noexcept { return identifier_; }
    static const char* caseName(Case c) noexcept;

    friend bool operator==(const CallbackIdentifierFailure& a, const CallbackIdentifierFailure& b) {
        return a.case_ == b.case_ && a.identifier_ == b.identifier_;
    }

private:
    CallbackIdentifierFailure(Case c, std::string identifier);

    Case case_;
    std::string identifier_;
};

}  // namespace orvel::file_provider
