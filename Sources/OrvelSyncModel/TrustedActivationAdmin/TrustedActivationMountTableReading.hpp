#pragma once

#include <string>

namespace orvel::sync_model {

// One whole read of the mount table's text. A table above
// TrustedActivationMountTableDecoding::maximumBytes fails with commandFailed
// "mount table inventory reached its bounded capacity"; a table that cannot
// be opened or read fails with commandFailed "mount table inventory is
// unavailable or oversized".
class TrustedActivationMountTableReading {
public:
    virtual ~TrustedActivationMountTableReading() = default;
    virtual std::string readMountTable() = 0;
};

}  // namespace orvel::sync_model
