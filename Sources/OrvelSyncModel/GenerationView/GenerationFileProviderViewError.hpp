#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace orvel::sync_model {

// The generation view's own failures. Compares and hashes by case; the text
// is the case's name.
class GenerationFileProviderViewError : public std::runtime_error {
public:
    enum class Case {
        disabled,                   // the view is switched off
        noBoundView,                // no active view
        invalidIdentity,            // a bad identity, or a pin of another view
        invalidItem,                // a bad item, or a folder repeating an identifier
        staleAnchor,                // an anchor of another folder or view
        staleCallback,              // a write bound to another view
        expiredPageToken,           // a page token naming no open page of its session
        malformedToken,             // a token or anchor that does not decode
        rebindConflict,             // a rebind not following the active view
        itemChanged,                // the item changed since it was bound
        notAFile,                   // content of a directory or of an item without digest
        contentVerificationFailed,  // content not matching the item's digest
    };

    explicit GenerationFileProviderViewError(Case c);
    Case errorCase() const noexcept { return case_; }
    static std::string_view text(Case c) noexcept;

    friend bool operator==(const GenerationFileProviderViewError& a, const GenerationFileProviderViewError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace orvel::sync_model

template <>
struct std::hash<orvel::sync_model::GenerationFileProviderViewError> {
    std::size_t operator()(const orvel::sync_model::GenerationFileProviderViewError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.errorCase()));
    }
};
