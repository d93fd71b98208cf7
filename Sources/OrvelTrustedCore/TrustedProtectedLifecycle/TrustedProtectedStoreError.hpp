#pragma once

#include <stdexcept>
#include <string>

namespace orvel::trusted_core {

// The one error of the first-generation lifecycle model and store. Only
// `injectedFailure` carries a payload, the text an injected durability hook
// chose; no case carries a message of its own (`what()` is the case name).
class TrustedProtectedStoreError : public std::runtime_error {
public:
    enum class Case {
        injectedFailure,
        corruptState,
        invalidLayout,
        locked,
        unsupportedSchema,
    };

    static TrustedProtectedStoreError injectedFailure(std::string text) {
        return {Case::injectedFailure, std::move(text)};
    }
    static TrustedProtectedStoreError corruptState() { return {Case::corruptState, {}}; }
    static TrustedProtectedStoreError invalidLayout() { return {Case::invalidLayout, {}}; }
    static TrustedProtectedStoreError locked() { return {Case::locked, {}}; }
    static TrustedProtectedStoreError unsupportedSchema() { return {Case::unsupportedSchema, {}}; }

    Case errorCase() const noexcept { return case_; }
    // The hook's text of an `injectedFailure`; empty for every other case.
    const std::string& text() const noexcept { return text_; }

    static const char* caseName(Case c) noexcept;

    friend bool operator==(const TrustedProtectedStoreError& a, const TrustedProtectedStoreError& b) noexcept {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    TrustedProtectedStoreError(Case c, std::string text);
    Case case_;
    std::string text_;
};

}  // namespace orvel::trusted_core
