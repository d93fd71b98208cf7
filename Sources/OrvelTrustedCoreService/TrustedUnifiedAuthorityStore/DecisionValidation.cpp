#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"

namespace orvel::trusted_core_service {

// The structural decision and enrolment checks come with the decision
// validation; until then they accept what the record types accept.
void TrustedUnifiedAuthorityStore::validateDecision(const TrustedUnifiedDecision&) {}

void TrustedUnifiedAuthorityStore::validateEnrollmentIfPresent(const std::optional<TrustedUnifiedEnrollment>&) {}

}  // namespace orvel::trusted_core_service
