#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationImporterFaultPoint.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityVerifiedTargetEnrollment.hpp"

namespace orvel::trusted_core {
class TrustedProtectedViewStore;
}

namespace orvel::trusted_core_service {

// Called at each named point of the importer's steps; a throw ends the step
// there, leaving the durable state reached so far. May run on any thread.
using TrustedCompatibilityMigrationImporterFaultInjector =
    std::function<void(TrustedCompatibilityMigrationImporterFaultPoint)>;

// The state of the component that imports a frozen source into a target. It
// holds the target's protected view store by shared reference (and invokes
// nothing on it here), the enrolment it imports into and its fault injector,
// all fixed at construction and dropped with it.
class TrustedCompatibilityMigrationImporter final {
public:
    TrustedCompatibilityMigrationImporter(std::shared_ptr<trusted_core::TrustedProtectedViewStore> projection,
                                          std::optional<TrustedCompatibilityVerifiedTargetEnrollment> verifiedTargetEnrollment)
        : projection_(std::move(projection)), verifiedTargetEnrollment_(std::move(verifiedTargetEnrollment)) {}
    TrustedCompatibilityMigrationImporter(std::shared_ptr<trusted_core::TrustedProtectedViewStore> projection,
                                          std::optional<TrustedCompatibilityVerifiedTargetEnrollment> verifiedTargetEnrollment,
                                          TrustedCompatibilityMigrationImporterFaultInjector faultInjector)
        : projection_(std::move(projection)),
          verifiedTargetEnrollment_(std::move(verifiedTargetEnrollment)),
          faultInjector_(std::move(faultInjector)) {}

    const std::shared_ptr<trusted_core::TrustedProtectedViewStore>& projection() const noexcept { return projection_; }
    const std::optional<TrustedCompatibilityVerifiedTargetEnrollment>& verifiedTargetEnrollment() const noexcept {
        return verifiedTargetEnrollment_;
    }
    const TrustedCompatibilityMigrationImporterFaultInjector& faultInjector() const noexcept { return faultInjector_; }

private:
    std::shared_ptr<trusted_core::TrustedProtectedViewStore> projection_;
    std::optional<TrustedCompatibilityVerifiedTargetEnrollment> verifiedTargetEnrollment_;
    TrustedCompatibilityMigrationImporterFaultInjector faultInjector_;
};

}  // namespace orvel::trusted_core_service
