/*
 * Supplies the fixture on which the executor's split test files run: an executor wired to a fake
 * world, a memory journal store, a fixed clock and a recorder of failpoints. Tests put a journal
 * in the store and effects in the world, call the executor directly or through the probe, and then
 * read back what was written and called. The executor is built together with the fixture, so a
 * test that replaces world or store constructs its own executor over the new ones.
 */
#pragma once

// What the activation admin executor's tests share: an executor over a
// fake world and a journal store in memory, on a clock it counts the
// reads of, with the effects the world holds before a call and one
// change per field of a mount receipt.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminExecutor.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "TestSupport/TrustedActivationAdminExecutorProbe.hpp"
#include "TestSupport/TrustedActivationAdminFakeWorld.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"
#include "TestSupport/TrustedActivationAdminMemoryJournalStore.hpp"

namespace orvel::sync_model::trusted_activation_admin_executor_tests {

namespace fixtures = test_support::activation_admin;

// The members are public because the case tables reach store and world through a reference to this
// class. Each TEST_F body belongs to a derived class, and C++ does not let it use protected
// members through a base reference.
class TrustedActivationAdminExecutorTest : public ::testing::Test {
public:
    using Call = fixtures::ActivationRunnerCall;
    using StoreCall = fixtures::ActivationStoreCall;
    using Error = TrustedActivationAdminError;
    using Journal = TrustedActivationAdminJournal;
    using Phase = TrustedActivationAdminPhase;
    using Probe = TrustedActivationAdminExecutorProbe;
    using Receipt = TrustedActivationMountReceipt;
    using Admission = TrustedProtectedActivationAdmission;

    static constexpr std::int64_t nowMs = 1'800'000'000'000;

    // Which effects the world holds before the call.
    struct Effects {
        // Everything defaults to false, so a test names just the effects it wants held.
        bool admission = false;
        bool device = false;
        bool mounted = false;
        bool lease = false;
    };

    TrustedActivationAdminPlan plan = fixtures::samplePlan();
    // Computed from the plan as first built. A test that alters plan afterwards does not change
    // this digest.
    std::string planDigest = validatedPlanDigest(plan);
    std::shared_ptr<fixtures::TrustedActivationAdminFakeWorld> world =
        std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
    std::shared_ptr<fixtures::TrustedActivationAdminMemoryJournalStore> store =
        std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
    int clockReads = 0;
    std::vector<TrustedActivationAdminFailpoint> failpointsPassed;
    // Must stay below store and world: members are initialised in declaration order, and the
    // executor takes both pointers when it is constructed.
    TrustedActivationAdminExecutor executor{store, world,
                                            [this] {
                                                // Counted so that tests can tell how often a check
                                                // consults the clock; the value returned never
                                                // moves.
                                                ++clockReads;
                                                return nowMs;
                                            },
                                            [this](TrustedActivationAdminFailpoint point) {
                                                failpointsPassed.push_back(point);
                                            }};

    // Replaces the lists of the effects that are set and leaves the others alone, so a false flag
    // does not remove what is already there. A mount is recorded as the device it belongs to.
    void hold(const Effects& effects) {
        if (effects.admission) world->admissions = {world->nextAdmission};
        if (effects.device) world->devices = {world->nextDevice};
        if (effects.mounted) world->mounts = {world->nextDevice};
        if (effects.lease) world->leases = {world->nextLease};
    }

    Journal planOnly() const { return world->sampleJournal(Phase::verifiedReady); }

    // Turns the expected failure into a value to compare. An exception of another type is not
    // caught and fails the test by itself.
    Error recoveryError() {
        try {
            executor.recovery(plan);
        } catch (const Error& error) {
            return error;
        }
        ADD_FAILURE() << "recovery succeeded";
        // Needed just to return something. The failure recorded above already fails the test, even
        // one that expects lockUnavailable.
        return Error::lockUnavailable();
    }

    // Lower layers are used directly here, so the expected digest does not come from the
    // executor's own failureDigest.
    static std::string descriptionDigest(const std::string& description) {
        return platform::crypto::Sha256::hex(platform::crypto::bytesOf(description));
    }

    // One mutation per field of a mount receipt, each making it differ.
    static std::vector<std::pair<std::string, std::function<void(Receipt&)>>> receiptFieldChanges() {
        // The lambdas copy this string, because they run after the function has returned. Some
        // rows put in another plausible value, while others break the form itself, such as
        // upper-case digits, a three-character digest or a lease ID with a space.
        const std::string other = fixtures::digestOf('3');
        return {
            {"planDigest", [=](Receipt& r) { r.planDigest = other; }},
            {"admissionID", [](Receipt& r) { r.admissionID = "admission-2"; }},
            {"admissionDigest", [=](Receipt& r) { r.admissionDigest = other; }},
            {"deviceIdentityDigest", [=](Receipt& r) { r.deviceIdentityDigest = other; }},
            {"cartridgeBindingDigest", [=](Receipt& r) { r.cartridgeBindingDigest = other; }},
            {"authoritySnapshotDigest", [=](Receipt& r) { r.authoritySnapshotDigest = other; }},
            {"adminCodeIdentity", [](Receipt& r) { r.adminCodeIdentity = "com.vorne.orvel.other"; }},
            {"mountIdentityDigest", [](Receipt& r) { r.mountIdentityDigest = std::string(64, 'A'); }},
            {"protectedLeaseReceiptDigest", [](Receipt& r) { r.protectedLeaseReceiptDigest = "abc"; }},
            {"protectedLeaseID", [](Receipt& r) { r.protectedLeaseID = "lease 1"; }},
            {"bsdWholeDisk", [](Receipt& r) { r.bsdWholeDisk = "/dev/loop8"; }},
            {"mountPoint", [](Receipt& r) { r.mountPoint = "/Volumes/Quillbank/inner"; }},
            {"fsType", [](Receipt& r) { r.fsType = "Quillbank-T"; }},
            {"currentViewHash", [=](Receipt& r) { r.currentViewHash = other; }},
            {"generationID", [](Receipt& r) { r.generationID = "generation:43"; }},
        };
    }
};

}  // namespace orvel::sync_model::trusted_activation_admin_executor_tests
