#pragma once

#include <cstdint>
#include <vector>

namespace orvel::sync_model {

// How one external program ended, with what it wrote to its two streams (each
// at most the executor's output limit).
struct TrustedActivationCommandResult {
    struct Termination {
        enum class Case { exited, signalled, timedOut, outputLimitExceeded };
        Case terminationCase = Case::exited;
        // The exit status for `exited`, the signal number for `signalled`, else 0.
        std::int32_t value = 0;

        static Termination exited(std::int32_t status) { return {Case::exited, status}; }
        static Termination signalled(std::int32_t signal) { return {Case::signalled, signal}; }
        static Termination timedOut() { return {Case::timedOut, 0}; }
        static Termination outputLimitExceeded() { return {Case::outputLimitExceeded, 0}; }

        friend bool operator==(const Termination&, const Termination&) = default;
    };

    Termination termination;
    std::vector<std::uint8_t> standardOutput;
    std::vector<std::uint8_t> standardError;

    friend bool operator==(const TrustedActivationCommandResult&, const TrustedActivationCommandResult&) = default;
};

}  // namespace orvel::sync_model
