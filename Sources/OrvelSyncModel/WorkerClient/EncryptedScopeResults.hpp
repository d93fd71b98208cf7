#pragma once

#include <cstdint>
#include <string>

namespace orvel::sync_model {

// Replies of the encrypted-scope methods. Several fields are secrets (the
// recovery phrase and kit, the enrolment tokens): these records are passed
// on, never logged, and have no text form.

// "provision.scope"
struct ProvisionResult {
    std::string status;
    std::string scopeId;
    bool operator==(const ProvisionResult&) const = default;
};

// "recovery.prepare"
struct RecoveryPrepareResult {
    std::string phrase;  // secret
    std::string kit;     // secret
    std::string scopeId;
    bool operator==(const RecoveryPrepareResult&) const = default;
};

// "recover.scope"
struct RecoveryEnrollResult {
    std::string status;
    std::string scopeId;
    std::string providerId;
    bool operator==(const RecoveryEnrollResult&) const = default;
};

// "enroll.request"
struct EnrollRequestResult {
    std::string requestToken;  // secret
    std::string keyId;
    std::string pendingPath;
    bool operator==(const EnrollRequestResult&) const = default;
};

// "enroll.device"
struct EnrollDeviceResult {
    std::string grantToken;  // secret
    std::string scopeId;
    std::int64_t vaultEpoch = 0;
    std::int64_t recipientCount = 0;
    bool operator==(const EnrollDeviceResult&) const = default;
};

// "enroll.finish"
struct EnrollFinishResult {
    std::string scopeId;
    std::int64_t vaultEpoch = 0;
    std::string providerId;  // empty when the worker gives none
    bool operator==(const EnrollFinishResult&) const = default;
};

}  // namespace orvel::sync_model
