#pragma once

#include <string>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRebindRecord.hpp"

namespace orvel::trusted_core {

// The most recent rebind of a mount: its request digest and its record,
// both fixed when the rebind is applied (the digest is the record's own).
struct TrustedProtectedRebindReplay {
    std::string requestDigest;
    TrustedProtectedRebindRecord record;

    friend bool operator==(const TrustedProtectedRebindReplay&, const TrustedProtectedRebindReplay&) = default;
};

}  // namespace orvel::trusted_core
