#pragma once

#include <cstdint>
#include <string>

namespace orvel::trusted_ipc {

// One pass of the provisional-mount reaper.
struct TrustedXPCProvisionalReapRequest {
    std::int64_t nowMilliseconds = 0;
    std::int64_t limit = 0;

    // limit 1...32 and a clock of 0 or more, else `invalidArgument`.
    void validate() const;
    friend bool operator==(const TrustedXPCProvisionalReapRequest&, const TrustedXPCProvisionalReapRequest&) = default;
};

// The result of one reaper pass.
struct TrustedXPCProvisionalReapReceipt {
    std::int64_t reapedCount = 0;
    bool remainingExpired = false;
    std::string receiptHash;

    // A count within 0...limit (else `integrityFailure`), then a hash.
    void validate(std::int64_t limit) const;
    friend bool operator==(const TrustedXPCProvisionalReapReceipt&, const TrustedXPCProvisionalReapReceipt&) = default;
};

}  // namespace orvel::trusted_ipc
