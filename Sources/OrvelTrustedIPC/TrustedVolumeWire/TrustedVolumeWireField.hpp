#pragma once

#include <string_view>

namespace orvel::trusted_ipc {

// One row of a record's field table: the member's key in the keyed encoding
// and the member itself. A record lists its rows, in field order, from a
// static `wireFields()`; the one table drives both writing and reading, so a
// key can never differ between the two sides.
template <typename Record, typename Member>
struct TrustedVolumeWireField {
    std::string_view key;
    Member Record::*member;
};

template <typename Record, typename Member>
constexpr TrustedVolumeWireField<Record, Member> wireField(std::string_view key, Member Record::*member) {
    return {key, member};
}

}  // namespace orvel::trusted_ipc
