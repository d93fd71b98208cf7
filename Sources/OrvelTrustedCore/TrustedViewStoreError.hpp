#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedViewStoreFailpoint.hpp"

namespace orvel::trusted_core {

// The view store's one error. Five cases carry a short reason text
// (`corruptObject` carries the digest of the object instead), one a list of
// rendered errors, one a failpoint, the rest nothing.
class TrustedViewStoreError : public std::runtime_error {
public:
    enum class Case {
        invalidInput,
        limitExceeded,
        corruptStore,
        corruptObject,
        conflict,
        rebaseConflict,
        injectedFault,
        unsupportedStore,
        generationNotFound,
        viewNotFound,
        routeNotFound,
        nodeNotFound,
        notDirectory,
        notFile,
        requestReplayMismatch,
        transactionNotFound,
        transactionAborted,
        leaseNotFound,
        leaseInactive,
        leaseReplayExpired,
    };

    static TrustedViewStoreError invalidInput(std::string reason) { return {Case::invalidInput, std::move(reason)}; }
    static TrustedViewStoreError limitExceeded(std::string reason) { return {Case::limitExceeded, std::move(reason)}; }
    static TrustedViewStoreError corruptStore(std::string reason) { return {Case::corruptStore, std::move(reason)}; }
    static TrustedViewStoreError corruptObject(std::string digest) { return {Case::corruptObject, std::move(digest)}; }
    static TrustedViewStoreError conflict(std::string reason) { return {Case::conflict, std::move(reason)}; }
    static TrustedViewStoreError rebaseConflict(std::vector<std::string> errors);
    static TrustedViewStoreError injectedFault(TrustedViewStoreFailpoint failpoint);
    static TrustedViewStoreError of(Case c);  // a case without payload

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    const std::vector<std::string>& renderedErrors() const noexcept { return list_; }
    TrustedViewStoreFailpoint failpoint() const noexcept { return failpoint_; }

    // A reason or object text in double quotes, `corruptStore("short read")`;
    // a failpoint by its raw value, `injectedFault(afterObjectDurable)`; a
    // case without payload by its name alone, `unsupportedStore`.
    std::string rendered() const;
    static const char* caseName(Case c) noexcept;

    friend bool operator==(const TrustedViewStoreError& a, const TrustedViewStoreError& b) noexcept {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.list_ == b.list_ &&
               (a.case_ != Case::injectedFault || a.failpoint_ == b.failpoint_);
    }

private:
    TrustedViewStoreError(Case c, std::string text);
    Case case_;
    std::string text_;
    std::vector<std::string> list_;
    TrustedViewStoreFailpoint failpoint_ = TrustedViewStoreFailpoint::beforeImmutableWrite;
};

}  // namespace orvel::trusted_core
