#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"

#include <cstdio>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"

namespace orvel::trusted_core {

std::string TrustedProtectedFilesystem::journalRecordName(std::int64_t sequence, std::string_view receiptHash) {
    if (sequence < 1) {
        throw TrustedProtectedStoreError::corruptState();
    }
    TrustedProtectedValidation::hash(receiptHash);
    char digits[24];
    std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(sequence));
    std::string name(digits);
    name += '-';
    name += receiptHash;
    name += ".json";
    return name;
}

}  // namespace orvel::trusted_core
