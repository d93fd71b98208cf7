#pragma once

#include <stdexcept>
#include <string_view>

namespace orvel::sync_model {

// The error of every callback alias store operation
// (FileProviderCallbackAliasStore::AliasError). Its text is the case name.
class FileProviderCallbackAliasError : public std::runtime_error {
public:
    enum class Case {
        appGroupUnavailable,  // no container, or the store's lock cannot be opened or taken
        conflictingBinding,   // an alias or receipt contradicts the requested binding or target
        malformedStore,       // an unreadable or invalid store, or an argument that breaks the rules
    };

    explicit FileProviderCallbackAliasError(Case c);
    static FileProviderCallbackAliasError appGroupUnavailable() { return FileProviderCallbackAliasError(Case::appGroupUnavailable); }
    static FileProviderCallbackAliasError conflictingBinding() { return FileProviderCallbackAliasError(Case::conflictingBinding); }
    static FileProviderCallbackAliasError malformedStore() { return FileProviderCallbackAliasError(Case::malformedStore); }

    Case errorCase() const noexcept { return case_; }
    static std::string_view text(Case c) noexcept;

    friend bool operator==(const FileProviderCallbackAliasError& a, const FileProviderCallbackAliasError& b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace orvel::sync_model
