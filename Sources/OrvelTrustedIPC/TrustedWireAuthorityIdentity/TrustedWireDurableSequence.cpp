/*
 * Guards the order of journal positions with two checks that differ only in whether repeating the
 * earlier position is allowed.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireDurableSequence.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedWireDurableSequence TrustedWireDurableSequence::validatingStrictSuccessor(std::uint64_t raw,
                                                                                 TrustedWireDurableSequence after) {
    // After 5, 5 is refused while 6 and 9 both pass: gaps are allowed. Nothing can follow the
    // largest 64-bit value.
    if (raw <= after.rawValue) throw TrustedWireIdentityError::staleReceipt("durableSequence");
    return TrustedWireDurableSequence{raw};
}

TrustedWireDurableSequence TrustedWireDurableSequence::validatingMonotonic(std::uint64_t raw,
                                                                           TrustedWireDurableSequence notBefore) {
    // Not before 5, 5 itself passes and 4 is refused, so the same position can be presented again.
    if (raw < notBefore.rawValue) throw TrustedWireIdentityError::staleReceipt("durableThroughSequence");
    return TrustedWireDurableSequence{raw};
}

}  // namespace orvel::trusted_ipc
