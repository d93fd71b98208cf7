#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::trusted_ipc {

// The control protocol's error: its case, and for `invalidRequest` the field
// that failed. `wireCode` is the kebab-case code carried in failure replies.
class TrustedXPCError : public std::runtime_error {
public:
    enum class Case {
        invalidRequest,
        alreadyNegotiated,
        invalidPeer,
        predecessorDetachPending,
        roleDenied,
        replay,
        sessionDenied,
        unavailable,
    };

    explicit TrustedXPCError(Case c);
    static TrustedXPCError invalidRequest(std::string field);

    Case errorCase() const noexcept { return case_; }
    const std::string& field() const noexcept { return field_; }
    std::string_view wireCode() const noexcept { return wireCode(case_); }
    static std::string_view wireCode(Case c) noexcept;
    // "invalid <field>" for invalidRequest, the wire code for every other case.
    std::string failureMessage() const;

    friend bool operator==(const TrustedXPCError& a, const TrustedXPCError& b) {
        return a.case_ == b.case_ && a.field_ == b.field_;
    }

private:
    TrustedXPCError(Case c, std::string field);
    Case case_;
    std::string field_;
};

}  // namespace orvel::trusted_ipc
