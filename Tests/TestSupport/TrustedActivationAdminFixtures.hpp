#pragma once

#include <cstdint>
#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCompatibilityTransition.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDeviceProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountReceipt.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationRollbackAuthorization.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedProtectedActivationAdmission.hpp"

// Well-formed activation administration records that bind to one another,
// for the suites of the administrator's records, journal, store and adapter.
namespace orvel::test_support::activation_admin {

// 64 copies of one lowercase hexadecimal digit.
std::string digestOf(char hexDigit);

// A plan that passes every rule: distinct digests per field, a 16 MiB
// cartridge, an uppercase-free activation UUID.
sync_model::TrustedActivationAdminPlan samplePlan();
// "activate-" and the first 48 characters of the plan's digest.
std::string admissionOperationID(const sync_model::TrustedActivationAdminPlan& plan);
// The exact, data-preserving transition for `plan`, its digest filled in.
sync_model::TrustedActivationCompatibilityTransition sampleTransition(const sync_model::TrustedActivationAdminPlan& plan);
// An admission bound to `plan`, answering `transitionReceiptDigest`.
sync_model::TrustedProtectedActivationAdmission sampleAdmission(const sync_model::TrustedActivationAdminPlan& plan,
                                                                const std::string& transitionReceiptDigest);
// The plan's cartridge attached as "/dev/loop7".
sync_model::TrustedActivationDeviceProbe sampleDevice(const sync_model::TrustedActivationAdminPlan& plan);
sync_model::TrustedActivationMountReceipt sampleMountReceipt(
    const sync_model::TrustedActivationAdminPlan& plan, const sync_model::TrustedProtectedActivationAdmission& admission,
    const sync_model::TrustedActivationDeviceProbe& device);
// A current authorization for `action` issued at `nowMs` for one minute.
sync_model::TrustedActivationRollbackAuthorization sampleRollbackAuthorization(
    const sync_model::TrustedActivationAdminPlan& plan, sync_model::TrustedActivationRollbackAction action,
    std::int64_t nowMs);

}  // namespace orvel::test_support::activation_admin
