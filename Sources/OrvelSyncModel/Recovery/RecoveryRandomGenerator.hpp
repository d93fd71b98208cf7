#pragma once

#include <cstdint>

namespace orvel::sync_model {

// A source of uniformly distributed random values for the recovery phrase
// and the confirmation challenge. Production code wraps the system's secure
// random source (RandomSourceRecoveryGenerator); tests script the draws.
class RecoveryRandomGenerator {
public:
    virtual ~RecoveryRandomGenerator() = default;

    // A value drawn uniformly from 0 ... 65535.
    virtual std::uint16_t nextUInt16() = 0;
    // A value drawn uniformly from the closed range `lowest` ... `highest`;
    // `lowest` is at most `highest`.
    virtual std::int64_t nextInRange(std::int64_t lowest, std::int64_t highest) = 0;
};

}  // namespace orvel::sync_model
