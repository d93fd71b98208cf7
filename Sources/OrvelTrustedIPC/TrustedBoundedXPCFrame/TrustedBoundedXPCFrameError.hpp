/*
 * Carries one error case as an exception, so that a catcher can branch on the case or send its
 * wire text, and two errors compare equal when their cases do.
 */
#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

namespace orvel::trusted_ipc {

// The frame and payload grammar errors; the wire text is what a refusal
// reply names.
class TrustedBoundedXPCFrameError : public std::runtime_error {
public:
    // The values run from 0 without gaps and index the text table, so a new case needs its text at
    // the same position there.
    enum class Case {
        contextMismatch,
        declaredLengthMismatch,
        digestMismatch,
        malformedDictionary,
        nonCanonicalPayload,
        operationDenied,
        overLimit,
        replayDenied,
        sequenceExhausted,
        typeMismatch,
        unknownKey,
    };

    explicit TrustedBoundedXPCFrameError(Case c);

    Case errorCase() const noexcept { return case_; }
    std::string_view wireText() const noexcept { return wireText(case_); }
    static std::string_view wireText(Case c) noexcept;
    static std::optional<Case> fromWireText(std::string_view text) noexcept;

    friend bool operator==(const TrustedBoundedXPCFrameError& a, const TrustedBoundedXPCFrameError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace orvel::trusted_ipc
