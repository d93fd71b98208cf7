/*
 * Checks what callers get from a backend that can't serve them. MountOnlyBackend overrides just
 * the operations it must, so the calls it leaves out exercise the defaults of the base class. The
 * two unavailable backends are then called directly and must refuse requests with a typed error,
 * while health and connectionInvalidated still answer without throwing.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_protected_core_backend_tests {
namespace {

using namespace testing;

// A backend that implements only the required operations.
class MountOnlyBackend final : public TrustedProtectedCoreBackend {
public:
    // Echoes the account ID into the result, so the forwarding test can tell that its own request
    // arrived.
    TrustedXPCMountAccess mount(const TrustedXPCMountRequest& request) override {
        return {request.accountID, hashOf('1'), hashOf('2'), hashOf('3')};
    }
    using TrustedProtectedCoreBackend::mount;
    TrustedXPCMountRebindReceipt rebind(const TrustedXPCMountRebindRequest&) override { return {}; }
    std::pair<std::string, std::string> acquire(const TrustedXPCAcquireRequest&) override { return {}; }
    void renew(const TrustedXPCRenewRequest&) override {}
    void release(const TrustedXPCReleaseRequest&) override {}
    void connectionInvalidated(TrustedXPCRole, const std::string&) noexcept override {}
    std::string health(TrustedXPCRole) noexcept override { return "ok"; }
};

const TrustedXPCPeerAuthorityContext authority{hashOf('9'), TrustedXPCRole::mountAdapter, "b@1"};

// The base class overload with an authority must end in the one-argument mount, so both calls give
// equal access values. The data plane and the reaping of expired provisional mounts have no
// override here and must fail as unavailable.
TEST(TrustedProtectedCoreBackend, DefaultsForwardMountAndRefuseTheDataPlane) {
    MountOnlyBackend backend;
    TrustedXPCMountRequest request;
    request.accountID = "acct";
    EXPECT_EQ(backend.mount(request, authority), backend.mount(request));
    const auto unavailable = TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::unavailable);
    const auto lookup = RequestSpec::forOperation(TrustedXPCDataPlaneOperation::lookup).build();
    EXPECT_EQ(dataPlaneFailureOf([&] { backend.dataPlane(lookup, authority); }), unavailable);
    EXPECT_EQ(dataPlaneFailureOf([&] { backend.reapExpiredProvisionalMounts({0, 1}); }), unavailable);
}

// Control calls fail with a TrustedXPCError, but dataPlane fails with a
// TrustedXPCDataPlaneFailure. A caller that handles one type alone would miss the other.
TEST(TrustedUnavailableCoreBackend, RefusesEverythingWithOneHealthText) {
    TrustedUnavailableCoreBackend backend;
    for (auto role : allTrustedXPCRoles) {
        EXPECT_EQ(backend.health(role), "authenticated-transport-ready-activation-blocked");
    }
    const auto unavailable = TrustedXPCError(TrustedXPCError::Case::unavailable);
    EXPECT_EQ(xpcErrorOf([&] { backend.acquire({}); }), unavailable);
    // The overload with an authority is refused too, with the same error as the other control
    // calls.
    EXPECT_EQ(xpcErrorOf([&] { backend.mount(TrustedXPCMountRequest{}, authority); }), unavailable);
    EXPECT_EQ(xpcErrorOf([&] { backend.release({}); }), unavailable);
    EXPECT_EQ(unavailable.wireCode(), "trusted-activation-unavailable");
    EXPECT_EQ(dataPlaneFailureOf([&] {
                  backend.dataPlane(RequestSpec::forOperation(TrustedXPCDataPlaneOperation::lookup).build(), authority);
              })->code(),
              TrustedXPCDataPlaneErrorCode::unavailable);
    EXPECT_NO_THROW(backend.connectionInvalidated(TrustedXPCRole::hostControl, hashOf('a')));
}

// Health has its own text here, different from that of the core backend, so the two blocked states
// can be told apart. Empty requests are enough, since the expected answer is unavailable and not a
// validation error.
TEST(TrustedUnavailableSyncAgentBackend, RefusesAndReportsHealth) {
    TrustedUnavailableSyncAgentBackend backend;
    const TrustedSyncAgentPeerAuthorityContext context{};
    EXPECT_EQ(backend.health(context), "authenticated-sync-transport-ready-unified-core-blocked");
    EXPECT_EQ(xpcErrorOf([&] { backend.fetchPublicationOutbox({}, context); })->errorCase(),
              TrustedXPCError::Case::unavailable);
    EXPECT_EQ(xpcErrorOf([&] {
                  backend.recoverCommittedResult(context, TrustedSyncAgentOperation::restore, "r", "d");
              })->errorCase(),
              TrustedXPCError::Case::unavailable);
    EXPECT_NO_THROW(backend.connectionInvalidated(context, hashOf('a')));
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_protected_core_backend_tests
