/*
 * Supplies the form checks and the optional text read that the activation administration records
 * share.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminCoding.hpp"

namespace orvel::sync_model::activation_admin_coding {

const TrustedReceiptPattern& identifierPattern() {
    // Built on the first call and reused afterwards; initialising a local static is thread-safe.
    static const TrustedReceiptPattern pattern("^[A-Za-z0-9._:-]{1,128}$");
    return pattern;
}

bool isUUIDText(std::string_view value) {
    // With the length fixed at 36, the four hyphen positions leave exactly 32 places for
    // hexadecimal digits.
    if (value.size() != 36) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> optionalText(const JsonView& object, std::string_view key) {
    return object.optionalString(key);
}

}  // namespace orvel::sync_model::activation_admin_coding
